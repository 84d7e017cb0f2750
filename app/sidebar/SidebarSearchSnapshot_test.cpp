// Matching search hits against a snapshot of the sidebar, off the main thread.

#include "app/sidebar/SidebarSearchSnapshot.h"

#include <gtest/gtest.h>

#include "app/testing/TestExtensionFixtures.h"
#include "app/testing/TestSidebarFixtures.h"

namespace mendrel {

namespace {

using namespace fixtures;
using Rows = std::vector<std::shared_ptr<RzSiderbarItem>>;

QxItem hit(std::string id, std::optional<std::string> anchor, std::string title) {
  return QxItem{std::move(id), std::move(anchor), std::move(title), std::nullopt, std::nullopt};
}

class SidebarSearchSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override { installScripted(tp); }

  std::shared_ptr<SettingsBundle> pane(const std::string& id, const std::string& label) {
    auto b = std::make_shared<SettingsBundle>(id);
    b->iconLabel.set(label);
    registry.insert_or_assign(id, b);
    return b;
  }
  std::shared_ptr<RzSiderbarItem> row(const std::string& id, const std::string& label) {
    return RzSiderbarItem::make(id, pane(id, label));
  }
  // A row without pane or cached entry, labelled by its id.
  std::shared_ptr<RzSiderbarItem> placeholder(const std::string& id) { return RzSiderbarItem::make(id); }
  void embed(const std::string& id, const std::string& label) {
    auto b = std::make_shared<RzExtensionBundle>(
        makeExtension(tp, "/Library/Addonry/Extensions/" + id + ".appex", id));
    b->iconLabel.set(label);
    embedded.insert_or_assign(id, b);
  }

  // Each result section as "head: hit id, hit id [highlighted text]".
  std::vector<std::string> match(
      const std::vector<QxItem>& hits, const std::string& text,
      std::function<bool()> isStale = [] { return false; }) {
    capture = takeSidebarSearchSnapshot(sections, embedded, registry);
    auto results = matchSidebarSearch(*capture.snapshot, hits, text, isStale);
    if (!results) return {"stale"};
    bound = bindSidebarSearchResult(*capture.snapshot, capture.objects, *results);
    std::vector<std::string> out;
    for (const auto& section : *results) {
      std::string line = section.row
                             ? capture.objects.rows[section.row->first][section.row->second]->id
                             : "new " + capture.snapshot->embeddedBundles[*section.embedded].identifier;
      line += ":";
      for (size_t i = 0; i < section.hits.size(); ++i) line += (i ? ", " : " ") + section.hits[i].id;
      out.push_back(line + " [" + section.highlightedText + "]");
    }
    return out;
  }

