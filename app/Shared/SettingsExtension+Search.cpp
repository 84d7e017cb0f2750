/*
 * Collects the localized titles and search entries of an extension's bundle into shared search
 * items. A reader that lives for one call walks the localizations in order, and in each takes the
 * title before the entries, because entries are compared with the title already stored. Its
 * members accumulate across localizations: the first text at a position creates an item and later
 * ones add their language to it. Going over a size or count limit sets a flag that is checked on
 * the way out, and the partial result is then discarded.
 */
#include "app/Shared/SettingsExtension+Search.h"

#include <map>

#include "app/Shared/AppLog.h"
#include "app/Shared/Utilities.h"
#include "platform/core/Limits.h"
#include "platform/plist/Value.h"

namespace mendrel {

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

// Where titleStep looks for the pane title. The choice can change during a call: once an entry has
// taken the title's place, it moves to SidebarName.
enum class TitleSource { InfoNames, SidebarName };

// Anchor -> the number of its entries that took a position, in one localization's file.
using EntryCounts = std::map<std::string, size_t>;

// The pointer refers into the dictionary and is valid only as long as that is. A missing key and a
// value that is not a string both give null.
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

// True for an empty dictionary as well.
bool allText(const Dictionary& d) {
  for (const auto& [key, value] : d)
    if (value.string() == nullptr) return false;
  return true;
}

// The working state of one call.
class SearchTermsReader {
 public:
  // Everything is kept by reference, so the arguments must outlive the reader.
  SearchTermsReader(const SettingsExtension& extension, const Bundle& bundle, const Bundle& coreBundle,
                    const std::shared_ptr<SettingsRepresentation>& representation)
      : extension_(extension), bundle_(bundle), coreBundle_(coreBundle), representation_(representation) {}

  // None when the extension's search terms are over the platform's limits (logged).
  std::optional<ExtensionSearchItems> read() {
    bool hasPersonalities =
        extension_.attribute<bool>(SettingsExtension::SettingsAttributes::hasPersonalities).value_or(false);
    // Personalities without any representation select SidebarName; sidebarNameKey then finds no
    // key and no title is made.
    titleSource_ = !hasPersonalities || (representation_ && !representation_->sidebarName())
                       ? TitleSource::InfoNames
                       : TitleSource::SidebarName;
    embeddedTitleCheck_ = titleSource_ == TitleSource::InfoNames;

    // Read once, so that every localization filters its entries alike. A change between two files
    // would shift positions and pair texts that do not belong together.
    hasBattery_ = hasBattery();
    appLog(std::string("hasBattery: ") + (hasBattery_ ? "true" : "false"));
    bundleIdentifier_ = bundle_.identifier();

    for (const std::string& localization : bundle_.localizations()) {
      readLocalization(localization);
      // Items gathered so far are dropped with the reader, so callers never get part of an
      // extension.
      if (overLimit_) return std::nullopt;
    }

    ExtensionSearchItems result;
    // Null when no title was found or when an entry took the title's place.
    result.titleItem = titleItem_;
    for (auto& [anchor, items] : byAnchor_)
      result.items.insert(result.items.end(), items.begin(), items.end());
    return result;
  }

 private:
  // The name and the key have different uses: files are looked up by the bundle's own name for the
  // localization, while texts are stored under the key. A name with no canonical identifier still
  // has its entries read, but gives no title.
  void readLocalization(const std::string& name) {
    std::optional<std::string> canonical = platform::bundle::canonicalLanguageIdentifier(name);
    std::string key = canonical ? *canonical : name;
    if (key == "base") key.clear();

    // The title is localized under the same key as the entries (there K is C).
    if (canonical && *canonical != "base") titleStep(name, *canonical);
    searchTermsStep(name, key);
  }

  void titleStep(const std::string& name, const std::string& canonical) {
    // Runs before the localization's entries. After isEmbeddedTitle has changed the source, later
    // localizations take the second path, which leaves the check off, so no second entry can be
    // flagged.
    if (titleSource_ == TitleSource::InfoNames) {
      if (auto title = infoNameTitle(name)) addTitle(*title, canonical, titleItem_, bundle_);
      embeddedTitleCheck_ = true;
      return;
    }
    if (auto sidebarKey = sidebarNameKey()) {
      std::string title = bundle_.localizedString(*sidebarKey, std::nullopt, std::nullopt, canonical);
      addTitle(title, canonical, titleItem_, bundle_);
    }
    embeddedTitleCheck_ = false;
  }

