/*
 * Checks the index and its queries through the public handles and, where files and connections
 * matter, through the store beneath them. The fixture's runtime is single-threaded: an operation
 * only queues work and drain() runs it, so results are read after drain() returns. Items go in
 * through put(), come back through find(), and ids() reduces the hits to identifiers in the order
 * they arrived. Other tests open several SearchStore objects on one database file to act as
 * separate connections, write the files directly, or fork children that block on promises because
 * their runtime has threads.
 */
#include "platform/search/QxSearchableIndex.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <tuple>

#include "platform/search/ItemCodec.h"
#include "platform/search/QueryParser.h"
#include "platform/search/QxSearchQuery.h"
#include "platform/search/SearchService.h"
#include "platform/search/SearchTesting.h"
#include "platform/testing/TestPlatform.h"

namespace platform::search {
namespace {

using platform::testing::TestPlatform;
using Strings = std::vector<std::string>;

// The key's name is also the attribute name that queries below write on the left of "==".
std::shared_ptr<QxCustomAttributeKey> keywordsKey() {
  return QxCustomAttributeKey::make("com_velmora_mendrel_keywords",
                                    {.searchable = true, .multiValued = true});
}

// Builds an item from a map of language code to title text. An empty keyword list leaves the
// attribute unset instead of storing an empty value.
QxSearchableItem item(std::string uid, std::optional<std::string> domain,
                      std::map<std::string, std::string> title, std::vector<std::string> keywords = {}) {
  QxSearchableItemAttributeSet a("com.velmora.mendrel.prefpane");
  a.title = QxLocalizedString(std::move(title));
  if (!keywords.empty()) a.setValue(*keywordsKey(), keywords);
  return QxSearchableItem(std::move(uid), std::move(domain), std::move(a));
}

ClientState bytes(std::string_view s) { return ClientState(s.begin(), s.end()); }

// What one query delivered, gathered over all its batches. The shared records are kept beside
// their values so that a test can compare addresses as well as contents.
struct QueryResult {
  std::vector<std::shared_ptr<const QxSearchableItem>> found;
  std::vector<QxSearchableItem> hits;  // the same, as values
  OptionalError error;
  int batches = 0;
  int completions = 0;
  bool completedOnServiceQueue = false;

  Strings ids() const {
    Strings out;
    for (const auto& h : hits) out.push_back(h.uniqueIdentifier);
    return out;
  }
};

// Works on the single-threaded test runtime: everything runs inside runUntilIdle.
class SearchIndexTest : public ::testing::Test {
 protected:
  TestPlatform tp;

  // Handlers in these tests capture locals by reference, so the queues have to be drained before
  // those locals go out of scope.
  void drain() { tp.runtime().runUntilIdle(); }

  // Gives back the operation's own error, so ASSERT_FALSE(put(...)) asserts success. Inside an
  // open batch success says only that the items were taken into the batch. The completion must
  // have run by the end of drain(), which rules this helper out for a write that has to wait for
  // another index's batch.
  OptionalError put(QxSearchableIndex& index, std::vector<QxSearchableItem> items) {
    int calls = 0;
    OptionalError out;
    index.indexSearchableItems(std::move(items), [&](OptionalError e) {
      ++calls;
      out = e;
    });
    drain();
    EXPECT_EQ(calls, 1);
    return out;
  }

  // Works as put() does, for deletions by domain; the call count catches a completion that is lost
  // or given twice.
  OptionalError remove(QxSearchableIndex& index, Strings domains) {
    int calls = 0;
    OptionalError out;
    index.deleteSearchableItems(std::move(domains), [&](OptionalError e) {
      ++calls;
      out = e;
    });
    drain();
    EXPECT_EQ(calls, 1);
    return out;
  }

  // An empty result means that no state is stored. A failed read does not look the same, because
  // the completion itself fails the test on an error.
  std::optional<ClientState> clientState(QxSearchableIndex& index) {
    int calls = 0;
    std::optional<ClientState> out;
    index.fetchLastClientState([&](std::optional<ClientState> s, OptionalError e) {
      ++calls;
      EXPECT_FALSE(e.has_value());
      out = std::move(s);
    });
    drain();
    EXPECT_EQ(calls, 1);
    return out;
  }

  // Runs one query to its end with a found-items handler. A query that does not parse still has to
  // complete exactly once, so the final check holds for failing queries too.
  QueryResult find(const std::string& query, Strings fetch = {"title"}) {
    QueryResult r;
    QxSearchQuery q(query, std::move(fetch));
    q.setFoundItemsHandler([&](std::vector<std::shared_ptr<const QxSearchableItem>> batch) {
      ++r.batches;
      for (auto& h : batch) {
        // The value is copied first, since the next line moves the pointer away.
        r.hits.push_back(*h);
        r.found.push_back(std::move(h));
      }
    });
    q.setCompletionHandler([&](OptionalError e) {
      ++r.completions;
      r.error = e;
      // Asked inside the completion, because once drain() has returned the current queue says
      // nothing about where the handler ran.
      r.completedOnServiceQueue = internal::service()->queue().isCurrent();
    });
    q.start();
    drain();
    EXPECT_EQ(r.completions, 1) << query;
    return r;
  }

