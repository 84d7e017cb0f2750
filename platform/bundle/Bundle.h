#pragma once
// A bundle: a directory with an Info.plist at its top that describes it, unlocalized
// resources in Resources/ and one folder per localization in Localizations/. The layout
// and the lookup rules are documented in platform/bundle/README.md.
//
// A Bundle is opened from a directory path on the file system (already resolved under
// the platform root). What it reads from disk (the Info dictionary, the list of
// localizations, strings tables, localized Info tables) is read on first use and kept
// for the bundle's life; a missing file counts as absent, a malformed one is logged once
// and counts as absent too.
//
// Resource names, extensions, subdirectories, localizations and table names often come
// from the bundle's own Info or from an extension's attributes, so they are treated as
// outside input: each must be one plain path component (no "/", no "..", no NUL, not
// empty where a name is required), and a found file must lie inside the bundle directory
// once symlinks are resolved. Anything else finds nothing.
//
// Bundles are shared objects (std::shared_ptr); every operation is thread-safe.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/plist/Value.h"
#include "platform/runtime/Mutex.h"
#include "platform/ui/Icon.h"
#include "platform/ui/Image.h"

namespace platform::bundle {

// The name of the default strings table.
inline constexpr const char* kDefaultStringsTable = "Localizable";
// The localization folder whose texts are the language-neutral base.
inline constexpr const char* kBaseLocalization = "Base";
// Where the application bundle lies unless the platform setting "app.bundlePath" names
// another system path.
inline constexpr const char* kMainBundlePath = "/System/Applications/Corvane.app";

class Bundle {
 public:
  // None when `path` is not a directory.
  static std::shared_ptr<Bundle> open(const std::filesystem::path& path);

  // The application's own bundle: "app.bundlePath" or kMainBundlePath, resolved under
  // the platform root. One instance per installed Platform once it could be opened; none
  // while it cannot (each call tries again).
  static std::shared_ptr<Bundle> main();

  explicit Bundle(std::filesystem::path location);

  const std::filesystem::path& location() const { return location_; }
  // The folder that holds Info.plist, Resources/ and Localizations/: the bundle folder
  // itself, or its Contents/ folder when that holds the Info.plist.
  const std::filesystem::path& contentsDirectory() const { return inContents_ ? contents_ : location_; }

  // The location as the system names it ("/System/Library/Addonry/Extensions/X.appex"):
  // the part below the platform root, with a leading "/". None when the bundle does not
  // lie under the root.
  std::optional<std::string> systemPath() const;

  std::optional<plist::Dictionary> infoDictionary() const;
  // The same, read in place: it lives as long as the bundle.
  const std::optional<plist::Dictionary>& info() const;

  // The Info key "JbBundleIdentifier", when it is text.
  std::optional<std::string> identifier() const;

  // The names of the localization folders: "Base" first when present, then the others
  // sorted by their bytes ("de", "en", "fr-CA", "pt_BR"). Hidden names are skipped.
  std::vector<std::string> localizations() const;

  // The bundle's localizations in the order a reader of `languages` (language tags,
  // most preferred first) wants them: for each language, the localization of that
  // language exactly, then the one of its base language, then any of the same base
  // language; then "Base"; then English; then the first localization. Each appears at
  // most once. With no argument, the user's preferred languages.
  std::vector<std::string> preferredLocalizations() const;
  std::vector<std::string> preferredLocalizations(const std::vector<std::string>& languages) const;

  // A resource file. `name` with `withExtension` (when given and not empty, joined by a
  // ".") names the file, looked up in `subdirectory` (one folder) when given.
  // - With a localization: only in that localization's folder.
  // - Without: in Resources/, then in the folders of preferredLocalizations().
  // A localization is found by its folder name, or else by its canonical language
  // identifier ("en_US" finds the folder "en-US").
  std::optional<std::filesystem::path> url(std::string_view forResource,
                                           std::optional<std::string_view> withExtension,
                                           std::optional<std::string_view> subdirectory = std::nullopt,
                                           std::optional<std::string_view> localization = std::nullopt) const;

