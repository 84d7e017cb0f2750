// Sidebar sections: building from a layout dictionary, placing panes by the rules in
// their order, sorted insertion, and the row lookups.

#include "app/sidebar/RzSiderbarSection.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/sidebar/LocalizedOrder.h"
#include "app/testing/TestCenterFixtures.h"
#include "app/testing/TestExtensionFixtures.h"
#include "app/testing/TestSidebarFixtures.h"

namespace mendrel {
namespace {

using fixtures::CenterPane;
using platform::plist::Array;
using platform::plist::Dictionary;
using Row = RzSiderbarSection::Row;

// An empty host becomes nullopt rather than an empty identifier, and an empty label leaves
// iconLabel unset. The pane provides no sidebar items, so insert never takes the extension path
// for it.
std::shared_ptr<CenterPane> pane(const std::string& id, const std::string& label = "",
                                 const std::string& host = "") {
  auto p = std::make_shared<CenterPane>(id, host.empty() ? std::nullopt : std::optional(host),
                                        SettingsBundle::ProvidesSidebarItems::no);
  if (!label.empty()) p->iconLabel.set(label);
  return p;
}

// Sets the label and the flag directly, so a test controls the sort order without needing a pane
// or a layout.
Row labelled(const std::string& id, const std::string& label, bool fixed) {
  auto row = RzSiderbarItem::make(id);
  row->_label = label;
  row->fixedOrder = fixed;
  return row;
}

std::vector<std::string> ids(const RzSiderbarSection& section) {
  std::vector<std::string> out;
  for (const auto& row : section.content) out.push_back(row->id);
  return out;
}

class RzSiderbarSectionTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so each one starts with its own tp.
  // Posted work runs when a test calls runUntilIdle on its runtime.
  fixtures::SidebarTestWindowSide tp;
};

// The sections without catch_all have at least two rows, which keeps the single-row rule out of
// this table. In the first case the fixed rows start as beta, alpha and are still reordered, since
// a catch-all section sorts all its rows. In the movable case "p.m" sorts after "p.host", so the
// sub-pane ends up behind its host, whereas a fixed host has it in front.
TEST_F(RzSiderbarSectionTest, PanesArePlacedByTheFirstRuleThatApplies) {
  auto layout = [](Dictionary d) { return RzSiderbarSection::make(d); };
  struct Case {
    const char* what;
    std::shared_ptr<RzSiderbarSection> section;
    std::shared_ptr<CenterPane> pane;
    bool taken;
    std::vector<std::string> rows;
  } cases[] = {
      {"catch-all appends and sorts everything",
       layout({{"catch_all", true}, {"ordered_content", Array{"p.beta", "p.alpha"}}}),
       pane("p.b", "p.b"),
       true,
       {"p.alpha", "p.b", "p.beta"}},
      {"own row", layout({{"ordered_content", Array{"p.a", "p.b"}}}), pane("p.b"), true, {"p.a", "p.b"}},
      {"sub-pane before a fixed host",
       layout({{"ordered_content", Array{"p.a", "p.host"}}}),
       pane("p.sub", "", "p.host"),
       true,
       {"p.a", "p.sub", "p.host"}},
      {"sub-pane among movable rows",
       layout({{"ordered_content", Array{"p.a"}}, {"sortable_content", Array{"p.host", "p.z"}}}),
       pane("p.m", "p.m", "p.host"),
       true,
       {"p.a", "p.host", "p.m", "p.z"}},
      {"no row, no host row",
       layout({{"ordered_content", Array{"p.a", "p.b"}}}),
       pane("p.x", "", "p.y"),
       false,
       {"p.a", "p.b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.section->insert(c.pane), c.taken);
    EXPECT_EQ(ids(*c.section), c.rows);
    // A refused pane has no row, so item() would return a null pointer here; the check is limited
    // to panes that were taken.
    if (c.taken) EXPECT_EQ(c.section->item(c.pane->identifier).first->bundle, c.pane);
  }
}

TEST_F(RzSiderbarSectionTest, ACatchAllSectionKeepsTheBundleOfARowItHoldsAndFillsAnEmptyOne) {
  auto section = RzSiderbarSection::make(Dictionary{{"catch_all", true}});
  auto first = pane("p.a"), second = pane("p.a", "Second");
  ASSERT_TRUE(section->insert(first));
  EXPECT_TRUE(section->insert(second));
  EXPECT_EQ(ids(*section), std::vector<std::string>{"p.a"});
  // The second pane was accepted with true, yet the row still holds the first one: the return
  // value does not say that the bundle changed.
  EXPECT_EQ(section->content[0]->bundle, first);

  // A row whose pane was taken away takes the next one offered, in place.
  auto row = section->content[0];
  row->bundle = nullptr;
  EXPECT_TRUE(section->insert(second));
  // Comparing vectors of shared_ptr compares addresses, so this proves that the same row object
  // was refilled, not that an equal one took its place.
  EXPECT_EQ(section->content, std::vector<Row>{row});
  EXPECT_EQ(row->bundle, second);
  EXPECT_EQ(row->label(), "Second");
}

TEST_F(RzSiderbarSectionTest, ASingleRowFollowsEachNewPaneAndDropsItsCachedLook) {
  auto section = RzSiderbarSection::make(Dictionary{{"ordered_content", Array{"p.a"}}});
  auto row = section->content[0];
  CachedSidebarItem look;
  look.label = "Cached";
  // Gives the row a cached look by hand, so that the checks below can show the first pane clearing
  // it.
  row->_cachedItem = look;
  auto first = pane("p.a", "First");
  ASSERT_TRUE(section->insert(first));
  EXPECT_EQ(section->content[0], row);
  EXPECT_EQ(row->bundle, first);
  EXPECT_FALSE(row->_cachedItem);
  EXPECT_EQ(row->label(), "First");

  auto second = pane("p.a", "Second");
  ASSERT_TRUE(section->insert(second));
  EXPECT_EQ(row->bundle, second);
  // Runs the work left over from both insertions before the counter is attached, so that only the
  // label changes below can be counted.
  tp.runtime().runUntilIdle();
  int changes = 0;
  auto watch = row->objectWillChange.sink([&] { ++changes; });
  // The row has moved on to the second pane, so a change in the first must no longer reach it.
  // Without this check, a subscription left over from the replaced bundle would go unnoticed.
  first->iconLabel.set("Stale");
  tp.runtime().runUntilIdle();
  EXPECT_EQ(changes, 0);
  second->iconLabel.set("Renamed");
  tp.runtime().runUntilIdle();
  EXPECT_EQ(changes, 1);
}

TEST_F(RzSiderbarSectionTest, AnExtensionsOwnRowsReplaceTheHostRowOnTheMainQueue) {
  auto backend = fixtures::installScripted(tp);
  // Two sections are answered, but only the rows of the first are expected: u1 and u2 appear, and
  // u3 does not.
  std::vector<nlohmann::json> answers = {
      {{"label", "Pets"},
       {"content", {{{"uuid", "u1"}, {"name", "Rex"}, {"badgeCount", 2}}, {{"uuid", "u2"}}}}},
      {{"label", "Dropped"}, {"content", {{{"uuid", "u3"}}}}}};
  // The handler is in place before insert sends its request, and it copies the request's id into
  // the reply.
  backend->onMessage = [&](Settings::ScriptedHostingBackend::Connection& c, const nlohmann::json& m) {
    if (m["type"] == "getSidebarSections")
      c.emit({{"type", "sidebarSections"}, {"id", m["id"]}, {"sections", answers}});
  };
  auto ext = fixtures::makeExtension(tp, "/System/Library/Addonry/Extensions/Pets.appex", "p.pets",
                                     Dictionary{{"providesSidebarItems", true}});
  auto bundle = std::make_shared<RzExtensionBundle>(ext);
  auto section = RzSiderbarSection::make(Dictionary{{"ordered_content", Array{"p.pets"}}});
  ASSERT_TRUE(section->insert(bundle));
  // insert has already returned true, but the host row is still there: the replacement waits for
  // the queue to run.
  EXPECT_EQ(ids(*section), std::vector<std::string>{"p.pets"});
  tp.runtime().runUntilIdle();
  EXPECT_TRUE(bundle->isEmbeddedIntoSidebar);
  // An ASSERT rather than an EXPECT, because the lines below index two rows and would read past
  // the end of a shorter list.
  ASSERT_EQ(ids(*section), (std::vector<std::string>{"u1", "u2"}));
  EXPECT_EQ(section->content[0]->label(), "Rex");
  EXPECT_EQ(section->content[0]->badgeCount, 2);
  EXPECT_EQ(section->content[1]->bundle, nullptr);

  // An answer from another thread changes nothing until the main queue runs it.
  auto other = RzSiderbarSection::make(Dictionary{{"ordered_content", Array{"p.pets"}}});
  auto fresh = std::make_shared<RzExtensionBundle>(ext);
  // Calls the receiving method directly from a second thread, without a service in between. The
  // join makes sure the change has been posted before the checks, and also keeps the test from
  // reading the rows while that thread is running.
  std::thread service([&] {
    other->extensionSidebarSectionsReceived(
        {Settings::SidebarSection{"S", {Settings::SidebarItem("N", {}, "u9", "")}}}, fresh);
  });
  service.join();
  EXPECT_EQ(ids(*other), std::vector<std::string>{"p.pets"});
  EXPECT_FALSE(fresh->isEmbeddedIntoSidebar);
  tp.runtime().runUntilIdle();
  EXPECT_EQ(ids(*other), std::vector<std::string>{"u9"});

  // No sections: only the flag changes.
  auto kept = RzSiderbarSection::make(Dictionary{{"ordered_content", Array{"p.pets"}}});
  auto third = std::make_shared<RzExtensionBundle>(ext);
  kept->extensionSidebarSectionsReceived({}, third);
  tp.runtime().runUntilIdle();
  EXPECT_TRUE(third->isEmbeddedIntoSidebar);
  EXPECT_EQ(ids(*kept), std::vector<std::string>{"p.pets"});
}

TEST_F(RzSiderbarSectionTest, SortedInsertionSkipsFixedRowsAndGoesAfterEqualLabels) {
  auto section = RzSiderbarSection::ofRows(
      {labelled("f", "Zed", true), labelled("a", "Item 2", false), labelled("b", "Item 20", false)});
  // "item 10" passes the fixed "Zed" and "Item 2" and stops at "Item 20", giving f, a, c, b. "Item
  // 2" then equals a, which is not strictly greater, and stops at c, giving f, a, d, c, b.
  section->insertSorted(labelled("c", "item 10", false));
  section->insertSorted(labelled("d", "Item 2", false));
  EXPECT_EQ(ids(*section), (std::vector<std::string>{"f", "a", "d", "c", "b"}));
  auto fixedOnly = RzSiderbarSection::ofRows({labelled("f", "Zed", true)});
  // "Alpha" sorts before "Zed", but a fixed row is no insertion point, so the new row is appended.
  fixedOnly->insertSorted(labelled("n", "Alpha", false));
  EXPECT_EQ(ids(*fixedOnly), (std::vector<std::string>{"f", "n"}));
}

TEST_F(RzSiderbarSectionTest, LookupsByIdentifierAndByPrefix) {
  std::vector<Row> five;
  for (const char* id : {"r0", "r1", "r2", "r3", "r4"}) five.push_back(RzSiderbarItem::make(id));
  auto section = RzSiderbarSection::ofRows(five);
  EXPECT_EQ(section->item("r2"), std::make_pair(five[2], size_t(2)));
  EXPECT_EQ(section->item("zz"), std::make_pair(Row(), size_t(5)));

  auto scene = RzSiderbarItem::make("a.b.c:d"), prefixed = RzSiderbarItem::make("a.b.c"),
       exact = RzSiderbarItem::make("a.b");
  // The exact row is in the second section on purpose: a lookup that returned the first prefix
  // match would answer "a.b" with "a.b.c". In the table, "a.b." skips "a.b.c:d" because of its
  // colon and finds "a.b.c", while "a.b.c:" finds nothing, as the one row that begins with it
  // holds a colon.
  std::vector<SectionPtr> sections{RzSiderbarSection::ofRows({scene, prefixed}),
                                   RzSiderbarSection::ofRows({exact})};
  struct Case {
    std::optional<std::string> id;
    bool prefix;
    Row found;
  } cases[] = {
      {"a.b", true, exact},  // a row of exactly the identifier wins over a prefix
      {"a.b.", true, prefixed}, {"a.b.c:d", true, scene},      {"a.b.c:", true, nullptr},
      {"a.b.", false, nullptr}, {std::nullopt, true, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(findSidebarItem(c.id, c.prefix ? IdentifierMatch::orPrefix : IdentifierMatch::exact, sections),
              c.found)
        << c.id.value_or("none") << " " << c.prefix;
  }
}

TEST_F(RzSiderbarSectionTest, SectionsAreEqualByTheirRowsAlone) {
  auto a = RzSiderbarItem::make("a"), b = RzSiderbarItem::make("b");
  // Both sections share the same row objects and differ in name and catchAll, so a comparison that
  // included either would fail the first check.
  auto one = RzSiderbarSection::make({a, b}, std::string("One"), RzSiderbarSection::noHighlightedText,
                                     RzSiderbarSection::CatchAll::yes);
  auto two = RzSiderbarSection::make({a, b}, std::string("Two"), RzSiderbarSection::noHighlightedText,
                                     RzSiderbarSection::CatchAll::no);
  auto swapped = RzSiderbarSection::ofRows({b, a});
  EXPECT_TRUE(*one == *two);
  EXPECT_FALSE(*one == *swapped);
  EXPECT_TRUE(sameSections({one}, {two}));
  EXPECT_FALSE(sameSections({one}, {one, two}));
}

TEST_F(RzSiderbarSectionTest, TheLocalizedOrderIgnoresCaseAndReadsDigitRunsAsNumbers) {
  // The order depends on the locale, so it is set before the first comparison to keep the results
  // the same on each machine.
  tp.setSetting("locale.identifier", "en_US");
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"Item 2", "Item 10", -1}, {"alpha", "Beta", -1}, {"Apfel", "apfel", 0}, {"a", "ä", -1},
      {"x9", "X09", 0},
  };
  for (const auto& c : cases) {
    int r = localizedStandardCompare(c.a, c.b);
    // Reduces the result to its sign, since only the sign matters: 5 gives 1 - 0 = 1, -3 gives 0 -
    // 1 = -1, and 0 stays 0.
    EXPECT_EQ((r > 0) - (r < 0), c.order) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace mendrel
