/*
 * Exercises the search indexer on a simulated platform: how hits become items, how typed text
 * becomes a query, which searches call back, and what is logged. Operations are queued on the
 * platform's runtime, so a test starts one, lets the runtime go idle and then inspects the
 * captured result or the recorded log. The fixture helpers wrap those steps for indexing and
 * searching, while the two tests without the fixture create their own platform. The indexer is
 * reached through its shared instance, so a platform must exist before it is used.
 */
#include "app/Shared/QxIndexer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/search/SearchTesting.h"
#include "platform/testing/TestPlatform.h"

namespace mendrel {

namespace {

using platform::search::QxLocalizedString;
using platform::search::QxSearchableIndex;
using platform::search::QxSearchableItem;
using platform::search::QxSearchableItemAttributeSet;
using platform::testing::TestPlatform;
using Strings = std::vector<std::string>;
namespace plog = platform::log;

// Builds an item the way the tests name them, as identifier, asterisk, anchor. The domain is the
// same text with each asterisk turned into a dot, so "com.x*title" gets the domain "com.x.title".
// Only the first keyword is stored.
QxSearchableItem paneItem(std::string uid, std::string title, std::vector<std::string> keywords = {}) {
  QxSearchableItemAttributeSet a("com.velmora.mendrel.prefpane");
  a.title = QxLocalizedString({{"en", title}});
  if (!keywords.empty()) {
    auto key = platform::search::QxCustomAttributeKey::make("com_velmora_mendrel_keywords",
                                                            {.searchable = true, .multiValued = true});
    a.setValue(*key, QxLocalizedString({{"en", keywords[0]}}));
  }
  std::string domain = uid;
  std::replace(domain.begin(), domain.end(), '*', '.');
  return QxSearchableItem(uid, domain, a);
}

class QxIndexerTest : public ::testing::Test {
 protected:
  // GoogleTest constructs a new fixture for each TEST_F, so every such test begins with its own
  // platform, settings and log.
  TestPlatform tp;

  void drain() { tp.runtime().runUntilIdle(); }

  // The module's messages, in order.
  Strings appMessages() { return tp.log().messages("com.velmora.mendrel"); }

  // Picks the records of one kind that carry the name "Search", in log order. Tests that count
  // them set "log.signposts" to "1" before searching.
  std::vector<plog::Record> signposts(plog::Kind kind) {
    std::vector<plog::Record> out;
    for (const auto& r : tp.log().records())
      if (r.kind == kind && r.signpostName == "Search") out.push_back(r);
    return out;
  }

  // The default index name is the one most cases search; passing another name fills a second index
  // that the indexer must also cover. A failed ASSERT here leaves only this helper, and the
  // calling test goes on.
  void index(std::vector<QxSearchableItem> items, std::string indexName = "com.velmora.settings") {
    QxSearchableIndex index(indexName);
    bool done = false;
    index.indexSearchableItems(std::move(items), [&](platform::OptionalError e) {
      EXPECT_FALSE(e);
      done = true;
    });
    // The callback writes to the local flag by reference, so the queue has to be emptied before
    // this function returns.
    drain();
    ASSERT_TRUE(done);
  }