  SidebarTestWindowSide tp;
  std::vector<Rows> sections;
  InsertionOrderedMap<std::shared_ptr<RzExtensionBundle>> embedded;
  InsertionOrderedMap<std::shared_ptr<SettingsBundle>> registry;
  SidebarSearchCapture capture;
  std::vector<Rows> bound;
};

TEST_F(SidebarSearchSnapshotTest, SectionsAreRankedAndHitRowsOrderedWithTitlesHidden) {
  sections = {{row("com.v.general", "General"), row("com.v.night", "Night Blue")},
              {row("com.v.bt", "Bluetooth"), row("com.v.bt*U1", "Blue Mouse"), row("com.v.bt:x", "Colon")}};
  const std::vector<QxItem> hits = {
      hit("com.v.general", "g1", "Blur the wallpaper"),
      hit("com.v.general", "g2", "Blue light"),
      hit("com.v.night", "title", "Night Blue"),
      hit("com.v.night", "n1", "Blue hours"),
      hit("com.v.bt", "title", "Bluetooth"),
      hit("com.v.bt", "b1", "Turn Bluetooth off"),
      hit("com.v.bt", "b1", "Turn Bluetooth off"),  // the same hit twice gives one row
      hit("com.v.bt", "b2", "Bluetooth name"),
  };
  // Bluetooth begins with "blu", Night Blue contains it, General neither (although it
  // has more hits containing the key). Inside a section: tier, then label; "title" hits
  // are gone; a hit titled like its row adds no row.
  EXPECT_EQ(match(hits, "Blu"),
            (std::vector<std::string>{
                "com.v.bt: com.v.bt&b2&Bluetooth name, com.v.bt&b1&Turn Bluetooth off [blu]",
                "com.v.night: com.v.night&n1&Blue hours [blu]",
                "com.v.general: com.v.general&g2&Blue light, com.v.general&g1&Blur the "
                "wallpaper [blu]",
            }));
}

TEST_F(SidebarSearchSnapshotTest, RowMatchingRules) {
  struct Case {
    const char* name;
    std::function<std::vector<Rows>()> sidebar;
    std::vector<QxItem> hits;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"a personality row matches, a row with ':' does not",
       [&] {
         return std::vector<Rows>{{row("com.v.a:x", "Colon"), row("com.v.a*U1", "Person")}};
       },
       {hit("com.v.a", "k", "Key")},
       {"com.v.a*U1: com.v.a*U1&k&Key [x]"}},
      {"a live row comes before a placeholder that matches first",
       [&] {
         return std::vector<Rows>{{placeholder("com.v.a"), row("com.v.a*U1", "Person")}};
       },
       {hit("com.v.a", "k", "Key")},
       {"com.v.a*U1: com.v.a*U1&k&Key [x]"}},
      {"a placeholder matches when no live row does; its hit row needs a registered pane",
       [&] {
         pane("com.v.a", "A");
         return std::vector<Rows>{
             {placeholder("com.v.a"), placeholder("com.v.b"), placeholder("x-velmora.mendrel:com.v.a")}};
       },
       {hit("com.v.a", std::nullopt, "A pane"), hit("com.v.b", std::nullopt, "B pane"),
        hit("x-velmora.mendrel:com.v.a", std::nullopt, "By URL")},
       {"x-velmora.mendrel:com.v.a: x-velmora.mendrel:com.v.a [x]", "com.v.a: com.v.a [x]"}},
      {"the anchor is tried when the identifier matches no row",
       [&] { return std::vector<Rows>{{row("com.v.other", "Other")}}; },
       {hit("com.v.unknown", "com.v.other", "Anchored")},
       {"com.v.other: com.v.other&com.v.other&Anchored [x]"}},
      {"a pane in two sections gives a section for each row",
       [&] {
         auto b = pane("com.v.a", "A");
         return std::vector<Rows>{{RzSiderbarItem::make("com.v.a", b)}, {RzSiderbarItem::make("com.v.a", b)}};
       },
       {hit("com.v.a", "k", "Key")},
       {"com.v.a: com.v.a&k&Key [x]", "com.v.a: com.v.a&k&Key [x]"}},
      {"a lone title hit shows its row alone",
       [&] { return std::vector<Rows>{{row("com.v.a", "A")}}; },
       {hit("com.v.a", "title", "A title")},
       {"com.v.a: [x]"}},
      {"a title hit beside one other hit is dropped",
       [&] { return std::vector<Rows>{{row("com.v.a", "A")}}; },
       {hit("com.v.a", "title", "A title"), hit("com.v.a", "k", "Key")},
       {"com.v.a: com.v.a&k&Key [x]"}},
      {"hits that match nothing and name no embedded pane are ignored",
       [&] { return std::vector<Rows>{{row("com.v.a", "A")}}; },
       {hit("com.v.zzz", std::nullopt, "Z")},
       {}},
  };
  for (const Case& c : cases) {
    registry = {};
    sections = c.sidebar();
    EXPECT_EQ(match(c.hits, "x"), c.expected) << c.name;
  }
}

