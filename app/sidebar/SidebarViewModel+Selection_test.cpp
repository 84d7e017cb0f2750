// Selecting sidebar rows and search results.

#include <gtest/gtest.h>

#include "app/Shared/PaneIdentifiers.h"
#include "app/analytics/Analytics.h"
#include "app/center/RzCenter.h"
#include "app/sidebar/SidebarViewModel.h"
#include "app/testing/TestCenterFixtures.h"

namespace mendrel {

namespace {

using namespace fixtures;
using Rows = std::vector<std::shared_ptr<RzSiderbarItem>>;

// A listed pane that takes own-scheme URLs.
class TrustedPane : public CenterPane {
 public:
  using CenterPane::CenterPane;
  bool isSignedByVelmora() const override { return true; }
  bool allowsXVelmoraMendrelURLScheme() const override { return true; }
};

// Drives the shared centre and model with faked services. Work posted to the main executor waits
// until runUntilIdle, so a test can look at the state both before and after it.
class SidebarSelectionTest : public ::testing::Test {
 protected:
  // Registers the pane in the centre's map and marks it shown. The tests that need a refused
  // selection build their pane without this step.
  std::shared_ptr<CenterPane> add(const std::string& id) {
    auto pane = std::make_shared<TrustedPane>(id);
    center.rzBundleMap[id] = pane;
    center.setPaneShown(pane, Shown::yes);
    return pane;
  }
  void SetUp() override {
    a = add("com.example.a");
    b = add("com.example.b");
    // Own-scheme URLs wait in the centre until the sidebar is ready, so the tests that open by URL
    // depend on this.
    center.sidebarIsReady = true;
  }
  // Fills both lists with the same section objects: setSelectedBundleID looks rows up in
  // filteredSidebarList, while selectFromHistory and detachBundle walk the sidebar list itself.
  // Draining the runtime at the end keeps notices of this setup out of what a test observes.
  void show(std::vector<Rows> sections) {
    std::vector<SectionPtr> list;
    for (auto& rows : sections) list.push_back(RzSiderbarSection::ofRows(std::move(rows)));
    model.setSidebarList(list);
    model.filteredSidebarList = list;
    tp.runtime().runUntilIdle();
  }
  // No value means that the pane received no arguments, which differs from the empty key of an
  // identifier without a key part.
  std::optional<std::string> openedKey(const std::shared_ptr<CenterPane>& pane) {
    return pane->lastArguments ? pane->lastArguments->keyString : std::nullopt;
  }
  std::optional<Analytics::Navigation> reported() {
    return platform::runtime::syncWait(Analytics::shared().pendingNavigation());
  }

