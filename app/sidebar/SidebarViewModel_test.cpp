// The sidebar model over a temporary application bundle: the layout with the cached
// rows, the placement of the centre's published panes, the selection following the pane
// on screen, the View menu, and the settling search text and scroll-bar setting on the
// virtual clock.

#include "app/sidebar/SidebarViewModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "app/center/RzCenter.h"
#include "app/sidebar/MenuCache.h"
#include "app/sidebar/SidebarCache.h"
#include "app/sidebar/SidebarCacheFile.h"
#include "app/testing/TestCenterFixtures.h"
#include "app/testing/TestExtensionFixtures.h"
#include "app/testing/TestSidebarFixtures.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/prefs/Store.h"

namespace mendrel {
namespace {

using namespace std::chrono_literals;
using fixtures::CenterPane;
using fixtures::SidebarModelWorld;
using platform::plist::Array;
using platform::plist::Dictionary;
using Rows = std::vector<std::vector<std::string>>;
namespace fs = std::filesystem;

// A menu cache that counts what it is handed.
class CountingMenuCache final : public MenuCache {
 public:
  // Counts the call, then forwards to the base class, so `lastViewMenuItems` still holds what was
  // handed over and tests can check both the number of updates and their content.
  void update(std::vector<ViewMenuItem> items) override {
    ++updates;
    MenuCache::update(std::move(items));
  }
  int updates = 0;
};

// An empty label leaves `iconLabel` as the constructor made it, so a test that only cares about
// identifiers needs no label.
std::shared_ptr<CenterPane> pane(const std::string& id, const std::string& label = "") {
  auto p = std::make_shared<CenterPane>(id);
  if (!label.empty()) p->iconLabel.set(label);
  return p;
}

// The index matters for entries keyed "pane*uuid": it orders the personality rows that they
// produce. Tests that compare plain rows by label give the index no role in the result.
CachedSidebarItem cached(const std::string& label, int64_t index) {
  CachedSidebarItem item;
  item.label = label;
  item.index = index;
  return item;
}

// The sidebar cache file that the model's cache reads when it is made.
void writeCacheFile(TestWindowSide& tp, const FullCache& cache) {
  // Must run before the window side is installed, because the cache file is read while the cache
  // is being made; a file written later would go unnoticed.
  fs::path dir = tp.paths().dataHome / "Containers" / "com.velmora.mendrel.cache";
  fs::create_directories(dir);
  // Replaces whatever mode the umask produced, leaving the directory open to its owner only.
  fs::permissions(dir, fs::perms::owner_all);
  ASSERT_EQ(platform::plist::writeFile(dir / kSidebarCacheFileName, cache.plistValue(),
                                       platform::plist::Format::Binary),
            std::nullopt);
}

// Order matters in each test built on this fixture: `writeLayout` and `writeCache` come first,
// then `start`, since the model reads both during its initialisation and a later write would not
// reach it.
class SidebarViewModelTest : public ::testing::Test, public SidebarModelWorld {
 protected:
  void writeCache(const FullCache& cache) { writeCacheFile(tp, cache); }
  // Installs the window side with the counting menu cache, then drains the main queue so that work
  // queued by initialisation cannot show up later in a test's notice or update counts.
  void start() {
    WindowSide::Parts parts;
    parts.menuCache = menu;
    install(std::move(parts));
    tp.runtime().runUntilIdle();
  }
  SidebarViewModel& model() { return SidebarViewModel::shared(); }
  RzCenter& center() { return RzCenter::shared(); }
  // Reads the unfiltered list. `at` throws for a section index out of range, so a layout that
  // produced too few sections fails the test instead of reading past the end.
  std::vector<std::string> labels(size_t section) {
    std::vector<std::string> out;
    for (const auto& row : model().sidebarList().at(section)->content) out.push_back(row->label());
    return out;
  }
  int notices() { return notices_; }
  // Starts the count from zero at the moment of the call; tests call it after their setup so that
  // earlier changes are left out.
  void countNotices() {
    notices_ = 0;
    counting_ = model().objectWillChange.sink([this] { ++notices_; });
  }

  // Shared with the installed window side, so the tests read its counter while the model updates
  // it.
  std::shared_ptr<CountingMenuCache> menu = std::make_shared<CountingMenuCache>();