TEST_F(SidebarSearchSnapshotTest, AnEmbeddedPaneGetsASectionOfItsOwn) {
  embed("com.v.embedded", "Embedded");
  sections = {{row("com.v.host", "Host")}, {row("com.v.other", "Other")}};
  EXPECT_EQ(match({hit("com.v.embedded", "e1", "Deep"), hit("com.v.embedded", "e1", "Deep")}, "de"),
            (std::vector<std::string>{"new com.v.embedded: com.v.embedded&e1&Deep [de]"}));
  // Back on main: a new row for the embedded pane, then the hit row, with its pane.
  ASSERT_EQ(bound.size(), 1u);
  ASSERT_EQ(bound[0].size(), 2u);
  EXPECT_EQ(bound[0][0]->id, "com.v.embedded");
  EXPECT_EQ(bound[0][0]->label(), "Embedded");
  EXPECT_EQ(bound[0][1]->id, "com.v.embedded&e1&Deep");
  EXPECT_EQ(bound[0][1]->label(), "Deep");
  EXPECT_EQ(bound[0][1]->bundle, embedded.find("com.v.embedded")->second);
}

TEST_F(SidebarSearchSnapshotTest, TheFirstAccountRowInSidebarOrderLeadsWithTheTextAsTyped) {
  const std::string account = "com.velmora.mendrel.VelmoraIDSettings";
  sections = {{row("com.v.a", "Aprindel")}, {row(account + "*P2", "Second")}, {row(account + "*P1", "First")}};
  // The hits name the later account row first; the section keeps its hits in arrival
  // order, "title" included, and the other account row is left out.
  const std::vector<QxItem> hits = {hit(account + "*P1", "z", "Zed"), hit(account, "title", "Account"),
                                    hit(account, "a", "Alpha"), hit("com.v.a", "k", "Aprindel key")};
  EXPECT_EQ(match(hits, "A p"),
            (std::vector<std::string>{
                account + "*P2: " + account + "*P2&title&Account, " + account + "*P2&a&Alpha [A p]",
                "com.v.a: com.v.a&k&Aprindel key [ap]",
            }));
}

TEST_F(SidebarSearchSnapshotTest, AStaleCheckAnywhereDropsTheResult) {
  sections = {{row("com.v.a", "A"), row("com.v.b", "B")}, {row("com.v.c", "C")}};
  const std::vector<QxItem> hits = {hit("com.v.a", "k", "Key"), hit("com.v.c", "k", "Key")};
  // Checks: start, per hit, per section of a hit, per result row, end.
  int checks = 0;
  ASSERT_EQ(match(hits, "k", [&] { return ++checks, false; }).size(), 2u);
  const int total = checks;
  EXPECT_EQ(total, 1 + 2 * (1 + 2) + 2 + 1);
  for (int staleAt = 1; staleAt <= total; ++staleAt) {
    int n = 0;
    EXPECT_EQ(match(hits, "k", [&] { return ++n >= staleAt; }), std::vector<std::string>{"stale"}) << staleAt;
  }
}

// A pane with many entries: its list is looked up by the hashes of its rows' ids, and
// rows whose ids end alike are still told apart by their whole ids.
TEST_F(SidebarSearchSnapshotTest, ALongListKeepsEachIdOnce) {
  sections = {{row("com.v.aaaa", "A")}};
  std::vector<QxItem> hits;
  std::string expected = "com.v.aaaa:";
  for (int r = 0; r < 40; ++r) {
    char title[8];
    std::snprintf(title, sizeof title, "k%02d", r);
    hits.push_back(hit("com.v.aaaa", "a" + std::to_string(r), title));
    expected += (r ? ", " : " ") + std::string("com.v.aaaa&a") + std::to_string(r) + "&" + title;
  }
  hits.push_back(hit("com.v.aaaa", "x1", "kzz same tail of a title"));
  hits.push_back(hit("com.v.aaaa", "x2", "kzz same tail of a title"));
  hits.push_back(hit("com.v.aaaa", "x1", "kzz same tail of a title"));  // the same row again
  hits.push_back(hit("com.v.aaaa", "a5", "k05"));                       // and an early one
  expected += ", com.v.aaaa&x1&kzz same tail of a title, com.v.aaaa&x2&kzz same tail of a title [k]";
  EXPECT_EQ(match(hits, "k"), std::vector<std::string>{expected});
}