  // Runs one search to its end and returns the hit identifiers, or none when the
  // callback did not come.
  std::optional<Strings> search(const std::string& text) {
    // An empty optional means no callback, while an empty list means a callback without hits, so
    // comparing with Strings{} also proves that the callback came.
    std::optional<Strings> out;
    QxIndexer::shared().search(text, [&](std::vector<QxItem> hits, platform::OptionalError) {
      Strings ids;
      // Joins identifier and anchor again, so a hit made from "com.x*title" compares equal to the
      // uid given to paneItem.
      for (const auto& h : hits) ids.push_back(h.id + (h.anchor ? "*" + *h.anchor : ""));
      out = ids;
    });
    drain();
    return out;
  }
};

// An identifier with an asterisk is split: the first part is the id, the second the anchor, and
// the rest is dropped, so "com.x.ext*anchor*3" gives "com.x.ext" and "anchor". Without an asterisk
// the URL becomes the id, and a hit lacking a URL gives no item. A missing title gives none
// either. The thumbnail identifier is kept only in the URL form, as the first row shows.
TEST(QxItem, IsMadeFromAHitsIdentifierOrURL) {
  TestPlatform tp;
  struct Case {
    std::string uid;
    bool title;
    std::optional<std::string> url;
    std::optional<std::string> thumbnail;
    std::optional<QxItem> expected;
  } cases[] = {
      {"com.x.ext*title", true, std::nullopt, "com.x.ext", QxItem{"com.x.ext", "title", "T", {}, {}}},
      {"com.x.ext*0F1E2D3C-AAAA-BBBB-CCCC-001122334455*title", true, std::nullopt, std::nullopt,
       QxItem{"com.x.ext", "0F1E2D3C-AAAA-BBBB-CCCC-001122334455", "T", {}, {}}},
      {"com.x.ext*anchor*3", true, std::nullopt, std::nullopt, QxItem{"com.x.ext", "anchor", "T", {}, {}}},
      {"com.x.legacy", true, "file:///Library/PreferencePanes/X.prefPane/", "com.x.legacy",
       QxItem{"file:///Library/PreferencePanes/X.prefPane/", std::nullopt, "T", "com.x.legacy",
              "com.velmora.mendrel.prefpane"}},
      {"com.x.legacy", true, std::nullopt, "com.x.legacy", std::nullopt},
      {"com.x.ext*title", false, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    QxSearchableItemAttributeSet a("com.velmora.mendrel.prefpane");
    if (c.title) a.title = QxLocalizedString({{"en", "T"}});
    a.URL = c.url;
    a.thumbnailBundleID = c.thumbnail;
    EXPECT_EQ(QxItem::make(QxSearchableItem(c.uid, std::nullopt, a)), c.expected) << c.uid;
  }

  QxItem withAnchor{"com.x", "title", "Display", {}, {}};
  EXPECT_EQ(withAnchor.description(), "QxItem: com.x anchor:Optional(\"title\") title:'Display'");
  QxItem without{"file:///p", std::nullopt, "Pane", {}, {}};
  EXPECT_EQ(without.description(), "QxItem: file:///p anchor:nil title:'Pane'");
  QxItem other = withAnchor;
  // Equality must cover the thumbnail identifier too, not just the id, anchor and title.
  other.thumbnailBundleID = "x";
  EXPECT_NE(other, withAnchor);
}

TEST(QxIndexerUpdates, ADeletionCompletesBeforeTheFollowingAdditionStarts) {
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failing index" : "working index");
    TestPlatform local;                                             // fresh shared instances for each round
    if (failing) local.setSetting("app.identifier", "../nowhere");  // the index cannot open
    QxSearchableItem item = paneItem("com.x*title", "Display");
    // Both calls are made before anything runs, so the order seen in the log comes from the
    // indexer and not from the test waiting in between.
    QxIndexer::shared().removeSearchableItems("com.x");
    QxIndexer::shared().addSearchableItems({item});
    local.runtime().runUntilIdle();

    Strings got = local.log().messages("com.velmora.mendrel");
    Strings want = {"com.x", "\tDone for com.x", platform::search::description({item}), "\tDone"};
    if (failing) {
      // Each operation logs one extra error line after its opening line, making six messages. This
      // must be an ASSERT, because the lines below index into the list.
      ASSERT_EQ(got.size(), 6u);
      EXPECT_EQ(got[1].rfind("The application identifier", 0), 0u) << got[1];
      EXPECT_EQ(got[4].rfind("The application identifier", 0), 0u) << got[4];
      // The later error goes first; erasing position 1 before it would move the other error from
      // position 4 to 3. What remains must equal the sequence of a working index.
      got.erase(got.begin() + 4);
      got.erase(got.begin() + 1);
    }
    EXPECT_EQ(got, want);
  }
}

TEST_F(QxIndexerTest, TypedTextIsMatchedLiterally) {
  // Each title holds a character with a meaning in the query language, next to plain titles that
  // would match by mistake if it were not escaped. "a*" must find "a*b" but not "ab".
  index({
      paneItem("back*title", "back\\slash"),
      paneItem("say*title", "say \"hi\""),
      paneItem("star*title", "a*b"),
      paneItem("ab*title", "ab"),
      paneItem("or*title", "x || y"),
      paneItem("x*title", "x"),
      paneItem("kw*title", "Keyboard", {"typing repeat"}),
  });
  index({paneItem("imp*title", "Extension pane")}, "QxSearchableIndexExtension");
  struct Case {
    std::string typed;
    Strings expected;
  } cases[] = {
      {"back\\s", {"back*title"}},
      {"say \"h", {"say*title"}},
      {"a*", {"star*title"}},
      {"x |", {"or*title"}},
      {"x", {"or*title", "x*title"}},
      {"say \"hi\" || title == \"x", {}},
      {"\\", {}},
      {"rep", {"kw*title"}},   // keywords, at a word start
      {"EXT", {"imp*title"}},  // the importer's index, any case
  };
  for (const Case& c : cases) EXPECT_EQ(search(c.typed), c.expected) << c.typed;

  // The typed quote, backslash and asterisk each gain a backslash; the last, unescaped asterisk is
  // the indexer's own wildcard for prefix matching.
  EXPECT_EQ(QxIndexer::queryString("a\"b\\c*"),
            "com_velmora_mendrel_keywords == \"a\\\"b\\\\c\\**\"cwdt || "
            "title == \"a\\\"b\\\\c\\**\"cwdt");
}

TEST_F(QxIndexerTest, HitsBecomeItemsInTheReadersLanguage) {
  tp.setSetting("locale.languages", "de");
  QxSearchableItem pane = paneItem("com.x*title", "Display");
  // "anz" occurs only in the German title, so this hit shows that the reader's language is used
  // for both matching and display. The legacy item has just an English title and must still be
  // found.
  pane.attributeSet.title = QxLocalizedString({{"en", "Display"}, {"de", "Anzeige"}});
  QxSearchableItem legacy = paneItem("com.x.legacy", "Anzeigen-Legacy");
  legacy.attributeSet.URL = "file:///Library/PreferencePanes/X.prefPane/";
  legacy.attributeSet.thumbnailBundleID = "com.x.legacy";
  index({pane, legacy, paneItem("com.y*title", "Dock")});

  std::optional<std::vector<QxItem>> got;
  QxIndexer::shared().search(
      "anz", [&](std::vector<QxItem> hits, platform::OptionalError) { got = std::move(hits); });
  drain();
  std::vector<QxItem> want = {
      {"com.x", "title", "Anzeige", {}, {}},
      {"file:///Library/PreferencePanes/X.prefPane/", std::nullopt, "Anzeigen-Legacy", "com.x.legacy",
       "com.velmora.mendrel.prefpane"},
  };
  // The comparison also fails when no callback came, since an empty optional never equals a list.
  EXPECT_EQ(got, want);
}

TEST_F(QxIndexerTest, ASearchIsOneSignpostIntervalAndLogsTheTypedTextPrivately) {
  tp.setSetting("log.signposts", "1");
  index({paneItem("com.x*title", "Display")});
  EXPECT_EQ(search("dis"), Strings{"com.x*title"});

  auto begins = signposts(plog::Kind::SignpostBegin);
  auto ends = signposts(plog::Kind::SignpostEnd);
  ASSERT_EQ(begins.size(), 1u);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(begins[0].message, "Search query start.");
  EXPECT_EQ(ends[0].message, "Search query end.");
  EXPECT_TRUE(tp.log().contains("Query complete"));

  // Guards against a loop that matches no record and so checks nothing.
  bool logged = false;
  for (const auto& r : tp.log().records()) {
    if (r.message != "Looking for: dis") continue;
    logged = true;
    EXPECT_EQ(r.level, plog::Level::Debug);
    EXPECT_EQ(r.redacted.find("dis"), std::string::npos) << r.redacted;
  }
  EXPECT_TRUE(logged);
}

TEST_F(QxIndexerTest, AFailedQueryEndsItsIntervalWithTheErrorAndStillCallsBack) {
  tp.setSetting("log.signposts", "1");
  tp.setSetting("app.identifier", "../nowhere");
  // The failing index must still produce a callback, with an empty list.
  EXPECT_EQ(search("dis"), Strings{});
  auto ends = signposts(plog::Kind::SignpostEnd);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].message.rfind("Search query end The application identifier", 0), 0u) << ends[0].message;
  EXPECT_EQ(ends[0].message.back(), '.');
}