 private:
  int notices_ = 0;
  platform::observe::Cancellable counting_;
};

// ---- Layout and cached rows ----

TEST_F(SidebarViewModelTest, LayoutRowsWearTheirCachedLooksAndPersonalityRowsComeFirst) {
  // The integer inside `ordered_content` is not an identifier and yields no row, while the empty
  // dictionary still yields a section: three dictionaries give three sections, the last without
  // rows.
  writeLayout(R"(<array>
      <dict><key>ordered_content</key><array><string>p.a</string><integer>3</integer><string>p.host</string></array></dict>
      <dict><key>sortable_content</key><array><string>p.z</string><string>p.y</string></array></dict>
      <dict/></array>)");
  FullCache cache{CacheStamp::current(), {}};
  cache.items["p.a"] = cached("Alpha", 0);
  // A row with its own cached entry gets no personality rows, so this "p.a*1" entry must leave the
  // first section with a single row for p.a.
  cache.items["p.a*1"] = cached("Ignored while p.a has its own", 1);
  // The indexes run against the key order: X has 7 and Y has 3, so Y must come first. Both go
  // ahead of p.host, which has no entry of its own and therefore shows its identifier as label.
  cache.items["p.host*X"] = cached("Second", 7);
  cache.items["p.host*Y"] = cached("First", 3);
  // Shares the letters "p.host" but not "p.host*", so a match on the bare prefix would wrongly add
  // a row Z here.
  cache.items["p.hostess*Z"] = cached("Another pane's", 4);
  // Label order puts p.z (Aprindel) before p.y (Brastow); ordering by identifier would reverse
  // them.
  cache.items["p.z"] = cached("Aprindel", 5);
  cache.items["p.y"] = cached("Brastow", 6);
  writeCache(cache);
  start();

  EXPECT_EQ(rows(), (Rows{{"p.a", "p.host*Y", "p.host*X", "p.host"}, {"p.z", "p.y"}, {}}));
  EXPECT_EQ(labels(0), (std::vector<std::string>{"Alpha", "First", "Second", "p.host"}));
  EXPECT_EQ(labels(1), (std::vector<std::string>{"Aprindel", "Brastow"}));
  // Personality rows made from an `ordered_content` entry take over its fixed place, whereas rows
  // from `sortable_content` stay free to be sorted.
  EXPECT_TRUE(model().sidebarList()[0]->content[1]->fixedOrder);
  EXPECT_FALSE(model().sidebarList()[1]->content[0]->fixedOrder);
  EXPECT_FALSE(model().sidebarList()[2]->catchAll);
  EXPECT_EQ(logged("Cant read Sidebar"), 0u);
}

TEST_F(SidebarViewModelTest, ACachedCatchAllRowTakesItsPaneAndDropsItsCachedLook) {
  // The catch-all section already lists p.c, so the published pane must fill that row and not be
  // appended as a second one.
  writeLayout(R"(<array><dict><key>catch_all</key><true/>
      <key>ordered_content</key><array><string>p.c</string></array></dict></array>)");
  FullCache cache{CacheStamp::current(), {}};
  cache.items["p.c"] = cached("Cached", 0);
  writeCache(cache);
  start();
  auto c = pane("p.c", "Live");
  center().availablePanes.set({c});
  tp.runtime().runUntilIdle();
  EXPECT_EQ(rows(), (Rows{{"p.c"}}));
  auto row = model().sidebarList()[0]->content.at(0);
  // Once the row holds a live pane, its label comes from the pane. A cached item kept beside it
  // would be a second source for the label, so it has to be gone.
  EXPECT_TRUE(row->bundle == c);
  EXPECT_FALSE(row->_cachedItem);
  EXPECT_EQ(row->label(), "Live");
}

TEST_F(SidebarViewModelTest, AStaleCacheGivesBareRows) {
  writeLayout(
      R"(<array><dict><key>sortable_content</key><array><string>p.b</string><string>p.a</string></array></dict></array>)");
  FullCache cache{CacheStamp::current(), {}};
  // A stamp that differs from the current one in version alone is enough to reject the whole
  // cache.
  cache.stamp.version = "0.1";
  cache.items["p.a"] = cached("Zulu", 0);
  // Would add a personality row above p.b if the rejected cache were still used, so the expected
  // two rows also prove that no entry slipped through.
  cache.items["p.b*1"] = cached("Sub", 1);
  writeCache(cache);
  start();
  EXPECT_EQ(logged("Cache is invalid"), 1u);
  // Without labels the identifiers order the rows.
  EXPECT_EQ(rows(), (Rows{{"p.a", "p.b"}}));
  EXPECT_EQ(labels(0), (std::vector<std::string>{"p.a", "p.b"}));
}

TEST(SidebarViewModelLocaleTest, SortableRowsFollowTheUsersLocale) {
  // The labels are picked to separate locale collation from byte order. German files Ä with A, so
  // "Äpfel" precedes the longer "Apfel 9"; Swedish puts Ä after Z. In both, case is ignored and
  // numbers compare by value, so "Apfel 9" comes before "apfel 10".
  struct Case {
    const char* locale;
    std::vector<std::string> expected;
  } cases[] = {
      {"de_DE", {"Äpfel", "Apfel 9", "apfel 10", "beta", "Zebra"}},
      {"sv_SE", {"Apfel 9", "apfel 10", "beta", "Zebra", "Äpfel"}},
  };
  const std::vector<std::pair<std::string, std::string>> panes{
      {"z", "Zebra"}, {"a10", "apfel 10"}, {"ae", "Äpfel"}, {"b", "beta"}, {"a9", "Apfel 9"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    SidebarModelWorld world;
    // Set before `install`, because the sections are already sorted while the model is being made.
    world.tp.setSetting("locale.identifier", c.locale);
    world.writeLayout(R"(<array><dict><key>sortable_content</key><array>
        <string>z</string><string>a10</string><string>ae</string><string>b</string><string>a9</string>
        </array></dict></array>)");
    FullCache cache{CacheStamp::current(), {}};
    // Each entry has index 0, so only the label can decide the order.
    for (const auto& [id, label] : panes) cache.items[id] = cached(label, 0);
    writeCacheFile(world.tp, cache);
    world.install();
    // Ordered by their cached labels when the section is built.
    std::vector<std::string> labels;
    for (const auto& row : SidebarViewModel::shared().sidebarList().at(0)->content)
      labels.push_back(row->label());
    EXPECT_EQ(labels, c.expected);
    // The View menu sorts the labels that the panes publish, with the same order.
    std::vector<std::shared_ptr<SettingsBundle>> published;
    // The trailing space tells a published label from the cached one: a menu title still taken
    // from the cache would lack it and fail the comparison below.
    for (const auto& [id, label] : panes) published.push_back(pane(id, label + " "));
    // The menu is read right after this call without running the queue, which relies on placement
    // and the menu rebuild happening inside `set`.
    RzCenter::shared().availablePanes.set(published);
    std::vector<std::string> titles;
    for (const auto& entry : SidebarViewModel::shared().viewMenuItems) titles.push_back(viewMenuTitle(entry));
    std::vector<std::string> expectedTitles;
    for (const auto& label : c.expected) expectedTitles.push_back(label + " ");
    EXPECT_EQ(titles, expectedTitles);
  }
}

TEST(SidebarViewModelLayoutTest, TheSampleApplicationsLayoutsNameTheSamplePanes) {
  const std::string ambient = "com.velmora.AmbientLight-Settings.extension";
  for (bool newOrder : {false, true}) {
    SCOPED_TRACE(newOrder);
    SidebarModelWorld world;
    const std::string app = "System/Applications/Corvane.app";
    // Copies the sample application to its usual place inside the temporary root, so the model
    // finds the layout resource through its normal path.
    fs::path to = world.tp.paths().resolve("/" + app);
    fs::create_directories(to.parent_path());
    fs::copy(fs::path(QX_SOURCE_DIR) / "examples/system" / app, to, fs::copy_options::recursive);
    // The flag file has to exist before `install`, since the choice between the two layout
    // resources is made when the layout is read.
    if (newOrder) {
      world.tp.writeFile("/etc/featureflags.plist",
                         R"(<plist version="1.0"><dict><key>MendrelApp</key><dict>
                            <key>UpdatedPrimaryListOrdering</key><true/></dict></dict></plist>)");
    }
    world.install();
    EXPECT_EQ(world.logged("Cant read Sidebar"), 0u);
    auto& list = SidebarViewModel::shared().sidebarList();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_TRUE(list.back()->catchAll);
    EXPECT_EQ(list[0]->content[0]->id,
              newOrder ? "com.velmora.mendrel.GeneralSettings" : "com.velmora.Appearance-Settings.extension");
    // The same pane must be listed under both orders; the exact match keeps a longer identifier
    // from satisfying the check.
    EXPECT_TRUE(findSidebarItem(ambient, IdentifierMatch::exact, list));
  }
}

TEST(SidebarViewModelLayoutTest, AnUnreadableLayoutLogsOnceAndLeavesNoSections) {
  // A null `name` means that no layout file is written. With the flag set, only "Sidebar" exists
  // while "Sidebar124" is wanted, and there is no falling back to the other name. One string among
  // the sections rejects the whole array, so the valid dictionary before it leaves no section
  // either.
  struct Case {
    const char* what;
    const char* name;
    const char* body;
    bool newOrder;
  } cases[] = {
      {"no resource", nullptr, nullptr, false},
      {"the flag wants the other layout", "Sidebar", "<array><dict/></array>", true},
      {"a dictionary at the root", "Sidebar", "<dict/>", false},
      {"a string among the sections", "Sidebar", "<array><dict/><string>x</string></array>", false},
      {"not a property list", "Sidebar", "<array><dict>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SidebarModelWorld world;
    if (c.newOrder) {
      world.tp.writeFile("/etc/featureflags.plist",
                         R"(<plist version="1.0"><dict><key>MendrelApp</key><dict>
                            <key>UpdatedPrimaryListOrdering</key><true/></dict></dict></plist>)");
    }
    if (c.name) world.writeLayout(c.body, c.name);
    world.install();
    EXPECT_EQ(world.logged("Cant read Sidebar"), 1u);
    EXPECT_TRUE(SidebarViewModel::shared().sidebarList().empty());
    // Every pane is known, none has a row.
    RzCenter::shared().availablePanes.set({pane("p.a")});
    // A pane counts as handled even when no section could take it, so later placements do not
    // treat it as new.
    EXPECT_EQ(SidebarViewModel::shared().knownPanesID.count("p.a"), 1u);
    EXPECT_TRUE(SidebarViewModel::shared().viewMenuItems.empty());
  }
}

// ---- Placing published panes ----

class PlacementTest : public SidebarViewModelTest {
 protected:
  // Tests address these sections by index: 0 has fixed rows, 1 mixes a fixed host row with a
  // sortable one, and 2 and 3 are both catch-all, so that a pane missing from the layout gets two
  // rows.
  PlacementTest() {
    writeLayout(R"(<array>
        <dict><key>ordered_content</key><array><string>p.a</string><string>p.b</string></array></dict>
        <dict><key>ordered_content</key><array><string>p.host</string></array>
              <key>sortable_content</key><array><string>p.m</string></array></dict>
        <dict><key>catch_all</key><true/></dict>
        <dict><key>catch_all</key><true/></dict></array>)");
    start();
  }
  // Selects the registered pane and puts it on screen.
  void show(const std::string& id) {
    // The pane must be in `rzBundleMap` beforehand; otherwise `at` below throws. A failed
    // assertion leaves only this helper, and the calling test goes on. The queue is drained
    // between selecting and putting on screen so that the work queued by the selection is done
    // first.
    ASSERT_TRUE(center().select(id, nullptr));
    tp.runtime().runUntilIdle();
    center().setCurrentBundleFinal(center().rzBundleMap.at(id));
  }
  void publish(std::vector<std::shared_ptr<SettingsBundle>> list) {
    // Placement itself runs inside `set`; the queue run afterwards delivers the change notice,
    // which is sent in a later turn.
    center().availablePanes.set(std::move(list));
    tp.runtime().runUntilIdle();
  }
};

TEST_F(PlacementTest, NewPanesLandInTheirSectionsAndUnknownOnesInEveryCatchAllSection) {
  // Covers three routes: p.a fills its layout row, p.sub names p.host as its host and gets a new
  // row just above it, and p.x matches nothing and goes to both catch-all sections.
  auto a = pane("p.a"),
       sub = std::make_shared<CenterPane>("p.sub", "p.host", SettingsBundle::ProvidesSidebarItems::no),
       x = pane("p.x");
  publish({a, sub, x});
  EXPECT_EQ(rows(), (Rows{{"p.a", "p.b"}, {"p.sub", "p.host", "p.m"}, {"p.x"}, {"p.x"}}));
  EXPECT_EQ(model().row("p.a")->bundle, a);
  EXPECT_EQ(model().sidebarList()[3]->content[0]->bundle, x);
  // Panes are counted, not rows: p.x has two rows but is known once.
  EXPECT_EQ(model().knownPanesID.size(), 3u);
  EXPECT_TRUE(sameSections(model().filteredSidebarList, model().sidebarList()));
}

TEST_F(PlacementTest, AVanishedPaneLeavesItsRowAndAVanishedCurrentPaneSelectsTheInitialOne) {
  auto a = pane("p.a"), b = pane("p.b");
  auto initial = pane(RzCenter::initialBundleID());
  // Registered but not published: selecting the initial pane needs the map entry, while its
  // absence from the list shows that no sidebar row is required.
  center().rzBundleMap[initial->identifier] = initial;
  center().rzBundleMap["p.b"] = b;
  publish({a, b});
  ASSERT_TRUE(center().select("p.b", nullptr));
  tp.runtime().runUntilIdle();
  ASSERT_EQ(center().currentBundle, b);

  // The row stays because the layout names it; only its bundle is cleared. Removing the identifier
  // from `knownPanesID` is what lets a later list place the pane again.
  publish({a});
  EXPECT_EQ(rows()[0], (std::vector<std::string>{"p.a", "p.b"}));
  EXPECT_EQ(model().row("p.b")->bundle, nullptr);
  EXPECT_FALSE(model().knownPanesID.contains("p.b"));
  EXPECT_EQ(center().selectedBundleID, RzCenter::initialBundleID());
  // Listed again, it is placed again, and its row follows it once.
  publish({a, b});
  // The pane that returns is the same object, so a subscription left from its first placement
  // would make the single rename count twice.
  auto row = model().row("p.b");
  EXPECT_EQ(row->bundle, b);
  int changes = 0;
  auto watch = row->objectWillChange.sink([&] { ++changes; });
  b->iconLabel.set("Renamed");
  tp.runtime().runUntilIdle();
  EXPECT_EQ(changes, 1);
}

TEST_F(PlacementTest, TheSameListReorderedRebuildsTheMenuAndNotifiesOnceLater) {
  auto a = pane("p.a", "A"), b = pane("p.b", "B");
  publish({a, b});
  int menuUpdates = menu->updates;
  countNotices();
  center().availablePanes.set({a, b});  // dropped before the handler
  EXPECT_EQ(menu->updates, menuUpdates);
  // The same panes in a different order make an unequal list, so the handler runs: the menu is
  // rebuilt at once, but the notice waits for the queue. Rows keep their layout order whatever
  // order the panes are published in.
  center().availablePanes.set({b, a});
  EXPECT_EQ(menu->updates, menuUpdates + 1);
  EXPECT_EQ(notices(), 0);
  tp.runtime().runUntilIdle();
  EXPECT_EQ(notices(), 1);
  EXPECT_EQ(rows()[0], (std::vector<std::string>{"p.a", "p.b"}));
}

TEST_F(PlacementTest, AReloadedPaneObjectReachesItsRowAndTheFirstOfTwinsWins) {
  auto a = pane("p.a", "Old");
  publish({a});
  auto reloaded = pane("p.a", "New"), twin = pane("p.a", "Twin");
  // p.a is already known, so this goes through replacement and not first placement; of two objects
  // with one identifier the earlier in the list is kept.
  publish({reloaded, twin});
  auto row = model().row("p.a");
  EXPECT_EQ(row->bundle, reloaded);
  EXPECT_EQ(row->label(), "New");
  // The row follows the new object, not the old one.
  int changes = 0;
  auto watch = row->objectWillChange.sink([&] { ++changes; });
  // Two panes change but one notice is expected: a second would mean that the row still listens to
  // the object it was given first.
  a->iconLabel.set("Old again");
  reloaded->iconLabel.set("Newer");
  tp.runtime().runUntilIdle();
  EXPECT_EQ(changes, 1);
  // Twins in a first delivery: placed once, the first object kept.
  auto m1 = pane("p.m", "One"), m2 = pane("p.m", "Two");
  // p.m is new here, so this covers first placement, where the second twin must not overwrite the
  // first.
  publish({reloaded, m1, m2});
  EXPECT_EQ(model().row("p.m")->bundle, m1);
}

TEST_F(PlacementTest, APaneThatLeavesAndComesBackHoldsItsCatchAllRowsAgain) {
  center().sidebarIsFinallyReady = true;
  auto a = pane("p.a", "A"), x = pane("p.x", "Xeno");
  publish({a, x});
  publish({a});
  // A catch-all row made for a pane outlives that pane with an empty bundle. The pane's return
  // must refill this row and not append another beside it.
  ASSERT_EQ(model().sidebarList()[2]->content.at(0)->bundle, nullptr);
  publish({a, x});

  EXPECT_EQ(rows(), (Rows{{"p.a", "p.b"}, {"p.host", "p.m"}, {"p.x"}, {"p.x"}}));
  // Both sections are checked because `row` stops at the first match and would hide a stale second
  // row.
  for (size_t section : {2u, 3u}) {
    auto row = model().sidebarList()[section]->content.at(0);
    EXPECT_TRUE(row->bundle == x) << section;
    EXPECT_EQ(row->label(), "Xeno") << section;
  }
  EXPECT_TRUE(std::any_of(model().viewMenuItems.begin(), model().viewMenuItems.end(),
                          [](const ViewMenuItem& entry) { return entry.id == "p.x"; }));
  // The row follows the pane once, not also through what it followed before.
  auto row = model().sidebarList()[2]->content[0];
  int changes = 0;
  auto watch = row->objectWillChange.sink([&] { ++changes; });
  x->iconLabel.set("Xenon");
  tp.runtime().runUntilIdle();
  EXPECT_EQ(changes, 1);

  SidebarCache::shared().updateCacheIfNeeded();
  // Moves the virtual clock on so that the cache file is written before it is read back.
  tp.runtime().advance(2s);
  auto file = FullCache::readFrom(*SidebarCache::shared().sidebarCacheURL);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->items.contains("p.x"));
  // The file must carry the label after the rename, not "Xeno" from when the pane was placed.
  EXPECT_EQ(file->items.at("p.x").label, "Xenon");
}

TEST_F(PlacementTest, AReloadedPaneObjectReachesItsRowInEverySection) {
  center().sidebarIsFinallyReady = true;
  auto x = pane("p.x", "Old");
  publish({x});
  // A different object under the same identifier, so the rows have to swap bundles although the
  // set of identifiers is unchanged.
  auto reloaded = pane("p.x", "New");
  publish({reloaded});
  for (size_t section : {2u, 3u}) {
    auto row = model().sidebarList()[section]->content.at(0);
    EXPECT_TRUE(row->bundle == reloaded) << section;
    EXPECT_EQ(row->label(), "New") << section;
  }
  SidebarCache::shared().updateCacheIfNeeded();
  tp.runtime().advance(2s);
  auto file = FullCache::readFrom(*SidebarCache::shared().sidebarCacheURL);
  ASSERT_TRUE(file);
  // One key stands for both rows, so a row left with the old object could put "Old" back into the
  // file.
  EXPECT_EQ(file->items.at("p.x").label, "New");
}

// ---- Following the pane on screen and history steps ----

TEST_F(PlacementTest, TheSelectionFollowsThePaneOnScreenOnlyWithoutSearchText) {
  auto a = pane("p.a"), b = pane("p.b");
  for (const auto& p : {a, b}) center().rzBundleMap[p->identifier] = p;
  publish({a, b});
  std::vector<std::string> scrolled;
  auto scrolls = model().scrollToPublisher.sink([&](const std::string& id) { scrolled.push_back(id); });

  // The clock has not moved since `start`, so `searchStringIsEmpty` is still false. The selection
  // follows anyway, which shows that the search field's text decides and not the settled flag.
  show("p.b");
  EXPECT_EQ(model().selectedBundleID, "p.b");
  EXPECT_EQ(scrolled, std::vector<std::string>{"p.b"});

  // No pane on screen: the selection stays.
  center().setCurrentBundleFinal(nullptr);
  EXPECT_EQ(model().selectedBundleID, "p.b");

  // With text typed, the pane on screen and the selected row may differ: p.a is shown next while
  // p.b stays selected, and nothing is scrolled.
  model().searchString.set("x");
  show("p.a");
  EXPECT_EQ(model().selectedBundleID, "p.b");
  // A history step moves it while text is typed...
  center().historyNavigationEvent.send("p.a");
  tp.runtime().runUntilIdle();
  EXPECT_EQ(model().selectedBundleID, "p.a");
  EXPECT_EQ(scrolled, (std::vector<std::string>{"p.b", "p.a"}));
  // ...and not without text.
  model().searchString.set("");
  // Without text a history step leaves the selection to the pane on screen. p.b is not put on
  // screen here, so p.a stays selected.
  center().historyNavigationEvent.send("p.b");
  tp.runtime().runUntilIdle();
  EXPECT_EQ(model().selectedBundleID, "p.a");
}

TEST_F(PlacementTest, ASelectedFollowUpRowStaysSelectedWhenItsPaneComesOnScreen) {
  auto a = pane("p.a"), b = pane("p.b"), m = pane("p.m");
  for (const auto& p : {a, b, m}) center().rzBundleMap[p->identifier] = p;
  publish({a, b, m});
  auto followUp = model().row("p.a");
  followUp->followUpAction = true;
  // The row is p.a but it opens p.b. Following the pane on screen blindly would jump to p.b's row
  // and lose the follow-up row the user chose.
  followUp->followUpDirectLoadID = "p.b";
  // Written directly to the field, so no pane is opened and no scroll request goes out before the
  // part under test.
  model().selectedBundleID = "p.a";
  show("p.b");
  EXPECT_EQ(model().selectedBundleID, "p.a");
  // p.m is not what the follow-up row opens, so the exception ends and the selection moves as
  // usual.
  show("p.m");
  EXPECT_EQ(model().selectedBundleID, "p.m");
}

TEST(SidebarPlacementTest, AnEmbeddedPaneOnScreenSelectsItsHostsRow) {
  SidebarModelWorld world;
  world.writeLayout(R"(<array><dict><key>ordered_content</key><array>
      <string>com.velmora.mendrel.GeneralSettings</string><string>p.a</string></array></dict></array>)");
  world.install();
  auto& m = SidebarViewModel::shared();
  auto& c = RzCenter::shared();
  auto general = pane("com.velmora.mendrel.GeneralSettings");
  auto embedded = pane("com.velmora.Date-Time-Settings.extension");
  auto a = pane("p.a");
  // The embedded pane can be selected through the map but is not published and has no row, so the
  // selection has to fall on the row of its host.
  c.rzBundleMap[embedded->identifier] = embedded;
  c.rzBundleMap["p.a"] = a;
  c.availablePanes.set({general, a});
  auto show = [&](const std::shared_ptr<CenterPane>& p) {
    ASSERT_TRUE(c.select(p->identifier, nullptr));
    world.tp.runtime().runUntilIdle();
    c.setCurrentBundleFinal(p);
  };
  // Starts from another row, so that the host's row being selected afterwards is a real change.
  show(a);
  ASSERT_EQ(m.selectedBundleID, "p.a");
  show(embedded);
  EXPECT_EQ(m.selectedBundleID, "com.velmora.mendrel.GeneralSettings");
}

// ---- The View menu ----

TEST(SidebarViewMenuTest, EntriesAreSortedWithHostedPanesExpandedAndTheFollowUpRowLeftOut) {
  SidebarModelWorld world;
  world.writeLayout(R"(<array><dict><key>catch_all</key><true/></dict></array>)");
  auto menu = std::make_shared<CountingMenuCache>();
  WindowSide::Parts parts;
  parts.menuCache = menu;
  world.install(std::move(parts));
  auto& m = SidebarViewModel::shared();
  auto& c = RzCenter::shared();
  EXPECT_EQ(menu->updates, 0);  // an empty list is not handed over

  auto extension = [&](const std::string& id, Dictionary attributes) {
    return std::make_shared<RzExtensionBundle>(fixtures::makeExtension(
        world.tp, "/System/Library/Addonry/Extensions/" + id + ".appex", id, attributes));
  };
  // Each hosted identifier may become an entry in place of the host's own. p.b is also published
  // as a pane, which creates the duplicate that has to be resolved.
  auto host = extension("p.host", {{"hosted_bundles", Array{"p.in2", "p.in1", "p.b"}}});
  host->iconLabel.set("Host");
  auto inner = extension("p.in1", {});
  inner->iconLabel.set("Inner");
  // Only embedded panes can supply their own label; p.in2 is left out on purpose to exercise the
  // fallback.
  c.embeddedBundles["p.in1"] = inner;
  // An empty hosted list differs from a missing one: it expands to nothing, so p.empty gets no
  // entry at all.
  auto empty = extension("p.empty", {{"hosted_bundles", Array{}}});
  c.availablePanes.set({host, empty, pane("com.velmora.FollowUpSettings.extension", "Follow"),
                        pane("p.b", "bravo"), pane("p.c", "Charlie")});

  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& e : m.viewMenuItems) entries.emplace_back(e.id, viewMenuTitle(e));
  // p.b is hosted by p.host and has a row of its own: the entry of the first row in
  // sidebar order stays. p.in2 is not embedded: it takes its host row's label.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"p.b", "bravo"}, {"p.c", "Charlie"}, {"p.in2", "Host"}, {"p.in1", "Inner"}};
  EXPECT_EQ(entries, expected);
  // Entry 2 is p.in2, sorted under "Host". It keeps the hosted identifier while pointing at the
  // host's row, which is the row the sidebar really has.
  EXPECT_EQ(m.viewMenuItems[2].subIdentifier, "p.in2");
  EXPECT_EQ(m.viewMenuItems[2].sidebarItem, m.row("p.host"));
  EXPECT_EQ(menu->updates, 1);
  EXPECT_EQ(menu->lastViewMenuItems, m.viewMenuItems);

  // Unchanged: no notice, but the menu cache hears of it again.
  int notices = 0;
  auto watch = m.objectWillChange.sink([&] { ++notices; });
  m.updateViewMenu();
  EXPECT_EQ(notices, 0);
  EXPECT_EQ(menu->updates, 2);
}

TEST(SidebarViewMenuTest, AnAccountPersonalityRowIsTitledWithTheAccountPane) {
  SidebarModelWorld world;
  world.writeLayout(R"(<array><dict><key>catch_all</key><true/></dict></array>)");
  world.install();
  auto account = std::make_shared<RzExtensionBundle>(fixtures::makeExtension(
      world.tp, "/System/Library/Addonry/Extensions/Account.appex", "com.velmora.mendrel.VelmoraIDSettings"));
  account->iconLabel.set("Account");
  // The personality's identifier joins the account pane's identifier and the UUID:
  // "com.velmora.mendrel.VelmoraIDSettings" with "u1" becomes the same text ending in "*u1". The
  // account pane itself is not published.
  auto person = PersonalityBundle::make(account, Settings::SidebarItem("Jo", std::nullopt, "u1", ""));
  RzCenter::shared().availablePanes.set({person});
  auto& entries = SidebarViewModel::shared().viewMenuItems;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, "com.velmora.mendrel.VelmoraIDSettings*u1");
  EXPECT_EQ(entries[0].sidebarItem->label(), "Jo");
  EXPECT_EQ(viewMenuTitle(entries[0]), "Account");
}

// ---- On the virtual clock ----

TEST_F(SidebarViewModelTest, TheSearchTextSettlesAfter300Milliseconds) {
  writeLayout("<array/>");
  start();
  countNotices();
  // The flag starts false although the text is empty: the initial text passes through the same 300
  // ms delay, and the flag turns true only then.
  EXPECT_FALSE(model().searchStringIsEmpty);
  tp.runtime().advance(299ms);
  EXPECT_FALSE(model().searchStringIsEmpty);
  tp.runtime().advance(1ms);
  EXPECT_TRUE(model().searchStringIsEmpty);
  EXPECT_EQ(notices(), 1);

  // Each change restarts the wait. The first "a" rests 200 ms and "ab" another 200 ms, so neither
  // settles; the last "a" settles 300 ms after it was set, 700 ms after typing began.
  model().searchString.set("a");
  tp.runtime().advance(200ms);
  model().searchString.set("ab");
  tp.runtime().advance(200ms);
  model().searchString.set("a");
  tp.runtime().advance(299ms);
  EXPECT_TRUE(model().searchStringIsEmpty);
  tp.runtime().advance(1ms);
  EXPECT_FALSE(model().searchStringIsEmpty);
}

TEST_F(SidebarViewModelTest, TheScrollBarSettingIsReadAgainWhenAnotherProcessChangesIt) {
  tp.setSetting("session.id", "s-sidebar");
  auto& store = platform::prefs::store();
  // Lower-case "always" must not count, since the setting is compared with the exact text
  // "Always". It is stored and synchronised before `start` because the first reading happens
  // during initialisation.
  ASSERT_EQ(
      store.set("VelmoraShowScrollBars", platform::plist::Value("always"), platform::prefs::kGlobalDomain),
      std::nullopt);
  ASSERT_EQ(store.synchronize(platform::prefs::kGlobalDomain), std::nullopt);
  writeLayout("<array/>");
  start();
  EXPECT_FALSE(model().alwaysShowScrollBars);
  countNotices();

  // Writes, synchronises and only then posts, so that the new value is stored when the
  // notification makes the model read again. The child's exit code names the failing step: 1 for
  // setting, 2 for synchronising, 3 for posting.
  auto change = [&](const char* value) {
    int pid = platform::testing::forkChild(tp, [value] {
      auto& s = platform::prefs::store();
      if (s.set("VelmoraShowScrollBars", platform::plist::Value(value), platform::prefs::kGlobalDomain))
        return 1;
      if (s.synchronize(platform::prefs::kGlobalDomain)) return 2;
      return platform::notify::DistributedNotificationCenter::defaultCenter().post(
                 "VelmoraShowScrollBarsSettingChanged")
                 ? 3
                 : 0;
    });
    ASSERT_EQ(platform::testing::waitChild(pid), 0);
  };
  change("Always");
  // Delivery comes from another process, so the test runs the loop until the field changes instead
  // of draining the queue once.
  ASSERT_TRUE(tp.runtime().runUntil([&] { return model().alwaysShowScrollBars; }));
  EXPECT_EQ(notices(), 1);
  change("Always");
  // An unchanged value gives no event to wait for, so the condition stays false and the loop runs
  // for the full 200 ms, giving an unwanted notice time to arrive.
  tp.runtime().runUntil([&] { return false; }, 200ms);
  EXPECT_EQ(notices(), 1);
  change("Never");
  ASSERT_TRUE(tp.runtime().runUntil([&] { return !model().alwaysShowScrollBars; }));
  EXPECT_EQ(notices(), 2);
}

}  // namespace
}  // namespace mendrel
