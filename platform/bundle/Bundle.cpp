/*
 * Opens a bundle folder and finds its property list, resources, images and localized strings. A
 * lookup vets the names it was given with isPlainComponent, joins them to the contents folder and
 * passes the result through inside(), which refuses what is missing or leads out of the bundle
 * through a link. Language names are matched through comparable(), so that different spellings
 * meet. The info dictionary and the list of localizations are read once per bundle under once
 * flags, and strings tables are cached under mutex_, so later changes to these on disk go
 * unnoticed.
 */
#include "platform/bundle/Bundle.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/uloc.h>

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "platform/core/Limits.h"
#include "platform/core/Platform.h"
#include "platform/log/Log.h"
#include "platform/system/Locale.h"

namespace platform::bundle {
namespace {

namespace fs = std::filesystem;

constexpr const char* kResourcesFolder = "Resources";
constexpr const char* kLocalizationsFolder = "Localizations";
constexpr const char* kInfoTable = "InfoPlist";
constexpr const char* kImageExtensions[] = {"png", "tiff", "tif"};

std::string lowercase(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The canonical identifier in lower case, for comparisons; the name itself when ICU
// gives none.
std::string comparable(std::string_view name) {
  // The same few names come back for every bundle: ICU is asked once for each.
  struct Memo {
    runtime::Mutex mutex;
    std::unordered_map<std::string, std::string> known QX_GUARDED_BY(mutex);
  };
  // Past this many names the answers stay the same but are computed anew each time; nothing is
  // evicted.
  constexpr size_t kMemoLimit = 1024;
  static Memo memo;
  {
    runtime::MutexLock lock(memo.mutex);
    auto it = memo.known.find(std::string(name));
    if (it != memo.known.end()) return it->second;
  }
  std::optional<std::string> c = canonicalLanguageIdentifier(name);
  std::string out = lowercase(c ? *c : std::string(name));
  std::replace(out.begin(), out.end(), '_', '-');
  // The lock is not held during the ICU work, so two threads may compute the same name; emplace
  // keeps the first entry, and both results are equal.
  runtime::MutexLock lock(memo.mutex);
  if (memo.known.size() < kMemoLimit) memo.known.emplace(std::string(name), out);
  return out;
}

// "zh-hant-tw" gives "zh"; a tag without a hyphen is returned whole, since npos as a length means
// up to the end.
std::string baseLanguage(const std::string& comparableTag) {
  return comparableTag.substr(0, comparableTag.find('-'));
}

bool hasImageExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = lowercase(std::string(name.substr(dot + 1)));
  return std::find(std::begin(kImageExtensions), std::end(kImageExtensions), ext) !=
         std::end(kImageExtensions);
}

void logUnreadable(const fs::path& file, const std::string& reason) {
  log::defaultLog().log(log::Level::Error, "Cannot read %{public}s: %{public}s", {file.string(), reason});
}

struct MainBundleSlot {
  runtime::Mutex mutex;
  std::shared_ptr<Bundle> bundle QX_GUARDED_BY(mutex);
};

}  // namespace

// For names that get joined to a path. ".." is refused anywhere in the name, so "a..b" fails too;
// a NUL is refused because the C calls that take the path would stop at it.
bool isPlainComponent(std::string_view text) {
  return !text.empty() && text != "." && text.find('/') == std::string_view::npos &&
         text.find("..") == std::string_view::npos && text.find('\0') == std::string_view::npos;
}

// Brings both spellings of a language to one tag: "pt_br" and "pt-BR" come out as "pt-BR". None
// for an empty or overlong name, one ICU cannot use, and one that names no language ("und").
std::optional<std::string> canonicalLanguageIdentifier(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos || name.size() > 100) return std::nullopt;
  std::string text(name);
  std::string localeID;
  UErrorCode status = U_ZERO_ERROR;
  if (text.find('-') != std::string::npos) {
    char buffer[ULOC_FULLNAME_CAPACITY];
    int32_t parsed = 0;
    // A hyphen marks a language tag. ICU parses the well-formed start of one and reports how far
    // it got, so parsed must reach the end, or the rest would be dropped silently. A length equal
    // to the buffer size is only a warning to ICU but leaves no terminator, hence the >=.
    int32_t length = uloc_forLanguageTag(text.c_str(), buffer, sizeof buffer, &parsed, &status);
    if (U_FAILURE(status) || parsed != int32_t(text.size()) || length >= int32_t(sizeof buffer))
      return std::nullopt;
    localeID.assign(buffer, size_t(length));
  } else {
    icu::Locale locale = icu::Locale::createCanonical(text.c_str());
    if (locale.isBogus()) return std::nullopt;
    localeID = locale.getName();
  }
  char tag[ULOC_FULLNAME_CAPACITY];
  status = U_ZERO_ERROR;
  int32_t length = uloc_toLanguageTag(localeID.c_str(), tag, sizeof tag, /*strict=*/true, &status);
  if (U_FAILURE(status) || length <= 0 || length >= int32_t(sizeof tag)) return std::nullopt;
  std::string result(tag, size_t(length));
  if (result == "und") return std::nullopt;
  return result;
}