  // The localization's own display name, then its own name, then the unlocalized name:
  // an unlocalized display name does not hide a localized name.
  std::optional<std::string> infoNameTitle(const std::string& name) const {
    auto localized = coreBundle_.localizationInfoValues(name, {kBundleNameKey, kBundleDisplayNameKey});
    // One value that is not a string rejects the whole set, even if the other name is usable.
    // Returning here also skips the unlocalized name, which is reached only when a localized
    // dictionary exists but holds neither name.
    if (!localized || !allText(*localized)) return std::nullopt;
    if (const std::string* display = textAt(*localized, kBundleDisplayNameKey)) return *display;
    if (const std::string* bundleName = textAt(*localized, kBundleNameKey)) return *bundleName;
    if (const auto& info = bundle_.info())
      if (const std::string* bundleName = textAt(*info, kBundleNameKey)) return *bundleName;
    return std::nullopt;
  }

  // Gives a key for the bundle's string lookup, not text to show.
  std::optional<std::string> sidebarNameKey() const {
    if (!representation_) return std::nullopt;
    auto selected = representation_->selectedRepresentation();
    if (!selected) return std::nullopt;
    if (const std::string* key = textAt(*selected, kSidebarNameKey)) return *key;
    return std::nullopt;
  }

  void searchTermsStep(const std::string& name, const std::string& key) {
    auto fileName =
        extension_.attribute<std::string>(SettingsExtension::SettingsAttributes::searchTermsFileName);
    if (!fileName) return;
    // The name comes from the extension: the bundle's lookup finds nothing for a name
    // that would leave the localization's folder.
    auto url = bundle_.url(*fileName, kSearchTermsExtension, std::nullopt, name);
    if (!url) {
      appLog("no resource in bundle for " + *fileName + " " + name, LogLevel::Error);
      return;
    }
    auto file = platform::plist::readFile(*url, limits_.searchTermsBytes);
    // A file over the size limit ends the whole extension, whereas the other read errors below
    // cost only this localization.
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
    // Such a file adds no items and does not become the baseline for the entry counts.
    if (file->dictionary() == nullptr) return;
    EntryCounts counts;
    for (const auto& [anchor, value] : *file->dictionary()) {
      const Dictionary* anchorDictionary = value.dictionary();
      if (anchorDictionary == nullptr) continue;
      auto strings = anchorDictionary->find("localizableStrings");
      if (strings == anchorDictionary->end() || strings->second.array() == nullptr) continue;
      counts[anchor] = anchorEntries(anchor, *strings->second.array(), key);
      // Leaves before the comparison, as counts cut short by the limit would report a false
      // mismatch.
      if (overLimit_) return;
    }
    compareEntryCounts(name, std::move(counts));
  }

  // Entries are matched across localizations by position: a localization whose anchors
  // hold other numbers of entries than the first one's may pair texts that do not belong
  // together. Said once per extension.
  void compareEntryCounts(const std::string& name, EntryCounts counts) {
    // The first file that gets this far is the baseline, and all later ones are compared with it
    // rather than with each other.
    if (!firstCounts_) {
      firstCounts_.emplace(name, std::move(counts));
      return;
    }
    if (countsMismatchLogged_) return;
    // Named references, not a structured binding: the lambdas below capture them.
    const std::string& firstName = firstCounts_->first;
    const EntryCounts& first = firstCounts_->second;
    // A missing anchor counts as zero entries, so it equals an anchor whose entries were all
    // skipped.
    auto countOf = [](const EntryCounts& c, const std::string& anchor) {
      auto it = c.find(anchor);
      return it == c.end() ? size_t(0) : it->second;
    };
    // Also logs and sets the flag, so the loops below stop at the first difference. With three
    // entries in the first localization and two in this one, the message ends in "has 3 and 2
    // entries".
    auto differs = [&](const std::string& anchor) {
      if (countOf(first, anchor) == countOf(counts, anchor)) return false;
      appLog("Search terms of " + extension_.id() + " differ between localizations " + firstName + " and " +
                 name + ": anchor \"" + anchor + "\" has " + std::to_string(countOf(first, anchor)) +
                 " and " + std::to_string(countOf(counts, anchor)) + " entries",
             LogLevel::Error);
      countsMismatchLogged_ = true;
      return true;
    };
    for (const auto& [anchor, n] : first)
      if (differs(anchor)) return;
    // The second pass finds anchors that the first localization does not have at all.
    for (const auto& [anchor, n] : counts)
      if (differs(anchor)) return;
  }