  Strings ids(const std::string& query) { return find(query).ids(); }
};

// One set of items serves every case, so an item that matches too easily shows up as an extra
// identifier in some case.
TEST_F(SearchIndexTest, TermsMatchAsTheirModifiersSay) {
  QxSearchableIndex index("com.velmora.settings");
  // Two keyword values, "Volume" and "Alert tones". The query for "ton*" with w finds the second
  // word of the second value, so a search that looked at the first value or at value starts only
  // would miss it.
  QxSearchableItem multi = item("multi", "d", {{"en", "Sound"}});
  multi.attributeSet.setValue(*keywordsKey(),
                              std::vector<QxLocalizedString>{QxLocalizedString({{"en", "Volume"}}),
                                                             QxLocalizedString({{"en", "Alert tones"}})});
  // The two long titles differ only in their last word, so a lookup that stopped comparing after a
  // fixed prefix would confuse "long1" with "long2".
  ASSERT_FALSE(
      put(index, {
                     item("display", "d", {{"en", "Display Settings"}, {"fr", "Réglages de l’écran"}},
                          {"brightness", "resolution"}),
                     item("ecran", "d", {{"fr", "Écran"}}),
                     item("wifi", "d", {{"en", "Wi-Fi"}}),
                     item("icloud", "d", {{"en", "iCloud.com Account"}}),
                     item("strasse-de", "d", {{"de", "Straße"}}),
                     item("strasse-up", "d", {{"en", "STRASSE"}}),
                     item("literal", "d", {{"en", "a*b \"quoted\" back\\slash"}}),
                     item("long1", "d", {{"en", "Supercalifragilisticexpialidocious Extraordinary Setting"}}),
                     item("long2", "d", {{"en", "Supercalifragilisticexpialidocious Extraordinary Other"}}),
                     multi,
                 }));
  // The cases show the modifiers by pairs: c ignores case, d ignores diacritics, w lets the
  // pattern start at any word, and t splits words further. Thus "set*" with cd misses "Display
  // Settings", and with cdw finds it; "com*" finds "iCloud.com" only with t. Without a star the
  // whole value must match, or with w a whole run of words: "display" with cdw matches, "disp"
  // does not. A backslash makes a star or a quote literal.
  struct Case {
    const char* query;
    Strings expected;
  } cases[] = {
      {R"(title == "disp*"cd)", {"display"}},
      {R"(title == "Disp*")", {"display"}},
      {R"(title == "disp*")", {}},
      {R"(title == "set*"cd)", {}},
      {R"(title == "set*"cdw)", {"display", "long1"}},
      {R"(title == "ecr*"cd)", {"ecran"}},
      {R"(title == "ecr*"c)", {}},
      {R"(title == "Écr*")", {"ecran"}},
      {R"(title == "ecr*"cdw)", {"ecran"}},  // "l’écran" is one word
      {R"(title == "ecr*"cdwt)", {"display", "ecran"}},
      {R"(title == "reglages*"cd)", {"display"}},  // any localization matches
      {R"(title == "fi*"cdw)", {"wifi"}},
      {R"(title == "com*"cdw)", {}},
      {R"(title == "com*"cdt)", {"icloud"}},
      {R"(title == "strasse"cd)", {"strasse-de", "strasse-up"}},
      {R"(title == "straße"c)", {"strasse-de", "strasse-up"}},
      {R"(title == "STRASSE")", {"strasse-up"}},
      {R"(title == "display"cdw)", {"display"}},
      {R"(title == "disp"cdw)", {}},
      {R"(title == "display settings"cd)", {"display"}},
      {R"(title == "display set"cd)", {}},
      {R"(title == "a\*b*")", {"literal"}},
      {R"(title == "a\*c*")", {}},
      {R"(title == "*\"quoted\"*"w)", {}},
      {R"(title == "quoted\" back\\slash"w)", {"literal"}},
      {R"(title == "back\\*"cw)", {"literal"}},
      {R"(title == "supercalifragilisticexpialidocious extraordinary s*"cd)", {"long1"}},
      {R"(title == "Supercalifragilisticexpialidocious Extraordinary Other")", {"long2"}},
      {R"(com_velmora_mendrel_keywords == "bright*"cdw)", {"display"}},
      {R"(com_velmora_mendrel_keywords == "resol*"cdw)", {"display"}},
      {R"(com_velmora_mendrel_keywords == "ton*"cdw)", {"multi"}},
      {R"(unknown_key == "*")", {}},
      {R"(title == "wi*"cd || title == "sound"c)", {"wifi", "multi"}},
      {R"(title == "*"cd && (title == "wi*"cd || com_velmora_mendrel_keywords == "vol*"c))",
       {"wifi", "multi"}},
  };
  for (const Case& c : cases) {
    Strings got = ids(c.query);
    Strings want = c.expected;
    // Both sides are sorted, so these cases test which items match and not their order.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.query;
  }
}

TEST_F(SearchIndexTest, HitsCarryFetchedAttributesInTheReadersLanguage) {
  // The item has no title under "de-CH"; the hit is expected to show the one stored under "de".
  tp.setSetting("locale.languages", "de-CH");
  QxSearchableIndex index("com.velmora.settings");
  QxSearchableItem full = item("x*title", "x.title", {{"en", "Display"}, {"de", "Anzeige"}});
  full.attributeSet.URL = "x-velmora.mendrel://x";
  full.attributeSet.thumbnailBundleID = "com.x";
  full.attributeSet.contentDescription = QxLocalizedString({{"en", "Screen"}});
  ASSERT_FALSE(put(index, {full}));

  QueryResult r = find(R"(title == "anz*"cd)", {"title"});
  ASSERT_EQ(r.hits.size(), 1u);
  const QxSearchableItem& hit = r.hits[0];
  EXPECT_EQ(hit.uniqueIdentifier, "x*title");
  EXPECT_EQ(hit.domainIdentifier, "x.title");
  EXPECT_EQ(hit.attributeSet.contentType, "com.velmora.mendrel.prefpane");
  ASSERT_TRUE(hit.attributeSet.title.has_value());
  // The hit's title holds the German text alone: the English localization is stored but is not
  // handed to this reader.
  EXPECT_EQ(hit.attributeSet.title->localizations(), (std::map<std::string, std::string>{{"de", "Anzeige"}}));
  EXPECT_EQ(hit.attributeSet.URL, "x-velmora.mendrel://x");
  EXPECT_EQ(hit.attributeSet.thumbnailBundleID, "com.x");
  EXPECT_FALSE(hit.attributeSet.contentDescription.has_value());  // not fetched
  // Absent because the item was stored without keywords, whereas the description above is stored
  // and merely was not asked for.
  EXPECT_FALSE(hit.attributeSet.value("com_velmora_mendrel_keywords").has_value());

  // Another reader gets the other title at once.
  tp.setSetting("locale.languages", "fr, en");
  // The item has no French title, so the reader's second choice, English, is shown. The German
  // pattern still finds it: matching looks at every localization, while the reader's language
  // decides only what the hit shows.
  r = find(R"(title == "anz*"cd)", {"title"});
  ASSERT_EQ(r.hits.size(), 1u);
  EXPECT_EQ(r.hits[0].attributeSet.title, QxLocalizedString({{"en", "Display"}}));

  // Fetching more than the title and display name gives the same hit with those too.
  r = find(R"(title == "anz*"cd)", {"title", "contentDescription"});
  ASSERT_EQ(r.hits.size(), 1u);
  // The copy loses just its description, and must then equal a hit of the plain title query.
  QxSearchableItem expected = r.hits[0];
  expected.attributeSet.contentDescription.reset();
  EXPECT_EQ(expected, find(R"(title == "anz*"cd)", {"title"}).hits.at(0));
  EXPECT_EQ(r.hits[0].attributeSet.contentDescription, QxLocalizedString({{"en", "Screen"}}));
}

// Hits are the service's shared records: no copy per query, and a held hit does not
// change when the index does.
TEST_F(SearchIndexTest, HeldHitsStayAsTheyWereWhenTheIndexChanges) {
  QxSearchableIndex index("com.velmora.settings");
  ASSERT_FALSE(put(index, {item("p", "p", {{"en", "Printers"}}), item("s", "s", {{"en", "Sound"}})}));
  // The pattern "p*" matches both "Printers" and its later replacement "Projectors", so the
  // changed item stays the first hit and the two results can be compared place by place.
  const std::string query = R"(title == "p*"cdwt || title == "s*"cdwt)";
  // Only the title and display name are fetched, because hits are shared records for that choice
  // of attributes alone.
  QueryResult first = find(query, {"title", "displayName"});
  ASSERT_EQ(first.found.size(), 2u);
  QueryResult again = find(query, {"title", "displayName"});
  ASSERT_EQ(again.found.size(), 2u);
  // Addresses are compared, since equal values would also come from a fresh copy.
  EXPECT_EQ(again.found[0].get(), first.found[0].get());

  ASSERT_FALSE(put(index, {item("p", "p", {{"en", "Projectors"}})}));
  QueryResult changed = find(query, {"title", "displayName"});
  ASSERT_EQ(changed.found.size(), 2u);
  EXPECT_EQ(changed.found[0]->attributeSet.title, QxLocalizedString({{"en", "Projectors"}}));
  EXPECT_EQ(first.found[0]->attributeSet.title, QxLocalizedString({{"en", "Printers"}}));
  // Compared by value: this item did not change, but its record is promised to be the same object
  // only until the index changes.
  EXPECT_EQ(*first.found[1], *changed.found[1]);
}

// A found-views handler reads in place what a found-items handler gets as records: the
// same hits, in the same batches, with the same fields; also for items changed since the
// index's image was made, and for titles in other sets of languages.
TEST_F(SearchIndexTest, ViewsShowWhatRecordsShow) {
  QxSearchableIndex index("com.velmora.settings");
  // Takes the item by value and gives it back changed, so that an item with unusual fields can be
  // written inside the list below.
  auto with = [](QxSearchableItem it, auto&& change) {
    change(it.attributeSet);
    return it;
  };
  // The items cover the fields that can be missing: no domain, no title at all, a title without
  // any localization, and URL, thumbnail and display name present on one item only. The untitled
  // item is found through its keyword "dock keyword".
  std::vector<QxSearchableItem> items = {
      item("a*title", "a.title", {{"de", "Anzeige"}, {"en", "Display"}, {"fr", "Écran"}}),
      item("b*k*0", "b.k.0", {{"en", "Dock"}, {"fr", "Dock fr"}}),
      item("c", std::nullopt, {{"fr", "Clavier"}}),
      with(item("url", "u", {{"en", "Deep link"}}),
           [](auto& a) {
             a.URL = "x-velmora.mendrel:com.x?k";
             a.thumbnailBundleID = "com.x";
             a.displayName = "Shown name";
           }),
      with(item("empty", "e", {}), [](auto& a) { a.title = QxLocalizedString(); }),
      with(item("untitled", "t", {}, {"dock keyword"}), [](auto& a) { a.title.reset(); }),
  };
  // Each of these matches through "Dots" in English or "Dinge" in German, whichever language the
  // reader has.
  for (int i = 0; i < 230; ++i)  // several batches
    items.push_back(
        item("many*" + std::to_string(i), "m." + std::to_string(i), {{"de", "Dinge " + std::to_string(i)}, {"en", "Dots"}}));
  // Titles in as many languages as the items before, but other ones.
  items.push_back(item("d*k*1", "d.k.1", {{"en", "Dune"}, {"fr", "Dé"}}));
  ASSERT_FALSE(put(index, items));
  const std::string query = R"(title == "d*"cdwt || com_velmora_mendrel_keywords == "d*"cdwt || title == "c*"cd)";
  // Has to come before the changes below, so that the later queries combine an image with changes
  // made since.
  ASSERT_FALSE(find(query).error);  // makes the index's image
  // Changed since: replaced, added, deleted.
  ASSERT_FALSE(put(index, {item("b*k*0", "b.k.0", {{"en", "Dock changed"}, {"de", "Dock neu"}}),
                           item("added", "n", {{"it", "Dado"}})}));
  // Takes exactly two items: "m.30" neither equals "m.3" nor begins with "m.3.", so it stays.
  ASSERT_FALSE(remove(index, {"m.3", "m.4"}));
  // A replaced item from the middle of the bulk; it has to keep its place in both forms of the
  // result.
  ASSERT_FALSE(put(index, {item("many*7", "m.7", {{"de", "Dinge wieder"}, {"en", "Dots again"}})}));

  using View = std::tuple<std::string, std::optional<std::string>, std::string, std::optional<std::string>,
                          std::optional<std::string>, std::optional<std::string>, std::optional<std::string>>;
  // Copies the text out, because a view is valid only while the handler runs and these results are
  // compared after the query has ended.
  auto own = [](std::optional<std::string_view> s) {
    return s ? std::optional<std::string>(*s) : std::nullopt;
  };
  // One reader whose language is matched through its region, one with a second choice to fall back
  // on, and one whose language no item has.
  for (const char* languages : {"de-CH", "fr, en", "ja"}) {
    tp.setSetting("locale.languages", languages);
    // Each attribute is also fetched alone, to show that a view leaves out the other one just as a
    // record does.
    for (const Strings& fetch : {Strings{"title", "displayName"}, Strings{"title"}, Strings{"displayName"}}) {
      std::vector<View> fromRecords;
      std::vector<size_t> recordBatches;
      for (const QxSearchableItem& h : find(query, fetch).hits) {
        const auto& a = h.attributeSet;
        fromRecords.emplace_back(h.uniqueIdentifier, h.domainIdentifier, a.contentType,
                                 a.title ? std::optional<std::string>(a.title->localizedString()) : std::nullopt,
                                 a.displayName, a.URL, a.thumbnailBundleID);
      }
      QxSearchQuery q(query, fetch);
      std::vector<View> fromViews;
      std::vector<size_t> viewBatches;
      q.setFoundViewsHandler([&](const std::vector<QxHitView>& batch) {
        viewBatches.push_back(batch.size());
        for (const QxHitView& v : batch)
          fromViews.emplace_back(std::string(v.uniqueIdentifier), own(v.domainIdentifier), std::string(v.contentType),
                                 own(v.title), own(v.displayName), own(v.URL), own(v.thumbnailBundleID));
      });
      int completions = 0;
      q.setCompletionHandler([&](OptionalError e) {
        EXPECT_FALSE(e);
        ++completions;
      });
      q.start();
      drain();
      EXPECT_EQ(completions, 1);
      // After the changes 235 items match: 228 of the bulk, five of the first six ("empty" has no
      // text to match), "d*k*1" and "added". That makes batches of 100, 100 and 35.
      EXPECT_EQ(viewBatches, (std::vector<size_t>{100, 100, fromRecords.size() - 200})) << languages;
      // The comparison includes the order, so views must also come in the order of the records.
      EXPECT_EQ(fromViews, fromRecords) << languages << " " << fetch.size();
    }
  }
}

// A query with views hands them to the views handler only, leaves out expired items,
// stops from inside a batch, and lets go of its handlers when cancelled.
TEST_F(SearchIndexTest, AViewsQueryEndsAsARecordsQueryDoes) {
  QxSearchableIndex index("com.velmora.settings");
  std::vector<QxSearchableItem> items;
  for (int i = 0; i < 250; ++i) items.push_back(item("i" + std::to_string(i), "d", {{"en", "Item"}}));
  // The first expiring item would open the first batch and the other, at position 120, would fall
  // inside the second, so leaving items out is tested at an edge and in the middle.
  items[0].expirationDate = runtime::wallNow() + std::chrono::hours(1);
  items[120].expirationDate = runtime::wallNow() + std::chrono::hours(1);
  ASSERT_FALSE(put(index, items));
  // The clock passes both expiry times without any write, so 250 - 2 = 248 items are left for the
  // query to deliver.
  tp.runtime().advance(std::chrono::hours(2));
  const std::string query = R"(title == "item"c)";

  {  // Runs to its end: views only, the expired left out, one completion.
    QxSearchQuery q(query, {"title"});
    int records = 0, completions = 0;
    Strings seen;
    // Both handlers are set on purpose: the counter must stay at zero while the views handler is
    // there.
    q.setFoundItemsHandler([&](std::vector<std::shared_ptr<const QxSearchableItem>>) { ++records; });
    q.setFoundViewsHandler([&](const std::vector<QxHitView>& batch) {
      for (const QxHitView& v : batch) seen.emplace_back(v.uniqueIdentifier);
    });
    q.setCompletionHandler([&](OptionalError e) {
      EXPECT_FALSE(e);
      ++completions;
    });
    q.start();
    drain();
    EXPECT_EQ(records, 0);
    EXPECT_EQ(completions, 1);
    ASSERT_EQ(seen.size(), 248u);
    EXPECT_EQ(seen.front(), "i1");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "i120"), 0);
    EXPECT_EQ(seen, find(query).ids());
  }
  {  // Cancelled from inside its first batch.
    QxSearchQuery q(query, {"title"});
    int batches = 0, completions = 0;
    q.setFoundViewsHandler([&](const std::vector<QxHitView>&) {
      ++batches;
      // A cancel from inside the handler must not wait for that handler's own call, which could
      // not end while it waited. The 248 hits would fill three batches, and a count of one shows
      // that the other two were dropped.
      q.cancel();
    });
    q.setCompletionHandler([&](OptionalError) { ++completions; });
    q.start();
    drain();
    EXPECT_EQ(batches, 1);
    EXPECT_EQ(completions, 0);
  }
  {  // Cancelled before it ran: what its handlers hold is let go at once.
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    QxSearchQuery q(query, {"title"});
    q.setFoundViewsHandler([held](const std::vector<QxHitView>&) { ++*held; });
    // The handler's capture is now the only owner, so the weak pointer expires at the moment the
    // query lets the handler go.
    held.reset();
    q.start();
    q.cancel();
    // Checked before drain(), so the release has to come from cancel() itself and not from the
    // queued run.
    EXPECT_TRUE(watch.expired());
    drain();
  }
}