  // The order of these members matters: tp is built from services, and SidebarViewModel::shared()
  // looks the model up in the current platform, so tp has to exist before the references below are
  // bound.
  std::shared_ptr<FakeCenterServices> services = std::make_shared<FakeCenterServices>();
  TestWindowSide tp{withCenterServices(services), TestWindowSide::Sidebar::model};
  RzCenter& center = RzCenter::shared();
  SidebarViewModel& model = SidebarViewModel::shared();
  std::shared_ptr<CenterPane> a, b;
};

// The whole identifier stays selected in the list and is reported, while the centre gets only the
// part before the separator: "com.example.a&anchor&Some title" selects the pane "com.example.a"
// with the key "anchor". A trailing "&" or none gives an empty key.
TEST_F(SidebarSelectionTest, ARowOpensItsPaneWithTheKeyOfTheIdentifier) {
  show({{RzSiderbarItem::make("com.example.a", a), RzSiderbarItem::make("com.example.b", b)}});
  struct Case {
    std::string id;
    std::string key;
  };
  // Neighbouring cases need different identifiers: setSelectedBundleID returns at once for the one
  // already selected, and nothing would be opened or reported.
  const Case cases[] = {
      {"com.example.a&anchor&Some title", "anchor"},
      {"com.example.b&", ""},
      {"com.example.a", ""},
  };
  for (const Case& c : cases) {
    model.setSelectionFromBinding(c.id, NavigationMethods::sidebar);
    tp.runtime().runUntilIdle();
    EXPECT_EQ(model.selectedBundleID, c.id);
    EXPECT_EQ(center.selectedBundleID, prefixBeforeAmpersand(c.id));
    EXPECT_EQ(openedKey(c.id.starts_with("com.example.a") ? a : b), c.key) << c.id;
    EXPECT_EQ(reported(), (Analytics::Navigation{c.id, NavigationMethods::sidebar}));
  }
}

// An "&" followed by a combining mark is another character, no separator: it stays in
// the pane, and the key is what follows the first "&" that separates.
TEST_F(SidebarSelectionTest, AnAmpersandWithACombiningMarkBelongsToThePaneNotToTheKey) {
  auto odd = add("com.example.caf&\u0301e");
  show({{RzSiderbarItem::make(odd->identifier, odd)}});
  // The text holds three "&": the first carries the accent and stays in the pane, the second ends
  // the pane, and the third ends the key.
  model.setSelectionFromBinding(odd->identifier + "&anchor&Title", NavigationMethods::sidebar);
  tp.runtime().runUntilIdle();
  EXPECT_EQ(center.selectedBundleID, odd->identifier);
  EXPECT_EQ(openedKey(odd), "anchor");
}

TEST_F(SidebarSelectionTest, AFalseAnswerRollsBackOnlyItsOwnSelection) {
  // Its row holds a pane, so the selection gets as far as center.select, but the centre doesn't
  // know the pane and answers false.
  auto unregistered = std::make_shared<CenterPane>("com.example.gone");
  show({{RzSiderbarItem::make("com.example.a", a), RzSiderbarItem::make("com.example.gone", unregistered)}});
  model.setSelectedBundleID("com.example.a", SidebarViewModel::WithReveal::no, NavigationMethods::sidebar);
  tp.runtime().runUntilIdle();

  model.setSelectedBundleID("com.example.gone", SidebarViewModel::WithReveal::no, NavigationMethods::sidebar);
  // selectedBundleID is assigned before the centre is asked, and the rollback is only posted, so
  // the refused row shows until the runtime runs.
  EXPECT_EQ(model.selectedBundleID, "com.example.gone");  // seen briefly
  tp.runtime().runUntilIdle();
  EXPECT_EQ(model.selectedBundleID, "com.example.a");

  // A newer selection made before the rollback runs is kept.
  model.setSelectedBundleID("com.example.gone", SidebarViewModel::WithReveal::no, NavigationMethods::sidebar);
  // The pending rollback remembers "com.example.gone" as the selection it may undo. It finds
  // "com.example.b" instead and leaves it alone.
  model.selectedBundleID = "com.example.b";
  tp.runtime().runUntilIdle();
  EXPECT_EQ(model.selectedBundleID, "com.example.b");
}

TEST_F(SidebarSelectionTest, AFailedSelectionIsNotReported) {
  auto unregistered = std::make_shared<CenterPane>("com.example.gone");
  show({{RzSiderbarItem::make("com.example.gone", unregistered)}});
  model.setSelectionFromBinding("com.example.gone", NavigationMethods::sidebar);
  // The model notes an opened identifier only after the centre accepts it, and
  // setSelectionFromBinding reports nothing without that note.
  EXPECT_EQ(reported(), std::nullopt);
}

TEST_F(SidebarSelectionTest, ARowWithoutItsPaneOpensByURLAndKeepsThePaneOnScreen) {
  // The second row has no pane although SetUp registered one with the centre under the same
  // identifier, which sends the selection through openByURL.
  show({{RzSiderbarItem::make("com.example.a", a), RzSiderbarItem::make("com.example.b")}});
  model.setSelectionFromBinding("com.example.a", NavigationMethods::sidebar);
  tp.runtime().runUntilIdle();
  model.setSelectionFromBinding("com.example.b", NavigationMethods::sidebar);
  tp.runtime().runUntilIdle();
  // The URL names a registered pane: the centre opens it.
  EXPECT_EQ(center.selectedBundleID, "com.example.b");
  // openByURL hands the URL to the centre without assigning selectedBundleID.
  EXPECT_EQ(model.selectedBundleID, "com.example.a");
}

TEST_F(SidebarSelectionTest, AURLIdentifierGoesToTheCentreWithTheSearchSource) {
  show({{RzSiderbarItem::make("com.example.a", a)}});
  model.setSelectedBundleID("com.example.a", SidebarViewModel::WithReveal::no, NavigationMethods::sidebar);
  tp.runtime().runUntilIdle();
  // Drops what the first selection left behind, so that the check below sees only what the URL
  // causes.
  services->navigations.clear();
  model.setSelectionFromBinding("x-velmora.mendrel:com.example.b", NavigationMethods::sidebar);
  tp.runtime().runUntilIdle();
  EXPECT_EQ(center.selectedBundleID, "com.example.b");
  EXPECT_EQ(model.selectedBundleID, "com.example.a");
  EXPECT_TRUE(services->navigations.empty());  // the search source is not reported by the centre

  // While typing the result stays selected in the list, and the opened pane is reported.
  model.setSelectionFromBinding("x-velmora.mendrel:com.example.a", NavigationMethods::typingInSearchField);
  tp.runtime().runUntilIdle();
  // The URL branch itself leaves the selection alone; setSelectionFromBinding assigns the
  // identifier afterwards because the method is typing.
  EXPECT_EQ(model.selectedBundleID, "x-velmora.mendrel:com.example.a");
  EXPECT_EQ(reported(), (Analytics::Navigation{"com.example.a", NavigationMethods::typingInSearchField}));
}

TEST_F(SidebarSelectionTest, AnIdentifierWithoutARowIsOpenedEncoded) {
  // Unencoded, each of these would name another pane or none: "?" and "#" would cut the
  // path short (to a pane that exists), "%41" would be read as "A".
  const std::string odd[] = {"com.example.a?x#y", "com.example.b%41", "com.example.odd%"};
  // Each odd identifier is registered, so the centre can select it only if it survives encoding
  // and decoding unchanged.
  for (const std::string& id : odd) add(id);
  show({{RzSiderbarItem::make("com.example.a", a)}});
  for (const std::string& id : odd) {
    // The part before "&" is what gets looked up and put into the URL: "com.example.a?x#y&key"
    // finds no row and opens "com.example.a?x#y", without the key.
    model.setSelectionFromBinding(id + "&key", NavigationMethods::sidebar);
    tp.runtime().runUntilIdle();
    EXPECT_EQ(center.selectedBundleID, id);
  }
}

// Follow-up rows take three ways. Without a direct load, the part after "*" is published, so
// "com.example.f*U1" sends "U1"; a row without such a part only sends objectWillChange. Neither
// becomes selected. A direct load opens the named pane while the follow-up row itself is selected.
TEST_F(SidebarSelectionTest, FollowUpRows) {
  auto action = RzSiderbarItem::make("com.example.f*U1");
  action->followUpAction = true;
  auto bare = RzSiderbarItem::make("com.example.g");
  bare->followUpAction = true;
  auto load = RzSiderbarItem::make("com.example.h*U3");
  load->followUpAction = true;
  load->followUpDirectLoadID = "com.example.b";
  show({{action, bare, load}});
  std::vector<std::string> uuids;
  auto sink = model.followUpActionUUID.publisher().sink([&](const std::string& u) { uuids.push_back(u); });
  int notices = 0;
  auto watch = model.objectWillChange.sink([&] { ++notices; });
  const auto before = model.selectedBundleID;

  model.setSelectedBundleID("com.example.f*U1", SidebarViewModel::WithReveal::no, NavigationMethods::sidebar);
  EXPECT_EQ(uuids, std::vector<std::string>{"U1"});
  // The branch that publishes the UUID returns without sending objectWillChange.
  EXPECT_EQ(notices, 0);
  model.setSelectedBundleID("com.example.g", SidebarViewModel::WithReveal::no, NavigationMethods::sidebar);
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(model.selectedBundleID, before);

  model.setSelectedBundleID("com.example.h*U3", SidebarViewModel::WithReveal::yes, NavigationMethods::sidebar);
  tp.runtime().runUntilIdle();
  EXPECT_EQ(model.selectedBundleID, "com.example.h*U3");
  // The direct load goes to the centre by identifier, so the pane needs no row in the list.
  EXPECT_EQ(center.selectedBundleID, "com.example.b");
}

TEST_F(SidebarSelectionTest, HistoryAndDetaching) {
  auto first = RzSiderbarItem::make("com.example.a", a);
  auto second = RzSiderbarItem::make("com.example.a", a);
  show({{first, second}, {RzSiderbarItem::make("com.example.b", b)}});
  // This row exists in the filtered list alone, and selectFromHistory doesn't look there.
  model.filteredSidebarList.push_back(RzSiderbarSection::ofRows({RzSiderbarItem::make("com.example.only")}));
  model.selectFromHistory("com.example.only");  // not in the sidebar itself
  EXPECT_NE(model.selectedBundleID, "com.example.only");
  model.selectFromHistory("com.example.b");
  tp.runtime().runUntilIdle();
  EXPECT_EQ(center.selectedBundleID, "com.example.b");

  model.detachBundle("com.example.a");
  EXPECT_EQ(first->bundle, nullptr);
  // detachBundle clears the first matching row of each section, so a second row with the same
  // identifier in that section keeps its pane.
  EXPECT_EQ(second->bundle, a);
}

}  // namespace

}  // namespace mendrel
