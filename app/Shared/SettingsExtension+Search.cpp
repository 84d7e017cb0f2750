#include "app/Shared/SettingsExtension+Search.h"

#include <map>

#include "app/Shared/AppLog.h"
#include "app/Shared/Utilities.h"
#include "platform/core/Limits.h"
#include "platform/plist/Value.h"

using platform::bundle::Bundle;
using platform::plist::Dictionary;
using platform::plist::Value;
using Settings::SettingsExtension;
using Settings::SettingsSearchItem;

namespace {

constexpr const char* kSearchTermsExtension = "searchTerms";
constexpr const char* kBundleNameKey = "JbBundleName";
constexpr const char* kBundleDisplayNameKey = "JbBundleDisplayName";
constexpr const char* kSidebarNameKey = "sidebar-name";

enum class TitleSource { InfoNames, SidebarName };

const std::string* textAt(const Dictionary& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : it->second.string();
}

// A Boolean that is not a Boolean counts as absent.
bool flagAt(const Dictionary& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) return false;
  const bool* b = it->second.boolean();
  return b != nullptr && *b;
}

bool allText(const Dictionary& d) {
  for (const auto& [key, value] : d)
    if (value.string() == nullptr) return false;
  return true;
}

// The working state of one call.
class SearchTermsReader {
 public:
  SearchTermsReader(const SettingsExtension& extension, const Bundle& bundle, const Bundle& coreBundle,
                    const std::shared_ptr<SettingsRepresentation>& representation)
      : extension_(extension), bundle_(bundle), coreBundle_(coreBundle), representation_(representation) {}

  // None when the extension's search terms are over the platform's limits (logged).
  std::optional<ExtensionSearchItems> read() {
    bool hasPersonalities =
        extension_.attribute<bool>(SettingsExtension::SettingsAttributes::hasPersonalities).value_or(false);
    titleSource_ = !hasPersonalities || (representation_ && !representation_->sidebarName())
                       ? TitleSource::InfoNames
                       : TitleSource::SidebarName;
    embeddedTitleCheck_ = titleSource_ == TitleSource::InfoNames;

    hasBattery_ = hasBattery();
    appLog(std::string("hasBattery: ") + (hasBattery_ ? "true" : "false"));
    bundleIdentifier_ = bundle_.identifier();

    for (const std::string& localization : bundle_.localizations()) {
      readLocalization(localization);
      if (overLimit_) return std::nullopt;
    }

    ExtensionSearchItems result;
    result.titleItem = titleItem_;
    for (auto& [anchor, items] : byAnchor_)
      result.items.insert(result.items.end(), items.begin(), items.end());
    return result;
  }

 private:
  void readLocalization(const std::string& name) {
    std::optional<std::string> canonical = platform::bundle::canonicalLanguageIdentifier(name);
    std::string key = canonical ? *canonical : name;
    if (key == "base") key.clear();

    if (canonical && *canonical != "base") titleStep(name, *canonical);
    searchTermsStep(name, key);
  }

  void titleStep(const std::string& name, const std::string& canonical) {
    if (titleSource_ == TitleSource::InfoNames) {
      if (auto title = infoNameTitle(name)) addTitle(*title, name, titleItem_, bundle_);
      embeddedTitleCheck_ = true;
      return;
    }
    if (auto sidebarKey = sidebarNameKey()) {
      std::string title = bundle_.localizedString(*sidebarKey, std::nullopt, std::nullopt, canonical);
      addTitle(title, name, titleItem_, bundle_);
    }
    embeddedTitleCheck_ = false;
  }

  std::optional<std::string> infoNameTitle(const std::string& name) const {
    auto localized = coreBundle_.localizedInfoDictionary(name, {kBundleNameKey, kBundleDisplayNameKey});
    if (!localized || !allText(*localized)) return std::nullopt;
    if (const std::string* display = textAt(*localized, kBundleDisplayNameKey)) return *display;
    if (const std::string* bundleName = textAt(*localized, kBundleNameKey)) return *bundleName;
    if (auto info = bundle_.infoDictionary())
      if (const std::string* bundleName = textAt(*info, kBundleNameKey)) return *bundleName;
    return std::nullopt;
  }

  std::optional<std::string> sidebarNameKey() const {
    if (!representation_) return std::nullopt;
    auto selected = representation_->selectedRepresentation();
    if (!selected) return std::nullopt;
    if (const std::string* key = textAt(*selected, kSidebarNameKey)) return *key;
    return std::nullopt;
  }