TEST_F(SearchIndexTest, ItemsReplaceByIdentifierWithinTheirIndex) {
  // Both indexes store an item called "p". An identifier is unique within its index only, so
  // writing it again in one leaves the other's item alone.
  QxSearchableIndex a("QxSearchableIndexExtension");
  QxSearchableIndex b("com.velmora.settings");
  ASSERT_FALSE(put(a, {item("p", "p", {{"en", "Old title"}})}));
  ASSERT_FALSE(put(b, {item("p", "p", {{"en", "Other index"}})}));
  ASSERT_FALSE(put(a, {item("p", "p", {{"en", "New title"}})}));

  EXPECT_EQ(ids(R"(title == "old*"cd)"), Strings{});
  EXPECT_EQ(ids(R"(title == "new*"cd)"), Strings{"p"});
  // A query sees every index of the application.
  EXPECT_EQ(ids(R"(title == "*"cd)"), (Strings{"p", "p"}));

  // A replaced item keeps its place among the hits.
  ASSERT_FALSE(put(a, {item("q", "q", {{"en", "Queue"}}), item("r", "r", {{"en", "Row"}})}));
  // Only "q" is written again, yet it has to stay ahead of "r": a replacement that was stored as a
  // new item would move it to the end.
  ASSERT_FALSE(put(a, {item("q", "q", {{"en", "Quiet"}})}));
  EXPECT_EQ(ids(R"(title == "*"cd)"), (Strings{"p", "p", "q", "r"}));
}