// --- Opening ----------------------------------------------------------------------------

std::shared_ptr<Bundle> Bundle::open(const fs::path& path) {
  // With an error code, a missing or unreadable path gives nullptr instead of an exception.
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return nullptr;
  return std::make_shared<Bundle>(path);
}

std::shared_ptr<Bundle> Bundle::main() {
  Platform& platform = Platform::current();
  auto slot = platform.shared<MainBundleSlot>([] { return std::make_shared<MainBundleSlot>(); });
  // Held through the opening, so that concurrent first callers get the same bundle. A failed open
  // leaves the slot empty, and the next call tries again.
  runtime::MutexLock lock(slot->mutex);
  if (!slot->bundle) {
    std::string path = platform.setting("app.bundlePath").value_or(kMainBundlePath);
    slot->bundle = open(platform.paths().resolve(path));
  }
  return slot->bundle;
}

Bundle::Bundle(fs::path location) : location_(std::move(location)) {
  // A bundle keeps its files either directly in its folder or, like an application that
  // carries other bundles in Contents/PlugIns, in a Contents/ folder.
  std::error_code ec;
  // The property list decides, not the mere presence of a Contents folder; an error counts as no.
  inContents_ = fs::is_regular_file(location_ / "Contents" / "Info.plist", ec);
  if (inContents_) contents_ = location_ / "Contents";
}

// The bundle's path as seen from the platform root: with root /r, /r/opt/a becomes "/opt/a" and /r
// itself "/". None when not installed or when the bundle lies outside the root. The paths are
// compared as text, without resolving links.
std::optional<std::string> Bundle::systemPath() const {
  if (!Platform::isInstalled()) return std::nullopt;
  fs::path root = Platform::current().paths().root.lexically_normal();
  fs::path here = location_.lexically_normal();
  fs::path relative = here.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  std::string text = relative.generic_string();
  if (text == ".") return "/";
  while (!text.empty() && text.back() == '/') text.pop_back();
  return "/" + text;
}

// --- Containment -------------------------------------------------------------------------

std::optional<fs::path> Bundle::inside(const fs::path& path) const {
  // Lookups build their paths from the bundle folder and plain components. When no
  // component below the folder is a symlink, the path lies inside as it stands: one
  // lstat per component answers that, where resolving the whole path would read every
  // link from the root down.
  const std::string& base = location_.native();
  const std::string& full = path.native();
  // The prefix must end at a separator: with base /opt/app, /opt/apple/x shares the text but is
  // another folder, so it goes on to the resolving check below.
  if (!base.empty() && full.size() > base.size() && full.compare(0, base.size(), base) == 0 &&
      (base.back() == '/' || full[base.size()] == '/')) {
    std::string prefix = base;
    size_t pos = base.size();
    bool plain = true;
    while (plain) {
      while (pos < full.size() && full[pos] == '/') ++pos;
      if (pos >= full.size()) break;
      size_t next = full.find('/', pos);
      if (next == std::string::npos) next = full.size();
      std::string_view component(full.data() + pos, next - pos);
      // With a ".." in it the text no longer tells where the path leads, so the resolving check
      // decides.
      if (component == "." || component == "..") {
        plain = false;
        break;
      }
      prefix.assign(full, 0, next);
      struct stat st {};
      // A missing file ends here, so most failed lookups cost no resolving.
      if (::lstat(prefix.c_str(), &st) != 0) return std::nullopt;
      if (S_ISLNK(st.st_mode)) {
        plain = false;
        break;
      }
      pos = next;
      // Only a folder may be followed by more of the path (even by a lone "/").
      if (pos < full.size() && !S_ISDIR(st.st_mode)) return std::nullopt;
    }
    if (plain) return path;
  }

  // A symlink (or an unusual path): resolve it and compare with the resolved folder.
  std::call_once(canonicalOnce_, [this] {
    std::error_code ec;
    canonicalLocation_ = fs::weakly_canonical(location_, ec);
    if (ec) canonicalLocation_ = location_.lexically_normal();
  });
  std::error_code ec;
  // weakly_canonical accepts a path whose end does not exist, so existence is tested on its own.
  if (!fs::exists(path, ec)) return std::nullopt;
  fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) return std::nullopt;
  std::string canonicalBase = canonicalLocation_.string();
  // With the slash added, a base of /opt/app does not match /opt/application.
  if (canonicalBase.empty() || canonicalBase.back() != '/') canonicalBase += '/';
  if (resolved.string().compare(0, canonicalBase.size(), canonicalBase) != 0) return std::nullopt;
  return path;
}