  void searchTermsStep(const std::string& name, const std::string& key) {
    auto fileName = extension_.attribute<std::string>(SettingsExtension::SettingsAttributes::searchTermsFileName);
    if (!fileName) return;
    // The name comes from the extension: the bundle's lookup finds nothing for a name
    // that would leave the localization's folder.
    auto url = bundle_.url(*fileName, kSearchTermsExtension, std::nullopt, name);
    if (!url) {
      appLog("no resource in bundle for " + *fileName + " " + name, LogLevel::Error);
      return;
    }
    auto file = platform::plist::readFile(*url, limits_.searchTermsBytes);
    if (!file && file.error().code == platform::plist::kTooLarge) {
      appLog("Skipping " + extension_.id() + ": its search terms file " + url->string() + " is larger than " +
                 std::to_string(limits_.searchTermsBytes) + " bytes",
             LogLevel::Error);
      overLimit_ = true;
      return;
    }
    if (!file) {
      appLog("Cannot read search terms file " + url->string() + ": " + file.error().localizedDescription,
             LogLevel::Error);
      return;
    }
    if (file->dictionary() == nullptr) return;
    for (const auto& [anchor, value] : *file->dictionary()) {
      const Dictionary* anchorDictionary = value.dictionary();
      if (anchorDictionary == nullptr) continue;
      auto strings = anchorDictionary->find("localizableStrings");
      if (strings == anchorDictionary->end() || strings->second.array() == nullptr) continue;
      anchorEntries(anchor, *strings->second.array(), name, key);
      if (overLimit_) return;
    }
  }

  void anchorEntries(const std::string& anchor, const platform::plist::Array& entries,
                     const std::string& name, const std::string& key) {
    std::vector<CorvaneSearchItem>& list = byAnchor_[anchor];
    size_t position = 0;
    for (const Value& element : entries) {
      const Dictionary* entry = element.dictionary();
      if (entry == nullptr) continue;
      const std::string* title = textAt(*entry, "title");
      const std::string* index = textAt(*entry, "index");
      if (title == nullptr || index == nullptr) continue;
      if (flagAt(*entry, "portableOnly") && !hasBattery_) {
        appLog("Skipping portableOnly " + bundleIdentifierText() + " " + *title);
        continue;
      }
      if (flagAt(*entry, "desktopOnly") && hasBattery_) {
        appLog("Skipping desktopOnly " + bundleIdentifierText() + " " + *title);
        continue;
      }
      size_t p = position++;
      bool embedded = isEmbeddedTitle(*title, name);
      if (p < list.size()) {
        CorvaneSearchItem& existing = list[p];
        existing.searchItem->setLocalized(*title, key);
        existing.searchItem->setLocalized(*index, 0, key);
        if (embedded) existing.isEmbeddedTitleItem = true;
      } else {
        if (++itemCount_ > limits_.searchItemsPerExtension) {
          appLog("Skipping " + extension_.id() + ": it has more than " +
                     std::to_string(limits_.searchItemsPerExtension) + " search items",
                 LogLevel::Error);
          overLimit_ = true;
          return;
        }
        list.push_back({SettingsSearchItem::make(*title, key, anchor, std::vector<std::string>{*index}), embedded});
      }
    }
  }

  // The title item's title is read under the localization's name, the key it was
  // localized under; read under the entry key, a localization whose name differs from
  // its canonical identifier ("en_US" and "en-US") would never find its embedded title.
  bool isEmbeddedTitle(const std::string& title, const std::string& name) {
    if (!embeddedTitleCheck_ || !titleItem_) return false;
    auto paneTitle = titleItem_->title().find(name);
    if (paneTitle == titleItem_->title().end() || paneTitle->second != title) return false;
    titleItem_.reset();
    embeddedTitleCheck_ = false;
    titleSource_ = TitleSource::SidebarName;
    return true;
  }

  std::string bundleIdentifierText() const { return bundleIdentifier_.value_or("nil"); }

  const SettingsExtension& extension_;
  const Bundle& bundle_;
  const Bundle& coreBundle_;
  const std::shared_ptr<SettingsRepresentation>& representation_;

  const platform::Limits limits_ = platform::limits();
  uint64_t itemCount_ = 0;
  bool overLimit_ = false;
  TitleSource titleSource_ = TitleSource::InfoNames;
  bool embeddedTitleCheck_ = false;
  bool hasBattery_ = false;
  std::optional<std::string> bundleIdentifier_;
  std::shared_ptr<SettingsSearchItem> titleItem_;
  std::map<std::string, std::vector<CorvaneSearchItem>> byAnchor_;  // byte order of anchors
};

}  // namespace

std::optional<ExtensionSearchItems> searchItems(const SettingsExtension& extension,
                                                const std::shared_ptr<SettingsRepresentation>& representation) {
  std::shared_ptr<Bundle> bundle = extension.bundle();
  if (!bundle) {
    appLog("No bundle for " + extension.description(), LogLevel::Error);
    return std::nullopt;
  }
  std::shared_ptr<Bundle> coreBundle = Bundle::open(bundle->location());
  if (!coreBundle) {
    appLog("Bundle create failed for " + bundle->location().string(), LogLevel::Error);
    return std::nullopt;
  }
  return SearchTermsReader(extension, *bundle, *coreBundle, representation).read();
}

void addTitle(const std::string& title, const std::string& localization,
              std::shared_ptr<SettingsSearchItem>& to, const Bundle& bundle) {
  if (!to) {
    std::optional<std::string> identifier = bundle.identifier();
    if (!identifier) {
      appLog("Bundle identifier is nil for " + bundle.description(), LogLevel::Error);
      return;
    }
    to = SettingsSearchItem::make(title, localization, *identifier, std::vector<std::string>{""});
  }
  to->setLocalized(title, localization);
  to->setLocalized("", 0, localization);
}