// Queries keep the hits they built; a change by this or any other connection must
// show at the next query.
TEST_F(SearchIndexTest, QueriesFollowChangesOfEveryConnection) {
  std::filesystem::path db = internal::SearchService::databasePath();
  // Two stores on one file act as two connections, with neither told directly what the other has
  // written.
  internal::SearchStore mine(db), other(db);
  auto titles = [&](internal::SearchStore& store) {
    auto parsed = parseQuery(R"(title == "key*"cd)");
    auto hits = store.query(*parsed, {{"title"}, {"en"}, runtime::wallNow()});
    Strings out;
    for (const auto& h : *hits) out.push_back(h->attributeSet.title->localizedString());
    return out;
  };
  // The operation carries plain items instead of encoded rows, and its kind is left at the
  // default, which stores them.
  auto index = [](internal::SearchStore& store, std::string title) {
    internal::IndexOperation op;
    op.items.push_back(item("x", "x", {{"en", title}}));
    return store.apply("com.velmora.settings", {op}, std::nullopt);
  };
  ASSERT_FALSE(index(mine, "Keyboard"));
  EXPECT_EQ(titles(mine), Strings{"Keyboard"});
  // The first store has already answered this query, so it may hold a built hit for "Keyboard";
  // the next query has to notice that the file was changed through the other connection.
  ASSERT_FALSE(index(other, "Keypad"));
  EXPECT_EQ(titles(mine), Strings{"Keypad"});
  ASSERT_FALSE(index(mine, "Keys"));
  EXPECT_EQ(titles(mine), Strings{"Keys"});
  internal::IndexOperation wipe;
  wipe.kind = internal::IndexOperation::Kind::DeleteAll;
  // Deletion by the other connection is checked too, since a kept hit could outlive its row.
  ASSERT_FALSE(other.apply("com.velmora.settings", {wipe}, std::nullopt));
  EXPECT_EQ(titles(mine), Strings{});
}

// One value the database holds, read beside the stores.
int64_t storedValue(const std::filesystem::path& db, const char* sql) {
  // The result starts at -1 and stays so when the file does not open, the statement does not
  // compile or no row comes back. The connection is read-only, so looking can neither create nor
  // change the database.
  sqlite3* raw = nullptr;
  int64_t out = -1;
  if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(raw, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      out = sqlite3_column_int64(st, 0);
    // Both this call and the close below accept a null pointer, so the failed paths need no
    // branches.
    sqlite3_finalize(st);
  }
  sqlite3_close(raw);
  return out;
}

// Stores all the items with a single apply(), so a caller chooses by the number of calls whether
// the database sees one large write or many small ones.
OptionalError storeItems(internal::SearchStore& store, std::vector<QxSearchableItem> items) {
  internal::IndexOperation op;
  op.items = std::move(items);
  return store.apply("com.velmora.settings", {op}, std::nullopt);
}

OptionalError deleteDomains(internal::SearchStore& store, Strings domains) {
  internal::IndexOperation op;
  op.kind = internal::IndexOperation::Kind::DeleteDomains;
  op.domains = std::move(domains);
  return store.apply("com.velmora.settings", {op}, std::nullopt);
}

// The whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string fileText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives each hit as "identifier=title", for example "c=Gamma two", so one comparison covers which
// items were found, their text and their order. A failed query gives an empty list, and each item
// it finds must have a title.
Strings storeIds(internal::SearchStore& store, const std::string& query) {
  auto parsed = parseQuery(query);
  auto hits = store.query(*parsed, {{"title"}, {"en"}, runtime::wallNow()});
  Strings out;
  if (hits)
    for (const auto& h : *hits)
      out.push_back(h->uniqueIdentifier + "=" + h->attributeSet.title->localizedString());
  return out;
}

// A reader takes the logged changes into its index in place. One whose generation the
// log no longer reaches (trimmed past it by many writes, or started afresh by a large
// one) builds its index again from the rows, and finds what they hold either way.
TEST_F(SearchIndexTest, AReaderWhoseChangeLogWasTrimmedRebuilds) {
  for (bool oneLargeWrite : {true, false}) {
    SCOPED_TRACE(oneLargeWrite ? "one large write" : "many small writes");
    // Each round gets its own application identifier and with it its own database file, so the
    // second does not start from the first one's rows.
    tp.setSetting("app.identifier", oneLargeWrite ? "trimmed.large" : "trimmed.small");
    std::filesystem::path db = internal::SearchService::databasePath();
    internal::SearchStore reader(db), writer(db);
    ASSERT_FALSE(storeItems(writer, {item("a", "a", {{"en", "Keep"}}), item("b", "b", {{"en", "Drop"}}),
                                     item("c", "c", {{"en", "Change"}})}));
    const std::string query = R"(title == "keep"cd || title == "drop"cd || title == "chang*"cd)";
    // This query makes the reader build its index, which ties it to the generation read just
    // below.
    EXPECT_EQ(storeIds(reader, query), (Strings{"a=Keep", "b=Drop", "c=Change"}));
    int64_t readerGeneration = storedValue(db, "SELECT value FROM generation");

    // One deletion and one replacement come before the bulk: a reader that took in only the newer
    // changes would still show "Drop" and the old title of "c".
    ASSERT_FALSE(deleteDomains(writer, {"b"}));
    ASSERT_FALSE(storeItems(writer, {item("c", "c", {{"en", "Changed"}})}));
    std::vector<QxSearchableItem> bulk;
    // The same 9000 items go in as one write or as 90 writes of 100, to reach past the reader's
    // generation in two different ways.
    for (int i = 0; i < 9000; ++i) {
      bulk.push_back(item("bulk" + std::to_string(i), "bulk", {{"en", "Bulk"}}));
      if (!oneLargeWrite && bulk.size() == 100) {
        ASSERT_FALSE(storeItems(writer, std::move(bulk)));
        // The vector was moved from, and clear() puts it back into a known empty state before it
        // is filled again.
        bulk.clear();
      }
    }
    // In the other round nothing is left over here, as 9000 divides evenly by 100.
    if (oneLargeWrite) {
      ASSERT_FALSE(storeItems(writer, std::move(bulk)));
    }
    // Makes sure the test really reaches its case: the log now starts after the generation the
    // reader stands at, so the log alone cannot bring it up to date.
    ASSERT_GT(storedValue(db, "SELECT start FROM changeLog"), readerGeneration);

    EXPECT_EQ(storeIds(reader, query), (Strings{"a=Keep", "c=Changed"}));
    EXPECT_EQ(storeIds(reader, R"(title == "bulk"c)").size(), 9000u);
  }
}