// The matching that takes the hits into its result (as the sidebar's completion does)
// answers what the one that copies them does, and the rows bound from either are alike.
TEST_F(SidebarSearchSnapshotTest, TakingTheHitsGivesTheSameResult) {
  const std::string account = "com.velmora.mendrel.VelmoraIDSettings";
  embed("com.v.embedded", "Embedded");
  auto shared = pane("com.v.both", "Both");
  sections = {{row("com.v.aaaa", "A"), row("com.v.bbbb", "B"), RzSiderbarItem::make("com.v.both", shared)},
              {row(account, "Account"), RzSiderbarItem::make("com.v.both", shared),
               placeholder("x-velmora.mendrel:com.v.aaaa")}};
  const std::vector<QxItem> hits = {
      // Row ids of the same length and the same last bytes: two rows.
      hit("com.v.aaaa", "k1", "Same tail of a title"), hit("com.v.aaaa", "k2", "Same tail of a title"),
      hit("com.v.aaaa", "k1", "Same tail of a title"),  // the same row again
      hit("com.v.both", "k", "In two sections"), hit(account, "title", "Account"),  // titled like its row: no row
      hit(account, "a", "Alpha"),
      hit("com.v.embedded", "e", "Deep"), hit("x-velmora.mendrel:com.v.aaaa", std::nullopt, "By URL"),
      hit("com.v.aaaa", "title", "A title")};
  const std::vector<std::string> expected = match(hits, "s");
  EXPECT_EQ(expected,
            (std::vector<std::string>{account + ": " + account + "&a&Alpha [s]",
                                      "com.v.aaaa: com.v.aaaa&k1&Same tail of a title, "
                                      "com.v.aaaa&k2&Same tail of a title [s]",
                                      "com.v.both: com.v.both&k&In two sections [s]",
                                      "com.v.both: com.v.both&k&In two sections [s]",
                                      "new com.v.embedded: com.v.embedded&e&Deep [s]",
                                      "x-velmora.mendrel:com.v.aaaa: x-velmora.mendrel:com.v.aaaa [s]"}));
  auto describe = [](const std::vector<Rows>& bound) {
    std::vector<std::string> out;
    for (const Rows& rows : bound)
      for (const auto& r : rows)
        out.push_back(r->id + " | " + r->label() + " | " + r->searchAnchor.value_or("-") + " | " +
                      (r->bundle ? r->bundle->identifier : "-") + " | " + r->iconDqTypeIdentifier.value_or("-"));
    return out;
  };
  const std::vector<std::string> boundByCopy = describe(bound);

  auto mirror = std::make_shared<SearchTextMirror>();
  mirror->set("s");
  int checks = 0;
  auto counted = [&] { return ++checks, false; };
  capture = takeSidebarSearchSnapshot(sections, embedded, registry);
  ASSERT_TRUE(matchSidebarSearch(*capture.snapshot, hits, "s", counted));
  const int copyingChecks = checks;
  SidebarSearchStaleness isStale(mirror, "s");
  std::vector<QxItem> taken = hits;
  auto results = matchSidebarSearch(*capture.snapshot, std::move(taken), "s", isStale);
  ASSERT_TRUE(results);
  std::vector<std::string> lines;
  for (const auto& section : *results) {
    std::string line = section.row ? capture.objects.rows[section.row->first][section.row->second]->id
                                   : "new " + capture.snapshot->embeddedBundles[*section.embedded].identifier;
    line += ":";
    for (size_t i = 0; i < section.hits.size(); ++i) line += (i ? ", " : " ") + section.hits[i].id;
    lines.push_back(line + " [" + section.highlightedText + "]");
  }
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(describe(bindSidebarSearchResult(*capture.snapshot, capture.objects, std::move(*results))), boundByCopy);
  EXPECT_GT(copyingChecks, 0);

  // A changed text is seen at the next check.
  mirror->set("t");
  taken = hits;
  EXPECT_FALSE(matchSidebarSearch(*capture.snapshot, std::move(taken), "s", isStale));
}

}  // namespace

}  // namespace mendrel