  // Returns the number of entries that took a position.
  size_t anchorEntries(const std::string& anchor, const platform::plist::Array& entries,
                       const std::string& key) {
    // Creates the anchor's group on first use; later localizations get the same list back and
    // update its items.
    std::vector<CorvaneSearchItem>& list = byAnchor_[anchor];
    // Counts accepted entries only. On a machine without a battery, the entries A, B marked
    // portableOnly, and C give A position 0 and C position 1. Malformed entries leave no gap
    // either.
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
      // An entry carrying both flags is skipped on every machine, by one test or the other.
      if (flagAt(*entry, "desktopOnly") && hasBattery_) {
        appLog("Skipping desktopOnly " + bundleIdentifierText() + " " + *title);
        continue;
      }
      size_t p = position++;
      // Called exactly once per accepted entry, because a match changes the reader's state. It
      // comes before the branch so that an item made by an earlier localization can be flagged
      // too.
      bool embedded = isEmbeddedTitle(*title, key);
      if (p < list.size()) {
        CorvaneSearchItem& existing = list[p];
        existing.searchItem->setLocalized(*title, key);
        // Keyword 0 is the only one, as items are created below with a single index text.
        existing.searchItem->setLocalized(*index, 0, key);
        // The flag is only ever set here; a later localization with a different text does not
        // clear it.
        if (embedded) existing.isEmbeddedTitleItem = true;
      } else {
        // Counts new items across all anchors; adding a language to an existing item costs
        // nothing. With a limit of 100, the hundredth item is kept and the next one stops the
        // read.
        if (++itemCount_ > limits_.searchItemsPerExtension) {
          appLog("Skipping " + extension_.id() + ": it has more than " +
                     std::to_string(limits_.searchItemsPerExtension) + " search items",
                 LogLevel::Error);
          overLimit_ = true;
          return position;
        }
        list.push_back(
            {SettingsSearchItem::make(*title, key, anchor, std::vector<std::string>{*index}), embedded});
      }
    }
    return position;
  }

  // The title item's title in the localization, read under the key that titles and
  // entries share.
  bool isEmbeddedTitle(const std::string& title, const std::string& key) {
    if (!embeddedTitleCheck_ || !titleItem_) return false;
    auto paneTitle = titleItem_->title().find(key);
    if (paneTitle == titleItem_->title().end() || paneTitle->second != title) return false;
    // These three changes belong together: the separate item goes away, no further entry is
    // compared, and the next titleStep does not rebuild the title from the Info names.
    titleItem_.reset();
    embeddedTitleCheck_ = false;
    titleSource_ = TitleSource::SidebarName;
    return true;
  }

  std::string bundleIdentifierText() const { return bundleIdentifier_.value_or("nil"); }

  const SettingsExtension& extension_;
  const Bundle& bundle_;
  const Bundle& coreBundle_;
  // A reference to the caller's pointer, so the reader takes no share in the ownership.
  const std::shared_ptr<SettingsRepresentation>& representation_;

  // Taken once, so that one call applies the same limits to every file and entry.
  const platform::Limits limits_ = platform::limits();
  uint64_t itemCount_ = 0;
  bool overLimit_ = false;
  TitleSource titleSource_ = TitleSource::InfoNames;
  bool embeddedTitleCheck_ = false;
  bool hasBattery_ = false;
  std::optional<std::string> bundleIdentifier_;
  std::shared_ptr<SettingsSearchItem> titleItem_;
  std::map<std::string, std::vector<CorvaneSearchItem>> byAnchor_;  // byte order of anchors
  // The entry counts of the first localization whose file was read, and its name.
  std::optional<std::pair<std::string, EntryCounts>> firstCounts_;
  bool countsMismatchLogged_ = false;
};

}  // namespace

std::optional<ExtensionSearchItems> searchItems(
    const SettingsExtension& extension, const std::shared_ptr<SettingsRepresentation>& representation) {
  std::shared_ptr<Bundle> bundle = extension.bundle();
  if (!bundle) {
    appLog("No bundle for " + extension.description(), LogLevel::Error);
    return std::nullopt;
  }
  // Opened anew from the same location; the reader uses this object for the localized Info values
  // and the other for everything else. Both pointers stay in scope until read() returns.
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
    // On failure `to` stays null, so the next localization tries again and logs again.
    std::optional<std::string> identifier = bundle.identifier();
    if (!identifier) {
      appLog("Bundle identifier is nil for " + bundle.description(), LogLevel::Error);
      return;
    }
    // The one empty keyword creates the slot that the last line localizes at index 0.
    to = SettingsSearchItem::make(title, localization, *identifier, std::vector<std::string>{""});
  }
  // Also runs for an item just made, so new and existing items end up with the same texts for this
  // localization.
  to->setLocalized(title, localization);
  to->setLocalized("", 0, localization);
}

}  // namespace mendrel