// The first query of a new reader maps the image file that an earlier one wrote beside
// the database and takes the logged changes since; a damaged file is made again.
TEST_F(SearchIndexTest, ANewReaderStartsFromTheImageFileAndTheLog) {
  std::filesystem::path db = internal::SearchService::databasePath();
  std::filesystem::path image = db;
  // Appends to the file name without a separator, which gives "<database>.index" beside the
  // database.
  image += ".index";
  const std::string query = R"(title == "*"cd)";
  {
    // Each store lives in its own block, so that it is gone before the next one opens and nothing
    // but the files passes between them.
    internal::SearchStore first(db);
    ASSERT_FALSE(storeItems(first, {item("a", "a", {{"en", "Alpha"}}), item("b", "b", {{"en", "Beta"}}),
                                    item("c", "c", {{"en", "Gamma"}})}));
    // The query, not the write before it, is what leaves the image file behind.
    EXPECT_EQ(storeIds(first, query), (Strings{"a=Alpha", "b=Beta", "c=Gamma"}));
  }
  ASSERT_TRUE(std::filesystem::exists(image));
  // The time of the last write later tells whether a reader used the file or made it again.
  auto written = std::filesystem::last_write_time(image);
  {
    internal::SearchStore writer(db);
    // This store writes and never queries, so the image keeps the old state and the changes are
    // found only in the database.
    ASSERT_FALSE(deleteDomains(writer, {"b"}));
    ASSERT_FALSE(
        storeItems(writer, {item("c", "c", {{"en", "Gamma two"}}), item("d", "d", {{"en", "Delta"}})}));
  }
  {
    internal::SearchStore next(db);
    // The result differs from the image in all three ways: "b" deleted, "c" replaced and "d"
    // added.
    EXPECT_EQ(storeIds(next, query), (Strings{"a=Alpha", "c=Gamma two", "d=Delta"}));
  }
  EXPECT_EQ(std::filesystem::last_write_time(image), written);  // read, not made again

  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next store opens it.
  std::ofstream(image, std::ios::trunc) << "not an index";
  {
    internal::SearchStore again(db);
    EXPECT_EQ(storeIds(again, query), (Strings{"a=Alpha", "c=Gamma two", "d=Delta"}));
  }
  // The text written above is only 12 bytes long, so a larger file shows that an image was made in
  // its place.
  EXPECT_GT(std::filesystem::file_size(image), 100u);
  written = std::filesystem::last_write_time(image);
  {
    internal::SearchStore last(db);
    EXPECT_EQ(storeIds(last, R"(title == "gam*"cd)"), (Strings{"c=Gamma two"}));
  }
  // The remade image was accepted as it is: a reader that rejected it would have written it once
  // more.
  EXPECT_EQ(std::filesystem::last_write_time(image), written);
}

// An image file whose bytes changed after it was written is not trusted, wherever the
// change is: the new reader builds its index from the rows and answers right.
TEST_F(SearchIndexTest, AMutatedImageFileIsNotTrustedAndIsMadeAgain) {
  std::filesystem::path db = internal::SearchService::databasePath();
  std::filesystem::path image = db;
  image += ".index";
  const std::string query = R"(title == "*"cd)";
  const Strings expected{"alpha=Alpha", "bravo=Bravo", "charlie=Charlie"};
  {
    internal::SearchStore writer(db);
    ASSERT_FALSE(storeItems(writer, {item("alpha", "a", {{"en", "Alpha"}}), item("bravo", "b", {{"en", "Bravo"}}),
                                     item("charlie", "c", {{"en", "Charlie"}})}));
    EXPECT_EQ(storeIds(writer, query), expected);
  }
  // The intact image is kept as the starting point for each case below.
  const std::string written = fileText(image);
  ASSERT_FALSE(written.empty());
  // Gives the offset of the second letter of the text in the image: for "bravo" that of "r", which
  // the first case turns into "R". When the text is missing the test has failed already, and the
  // offset wraps round to 0, which still lies inside the file.
  auto letterOf = [&](const std::string& text) {
    size_t at = written.find(text);
    EXPECT_NE(at, std::string::npos) << text;
    return at + 1;
  };
  // Each case overwrites one byte and leaves the length alone, so the size of the file gives
  // nothing away. The last two flip one bit of the byte that is there, which is certain to change
  // it.
  struct Case {
    const char* name;
    size_t at;
    char to;
  } cases[] = {
      {"a letter of an identifier", letterOf("bravo"), 'R'},
      {"a letter of a title", letterOf("Charlie"), 'X'},
      {"the last byte", written.size() - 1, char(written.back() ^ 1)},
      {"a byte in the middle", written.size() / 2, char(written[written.size() / 2] ^ 0x40)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string mutated = written;
    mutated[c.at] = c.to;
    ASSERT_NE(mutated, written);
    // Written from the intact bytes each time, so that one case does not build on the image the
    // reader before it made.
    std::ofstream(image, std::ios::binary | std::ios::trunc) << mutated;
    internal::SearchStore reader(db);
    EXPECT_EQ(storeIds(reader, query), expected);
    // A prefix query goes by the start of the title, so it tests a lookup by key besides the
    // listing of all items above.
    EXPECT_EQ(storeIds(reader, R"(title == "bra*"cd)"), Strings{"bravo=Bravo"});
    // The comparison is made inside EXPECT_TRUE so that a failure prints the message and not two
    // binary files.
    EXPECT_TRUE(fileText(image) != mutated) << "the damaged file was kept";
  }
}

TEST_F(SearchIndexTest, DeletingADomainTakesItsDottedDescendantsOnly) {
  QxSearchableIndex index("QxSearchableIndexExtension");
  QxSearchableIndex other("com.velmora.settings");
  // The domains sit close to the limits of the rule. In byte order "-" comes just before "." and
  // "/" just after it, so "com.a.b-c" and "com.a.b/" lie on either side of the descendants. "_"
  // and "%" are wildcards in SQL's LIKE and have to count as plain characters here.
  ASSERT_FALSE(
      put(index, {
                     item("1", "com.a.b", {{"en", "t"}}), item("2", "com.a.b.c", {{"en", "t"}}),
                     item("3", "com.a.b.c.d", {{"en", "t"}}), item("4", "com.a.bc", {{"en", "t"}}),
                     item("5", "com.a", {{"en", "t"}}), item("6", "com.a.b/", {{"en", "t"}}),
                     item("7", "com_a_b", {{"en", "t"}}), item("8", std::nullopt, {{"en", "t"}}),
                     item("9", "com%a", {{"en", "t"}}),
                     item("11", "com.a.b-c", {{"en", "t"}}),  // sorts between "com.a.b" and "com.a.b."
                 }));
  ASSERT_FALSE(put(other, {item("10", "com.a.b", {{"en", "t"}})}));

  // "com.a.b" takes items 1, 2 and 3. "com%" takes none: read literally it is neither the domain
  // "com%a" nor a dotted parent of it.
  ASSERT_FALSE(remove(index, {"com.a.b", "com%"}));
  // Item 10 has the deleted domain but belongs to the other index, so it stays; it comes last
  // because it was stored last.
  EXPECT_EQ(ids(R"(title == "t")"), (Strings{"4", "5", "6", "7", "8", "9", "11", "10"}));

  int calls = 0;
  index.deleteAllSearchableItems([&](OptionalError e) {
    ++calls;
    EXPECT_FALSE(e);
  });
  drain();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ids(R"(title == "t")"), Strings{"10"});
}

TEST_F(SearchIndexTest, ABatchBecomesVisibleWithItsClientStateAtItsEnd) {
  QxSearchableIndex index("QxSearchableIndexExtension");
  // Before any batch has ended there is no state, which is not an error.
  EXPECT_EQ(clientState(index), std::nullopt);
  ASSERT_FALSE(put(index, {item("old", "old", {{"en", "Old"}})}));

  index.beginIndexBatch();
  // Success here means taken into the batch. The queries below still see the old item and no
  // client state, although the writer has already been given both operations.
  ASSERT_FALSE(remove(index, {"old"}));
  ASSERT_FALSE(put(index, {item("new", "new", {{"en", "New"}})}));
  EXPECT_EQ(ids(R"(title == "*")"), Strings{"old"});
  EXPECT_EQ(clientState(index), std::nullopt);

  int calls = 0;
  index.endIndexBatch(bytes("fullIndexComplete"), [&](OptionalError e) {
    ++calls;
    EXPECT_FALSE(e);
  });
  drain();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ids(R"(title == "*")"), Strings{"new"});
  EXPECT_EQ(clientState(index), bytes("fullIndexComplete"));

  // Ending without a batch is an error and stores nothing.
  OptionalError error;
  // The batch was closed by the end above, so this second end finds none open and must not replace
  // the stored state with "other".
  index.endIndexBatch(bytes("other"), [&](OptionalError e) { error = e; });
  drain();
  EXPECT_TRUE(error.has_value());
  EXPECT_EQ(clientState(index), bytes("fullIndexComplete"));
}

