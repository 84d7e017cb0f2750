/*
 * Presents a preference pane folder as its metadata plus at most one live pane object. The
 * metadata comes from the bundle's info dictionary, where a value of the wrong type is treated as
 * if it were absent. Instantiation runs on the concurrent executor: it finds the executable
 * through the code bundle, loads the interface from it, makes the pane and stores it. One mutex
 * serializes that work and a second guards the stored object.
 */
#include "platform/prefpanes/KwPrefPaneBundle.h"

#include "platform/core/Platform.h"
#include "platform/prefpanes/Elf.h"
#include "platform/prefpanes/Errors.h"
#include "platform/prefpanes/internal/PaneModule.h"
#include "platform/runtime/Executor.h"

namespace platform::prefpanes {
namespace fs = std::filesystem;
namespace {

constexpr const char* kLabelKey = "KwPrefPaneIconLabel";
constexpr const char* kExecutableKey = "JbExecutable";
constexpr const char* kHasRemoteViewKey = "KwPrefPaneHasRemoteView";
constexpr const char* kAllowsURLSchemeKey = "KwPrefPaneAllowsXVelmoraMendrelURLScheme";
constexpr const char* kURLSchemesKey = "KwPrefPaneURLSchemes";

// Resolves links and dot segments, which requires the path to exist; a path that does not gives
// none.
std::optional<fs::path> realPath(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// Whether `inner` lies strictly inside the folder `outer` (both canonical).
bool liesInside(const fs::path& inner, const fs::path& outer) {
  // Compares whole components, so /a/bc is not inside /a/b as a text prefix would suggest. Equal
  // paths run out together and give false.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return i != inner.end();
}

// Returns a copy, so the value stays valid after the dictionary it came from is gone.
std::optional<plist::Value> infoValue(const std::optional<plist::Dictionary>& info, const char* key) {
  if (!info) return std::nullopt;
  auto it = info->find(key);
  if (it == info->end()) return std::nullopt;
  return it->second;
}

}  // namespace

// The name must be a plain component, and the file it leads to, with links resolved, must still be
// a regular file inside the bundle. The resolved path serves only for these checks; the caller
// gets the path as it is written within the bundle.
std::optional<fs::path> KwCodeBundle::executablePath() const {
  auto info = infoDictionary();
  auto name = infoValue(info, kExecutableKey);
  if (!name || name->string() == nullptr || !bundle::isPlainComponent(*name->string())) {
    return std::nullopt;
  }
  fs::path candidate = bundle_->location() / kCodeFolder / *name->string();
  auto real = realPath(candidate);
  auto root = realPath(bundle_->location());
  if (!real || !root || !liesInside(*real, *root)) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(*real, ec)) return std::nullopt;
  return candidate;
}

// Gives the ELF machine number, such as 62 for x86_64, only when class, byte order and machine all
// equal those of this process. Zero stands for any other outcome, including a file that cannot be
// read.
uint32_t KwCodeBundle::preferredExecutableArchitecture() const {
  auto path = executablePath();
  if (!path) return 0;
  auto info = readElfFile(*path);
  auto process = processIdentity();
  if (!info || !process || !(info->identity == *process)) return 0;
  return info->identity.machine;
}

// Gives null when the path is no directory. The object has to be owned by a shared_ptr because
// instantiation calls shared_from_this().
std::shared_ptr<KwPrefPaneBundle> KwPrefPaneBundle::make(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return nullptr;
  return std::make_shared<KwPrefPaneBundle>(path);
}

// The bundle is built from path_ and not from the parameter, which has been moved from by then, so
// path_ must be declared before bundle_.
KwPrefPaneBundle::KwPrefPaneBundle(fs::path path)
    : path_(std::move(path)), bundle_(std::make_shared<bundle::Bundle>(path_)) {
  auto real = realPath(path_);
  auto system = realPath(Platform::current().paths().resolve(kSystemPreferencePanes));
  // Decided once, from the resolved location; if either path cannot be resolved the answer is
  // false.
  isVelmoraPane_ = real && system && liesInside(*real, *system);
}

std::optional<std::string> KwPrefPaneBundle::identifier() const { return bundle_->identifier(); }

std::optional<std::string> KwPrefPaneBundle::path() const { return path_.string(); }

// Prefers the label of the first preferred localization and falls back to the plain info
// dictionary when that one is absent or not a string.
std::optional<std::string> KwPrefPaneBundle::label() const {
  auto localizations = bundle_->preferredLocalizations();
  if (!localizations.empty()) {
    if (auto localized = bundle_->localizedInfoDictionary(localizations.front(), {kLabelKey})) {
      auto it = localized->find(kLabelKey);
      if (it != localized->end() && it->second.string() != nullptr) return *it->second.string();
    }
  }
  auto v = infoValue(bundle_->infoDictionary(), kLabelKey);
  if (v && v->string() != nullptr) return *v->string();
  return std::nullopt;
}

std::optional<ui::Image> KwPrefPaneBundle::icon() const {
  auto file = bundle_->iconFile();
  if (!file) return std::nullopt;
  return ui::Image::fromFile(*file);
}

bool KwPrefPaneBundle::isVelmoraPane() const { return isVelmoraPane_; }

bool KwPrefPaneBundle::isSignedByVelmora() const { return isVelmoraPane_; }

bool KwPrefPaneBundle::hasRemoteView() const {
  auto v = infoValue(bundle_->infoDictionary(), kHasRemoteViewKey);
  // A missing or non-Boolean value counts as true; only an explicit false turns it off. The URL
  // scheme flag below has the opposite default.
  return !v || v->boolean() == nullptr || *v->boolean();
}

bool KwPrefPaneBundle::allowsXVelmoraMendrelURLScheme() const {
  auto v = infoValue(bundle_->infoDictionary(), kAllowsURLSchemeKey);
  return v && v->boolean() != nullptr && *v->boolean();
}

std::optional<plist::Array> KwPrefPaneBundle::urlSchemes() const {
  auto v = infoValue(bundle_->infoDictionary(), kURLSchemesKey);
  if (!v || v->array() == nullptr) return std::nullopt;
  return *v->array();
}

// Shares the same bundle, and gives null when there is no info dictionary to name an executable.
std::shared_ptr<KwCodeBundle> KwPrefPaneBundle::codeBundle() const {
  if (!bundle_->infoDictionary()) return nullptr;
  return std::make_shared<KwCodeBundle>(bundle_);
}

void KwPrefPaneBundle::instantiatePrefPaneObject(InstantiateCompletion completion) {
  auto self = shared_from_this();
  // Capturing self keeps this object alive until the work is done, even if the caller lets go of
  // it. The completion runs on the executor, not on the caller's thread, and gets either a pane or
  // an error.
  runtime::concurrentExecutor().post([self, completion = std::move(completion)] {
    auto made = self->instantiateNow();
    if (made) {
      completion(*made, std::nullopt);
    } else {
      completion(nullptr, made.error());
    }
  });
}

std::shared_ptr<KwPreferencePane> KwPrefPaneBundle::prefPaneObject() const {
  runtime::MutexLock lock(mutex_);
  return object_;
}

Expected<std::shared_ptr<KwPreferencePane>> KwPrefPaneBundle::instantiateNow() {
  // Held for the whole load, so simultaneous requests wait and then share the first one's pane.
  // The other mutex is taken only briefly, which lets prefPaneObject() answer while a load is in
  // progress. Any new code must take them in this same order.
  runtime::MutexLock once(instantiateMutex_);
  if (auto existing = prefPaneObject()) return existing;
  auto code = codeBundle();
  auto executable = code ? code->executablePath() : std::nullopt;
  if (!executable) {
    return Error(kErrorDomain, kNoExecutable, "the pane bundle " + path_.string() + " names no executable");
  }
  auto table = internal::loadPaneInterface(*executable);
  if (!table) return table.error();
  auto pane = internal::makeModulePane(*table, hasRemoteView(), path_.string(), identifier());
  if (!pane) return pane.error();
  runtime::MutexLock lock(mutex_);
  // Stored only after every step has succeeded, so a failed attempt leaves nothing behind and a
  // later request tries again.
  object_ = *pane;
  return object_;
}

std::string KwPrefPaneBundle::description() const {
  return "KwPrefPaneBundle <" + path_.string() + "> (" + identifier().value_or("no identifier") + ")";
}

}  // namespace platform::prefpanes
