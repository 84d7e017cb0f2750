#include "app/sidebar/BadgeController.h"

#include <gtest/gtest.h>

#include <limits>

#include "app/center/RzCenter.h"
#include "app/panes/ExtensionMap.h"
#include "app/sidebar/RzSiderbarItem.h"
#include "app/sidebar/SidebarModel.h"
#include "app/testing/TestWindowSide.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/prefs/Store.h"
#include "platform/testing/TestPlatform.h"

namespace mendrel {

namespace {

namespace runtime = platform::runtime;
using platform::plist::Dictionary;
using Row = std::shared_ptr<RzSiderbarItem>;

constexpr const char* kGeneral = "com.velmora.mendrel.GeneralSettings";
constexpr const char* kDomain = "com.velmora.mendrel";
constexpr const char* kKey = "AttentionPrefBundleIDs";

class RowsModel final : public SidebarModel {
 public:
  std::vector<std::vector<Row>> sections;
  std::vector<std::vector<Row>> sidebarRows() const override { return sections; }
  Row selectedSidebarItem() const override { return nullptr; }
  void selectFromHistory(const std::string&) override {}
  void detachBundle(const std::string&) override {}
  void updateViewMenu() override {}
};

WindowSide::Parts withRows(std::shared_ptr<RowsModel> model) {
  WindowSide::Parts parts;
  parts.sidebar = std::move(model);
  return parts;
}

// The sidebar's rows over the real centre's embedded-pane table and the legacy map.
class BadgeTest : public ::testing::Test {
 protected:
  std::shared_ptr<RowsModel> model = std::make_shared<RowsModel>();
  TestWindowSide tp{withRows(model)};
  BadgeController& badges = BadgeController::shared();
  const std::vector<std::string>& embedded = RzCenter::shared().embeddedBundlesMap.find(kGeneral)->second;
  Row general = RzSiderbarItem::make(kGeneral);
  Row own = RzSiderbarItem::make("com.example.own");
  Row ownAgain = RzSiderbarItem::make("com.example.own");
  Row replacer = RzSiderbarItem::make("com.velmora.replacer");
  Row gone = RzSiderbarItem::make("com.example.gone");

  void SetUp() override {
    model->sections = {{general, own, replacer, gone}, {ownAgain}};
    auto& legacy = ExtensionMap::shared().legacyBundleIDMap;
    legacy["com.example.legacypane"] = "com.velmora.replacer";
    legacy["com.example.legacyembedded"] = embedded[2];
  }