// A batch's writes go into its own open transaction, which holds the write connection:
// another index's writes wait for the batch's end and land after it. The batch of an
// index that goes away without ending it is dropped, and the writes behind it go on.
TEST_F(SearchIndexTest, WritesOfOtherIndexesWaitForTheBatchThatHoldsTheDatabase) {
  QxSearchableIndex batch("QxSearchableIndexExtension");
  QxSearchableIndex other("com.velmora.settings");
  batch.beginIndexBatch();
  // This first write opens the batch's transaction; until it ends the other index has to wait.
  ASSERT_FALSE(put(batch, {item("b", "b", {{"en", "Batch"}})}));
  int written = 0;
  // Called directly, because put() expects its completion within one drain() and this one has to
  // stay away until the batch has ended.
  other.indexSearchableItems({item("o", "o", {{"en", "Other"}})}, [&](OptionalError e) {
    EXPECT_FALSE(e) << e->localizedDescription;
    ++written;
  });
  drain();
  // The queues have run dry and the write is still held back: it is parked at the store and not
  // merely waiting for its turn in a queue.
  EXPECT_EQ(written, 0);
  // Queries go on during the batch and see neither the open batch nor the write behind it.
  EXPECT_EQ(ids(R"(title == "*")"), Strings{});

  int ended = 0;
  batch.endIndexBatch(bytes("done"), [&](OptionalError e) {
    EXPECT_FALSE(e) << e->localizedDescription;
    EXPECT_EQ(written, 0);  // the batch ends first
    ++ended;
  });
  drain();
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(written, 1);
  EXPECT_EQ(ids(R"(title == "*")"), (Strings{"b", "o"}));

  {
    // It has the same name as the first handle but is made anew, so it has its own state and its
    // own open batch. Leaving the block drops the last handle while that batch is still open.
    QxSearchableIndex forgotten("QxSearchableIndexExtension");
    forgotten.beginIndexBatch();
    ASSERT_FALSE(put(forgotten, {item("f", "f", {{"en", "Forgotten"}})}));
  }
  // This could not complete if the forgotten batch still held the connection, so it shows that the
  // batch was given up.
  ASSERT_FALSE(put(other, {item("p", "p", {{"en", "Past it"}})}));
  EXPECT_EQ(ids(R"(title == "*")"), (Strings{"b", "o", "p"}));
  // The dropped batch belonged to an index of the same name, and the state stored by the earlier
  // batch has to outlive it.
  EXPECT_EQ(clientState(batch), bytes("done"));
}

TEST_F(SearchIndexTest, ExpiredItemsAreNotFound) {
  QxSearchableIndex index("com.velmora.settings");
  QxSearchableItem soon = item("soon", "s", {{"en", "Soon"}});
  soon.expirationDate = runtime::wallNow() + std::chrono::hours(1);
  // A date in the distant future is still a date; this item checks that having one does not in
  // itself hide an item.
  QxSearchableItem never = item("never", "s", {{"en", "Never"}});
  never.expirationDate = distantFuture();
  ASSERT_FALSE(put(index, {soon, never}));
  EXPECT_EQ(ids(R"(title == "*")"), (Strings{"soon", "never"}));
  // Nothing is written after the clock moves, so it is the query that has to leave the expired
  // item out.
  tp.runtime().advance(std::chrono::hours(2));
  EXPECT_EQ(ids(R"(title == "*")"), Strings{"never"});
}

TEST_F(SearchIndexTest, QueriesDeliverBatchesThenOneCompletionOnTheServiceQueue) {
  QxSearchableIndex index("com.velmora.settings");
  std::vector<QxSearchableItem> items;
  for (int i = 0; i < 250; ++i) items.push_back(item("i" + std::to_string(i), "d", {{"en", "Item"}}));
  ASSERT_FALSE(put(index, items));

  QueryResult r = find(R"(title == "item"c)");
  // 250 hits make batches of 100, 100 and 50.
  EXPECT_EQ(r.batches, 3);
  ASSERT_EQ(r.hits.size(), 250u);
  // Stored order and not text order: sorted as text, "i99" would be the last identifier, not
  // "i249".
  EXPECT_EQ(r.hits.front().uniqueIdentifier, "i0");
  EXPECT_EQ(r.hits.back().uniqueIdentifier, "i249");
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(r.completedOnServiceQueue);

  // The closing quote is missing, so parsing fails before the store is asked: no batch comes, and
  // the error still arrives through the completion on the service's queue.
  QueryResult bad = find(R"(title == "item)");
  EXPECT_EQ(bad.batches, 0);
  ASSERT_TRUE(bad.error.has_value());
  EXPECT_EQ(bad.error->domain, kQueryErrorDomain);
  EXPECT_TRUE(bad.completedOnServiceQueue);
}

TEST_F(SearchIndexTest, NoHandlerRunsAfterCancel) {
  QxSearchableIndex index("com.velmora.settings");
  std::vector<QxSearchableItem> items;
  for (int i = 0; i < 250; ++i) items.push_back(item("i" + std::to_string(i), "d", {{"en", "Item"}}));
  ASSERT_FALSE(put(index, items));

  // Cancelled from inside its first batch.
  QxSearchQuery q(R"(title == "item"c)", {"title"});
  int batches = 0, completions = 0;
  q.setFoundItemsHandler([&](std::vector<std::shared_ptr<const QxSearchableItem>>) {
    ++batches;
    // The query has three batches to give, so the counts below show that both the remaining
    // batches and the completion were held back.
    q.cancel();
  });
  q.setCompletionHandler([&](OptionalError) { ++completions; });
  q.start();
  drain();
  EXPECT_EQ(batches, 1);
  EXPECT_EQ(completions, 0);

  // Cancelled before it ran.
  QxSearchQuery early(R"(title == "item"c)", {"title"});
  early.setFoundItemsHandler([&](std::vector<std::shared_ptr<const QxSearchableItem>>) { ++batches; });
  early.setCompletionHandler([&](OptionalError) { ++completions; });
  early.start();
  // The run is already queued at this point; when drain() reaches it, it finds the query cancelled
  // and returns before parsing.
  early.cancel();
  drain();
  // The counter is shared with the first query, so it stays at the one batch counted there.
  EXPECT_EQ(batches, 1);
  EXPECT_EQ(completions, 0);
}

// Stands outside the fixture because it needs a runtime with real threads: here cancel() can meet
// a handler that is running on another thread.
TEST(SearchIndexThreads, CancelFromTheMainThreadWhileBatchesArrive) {
  TestPlatform tp({.threadedRuntime = true});
  QxSearchableIndex index("com.velmora.settings");
  std::vector<QxSearchableItem> items;
  // 2000 items make 20 batches, which leaves the query work to do after its first one.
  for (int i = 0; i < 2000; ++i) items.push_back(item("i" + std::to_string(i), "d", {{"en", "Item"}}));
  std::promise<OptionalError> stored;
  index.indexSearchableItems(items, [&](OptionalError e) { stored.set_value(e); });
  ASSERT_FALSE(stored.get_future().get());

  std::atomic<int> batches{0}, completions{0};
  std::promise<void> first;
  std::atomic<bool> signalled{false};
  QxSearchQuery q(R"(title == "item"c)", {"title"});
  q.setFoundItemsHandler([&](std::vector<std::shared_ptr<const QxSearchableItem>>) {
    ++batches;
    // A promise can be set only once and throws the second time, so later batches have to pass it
    // by.
    if (!signalled.exchange(true)) first.set_value();
  });
  q.setCompletionHandler([&](OptionalError) { ++completions; });
  q.start();
  // Waiting for the first batch makes sure that the cancel meets a query that has begun.
  first.get_future().wait();
  q.cancel();
  // The query may have finished before the cancel; either way nothing runs after it.
  int seen = batches.load();
  int seenCompletions = completions.load();
  // Anything the query still had to do is behind this fetch on the service queue.
  std::promise<void> drained;
  // The fetch passes through the writes' queue and then posts its completion to the service's
  // serial queue, where it lands behind the query's single job.
  index.fetchLastClientState([&](std::optional<ClientState>, OptionalError) { drained.set_value(); });
  drained.get_future().wait();
  // The counts were taken right after cancel() returned, so a handler that ran later would show as
  // a difference.
  EXPECT_EQ(batches.load(), seen);
  EXPECT_EQ(completions.load(), seenCompletions);
}

