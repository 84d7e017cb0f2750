// RzLegacyBundle: the pane entry of a legacy preference pane.

#include <cmath>
#include <filesystem>

#include "app/Shared/AppLog.h"
#include "app/Shared/QxIndexer.h"
#include "app/panes/LegacyPreferencePane.h"
#include "app/panes/OpenBundleArguments.h"
#include "app/panes/PaneServices.h"
#include "app/panes/RzBundle.h"
#include "platform/extensions/SettingsSearchItem.h"
#include "platform/prefpanes/Errors.h"
#include "platform/prefpanes/Preflight.h"
#include "platform/prefpanes/ProcessInfo.h"
#include "platform/runtime/Executor.h"
#include "platform/system/Locale.h"
#include "platform/ui/Screen.h"

namespace mendrel {

namespace fs = std::filesystem;
namespace prefpanes = platform::prefpanes;
using platform::Error;
using platform::OptionalError;

namespace {

// Errors made here carry the preference-pane domain, so a caller can tell them apart by code
// alone: kFileNotFound for a bundle with no path or no file, kCreateFailed for a missing pane
// object.
Error failure(int64_t code, std::string text) {
  return Error(prefpanes::kErrorDomain, code, std::move(text));
}

// Results of instantiate, didInstantiate and select go out through this helper, which is what lets
// a caller pass an empty completion.
void finish(const SettingsBundle::Completion& completion, const OptionalError& error) {
  if (completion) completion(error);
}

// Works in place one character at a time, so the length stays the same: "Weather\nStation" becomes
// "Weather Station".
std::string replacingLineFeeds(std::string text) {
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

// A number (or Boolean) of the Info dictionary whose truth value is false.
bool isFalseNumber(const std::optional<platform::plist::Value>& v) {
  // A missing value is not false, and neither is a string: false, 0 and 0.0 give true here, while
  // "NO" falls through to the last return.
  if (!v) return false;
  if (auto b = v->boolean()) return !*b;
  if (auto i = v->integer()) return *i == 0;
  if (auto r = v->real()) return *r == 0;
  return false;
}

}  // namespace

// A pane for which isVelmoraPane() is false passes at once. Of the rest a single identifier
// passes, and a pane without an identifier fails because an empty optional never equals a string.
bool isAllowedLegacyPane(const prefpanes::KwPrefPaneBundle& pane) {
  if (!pane.isVelmoraPane()) return true;
  return pane.identifier() == "com.velmora.Linkshaper";
}

// Gives null when the bundle, its identifier or its path is missing, so callers must test the
// result. A missing label is milder: it is logged and the entry is returned with its label and
// title untouched.
std::shared_ptr<RzLegacyBundle> RzLegacyBundle::make(std::shared_ptr<prefpanes::KwPrefPaneBundle> bundle) {
  if (!bundle) return nullptr;
  auto identifier = bundle->identifier();
  if (!identifier) return nullptr;
  if (!bundle->path()) return nullptr;
  auto entry = std::make_shared<RzLegacyBundle>(Passkey{}, bundle, *identifier);
  auto label = bundle->label();
  if (!label) {
    appLog("### " + *identifier + " has empty icon label!", LogLevel::Error);
    return entry;
  }
  entry->iconLabel.set(replacingLineFeeds(*label));
  entry->navigationTitle.set(entry->iconLabel.get());
  return entry;
}

RzLegacyBundle::RzLegacyBundle(Passkey, std::shared_ptr<prefpanes::KwPrefPaneBundle> bundle,
                               std::string identifier)
    : SettingsBundle(std::move(identifier)), rzBundle(std::move(bundle)) {}

// Returns a copy of the pointer taken under the lock, so the pane stays alive for the caller after
// the lock is released.
std::shared_ptr<prefpanes::KwPreferencePane> RzLegacyBundle::rzObject() const {
  platform::runtime::MutexLock lock(mutex_);
  return rzObject_;
}

bool RzLegacyBundle::hasRemoteView() const { return rzBundle->hasRemoteView(); }

std::optional<platform::ui::Image> RzLegacyBundle::icon() const { return rzBundle->icon(); }

bool RzLegacyBundle::isSignedByVelmora() const { return rzBundle->isSignedByVelmora(); }

bool RzLegacyBundle::allowsXVelmoraMendrelURLScheme() const {
  return rzBundle->allowsXVelmoraMendrelURLScheme();
}

// One element that is not a string voids the whole list: {"u", 1} gives nullopt, not {"u"}. An
// empty list still gives an empty vector.
std::optional<std::vector<std::string>> RzLegacyBundle::urlSchemes() const {
  auto list = rzBundle->urlSchemes();
  if (!list) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : *list) {
    if (v.string() == nullptr) return std::nullopt;
    out.push_back(*v.string());
  }
  return out;
}

// The order of the checks matters. The architecture test comes before the remote-view shortcut, so
// a remote pane whose file is no loadable object is still refused, while one that lacks a library
// passes without a preflight.
bool RzLegacyBundle::canLoad() const {
  auto code = rzBundle->codeBundle();
  if (!code) return false;
  if (code->preferredExecutableArchitecture() == 0) return false;
  if (rzBundle->hasRemoteView()) return true;
  auto executable = code->executablePath();
  if (!executable) return false;
  // Normalizing is purely textual: "." and ".." are folded without touching the disk, and symbolic
  // links are not followed.
  fs::path standardized = executable->lexically_normal();
  auto error = prefpanes::preflight(standardized, {{standardized.parent_path()}});
  if (!error) return true;
  std::string text = error->localizedDescription.empty() ? "unknown error" : error->localizedDescription;
  appLog("dlopen_preflight failed with " + text + " for " + optionalDescription(rzBundle->path()),
         LogLevel::Debug);
  // Whatever the preflight refused ("GC capability mismatch", "Library not loaded", not
  // a shared object, another machine), loading it would fail too.
  return false;
}

// Has two routes. An entry that already holds an object reloads its view and goes to select;
// otherwise the path and the file are checked and the loader is asked, with didInstantiate taking
// its answer.
void RzLegacyBundle::instantiate(std::shared_ptr<OpenBundleArguments> arguments, Completion completion) {
  // Captured by the callbacks below so that the entry lives until a late answer arrives. This
  // needs an entry owned by a shared_ptr, as make provides.
  auto self = std::static_pointer_cast<RzLegacyBundle>(shared_from_this());
  if (auto existing = object()) {
    existing->reloadMainView([self, completion](const OptionalError& error) {
      if (!error) {
        self->select(completion);
        return;
      }
      appLog("reloadMainView error for: " + self->identifier + " " + error->localizedDescription,
             LogLevel::Error);
      platform::runtime::mainExecutor().post([error] { paneServices().showAlert(error); });
      finish(completion, error);
    });
    return;
  }

  auto path = rzBundle->path();
  if (!path) {
    appLog("Path is nil for " + description(), LogLevel::Error);
    finish(completion, failure(prefpanes::kFileNotFound, "the pane " + identifier + " has no path"));
    return;
  }
  std::error_code ec;
  // With the error_code overload a failed lookup does not throw; it returns false and is handled
  // as a missing file.
  if (!fs::exists(*path, ec)) {
    appLog("File doesn't exist " + *path, LogLevel::Error);
    // Copied now, so the posted task holds the text and not the entry.
    std::string label = iconLabel.get();
    platform::runtime::mainExecutor().post([label] {
      paneServices().showAlert(
          nullptr, platform::ui::Text::localized("ERR_LOADING_MISSING_TITLE %@", {label}), std::nullopt);
    });
    finish(completion, failure(prefpanes::kFileNotFound, "the pane bundle " + *path + " is missing"));
    return;
  }

  // The pane object is the one the loader hands to the completion, whenever that comes:
  // select never runs before the entry holds it.
  rzBundle->instantiatePrefPaneObject(
      [self, completion](std::shared_ptr<prefpanes::KwPreferencePane> pane, const OptionalError& error) {
        self->didInstantiate(std::move(pane), error, completion);
      });
}

// Sorts the loader's answer into three cases: an error is shown and passed on, no pane and no
// error is only logged and becomes kCreateFailed, and a pane is stored and selected. An error wins
// even if a pane comes with it.
void RzLegacyBundle::didInstantiate(std::shared_ptr<prefpanes::KwPreferencePane> pane,
                                    const OptionalError& error, Completion completion) {
  if (error) {
    platform::runtime::mainExecutor().post([error] { paneServices().showAlert(error); });
    finish(completion, error);
    return;
  }
  if (!pane) {
    appLog("instantiate error for: " + identifier, LogLevel::Error);
    finish(completion, failure(prefpanes::kCreateFailed, "no pane object for " + identifier));
    return;
  }
  // The first answer with a pane object sets both objects at once; the adapter is made,
  // and the pane's own code runs, outside the lock.
  auto adapter = std::make_shared<LegacyPreferencePane>(pane);
  bool first = false;
  {
    platform::runtime::MutexLock lock(mutex_);
    // If two requests were outstanding, the second answer finds rzObject_ set; its pane and
    // adapter are dropped and select goes on with the first.
    if (!rzObject_) {
      rzObject_ = pane;
      setObject(adapter);
      first = true;
    }
  }
  if (first) {
    if (auto proxy = std::dynamic_pointer_cast<prefpanes::KwVBProxyPreferencePane>(pane)) {
      proxy->setLegacyResizeBehavior(false);
    }
  }
  // rfind with position 0 is a prefix test. A missing key changes nothing, and the reload route
  // skips this step because it goes straight to select.
  if (identifier.rfind("com.velmora.", 0) == 0 && isFalseNumber(infoValue("KwSupportsSuddenTermination"))) {
    prefpanes::ProcessInfo::shared().disableSuddenTermination();
  }
  select(completion);
}

// The answer to willSelect gates the rest. An error goes to the completion and ends the selection;
// without one the completion is called first, then hosting begins and didSelect follows in a task
// on the main executor.
void RzLegacyBundle::select(Completion completion) {
  appLog("");
  auto pane = object();
  if (!pane) {
    finish(completion, failure(prefpanes::kCreateFailed, "no pane object for " + identifier));
    return;
  }
  auto self = std::static_pointer_cast<RzLegacyBundle>(shared_from_this());
  pane->willSelect([self, completion](const OptionalError& error) {
    if (error) {
      finish(completion, error);
      return;
    }
    finish(completion, std::nullopt);
    platform::runtime::mainExecutor().post([self] {
      paneServices().bundleDidBeginHosting(self);
      if (auto object = self->rzObject()) object->didSelect();
    });
  });
}

void RzLegacyBundle::didUnselect() {
  // Lets go of the view before the base class does its part. rzObject_ is not touched here.
  _nsview.reset();
  SettingsBundle::didUnselect();
}

std::string RzLegacyBundle::description() const { return "<RzLegacyBundle: " + identifier + ">"; }

// Accepts an integer or a real, so 480 gives 480.0; a string such as "wide" counts as no minimum.
std::optional<double> RzLegacyBundle::minimumWidth() const {
  auto v = infoValue("KwPrefPaneMinimumWidth");
  if (!v) return std::nullopt;
  if (auto i = v->integer()) return static_cast<double>(*i);
  if (auto r = v->real()) return *r;
  return std::nullopt;
}

std::optional<platform::ui::Image> RzLegacyBundle::icon(platform::ui::IconStyle style) const {
  auto image = rzBundle->icon();
  if (!image || style == platform::ui::IconStyle::sidebarAdaptive) return image;
  // A copy sized to the style's square, in pixels of the main screen; the bundle's own
  // icon keeps its size.
  auto screen = platform::ui::Screen::main();
  // Without a main screen the default scale is used, so an icon can still be made.
  double scale = screen ? screen->backingScaleFactor() : platform::ui::Screen::kDefaultBackingScale;
  double side = platform::ui::iconSide(style, platform::ui::SidebarRowSize::medium);
  int pixels = static_cast<int>(std::lround(side * scale));
  platform::ui::Image copy = image->resized(pixels, pixels);
  // The scale turns the pixels back into points: a side of 24 at scale 2 is resized to 48 pixels,
  // and 48 / 2 is 24 again.
  copy.setScale(scale);
  return copy;
}

// No code bundle, no dictionary and no such key all give nullopt, so callers cannot tell these
// cases apart.
std::optional<platform::plist::Value> RzLegacyBundle::infoValue(const std::string& forKey) const {
  auto code = rzBundle->codeBundle();
  if (!code) return std::nullopt;
  auto info = code->infoDictionary();
  if (!info) return std::nullopt;
  auto it = info->find(forKey);
  if (it == info->end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<platform::search::QxSearchableItem> RzLegacyBundle::searchableItem() const {
  // The label is read at the time of the call and filed under the current locale identifier; a
  // later change of either needs a new item.
  auto item = Settings::SettingsSearchItem::make(iconLabel.get(), platform::system::currentLocaleIdentifier(),
                                                 id, std::vector<std::string>{""});
  return QxIndexer::searchableItem(item, id + "*title", std::string(searchDomain),
                                   QxIndexer::EmbeddedTitle::no);
}

}  // namespace mendrel