namespace mendrel {

namespace {

// A search of many hits, matched in chunks side by side: sections ranked by label, each
// section's hit rows by title whatever their order among the hits, a hit repeated far
// from its first copy kept once, and the "title" rows of a section of several left out.
void matchManyHits(TestWindowSide& tp) {
  constexpr int kPanes = 300, kRowsPerPane = 40;
  InsertionOrderedMap<std::shared_ptr<SettingsBundle>> registry;
  std::vector<Rows> sections(3);
  auto idOf = [](int p) {
    char id[32];
    std::snprintf(id, sizeof id, "com.v.p%04d", p);
    return std::string(id);
  };
  // Short titles that hold the key and whose first letters set their order: a row that
  // took its hit's title must be ranked by the title it holds.
  auto titleOf = [](int r) { return std::string{char('a' + r / 10), char('a' + r % 10), 'k'}; };
  for (int p = 0; p < kPanes; ++p) {
    auto b = std::make_shared<SettingsBundle>(idOf(p));
    b->iconLabel.set("P" + idOf(p).substr(7));
    registry.insert_or_assign(b->identifier, b);
    sections[p % 3].push_back(RzSiderbarItem::make(b->identifier, b));
  }
  std::vector<QxItem> hits;
  for (int p = 0; p < kPanes; ++p) {
    hits.push_back(hit(idOf(p), "title", "P" + idOf(p).substr(7)));
    hits.push_back(hit(idOf(p), "title", "Title " + titleOf(p)));
    for (int r = kRowsPerPane; r-- > 0;) hits.push_back(hit(idOf(p), "a" + std::to_string(r), titleOf(r)));
  }
  for (int p = 0; p < kPanes; p += 7) hits.push_back(hit(idOf(p), "a3", titleOf(3)));
  ASSERT_GT(hits.size(), 12000u);

  std::vector<std::string> expected;
  for (int p = 0; p < kPanes; ++p) {
    std::string line = idOf(p) + ":";
    for (int r = 0; r < kRowsPerPane; ++r)
      line += (r ? ", " : " ") + idOf(p) + "&a" + std::to_string(r) + "&" + titleOf(r);
    expected.push_back(line);
  }
  // Sections come in label order: the panes' labels neither begin with nor hold the key,
  // and every pane has as many rows holding it.
  std::sort(expected.begin(), expected.end());

  SidebarSearchCapture capture = takeSidebarSearchSnapshot(sections, {}, registry);
  auto describe = [&](const std::vector<SidebarSearchResultSection>& results) {
    std::vector<std::string> out;
    for (const auto& section : results) {
      std::string line = capture.objects.rows[section.row->first][section.row->second]->id + ":";
      for (size_t i = 0; i < section.hits.size(); ++i) {
        line += (i ? ", " : " ") + section.hits[i].id;
        EXPECT_EQ(section.hits[i].row->label(), section.hits[i].id.substr(section.hits[i].id.rfind('&') + 1));
      }
      out.push_back(line);
    }
    return out;
  };
  auto copied = matchSidebarSearch(*capture.snapshot, hits, "k", [] { return false; });
  ASSERT_TRUE(copied);
  EXPECT_EQ(describe(*copied), expected);

  auto mirror = std::make_shared<SearchTextMirror>();
  mirror->set("k");
  SidebarSearchStaleness isStale(mirror, "k");
  std::vector<QxItem> taken = hits;
  auto results = matchSidebarSearch(*capture.snapshot, std::move(taken), "k", isStale);
  ASSERT_TRUE(results);
  EXPECT_EQ(describe(*results), expected);

  // Without the hits logged, the rows take their hits' texts.
  tp.setSetting("log.level", "info");
  taken = hits;
  results = matchSidebarSearch(*capture.snapshot, std::move(taken), "k", isStale);
  ASSERT_TRUE(results);
  EXPECT_EQ(describe(*results), expected);
}

TEST(SidebarSearchManyHitsTest, OnOneThread) {
  TestWindowSide tp;
  matchManyHits(tp);
}

TEST(SidebarSearchManyHitsTest, OnThePool) {
  TestWindowSide tp{{.threadedRuntime = true}};
  matchManyHits(tp);
}

}  // namespace

}  // namespace mendrel