TEST_F(SearchIndexTest, ReindexRequestsReachTheHandlerAndTheDelegateOnTheServiceQueue) {
  // Checks the request from inside the call: the queue it comes on and the index it is given.
  struct Handler : QxIndexExtensionRequestHandler {
    int calls = 0;
    bool onQueue = false;
    void searchableIndex(QxSearchableIndex index, AcknowledgementHandler ack) override {
      ++calls;
      onQueue = internal::service()->queue().isCurrent();
      EXPECT_EQ(index.name(), "QxSearchableIndexExtension");
      ack();
    }
  } handler;
  // The two overloads differ only in the identifier list, so each records its own call to show
  // which one was reached.
  struct Delegate : QxSearchableIndexDelegate {
    int all = 0;
    Strings ids;
    void searchableIndex(QxSearchableIndex, AcknowledgementHandler ack) override {
      ++all;
      ack();
    }
    void searchableIndex(QxSearchableIndex, Strings identifiers, AcknowledgementHandler ack) override {
      ids = identifiers;
      ack();
    }
  } delegate;

  int acks = 0;
  // The handler is kept by reference in the queued job and must outlive drain(); the index is
  // copied into the job, so a temporary will do.
  testing::requestReindexAll(handler, QxSearchableIndex("QxSearchableIndexExtension"), [&] { ++acks; });
  QxSearchableIndex app("com.velmora.settings");
  app.setIndexDelegate(&delegate);
  testing::requestDelegateReindexAll(app, [&] { ++acks; });
  testing::requestDelegateReindex(app, {"a", "b"}, [&] { ++acks; });
  drain();
  EXPECT_EQ(handler.calls, 1);
  EXPECT_TRUE(handler.onQueue);
  EXPECT_EQ(delegate.all, 1);
  EXPECT_EQ(delegate.ids, (Strings{"a", "b"}));
  // One acknowledgement for each of the three requests, passed through the handler or delegate
  // back to the caller.
  EXPECT_EQ(acks, 3);

  app.setIndexDelegate(nullptr);
  // Without a delegate the request ends without a call, so the count stays at one.
  testing::requestDelegateReindexAll(app, [&] { ++acks; });
  drain();
  EXPECT_EQ(delegate.all, 1);
}

TEST_F(SearchIndexTest, ADamagedDatabaseIsMovedAsideAndReplaced) {
  std::filesystem::path db = internal::SearchService::databasePath();
  EXPECT_EQ(db, tp.paths().dataHome / "SearchIndex" / "com.velmora.mendrel.sqlite");
  // The folder has to be made by hand, because no write has yet created it.
  std::filesystem::create_directories(db.parent_path());
  // A SQLite file begins with a fixed header text, so a file of nothing but "x" is taken for a
  // damaged one.
  std::ofstream(db) << std::string(4096, 'x');

  QxSearchableIndex index("com.velmora.settings");
  // The write that meets the damage is itself expected to succeed, in the new file.
  ASSERT_FALSE(put(index, {item("a", "a", {{"en", "Alpha"}})}));
  EXPECT_EQ(ids(R"(title == "al*"cd)"), Strings{"a"});
  std::filesystem::path aside = db;
  aside += ".corrupt";
  EXPECT_TRUE(std::filesystem::exists(aside));
}

TEST_F(SearchIndexTest, AReaderNeverCreatesADatabase) {
  QxSearchableIndex index("com.velmora.settings");
  QueryResult r = find(R"(title == "*")");
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(r.hits.empty());
  EXPECT_EQ(clientState(index), std::nullopt);
  // Not even the folder may appear: neither a query nor a fetch of the client state makes one, and
  // both report emptiness instead of an error.
  EXPECT_FALSE(std::filesystem::exists(internal::SearchService::databasePath().parent_path()));
}

TEST_F(SearchIndexTest, ANewerLayoutIsRefusedAndLeftAsItIs) {
  std::filesystem::path db = internal::SearchService::databasePath();
  std::filesystem::create_directories(db.parent_path());
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  // user_version is an integer that SQLite keeps in the file for the application. With 7 in it the
  // file is valid SQLite but counts as a newer layout, which must not be mistaken for damage.
  ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE future(x); PRAGMA user_version = 7;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  // Read after the connection is closed, so that the file is at rest when its bytes are taken.
  const std::string before = fileText(db);

  QxSearchableIndex index("com.velmora.settings");
  QueryResult r = find(R"(title == "*")");
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->localizedDescription.find("newer version"), std::string::npos)
      << r.error->localizedDescription;
  // EXPECT_TRUE on an error means that the write has to fail; storing the item would alter a
  // layout this code does not know.
  EXPECT_TRUE(put(index, {item("a", "a", {{"en", "Alpha"}})}));
  EXPECT_EQ(fileText(db), before);
  // A single entry in the folder rules out a file kept aside as well as a new database or an image
  // beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(db.parent_path()), {}), 1)
      << "nothing moved aside";
}

TEST_F(SearchIndexTest, TheDatabaseIsNeverOpenedThroughALink) {
  std::filesystem::path db = internal::SearchService::databasePath();
  std::filesystem::create_directories(db.parent_path());
  std::filesystem::path elsewhere = tp.tempDir() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::ofstream(elsewhere / "target") << "not ours";
  // The link has exactly the database's name, so opening that path in the ordinary way would reach
  // the target.
  std::filesystem::create_symlink(elsewhere / "target", db);

  QxSearchableIndex index("com.velmora.settings");
  EXPECT_TRUE(find(R"(title == "*")").error);
  EXPECT_TRUE(put(index, {item("a", "a", {{"en", "Alpha"}})}));
  // The refusal must not be handled as damage, which would move the link aside and put a new
  // database in its place.
  EXPECT_TRUE(std::filesystem::is_symlink(db));
  EXPECT_EQ(fileText(elsewhere / "target"), "not ours");
  // SQLite keeps its journal next to the file it opens, so a second entry here would show that the
  // link had been followed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(elsewhere), {}), 1)
      << "no journal beside the target";
}

