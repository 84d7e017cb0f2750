// The search item builder of QxIndexer and its title cache.

#include <algorithm>
#include <map>

#include "app/Shared/AppLog.h"
#include "app/Shared/KnownPanes.h"
#include "app/Shared/PaneIdentifier.h"
#include "app/Shared/PaneIdentifiers.h"
#include "app/Shared/QxIndexer+Builder.h"
#include "app/Shared/QxIndexer.h"
#include "platform/bundle/Bundle.h"
#include "platform/core/Platform.h"
#include "platform/runtime/Mutex.h"

namespace mendrel {

using platform::search::QxCustomAttributeKey;
using platform::search::QxLocalizedString;
using platform::search::QxSearchableItem;
using platform::search::QxSearchableItemAttributeSet;
using LocalizedText = Settings::SettingsSearchItem::LocalizedText;

namespace {

constexpr const char* kPrefPaneContentType = "com.velmora.mendrel.prefpane";
constexpr const char* kGeneralTitleKey = "GENERAL";
constexpr const char* kGeneralSeparator = " \u2192 ";

thread_local BuildAheadScope* currentScope = nullptr;

// Whether the pane's items are described with the General pane's titles too. Within a
// build-ahead scope the answer is "no", without asking.
bool describedWithGeneralTitles(const std::string& bundleID) {
  if (BuildAheadScope* scope = BuildAheadScope::current()) {
    scope->asked();
    return false;
  }
  return isGeneralPaneExtension(bundleID);
}

// Titles by bundle identifier, for describing the items built after a pane's title item.
// Entries are added or replaced, never removed. Callers may build from several threads.
struct TitleCache {
  platform::runtime::Mutex mutex;
  // Shared with the title items they come from: a description costs no copy.
  std::map<std::string, QxLocalizedString, std::less<>> titles QX_GUARDED_BY(mutex);
};

TitleCache& titleCache() {
  return *platform::Platform::current().shared<TitleCache>([] { return std::make_shared<TitleCache>(); });
}

QxIndexer::CustomAttributeKeyMaker& keyMaker() {
  return *platform::Platform::current().shared<QxIndexer::CustomAttributeKeyMaker>([] {
    return std::make_shared<QxIndexer::CustomAttributeKeyMaker>(
        QxIndexer::CustomAttributeKeyMaker{&QxCustomAttributeKey::make});
  });
}

// The General pane's titles from the application bundle, one per localization it lists
// whose strings hold "GENERAL": a localization without it has no General title (the key
// itself is no title), so its descriptions leave the language out. None (logged) when
// the bundle cannot be opened. Called with the cache locked.
std::optional<LocalizedText> generalTitlesFromAppBundle() {
  auto app = platform::bundle::Bundle::main();
  if (!app) {
    appLog("Can't find Corvane app bundle!", LogLevel::Error);
    return std::nullopt;
  }
  LocalizedText general;
  for (const std::string& localization : app->localizations()) {
    // An empty default tells a missing key apart; an empty title is no title either.
    std::string title = app->localizedString(kGeneralTitleKey, "", std::nullopt, localization);
    if (!title.empty()) general[localization] = std::move(title);
  }
  return general;
}

// Records the item's titles or finds its description (the cache step of the builder).
std::optional<QxLocalizedString> describe(const QxLocalizedString& title,
                                          const Settings::SettingsSearchItem& from,
                                          const std::string& bundleID, bool isEmbeddedTitle) {
  TitleCache& cache = titleCache();
  platform::runtime::MutexLock lock(cache.mutex);
  if ((from.anchor() && *from.anchor() == bundleID) || isEmbeddedTitle) {
    // Its own copy, one per pane: the title shares the whole entry it came from, which
    // the cache would keep for the life of the process.
    cache.titles[bundleID] = QxLocalizedString(title.localizations());
    return std::nullopt;
  }
  auto cached = cache.titles.find(bundleID);
  if (cached == cache.titles.end()) return std::nullopt;
  const QxLocalizedString& paneTitles = cached->second;
  if (!describedWithGeneralTitles(bundleID)) return paneTitles;

  auto general = cache.titles.find(kGeneralSettingsID);
  if (general == cache.titles.end()) {
    std::optional<LocalizedText> read = generalTitlesFromAppBundle();
    if (!read) return std::nullopt;
    general = cache.titles.insert_or_assign(std::string(kGeneralSettingsID), QxLocalizedString(std::move(*read))).first;
  }
  const LocalizedText& generalTitles = general->second.localizations();
  LocalizedText described;
  for (const auto& [language, text] : paneTitles.localizations()) {
    auto generalTitle = generalTitles.find(language);
    if (generalTitle != generalTitles.end())
      described[language] = generalTitle->second + kGeneralSeparator + text;
  }
  return QxLocalizedString(std::move(described));
}

}  // namespace

bool canBuildAhead(std::string_view extensionIdentifier) {
  return extensionIdentifier != kGeneralSettingsID && !mayBeGeneralPaneExtension(extensionIdentifier);
}

BuildAheadScope::BuildAheadScope(std::function<void()> asked)
    : previous_(currentScope), asked_(std::move(asked)) {
  currentScope = this;
}

BuildAheadScope::~BuildAheadScope() { currentScope = previous_; }

BuildAheadScope* BuildAheadScope::current() { return currentScope; }

std::shared_ptr<QxSearchableItem> QxIndexer::searchableItem(
    const std::shared_ptr<Settings::SettingsSearchItem>& from, const std::string& uniqueIdentifier,
    const std::optional<std::string>& domainIdentifier, EmbeddedTitle isEmbeddedTitle) {
  if (!from) return nullptr;

  QxSearchableItemAttributeSet attributes(kPrefPaneContentType);
  attributes.contentTypeTree = {"com.velmora.package", "com.velmora.bundle", kPrefPaneContentType};

  auto keywordsKey = keyMaker().make(
      QxIndexer::keywordsAttribute,
      {.searchable = true, .searchableByDefault = true, .unique = false, .multiValued = true});
  if (!keywordsKey) {
    appLog("QxCustomAttributeKey failed!", LogLevel::Error);
    return nullptr;
  }

  std::string bundleID(PaneIdentifier::hostOf(uniqueIdentifier));
  attributes.thumbnailBundleID = bundleID;
  // The texts are shared with the entry, which is complete once items are built from it:
  // an item costs no copy of its titles or keywords.
  attributes.title =
      QxLocalizedString(std::shared_ptr<const QxLocalizedString::Localizations>(from, &from->title()));
  attributes.contentDescription =
      describe(*attributes.title, *from, bundleID, isEmbeddedTitle == EmbeddedTitle::yes);

  const auto& keywords = from->keywords();
  if (keywords && !keywords->empty()) {
    attributes.setValue(
        *keywordsKey,
        QxLocalizedString(std::shared_ptr<const QxLocalizedString::Localizations>(from, &keywords->front())));
  } else {
    appLog("Error: keywords are empty " + uniqueIdentifier + " " + optionalDescription(domainIdentifier),
           LogLevel::Error);
  }

  std::string domain;
  if (domainIdentifier) {
    domain = *domainIdentifier;
  } else {
    domain = uniqueIdentifier;
    std::replace(domain.begin(), domain.end(), '*', '.');
  }

  auto item = std::make_shared<QxSearchableItem>(uniqueIdentifier, std::move(domain), std::move(attributes));
  item->expirationDate = platform::search::distantFuture();
  return item;
}

}  // namespace mendrel