std::optional<fs::path> Bundle::lookIn(const fs::path& folder, std::optional<std::string_view> subdirectory,
                                       const std::string& file) const {
  fs::path candidate = folder;
  if (subdirectory) candidate /= std::string(*subdirectory);
  candidate /= file;
  return inside(candidate);
}

// --- Info ------------------------------------------------------------------------------

uint64_t Bundle::propertyListBytes() const {
  std::call_once(limitsOnce_, [this] { propertyListBytes_ = limits().propertyListBytes; });
  return propertyListBytes_;
}

std::optional<plist::Dictionary> Bundle::infoDictionary() const { return info(); }

const std::optional<plist::Dictionary>& Bundle::info() const {
  // inside() and propertyListBytes() run within this block but use once flags of their own, so
  // they do not wait on this one. A missing Info.plist passes silently, while an unreadable or
  // wrongly shaped one is logged once; in all three cases info_ stays empty from then on.
  std::call_once(infoOnce_, [this] {
    std::optional<fs::path> file = inside(contentsDirectory() / "Info.plist");
    if (!file) return;
    Expected<plist::Value> value = plist::readFile(*file, propertyListBytes());
    if (!value) {
      logUnreadable(*file, value.error().localizedDescription);
      return;
    }
    if (const plist::Dictionary* dict = value->dictionary()) info_ = *dict;
    else logUnreadable(*file, "the top level is not a dictionary");
  });
  return info_;
}

std::optional<std::string> Bundle::identifier() const {
  const std::optional<plist::Dictionary>& info = this->info();
  if (!info) return std::nullopt;
  auto it = info->find("JbBundleIdentifier");
  if (it == info->end() || it->second.string() == nullptr) return std::nullopt;
  return *it->second.string();
}

std::string Bundle::description() const {
  std::optional<std::string> id = identifier();
  return location_.string() + " (" + (id ? *id : std::string("no identifier")) + ")";
}

// --- Localizations ----------------------------------------------------------------------

std::vector<std::string> Bundle::localizations() const {
  loadLocalizations();
  return localizations_;
}

void Bundle::loadLocalizations() const {
  std::call_once(localizationsOnce_, [this] {
    fs::path folder = contentsDirectory() / kLocalizationsFolder;
    if (!inside(folder)) return;
    // Straight from the directory stream: no path per entry. A folder is a directory
    // entry, or a link or an entry of unknown type that leads to a directory.
    DIR* stream = ::opendir(folder.c_str());
    if (stream == nullptr) return;
    while (const dirent* entry = ::readdir(stream)) {
      std::string_view name(entry->d_name);
      if (name.empty() || name[0] == '.' || !isPlainComponent(name)) continue;
      bool isFolder = entry->d_type == DT_DIR;
      if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
        struct stat st {};
        // Flag 0 follows a link to its target. Files reached through such a folder still have to
        // pass inside() when they are looked up.
        isFolder = ::fstatat(::dirfd(stream), entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
      }
      if (isFolder) localizations_.emplace_back(name);
    }
    ::closedir(stream);
    // Directory order is arbitrary; sorting makes the result repeatable and puts the base
    // localization first, where the last step of preferredLocalizations finds it.
    std::sort(localizations_.begin(), localizations_.end(), [](const std::string& a, const std::string& b) {
      bool aBase = a == kBaseLocalization, bBase = b == kBaseLocalization;
      if (aBase != bBase) return aBase;
      return a < b;
    });
    // Made after the sort, because the two lists run in step: the key at i belongs to the folder
    // at i.
    for (const std::string& l : localizations_) localizationKeys_.push_back(comparable(l));
  });
}

