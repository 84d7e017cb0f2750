/*
 * Builds items with QxIndexer::searchableItem and reads back their attributes, the error log and
 * the effect of the title cache. The cache and the maker of the keywords key belong to the
 * installed Platform, so a test that builds items first makes its own TestPlatform and starts with
 * an empty cache. Within a test the order of builds matters: a pane's title item stores the titles
 * that describe the items built after it. The last two tests cover which panes may be built ahead
 * of their turn and what a BuildAheadScope changes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "app/Shared/QxIndexer+Builder.h"
#include "app/Shared/QxIndexer.h"
#include "app/testing/TestBundleFixtures.h"

namespace mendrel {

namespace {

using fixtures::Dictionary;
using platform::log::Level;
using platform::search::QxCustomAttributeKey;
using platform::search::QxLocalizedString;
using platform::testing::TestPlatform;
using Settings::SettingsSearchItem;
using Text = SettingsSearchItem::LocalizedText;

constexpr const char* kKeywords = "com_velmora_mendrel_keywords";
constexpr const char* kDateTime = "com.velmora.Date-Time-Settings.extension";  // inside General

// An item with the titles `titles` (which hold "en") and one keyword per text of
// `keywords`, under "en".
std::shared_ptr<SettingsSearchItem> searchItem(
    Text titles, std::optional<std::string> anchor,
    std::optional<std::vector<std::string>> keywords = std::vector<std::string>{""}) {
  // The loop sets "en" a second time with the same text, which changes nothing. The default
  // keyword list holds one empty text, so the list itself is not empty and the builder logs no
  // keywords error in tests about other things.
  auto item = SettingsSearchItem::make(titles.at("en"), "en", std::move(anchor), std::move(keywords));
  for (const auto& [language, title] : titles) item->setLocalized(title, language);
  return item;
}

// Gives none for a null item as well as for an item without a description.
std::optional<Text> description(const std::shared_ptr<platform::search::QxSearchableItem>& item) {
  if (!item || !item->attributeSet.contentDescription) return std::nullopt;
  return item->attributeSet.contentDescription->localizations();
}

// The outer key of `strings` is the localization, the inner one the string's key. Call it before
// the first item inside General is described, since that build looks for the application bundle.
void writeAppBundle(TestPlatform& tp, const std::map<std::string, Dictionary>& strings) {
  const std::string app = "/System/Applications/Corvane.app/Contents";
  tp.writeFile(app + "/Info.plist", fixtures::xml(Dictionary{{"JbBundleIdentifier", "com.velmora.mendrel"}}));
  for (const auto& [localization, table] : strings)
    tp.writeFile(app + "/Localizations/" + localization + "/Localizable.strings", fixtures::xml(table));
}

TEST(QxIndexerBuilder, BuildsTheLayoutEveryItemShares) {
  TestPlatform tp;
  // The anchor equals the part of the identifier before "*", which makes this the pane's title
  // item: its titles go into the cache and it gets no description.
  auto from =
      searchItem({{"de", "Ruhe"}, {"en", "Calm"}}, "com.example.Quiet", std::vector<std::string>{"calm"});
  auto item =
      QxIndexer::searchableItem(from, "com.example.Quiet*title", std::nullopt, QxIndexer::EmbeddedTitle::no);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->uniqueIdentifier, "com.example.Quiet*title");
  EXPECT_EQ(item->domainIdentifier, "com.example.Quiet.title");
  EXPECT_EQ(item->expirationDate, platform::search::distantFuture());
  const auto& a = item->attributeSet;
  EXPECT_EQ(a.contentType, "com.velmora.mendrel.prefpane");
  EXPECT_EQ(a.contentTypeTree, (std::vector<std::string>{"com.velmora.package", "com.velmora.bundle",
                                                         "com.velmora.mendrel.prefpane"}));
  EXPECT_EQ(a.thumbnailBundleID, "com.example.Quiet");
  EXPECT_EQ(a.title, QxLocalizedString(Text{{"de", "Ruhe"}, {"en", "Calm"}}));
  EXPECT_FALSE(a.contentDescription);
  ASSERT_EQ(a.customValues().count(kKeywords), 1u);
  const auto& keywords = a.customValues().at(kKeywords);
  // Only "en" is expected, although the title has two languages: keywords carry their own
  // localizations.
  EXPECT_EQ(keywords.value, platform::search::QxAttributeValue(QxLocalizedString(Text{{"en", "calm"}})));
  EXPECT_TRUE(keywords.flags.searchable);
  EXPECT_TRUE(keywords.flags.searchableByDefault);
  EXPECT_FALSE(keywords.flags.unique);
  EXPECT_TRUE(keywords.flags.multiValued);
}

TEST(QxIndexerBuilder, DerivesBundleAndDomainFromTheIdentifier) {
  TestPlatform tp;
  struct Case {
    std::string uid;
    std::optional<std::string> domain;
    std::string expectedDomain;
    std::string expectedThumbnail;
  };
  // Each "*" is replaced on its own, so "X**3" gives "X..3". A leading "*" leaves the bundle
  // identifier empty. An empty domain counts as given: "X*title" with "" keeps "" and does not
  // become "X.title".
  std::vector<Case> cases = {
      {"X*A*3", std::nullopt, "X.A.3", "X"},
      {"X**3", std::nullopt, "X..3", "X"},
      {"X*A*title*0", std::nullopt, "X.A.title.0", "X"},
      {"com.example.Pane", std::nullopt, "com.example.Pane", "com.example.Pane"},
      {"*A*0", std::nullopt, ".A.0", ""},
      {"X*title", "", "", "X"},
      {"X*title", "com.velmora.corvane.legacyPane", "com.velmora.corvane.legacyPane", "X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    auto item = QxIndexer::searchableItem(searchItem({{"en", "t"}}, "A"), c.uid, c.domain,
                                          QxIndexer::EmbeddedTitle::no);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->uniqueIdentifier, c.uid);
    EXPECT_EQ(item->domainIdentifier, c.expectedDomain);
    EXPECT_EQ(item->attributeSet.thumbnailBundleID, c.expectedThumbnail);
  }
}

TEST(QxIndexerBuilder, ItemsAreDescribedByTheTitlesCachedBeforeThem) {
  TestPlatform tp;
  auto anchorItem = [] {
    return QxIndexer::searchableItem(searchItem({{"en", "Schedule"}}, "A"), "X*A*1", std::nullopt,
                                     QxIndexer::EmbeddedTitle::no);
  };
  // Nothing is stored under "X" yet. The miss is not remembered: the same build finds titles
  // below, once the title item exists.
  EXPECT_EQ(description(anchorItem()), std::nullopt);

  auto title = QxIndexer::searchableItem(searchItem({{"de", "Ruhe"}, {"en", "Calm"}}, "X"), "X*title",
                                         std::nullopt, QxIndexer::EmbeddedTitle::no);
  EXPECT_EQ(description(title), std::nullopt);
  // The description brings all the pane's languages, though the item itself has only an English
  // title.
  EXPECT_EQ(description(anchorItem()), (Text{{"de", "Ruhe"}, {"en", "Calm"}}));

  // An embedded title replaces the cached titles and is not described itself.
  auto embedded = QxIndexer::searchableItem(searchItem({{"en", "Quiet"}}, "A"), "X*A*title*0", std::nullopt,
                                            QxIndexer::EmbeddedTitle::yes);
  EXPECT_EQ(description(embedded), std::nullopt);
  // The anchor "A" is not "X", so only EmbeddedTitle::yes made that item store its titles. The
  // entry is replaced as a whole, not merged: "de" is gone.
  EXPECT_EQ(description(anchorItem()), (Text{{"en", "Quiet"}}));

  // Another pane is not described by X's titles.
  auto other = QxIndexer::searchableItem(searchItem({{"en", "t"}}, "A"), "Y*A*0", std::nullopt,
                                         QxIndexer::EmbeddedTitle::no);
  EXPECT_EQ(description(other), std::nullopt);
}

TEST(QxIndexerBuilder, PanesInsideGeneralAreDescribedUnderTheGeneralTitle) {
  TestPlatform tp;
  writeAppBundle(
      tp, {{"en", {{"GENERAL", "General"}}}, {"fr", {{"GENERAL", "Général"}}}, {"it", {{"OTHER", "x"}}}});
  auto anchorItem = [] {
    return QxIndexer::searchableItem(searchItem({{"en", "Time zone"}}, "TimeZone"),
                                     std::string(kDateTime) + "*TimeZone*0", std::nullopt,
                                     QxIndexer::EmbeddedTitle::no);
  };
  // Built only to fill the cache; the item is thrown away. Of its languages only "en" also has a
  // General title: the application lists no "de", and its "it" table lacks the key. The
  // application's "fr" finds no pane title to go with.
  QxIndexer::searchableItem(searchItem({{"de", "Datum"}, {"en", "Date & Time"}, {"it", "Data"}}, kDateTime),
                            std::string(kDateTime) + "*title", std::nullopt, QxIndexer::EmbeddedTitle::no);

  // Italian has no "GENERAL": no Italian description rather than the key itself.
  Text expected{{"en", "General \u2192 Date & Time"}};
  EXPECT_EQ(description(anchorItem()), expected);

  // The application bundle is read once.
  std::filesystem::remove_all(tp.paths().resolve("/System/Applications/Corvane.app"));
  // The bundle is gone, so the same text can only come from the General titles cached by the first
  // build.
  EXPECT_EQ(description(anchorItem()), expected);
  EXPECT_FALSE(tp.log().contains("Can't find Corvane app bundle!"));

  // The General pane's own title item takes the General titles' place.
  QxIndexer::searchableItem(searchItem({{"en", "Basics"}}, "com.velmora.mendrel.GeneralSettings"),
                            "com.velmora.mendrel.GeneralSettings*title", std::nullopt,
                            QxIndexer::EmbeddedTitle::no);
  // The two titles are joined anew for each item, so the replaced General title shows in the next
  // one built. "Basics" was stored under the General pane's identifier, the same key that held the
  // titles read from the bundle.
  EXPECT_EQ(description(anchorItem()), (Text{{"en", "Basics \u2192 Date & Time"}}));
}

TEST(QxIndexerBuilder, WithoutTheAppBundleGeneralPanesGetNoDescription) {
  TestPlatform tp;
  // Fills the pane's own cache entry, so the description is missing below because of General's
  // titles and not because of a cache miss.
  QxIndexer::searchableItem(searchItem({{"en", "Date & Time"}}, kDateTime), std::string(kDateTime) + "*title",
                            std::nullopt, QxIndexer::EmbeddedTitle::no);
  for (int i = 0; i < 2; ++i) {
    auto item = QxIndexer::searchableItem(searchItem({{"en", "Zone"}}, "Z"), std::string(kDateTime) + "*Z*0",
                                          std::nullopt, QxIndexer::EmbeddedTitle::no);
    ASSERT_TRUE(item);
    // The builder does not fall back to the plain "Date & Time" when General's titles cannot be
    // read. The item itself is still made.
    EXPECT_FALSE(item->attributeSet.contentDescription);
  }
  // Tried again for every item that needs it.
  EXPECT_EQ(fixtures::logged(tp, Level::Error),
            (std::vector<std::string>{"Can't find Corvane app bundle!", "Can't find Corvane app bundle!"}));
}

TEST(QxIndexerBuilder, KeywordsComeFromTheFirstDictionaryOnly) {
  TestPlatform tp;
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> keywords;
    std::optional<std::string> domain;
    std::optional<std::string> expected;  // none: no attribute, and the error line
    std::string log;
  };
  // "second" must leave no trace, as the builder takes the front of the list. The error line ends
  // with the domain the caller passed, not the one derived from the identifier: nil when there was
  // none, Optional("d") for "d".
  std::vector<Case> cases = {
      {"two dictionaries", std::vector<std::string>{"first", "second"}, std::nullopt, "first", ""},
      {"an empty list", std::vector<std::string>{}, std::nullopt, std::nullopt,
       "Error: keywords are empty X*A*0 nil"},
      {"absent", std::nullopt, "d", std::nullopt, "Error: keywords are empty X*A*0 Optional(\"d\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One platform serves all cases, so the error lines of the case before would otherwise be
    // counted again.
    tp.log().clear();
    auto item = QxIndexer::searchableItem(searchItem({{"en", "t"}}, "A", c.keywords), "X*A*0", c.domain,
                                          QxIndexer::EmbeddedTitle::no);
    ASSERT_TRUE(item);
    auto value = item->attributeSet.value(kKeywords);
    if (c.expected) {
      EXPECT_EQ(value, platform::search::QxAttributeValue(QxLocalizedString(Text{{"en", *c.expected}})));
      EXPECT_TRUE(fixtures::logged(tp, Level::Error).empty());
    } else {
      // Missing keywords cost the item its attribute, not its existence.
      EXPECT_FALSE(value);
      EXPECT_EQ(fixtures::logged(tp, Level::Error), (std::vector<std::string>{c.log}));
    }
  }
}

TEST(QxIndexerBuilder, NoItemWhenTheKeywordsKeyCannotBeMade) {
  TestPlatform tp;
  // Shared by pointer, because the maker is stored away as a function and its copies must count
  // together.
  auto calls = std::make_shared<int>(0);
  // Must come before the first build, which would otherwise set up the default maker for this
  // platform.
  tp.platform().provide(std::make_shared<QxIndexer::CustomAttributeKeyMaker>(
      QxIndexer::CustomAttributeKeyMaker{[calls](std::string name, QxCustomAttributeKey::Flags flags)
                                             -> std::shared_ptr<QxCustomAttributeKey> {
        // The count is 0 for the title item, which gets no key, and 1 for the next item, which
        // gets a real one.
        if ((*calls)++ == 0) return nullptr;  // only the first key fails
        return QxCustomAttributeKey::make(std::move(name), flags);
      }}));

  auto title = QxIndexer::searchableItem(searchItem({{"en", "Calm"}}, "X"), "X*title", std::nullopt,
                                         QxIndexer::EmbeddedTitle::no);
  EXPECT_FALSE(title);
  EXPECT_TRUE(fixtures::wasLogged(tp, Level::Error, "QxCustomAttributeKey failed!"));

  // Nothing was cached by the failed build.
  auto anchor = QxIndexer::searchableItem(searchItem({{"en", "t"}}, "A"), "X*A*0", std::nullopt,
                                          QxIndexer::EmbeddedTitle::no);
  ASSERT_TRUE(anchor);
  // The key is made before the titles are stored, so the failed build returned too early to touch
  // the cache. Had it stored them, "Calm" would stand here.
  EXPECT_FALSE(anchor->attributeSet.contentDescription);
}

TEST(QxIndexerBuilder, ItemsMayBeBuiltFromSeveralThreads) {
  TestPlatform tp;
  std::atomic<int> described{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([t, &described] {
      for (int i = 0; i < 50; ++i) {
        // An identifier such as "com.example.P2_7" is used by one thread only. The threads share
        // the cache's map but not its entries, so each item must find exactly the titles its own
        // thread stored just before.
        std::string id = "com.example.P" + std::to_string(t) + "_" + std::to_string(i);
        QxIndexer::searchableItem(searchItem({{"en", id}}, id), id + "*title", std::nullopt,
                                  QxIndexer::EmbeddedTitle::no);
        auto item = QxIndexer::searchableItem(searchItem({{"en", "t"}}, "A"), id + "*A*0", std::nullopt,
                                              QxIndexer::EmbeddedTitle::no);
        // Counted here and checked after the join; the counter is atomic because all four threads
        // raise it.
        if (description(item) == Text{{"en", id}}) ++described;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 4 threads with 50 identifiers each; a lower number means that an item missed its titles or got
  // another pane's.
  EXPECT_EQ(described.load(), 200);
}

TEST(QxIndexerBuilder, OnlyPanesOutsideGeneralAreBuiltAhead) {
  struct Case {
    const char* id;
    bool ahead;
  } cases[] = {
      {"com.example.Quiet", true},
      {kDateTime, false},
      {"com.velmora.mendrel.GeneralSettings", false},       // whose titles General's members take
      {"com.velmora.Passwords-Settings.extension", false},  // members behind feature gates
      {"com.velmora.Profiles-Settings.extension", false},
  };
  // An identifier that feature gates may place inside General already counts as inside, so the
  // answer does not depend on the state of the gates.
  for (const Case& c : cases) EXPECT_EQ(canBuildAhead(c.id), c.ahead) << c.id;
}

// Ahead of its turn a build leaves the General-pane list alone (making it reads the
// feature gates, here from a damaged file, which logs) and says where it would have
// asked.
TEST(QxIndexerBuilder, ABuildAheadTellsWhereItWouldHaveAskedAboutGeneral) {
  TestPlatform tp;
  // Works as a tripwire: reading this file leaves a log line, which `flagsRead` looks for by its
  // beginning.
  tp.writeFile("/etc/featureflags.plist", "not a property list");
  auto flagsRead = [&] {
    for (const std::string& m : tp.log().messages())
      if (m.rfind("Cannot read feature flags", 0) == 0) return true;
    return false;
  };
  int asked = 0;
  std::shared_ptr<platform::search::QxSearchableItem> entry;
  {
    // The braces end the scope before the last build, which then asks for real. The callback only
    // counts; a real caller would put the question later, in the build's turn.
    BuildAheadScope scope([&] { ++asked; });
    QxIndexer::searchableItem(searchItem({{"en", "Calm"}}, "com.example.Quiet"), "com.example.Quiet*title",
                              std::nullopt, QxIndexer::EmbeddedTitle::no);
    EXPECT_EQ(asked, 0);  // a title item is not described
    entry = QxIndexer::searchableItem(searchItem({{"en", "t"}}, "A"), "com.example.Quiet*A*0", std::nullopt,
                                      QxIndexer::EmbeddedTitle::no);
  }
  // The one call comes from the second item, which found the pane's titles in the cache. With no
  // titles stored, the builder returns before it reaches the question.
  EXPECT_EQ(asked, 1);
  // The "no" taken inside the scope gives the plain pane title, which is right for a pane outside
  // General.
  EXPECT_EQ(description(entry), (Text{{"en", "Calm"}}));
  EXPECT_FALSE(flagsRead());

  // In its turn the same build asks, and the list is made then.
  entry = QxIndexer::searchableItem(searchItem({{"en", "t"}}, "A"), "com.example.Quiet*A*1", std::nullopt,
                                    QxIndexer::EmbeddedTitle::no);
  // The answer is "no" again, so the description equals the one built ahead.
  EXPECT_EQ(description(entry), (Text{{"en", "Calm"}}));
  // Asking is what made the list, so the damaged file has now been read and logged.
  EXPECT_TRUE(flagsRead());
}

}  // namespace

}  // namespace mendrel