  void update() {
    runtime::detach(badges.update(), runtime::mainExecutor());
    tp.runtime().runUntilIdle();
  }
  // Written by another process of this user, which then posts the refresh.
  void writeFromAnotherProcess(const Dictionary& counts) {
    int pid = platform::testing::forkChild(tp, [&] {
      auto& store = platform::prefs::store();
      if (store.set(kKey, counts, kDomain) || store.synchronize(kDomain)) return 1;
      return platform::notify::DistributedNotificationCenter::defaultCenter().post(
                 kRefreshDockTileNotification)
                 ? 2
                 : 0;
    });
    ASSERT_EQ(platform::testing::waitChild(pid), 0);
  }
  size_t reads() {
    size_t n = 0;
    for (const auto& m : tp.log().messages()) n += m.rfind("attentionBundleIDs [", 0) == 0;
    return n;
  }
};

TEST_F(BadgeTest, CountsFromAnotherProcessReachOwnHostAndLegacyMappedRows) {
  writeFromAnotherProcess(Dictionary{{"com.example.own", 3},
                                     {"com.example.gone", 4},
                                     {kGeneral, 1},
                                     {embedded[0], 2},
                                     {embedded[1], 3},
                                     {"com.example.legacypane", 6},
                                     {"com.example.unknown", 9}});
  update();  // the sidebar's final readiness
  EXPECT_EQ(own->badgeCount, 3);
  EXPECT_EQ(ownAgain->badgeCount, std::nullopt);  // only the first row of an identifier
  EXPECT_EQ(general->badgeCount, 5);              // its embedded panes' total, in place of its own 1
  EXPECT_EQ(replacer->badgeCount, 6);
  EXPECT_EQ(gone->badgeCount, 4);

  int changes = 0;
  auto sub = gone->objectWillChange.sink([&](auto) { ++changes; });
  writeFromAnotherProcess(
      Dictionary{{"com.example.own", 1}, {embedded[0], 2}, {"com.example.legacyembedded", 4}});
  ASSERT_TRUE(tp.runtime().runUntil([&] { return own->badgeCount == 1; }));
  EXPECT_EQ(gone->badgeCount, 0);      // vanished from the preference
  EXPECT_EQ(changes, 1);               // announced once, before the change
  EXPECT_EQ(general->badgeCount, 6);   // 2, the vanished 3 as 0, and the legacy pane embedded in it
  EXPECT_EQ(replacer->badgeCount, 0);  // its legacy pane vanished
}

TEST_F(BadgeTest, EachRowGetsOneValueFromAllItsSourcesAddedWithoutOverflow) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  auto& store = platform::prefs::store();
  // The replacing extension's own count and its legacy pane's count add up, whatever the
  // order; a sum past the largest integer stays at it.
  ASSERT_FALSE(store.set(
      kKey,
      Dictionary{
          {"com.velmora.replacer", 1}, {"com.example.legacypane", 2}, {embedded[0], kMax}, {embedded[1], 5}},
      kDomain));
  update();
  EXPECT_EQ(replacer->badgeCount, 3);
  EXPECT_EQ(general->badgeCount, kMax);

  // A missing or wrongly typed value leaves every badge as it was.
  for (auto value : {std::optional<platform::plist::Value>(),
                     std::optional<platform::plist::Value>(Dictionary{{"a", "x"}})}) {
    tp.log().clear();
    if (value) {
      ASSERT_FALSE(store.set(kKey, *value, kDomain));
    } else {
      ASSERT_FALSE(store.remove(kKey, kDomain));
    }
    update();
    EXPECT_TRUE(tp.log().contains("attentionBundleIDs is missing."));
    EXPECT_EQ(replacer->badgeCount, 3);
  }
}

TEST_F(BadgeTest, ARunOvertakenWhileItWaitsForTheLegacyMapIsDropped) {
  auto& store = platform::prefs::store();
  ASSERT_FALSE(store.set(kKey, Dictionary{{"com.example.own", 1}, {"com.example.legacypane", 6}}, kDomain));
  Row legacyRow = RzSiderbarItem::make("com.example.legacypane");
  runtime::detach(badges.update(), runtime::mainExecutor());  // waits for the legacy map
  // Before it is back: new counts, a row of the legacy pane's own, and a newer run.
  runtime::mainExecutor().post([&] {
    ASSERT_FALSE(store.set(kKey, Dictionary{{"com.example.own", 2}}, kDomain));
    model->sections[0].push_back(legacyRow);
    runtime::detach(badges.update(), runtime::mainExecutor());
  });
  tp.runtime().runUntilIdle();
  EXPECT_EQ(own->badgeCount, 2);
  EXPECT_EQ(legacyRow->badgeCount, 0);
  EXPECT_EQ(replacer->badgeCount, std::nullopt);
}

TEST_F(BadgeTest, ABurstOfRefreshesReadsOnce) {
  ASSERT_FALSE(platform::prefs::store().set(kKey, Dictionary{{"com.example.own", 2}}, kDomain));
  for (int i = 0; i < 20; ++i) badges.refresh();
  tp.runtime().runUntilIdle();
  EXPECT_EQ(reads(), 1u);
  EXPECT_EQ(own->badgeCount, 2);
  badges.refresh();
  tp.runtime().runUntilIdle();
  EXPECT_EQ(reads(), 2u);
}

}  // namespace

}  // namespace mendrel