std::optional<std::string> Bundle::findLocalization(std::string_view name) const {
  if (!isPlainComponent(name)) return std::nullopt;
  loadLocalizations();
  // An exact folder name wins over an equivalent one: asked for "pt_br", a folder "pt-BR" is found
  // only by the second loop. The name returned is the one on disk, which callers put into paths.
  for (const std::string& l : localizations_)
    if (l == name) return l;
  std::string wanted = comparable(name);
  for (size_t i = 0; i < localizations_.size(); ++i)
    if (localizationKeys_[i] == wanted) return localizations_[i];
  return std::nullopt;
}

std::vector<std::string> Bundle::preferredLocalizations() const {
  return preferredLocalizations(system::preferredLanguages());
}

// Orders the folders by how well they fit. With Base, de, en and pt-BR on disk and pt-PT wanted,
// the exact and the plain "pt" passes find nothing, the third matches on "pt" and adds pt-BR, then
// Base and en follow; de is left out.
std::vector<std::string> Bundle::preferredLocalizations(const std::vector<std::string>& languages) const {
  loadLocalizations();
  const std::vector<std::string>& all = localizations_;
  const std::vector<std::string>& keys = localizationKeys_;

  std::vector<std::string> out;
  // A folder that matches several passes keeps its first, and so its best, position.
  auto add = [&](size_t i) {
    if (std::find(out.begin(), out.end(), all[i]) == out.end()) out.push_back(all[i]);
  };
  auto addLanguage = [&](std::string_view language) {
    std::string tag = comparable(language);
    std::string base = baseLanguage(tag);
    for (size_t i = 0; i < all.size(); ++i)
      if (keys[i] == tag) add(i);
    for (size_t i = 0; i < all.size(); ++i)
      if (keys[i] == base) add(i);
    for (size_t i = 0; i < all.size(); ++i)
      if (baseLanguage(keys[i]) == base) add(i);
  };
  for (const std::string& language : languages)
    if (!language.empty()) addLanguage(language);
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i] == kBaseLocalization) add(i);
  addLanguage("en");
  // Makes the list empty only for a bundle without localizations: with just "fr" on disk and "de"
  // wanted, fr is still used.
  if (!all.empty()) add(0);
  return out;
}

// --- Resources --------------------------------------------------------------------------

std::optional<fs::path> Bundle::url(std::string_view forResource,
                                    std::optional<std::string_view> withExtension,
                                    std::optional<std::string_view> subdirectory,
                                    std::optional<std::string_view> localization) const {
  if (!isPlainComponent(forResource)) return std::nullopt;
  std::string file(forResource);
  if (withExtension && !withExtension->empty()) {
    if (!isPlainComponent(*withExtension)) return std::nullopt;
    file += "." + std::string(*withExtension);
  }
  // An empty subdirectory means none. Otherwise it is a single folder name, since isPlainComponent
  // refuses a "/".
  if (subdirectory && subdirectory->empty()) subdirectory.reset();
  if (subdirectory && !isPlainComponent(*subdirectory)) return std::nullopt;

  fs::path localized = contentsDirectory() / kLocalizationsFolder;
  // A named localization is searched alone, with neither Resources nor another language as a
  // fallback.
  if (localization) {
    std::optional<std::string> folder = findLocalization(*localization);
    if (!folder) return std::nullopt;
    return lookIn(localized / *folder, subdirectory, file);
  }
  // A file in Resources wins over localized files of the same name.
  if (auto found = lookIn(contentsDirectory() / kResourcesFolder, subdirectory, file)) return found;
  for (const std::string& folder : preferredLocalizations())
    if (auto found = lookIn(localized / folder, subdirectory, file)) return found;
  return std::nullopt;
}

std::optional<fs::path> Bundle::iconFile() const {
  const std::optional<plist::Dictionary>& info = this->info();
  if (!info) return std::nullopt;
  auto it = info->find("JbBundleIconFile");
  if (it == info->end() || it->second.string() == nullptr) return std::nullopt;
  const std::string& name = *it->second.string();
  if (!isPlainComponent(name)) return std::nullopt;
  // A name such as "a.png" is first tried as it stands; if that finds nothing, or the name has no
  // image extension, png, tiff and tif are appended in turn.
  if (hasImageExtension(name))
    if (auto found = url(name, std::nullopt)) return found;
  for (const char* ext : kImageExtensions)
    if (auto found = url(name, ext)) return found;
  return std::nullopt;
}