TEST_F(QxIndexerTest, OnlyTheLatestSearchCallsBack) {
  tp.setSetting("log.signposts", "1");
  index({paneItem("com.x*title", "Display")});
  int first = 0, second = 0;
  // Neither search has run when the second one replaces the first, so only the second may report.
  QxIndexer::shared().search("d", [&](std::vector<QxItem>, platform::OptionalError) { ++first; });
  QxIndexer::shared().search("di", [&](std::vector<QxItem>, platform::OptionalError) { ++second; });
  drain();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);

  // The empty string silences the running query and answers at once, with no interval.
  size_t beginsBefore = signposts(plog::Kind::SignpostBegin).size();
  QxIndexer::shared().search("dis", [&](std::vector<QxItem>, platform::OptionalError) { ++first; });
  std::optional<size_t> emptyHits;
  QxIndexer::shared().search(
      "", [&](std::vector<QxItem> hits, platform::OptionalError) { emptyHits = hits.size(); });
  EXPECT_EQ(emptyHits, 0u);  // before anything ran
  drain();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(signposts(plog::Kind::SignpostBegin).size(), beginsBefore + 1);  // "dis" only
}

TEST_F(QxIndexerTest, CancelSilencesTheQueryAndLogsItsLocation) {
  index({paneItem("com.x*title", "Display")});
  QxIndexer& indexer = QxIndexer::shared();
  indexer.cancelSearchQuery();  // nothing held: only the log line
  EXPECT_FALSE(indexer.query().has_value());
  Strings messages = appMessages();
  ASSERT_FALSE(messages.empty());
  // The log line carries the source file name and the function name, so renaming either one breaks
  // these checks.
  EXPECT_NE(messages.back().find("QxIndexer.cpp:"), std::string::npos) << messages.back();
  EXPECT_NE(messages.back().find(" cancelSearchQuery() "), std::string::npos) << messages.back();

  int calls = 0;
  indexer.search("dis", [&](std::vector<QxItem>, platform::OptionalError) { ++calls; });
  // The query is held as soon as search returns, before the runtime has run anything.
  EXPECT_TRUE(indexer.query().has_value());
  indexer.cancelSearchQuery();
  drain();
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(indexer.query().has_value());
}

TEST_F(QxIndexerTest, ReindexRequestsAreAcknowledgedAtOnce) {
  QxIndexer& indexer = QxIndexer::shared();
  int acks = 0;
  platform::search::testing::requestDelegateReindexAll(indexer.searchableIndex(), [&] { ++acks; });
  platform::search::testing::requestDelegateReindex(indexer.searchableIndex(), {"a"}, [&] { ++acks; });
  drain();
  EXPECT_EQ(acks, 2);
  bool logged = false;
  // The level of the last matching record decides the result.
  for (const auto& r : tp.log().records())
    if (r.message == "Should never be called") logged = r.level == plog::Level::Error;
  EXPECT_TRUE(logged);
}

}  // namespace

}  // namespace mendrel