  // The Info dictionary with the localization's InfoPlist.strings applied, limited to
  // `keys` (keys that neither holds are left out). None when the bundle has no such
  // localization.
  std::optional<plist::Dictionary> localizedInfoDictionary(std::string_view localization,
                                                           const std::vector<std::string>& keys) const;

  // The localization's own Info values: its InfoPlist.strings limited to `keys`, with
  // nothing of the unlocalized Info dictionary (keys it does not hold are left out).
  // None when the bundle has no such localization.
  std::optional<plist::Dictionary> localizationInfoValues(std::string_view localization,
                                                          const std::vector<std::string>& keys) const;

  // The text for `key` in the strings table `table` (default "Localizable") of
  // `localization`, or, without one, of the first of preferredLocalizations() whose
  // table has the key. A missing key gives `value` when given, else the key itself.
  std::string localizedString(std::string_view key, std::optional<std::string_view> value = std::nullopt,
                              std::optional<std::string_view> table = std::nullopt,
                              std::optional<std::string_view> localization = std::nullopt) const;

  // The image resource `named`: the name as it stands when it has an extension, else
  // with ".png", ".tiff" or ".tif". Looked up like url() without a localization.
  std::optional<ui::Image> image(std::string_view named) const;

  // The image file that the Info key "JbBundleIconFile" names, found like image().
  std::optional<std::filesystem::path> iconFile() const;

  // The bundle's icon handle (its identifier and iconFile()).
  ui::Icon icon() const;

  // "<path> (<identifier>)" for log lines.
  std::string description() const;

 private:
  using StringsTable = std::map<std::string, std::string>;

  // Fills localizations_ and localizationKeys_ once.
  void loadLocalizations() const;
  // The folder name of a localization given by name or canonical identifier.
  std::optional<std::string> findLocalization(std::string_view name) const;
  // `path` when it exists and lies inside the bundle once symlinks are resolved.
  std::optional<std::filesystem::path> inside(const std::filesystem::path& path) const;
  std::optional<std::filesystem::path> lookIn(const std::filesystem::path& folder,
                                              std::optional<std::string_view> subdirectory,
                                              const std::string& file) const;
  // The platform's limit on a property list file, read once per bundle.
  uint64_t propertyListBytes() const;
  // Null when the table is missing or unreadable.
  std::shared_ptr<const StringsTable> stringsTable(const std::string& localization,
                                                   const std::string& table) const;

  std::filesystem::path location_;
  // The Contents/ folder when that holds the Info.plist; else empty, and the bundle
  // folder holds it (most bundles: one path less to keep per bundle).
  std::filesystem::path contents_;
  bool inContents_ = false;
  mutable std::once_flag limitsOnce_;
  mutable uint64_t propertyListBytes_ = 0;
  mutable std::once_flag infoOnce_;
  mutable std::optional<plist::Dictionary> info_;
  mutable std::once_flag localizationsOnce_;
  mutable std::vector<std::string> localizations_;
  mutable std::vector<std::string> localizationKeys_;  // canonical, lower case, "-" separated
  mutable std::once_flag canonicalOnce_;
  mutable std::filesystem::path canonicalLocation_;
  mutable runtime::Mutex mutex_;
  mutable std::map<std::pair<std::string, std::string>, std::shared_ptr<const StringsTable>> tables_
      QX_GUARDED_BY(mutex_);
};

// The canonical language identifier (a BCP 47 tag) for a localization name, by ICU:
// "en_US" and "en-us" give "en-US", "zh_Hans" gives "zh-Hans", "iw" gives "he". "Base"
// gives "base" (a well-formed tag that names no language; callers that merge
// localizations treat it as the neutral base). A name that is empty, ill-formed or
// names the root locale ("und", "root") gives none. Legacy names ("English") are taken
// as tags ("english").
std::optional<std::string> canonicalLanguageIdentifier(std::string_view name);

// Whether `text` can stand for one path component inside a bundle: not empty, not "."
// and free of "/", ".." and NUL.
bool isPlainComponent(std::string_view text);

}  // namespace platform::bundle