std::optional<ui::Image> Bundle::image(std::string_view named) const {
  if (!isPlainComponent(named)) return std::nullopt;
  std::optional<fs::path> file;
  if (hasImageExtension(named)) file = url(named, std::nullopt);
  for (const char* ext : kImageExtensions) {
    if (file) break;
    file = url(named, ext);
  }
  if (!file) return std::nullopt;
  return ui::Image::fromFile(*file);
}

ui::Icon Bundle::icon() const { return ui::Icon::forBundle(identifier().value_or(""), iconFile()); }

// --- Strings ----------------------------------------------------------------------------

std::shared_ptr<const Bundle::StringsTable> Bundle::stringsTable(const std::string& localization,
                                                                 const std::string& table) const {
  // Held while the file is read, so that a table is parsed once even when several threads ask for
  // it. The helpers called below do not take this mutex.
  runtime::MutexLock lock(mutex_);
  auto key = std::make_pair(localization, table);
  auto cached = tables_.find(key);
  if (cached != tables_.end()) return cached->second;

  std::shared_ptr<const StringsTable> result;
  std::optional<fs::path> file =
      inside(contentsDirectory() / kLocalizationsFolder / localization / (table + ".strings"));
  if (file) {
    Expected<plist::Value> value = plist::readFile(*file, propertyListBytes());
    if (!value) {
      logUnreadable(*file, value.error().localizedDescription);
    } else if (const plist::Dictionary* dict = value->dictionary()) {
      auto strings = std::make_shared<StringsTable>();
      // Entries whose value is not a string are left out.
      for (const auto& [k, v] : *dict)
        if (const std::string* s = v.string()) strings->emplace(k, *s);
      result = std::move(strings);
    } else {
      logUnreadable(*file, "the top level is not a dictionary");
    }
  }
  // A null result is cached as well: a missing or broken table is neither read nor logged again.
  tables_.emplace(std::move(key), result);
  return result;
}

// The localization's own values win; Info.plist fills in only the requested keys that are still
// absent. An unknown localization gives none, even when Info.plist has the keys.
std::optional<plist::Dictionary> Bundle::localizedInfoDictionary(std::string_view localization,
                                                                 const std::vector<std::string>& keys) const {
  std::optional<plist::Dictionary> out = localizationInfoValues(localization, keys);
  if (!out) return std::nullopt;
  if (const std::optional<plist::Dictionary>& info = this->info()) {
    for (const std::string& key : keys) {
      if (out->count(key)) continue;
      auto it = info->find(key);
      if (it != info->end()) out->emplace(key, it->second);
    }
  }
  return out;
}

std::optional<plist::Dictionary> Bundle::localizationInfoValues(std::string_view localization,
                                                                const std::vector<std::string>& keys) const {
  std::optional<std::string> folder = findLocalization(localization);
  if (!folder) return std::nullopt;
  std::shared_ptr<const StringsTable> strings = stringsTable(*folder, kInfoTable);
  plist::Dictionary out;
  // The localization exists but has no usable table: an empty dictionary, which callers can tell
  // from none.
  if (!strings) return out;
  for (const std::string& key : keys) {
    auto it = strings->find(key);
    if (it != strings->end()) out[key] = it->second;
  }
  return out;
}

// Has an answer in every case: when no table holds the key, the result is `value`, or the key
// itself when no value was given. An empty `value` counts as given and is returned empty.
std::string Bundle::localizedString(std::string_view key, std::optional<std::string_view> value,
                                    std::optional<std::string_view> table,
                                    std::optional<std::string_view> localization) const {
  std::string tableName(table.value_or(kDefaultStringsTable));
  auto lookUp = [&](const std::string& folder) -> std::optional<std::string> {
    std::shared_ptr<const StringsTable> strings = stringsTable(folder, tableName);
    if (!strings) return std::nullopt;
    auto it = strings->find(std::string(key));
    if (it == strings->end()) return std::nullopt;
    return it->second;
  };
  if (isPlainComponent(tableName)) {
    if (localization) {
      if (std::optional<std::string> folder = findLocalization(*localization))
        if (auto text = lookUp(*folder)) return *text;
    } else {
      // The fallback works per key, not per table: a key missing from the first language is still
      // found in a later one.
      for (const std::string& folder : preferredLocalizations())
        if (auto text = lookUp(folder)) return *text;
    }
  }
  return std::string(value ? *value : key);
}

}  // namespace platform::bundle