TEST_F(SearchIndexTest, TheIndexFolderIsNeverFollowedThroughALink) {
  std::filesystem::path folder = internal::SearchService::databasePath().parent_path();
  std::filesystem::path elsewhere = tp.tempDir() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  // Only the parent is made, since the folder's own name must be free for the link.
  std::filesystem::create_directories(folder.parent_path());
  std::filesystem::create_directory_symlink(elsewhere, folder);

  QxSearchableIndex index("com.velmora.settings");
  OptionalError written = put(index, {item("a", "a", {{"en", "Alpha"}})});
  ASSERT_TRUE(written);
  EXPECT_NE(written->localizedDescription.find("is a link, which is not followed"), std::string::npos)
      << written->localizedDescription;
  EXPECT_TRUE(find(R"(title == "*")").error);
  // Writing fails with a message that names the link, and nothing was created on its far side
  // before the refusal.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

// A file written by the earlier layout, which also kept word keys in tables of its own.
TEST_F(SearchIndexTest, AnIndexOfTheEarlierLayoutKeepsItsItems) {
  std::filesystem::path db = internal::SearchService::databasePath();
  std::filesystem::create_directories(db.parent_path());
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  // The attributes are encoded with the codec now in use, so the test is about the tables of the
  // earlier layout and not about another form of the record.
  std::string record = internal::encodeAttributes(item("x", "x", {{"en", "Keyboard"}}).attributeSet);
  // The version number 4 marks the layout. The word tables exist but stay empty, so a query has to
  // find the item from its row.
  const char* schema = R"sql(
    PRAGMA journal_mode=WAL;
    CREATE TABLE items(id INTEGER PRIMARY KEY, indexId INTEGER NOT NULL, uid TEXT NOT NULL,
      domain TEXT, expiration REAL, contentType TEXT NOT NULL, attrs BLOB NOT NULL,
      UNIQUE(indexId, uid));
    CREATE INDEX items_domain ON items(indexId, domain);
    CREATE TABLE indexes(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);
    CREATE TABLE terms(key BLOB PRIMARY KEY, postings BLOB NOT NULL) WITHOUT ROWID;
    CREATE TABLE attributes(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);
    CREATE TABLE clientStates(indexName TEXT PRIMARY KEY, state BLOB NOT NULL);
    INSERT INTO indexes VALUES(1, 'com.velmora.settings');
    INSERT INTO clientStates VALUES('com.velmora.settings', CAST('v1' AS BLOB));
    PRAGMA user_version = 4;)sql";
  ASSERT_EQ(sqlite3_exec(raw, schema, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  // Row id 5 lies in index 1, the one named above; the encoded attributes are bound because they
  // are binary.
  ASSERT_EQ(sqlite3_prepare_v2(raw,
                               "INSERT INTO items VALUES(5, 1, 'ext*title', 'ext.title', NULL, "
                               "'com.velmora.mendrel.prefpane', ?1)",
                               -1, &st, nullptr),
            SQLITE_OK);
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the statement does not depend on the string's
  // lifetime.
  sqlite3_bind_blob(st, 1, record.data(), static_cast<int>(record.size()), SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
  sqlite3_close(raw);

  QxSearchableIndex index("com.velmora.settings");
  // Queried before any write, so the earlier layout must be readable as it stands.
  EXPECT_EQ(ids(R"(title == "key*"cdw)"), Strings{"ext*title"});
  EXPECT_EQ(clientState(index), bytes("v1"));
  // One replacement and one addition, to show that the index can be written afterwards and that
  // the old row is recognised by its identifier.
  ASSERT_FALSE(
      put(index, {item("ext*title", "ext.title", {{"en", "Keypad"}}), item("b", "b", {{"en", "Keys"}})}));
  // The replaced item stays in front of the new one, so it kept its place from the old file.
  EXPECT_EQ(ids(R"(title == "key*"cdw)"), (Strings{"ext*title", "b"}));
  EXPECT_EQ(find(R"(title == "keyp*"cd)").hits.at(0).attributeSet.title,
            QxLocalizedString({{"en", "Keypad"}}));
}

TEST_F(SearchIndexTest, AnApplicationIdentifierCannotLeaveTheIndexFolder) {
  tp.setSetting("app.identifier", "../../escape");
  QxSearchableIndex index("com.velmora.settings");
  OptionalError e = put(index, {item("a", "a", {{"en", "Alpha"}})});
  EXPECT_TRUE(e.has_value());
  EXPECT_FALSE(std::filesystem::exists(tp.paths().dataHome.parent_path().parent_path() / "escape.sqlite"));
}

// Runs in a forked child (threaded runtime): waits for each completion.
OptionalError childPut(QxSearchableIndex& index, std::vector<QxSearchableItem> items) {
  std::promise<OptionalError> done;
  index.indexSearchableItems(std::move(items), [&](OptionalError e) { done.set_value(e); });
  return done.get_future().get();
}

// The result is the outcome of the whole batch, unlike the results of the puts inside it.
OptionalError childEnd(QxSearchableIndex& index, std::string_view state) {
  std::promise<OptionalError> done;
  index.endIndexBatch(bytes(state), [&](OptionalError e) { done.set_value(e); });
  return done.get_future().get();
}

TEST_F(SearchIndexTest, ItemsWrittenByAnotherProcessAreFound) {
  // The child reports through its exit code, 2 for a failed put and 3 for a failed end, so the
  // parent's check on zero tells which step went wrong.
  int pid = platform::testing::forkChild(tp, [] {
    QxSearchableIndex index("QxSearchableIndexExtension");
    index.beginIndexBatch();
    if (childPut(index, {item("ext*title", "ext.title", {{"en", "Keyboard"}})})) return 2;
    return childEnd(index, "fullIndexComplete") ? 3 : 0;
  });
  ASSERT_EQ(platform::testing::waitChild(pid), 0);

  EXPECT_EQ(ids(R"(title == "key*"cdw)"), Strings{"ext*title"});
  // A handle made in this process reads the state by the index's name alone.
  QxSearchableIndex same("QxSearchableIndexExtension");
  EXPECT_EQ(clientState(same), bytes("fullIndexComplete"));
}

TEST_F(SearchIndexTest, AProcessKilledInsideABatchLeavesTheIndexAsItWas) {
  // A complete batch by a first process gives the index something to lose: an item and a client
  // state.
  int first = platform::testing::forkChild(tp, [] {
    QxSearchableIndex index("QxSearchableIndexExtension");
    index.beginIndexBatch();
    if (childPut(index, {item("old", "old", {{"en", "Old"}})})) return 2;
    return childEnd(index, "v1") ? 3 : 0;
  });
  ASSERT_EQ(platform::testing::waitChild(first), 0);

  // The pipe tells the parent when the batch is under way, so that the kill does not depend on
  // timing.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  int victim = platform::testing::forkChild(tp, [&] {
    ::close(pipeFds[0]);
    QxSearchableIndex index("QxSearchableIndexExtension");
    index.beginIndexBatch();
    std::promise<OptionalError> deleted;
    index.deleteSearchableItems({"old"}, [&](OptionalError e) { deleted.set_value(e); });
    if (deleted.get_future().get()) return 2;
    if (childPut(index, {item("new", "new", {{"en", "New"}})})) return 3;
    char c = 'x';
    // Sent after both completions. They say only that the work was taken into the batch, so the
    // kill may come before or after the writer has written it, and the index must look the same in
    // either case.
    if (::write(pipeFds[1], &c, 1) != 1) return 4;
    // The batch is never ended. pause() returns after a handled signal, hence the loop.
    for (;;) ::pause();
  });
  ::close(pipeFds[1]);
  char c = 0;
  // The parent has closed its own writing end, so a child that fails early gives end of file here
  // and a failed assertion instead of a wait without end.
  ASSERT_EQ(::read(pipeFds[0], &c, 1), 1);
  ::close(pipeFds[0]);
  ::kill(victim, SIGKILL);
  // A child ended by a signal is reported as 128 plus the signal's number, here 128 + 9 = 137; any
  // other value means it left by itself.
  EXPECT_EQ(platform::testing::waitChild(victim), 128 + SIGKILL);

  // The deletion and the addition are both undone: "old" is back in sight and "new" was not kept.
  EXPECT_EQ(ids(R"(title == "*")"), Strings{"old"});
  QxSearchableIndex index("QxSearchableIndexExtension");
  EXPECT_EQ(clientState(index), bytes("v1"));
}

// No batch is open, so each put is a write of its own and the two processes compete for the
// database again and again.
TEST_F(SearchIndexTest, TwoProcessesWriteAtOnce) {
  constexpr int kWrites = 150;
  auto writer = [](std::string prefix) {
    return [prefix] {
      // Each process writes to an index of its own, and the prefix keeps the identifiers apart as
      // well.
      QxSearchableIndex index(prefix == "a" ? "QxSearchableIndexExtension" : "com.velmora.settings");
      for (int i = 0; i < kWrites; ++i) {
        std::string id = prefix + std::to_string(i);
        if (auto e = childPut(index, {item(id, id, {{"en", "Shared"}})})) {
          // The exit code can only say that a write failed, so the reason goes to the standard
          // error stream.
          std::fprintf(stderr, "%s\n", e->localizedDescription.c_str());
          return 1;
        }
      }
      return 0;
    };
  };
  int a = platform::testing::forkChild(tp, writer("a"));
  int b = platform::testing::forkChild(tp, writer("b"));
  EXPECT_EQ(platform::testing::waitChild(a), 0);
  EXPECT_EQ(platform::testing::waitChild(b), 0);
  // 2 * 150 = 300 hits: no write of either process was lost, and a query in this third process
  // sees both indexes.
  EXPECT_EQ(find(R"(title == "shared"c)").hits.size(), size_t(2 * kWrites));
}

}  // namespace
}  // namespace platform::search
