// Legacy panes: which the centre takes in, how it registers them, and their title items
// in the application's (SQLite) index.

#include <algorithm>

#include <gtest/gtest.h>

#include "app/Shared/QxIndexer.h"
#include "app/center/RzCenter.h"
#include "app/testing/TestBundleFixtures.h"
#include "app/testing/TestCenterFixtures.h"
#include "app/testing/TestPaneFixtures.h"
#include "platform/prefpanes/KwPrefPaneBundle.h"
#include "platform/runtime/Executor.h"
#include "platform/search/QxSearchQuery.h"

namespace mendrel {

namespace {

namespace prefpanes = platform::prefpanes;
namespace search = platform::search;
using namespace fixtures;
using Strings = std::vector<std::string>;

class LegacyTest : public CenterTest {
 protected:
  fs::path pane(const std::string& systemPath, std::optional<std::string> id, const std::string& label) {
    platform::plist::Dictionary info{{"KwPrefPaneIconLabel", label}};
    if (id) info["JbBundleIdentifier"] = *id;
    return makePane(tp, systemPath, info);
  }

  void load() {
    platform::runtime::detach(center.loadLegacy(), platform::runtime::concurrentExecutor());
    tp.runtime().runUntilIdle();
  }

  Strings listed() const {
    Strings ids;
    for (const auto& b : center.availablePanes.get()) ids.push_back(b->identifier);
    return ids;
  }

  // The unique identifiers of the index's items in the legacy panes' domain.
  Strings legacyItems() {
    Strings uids;
    search::QxSearchQuery query("title == \"*\"", {"title"});
    query.setFoundItemsHandler([&](std::vector<std::shared_ptr<const search::QxSearchableItem>> hits) {
      for (const auto& h : hits)
        if (h->domainIdentifier == RzLegacyBundle::searchDomain) uids.push_back(h->uniqueIdentifier);
    });
    bool done = false;
    query.setCompletionHandler([&](platform::OptionalError e) {
      EXPECT_FALSE(e);
      done = true;
    });
    query.start();
    tp.runtime().runUntilIdle();
    EXPECT_TRUE(done);
    std::sort(uids.begin(), uids.end());
    return uids;
  }
};

TEST(LegacyPaneFilterTest, OtherDevelopersPanesAndTheMakersDeveloperTool) {
  TestWindowSide tp;
  struct Case {
    std::string systemPath;
    std::optional<std::string> id;
    bool allowed;
  };
  const Case cases[] = {
      {"/Library/PreferencePanes/A.prefpane", "org.other.A", true},
      {"~/Library/PreferencePanes/B.prefpane", std::nullopt, true},  // not the maker's
      {"/System/Library/PreferencePanes/Linkshaper.prefpane", "com.velmora.Linkshaper", true},
      {"/System/Library/PreferencePanes/Link.prefpane", "com.velmora.linkshaper", false},
      {"/System/Library/PreferencePanes/Own.prefpane", "com.velmora.preference.Own", false},
      {"/System/Library/PreferencePanes/NoID.prefpane", std::nullopt, false},
  };
  for (const Case& c : cases) {
    platform::plist::Dictionary info;
    if (c.id) info["JbBundleIdentifier"] = *c.id;
    auto bundle = prefpanes::KwPrefPaneBundle::make(makePane(tp, c.systemPath, info));
    EXPECT_EQ(isAllowedLegacyPane(*bundle), c.allowed) << c.systemPath;
  }
}

TEST_F(LegacyTest, LoadingRegistersTheAllowedPanesOnceAndIndexesTheirTitles) {
  pane("/System/Library/PreferencePanes/Linkshaper.prefpane", "com.velmora.Linkshaper", "Linkshaper");
  pane("/System/Library/PreferencePanes/NoID.prefpane", std::nullopt, "No ID");
  pane("/System/Library/PreferencePanes/Own.prefpane", "com.velmora.preference.Own", "Own");
  pane("/Library/PreferencePanes/Third.prefpane", "org.third.Pane", "Third");
  pane("~/Library/PreferencePanes/Third.prefpane", "org.third.Pane", "Third, the user's copy");
  pane("~/Library/PreferencePanes/User.prefpane", "net.user.Pane", "User");
  // A title item of a pane that is gone.
  QxIndexer::shared().addSearchableItems(
      {*RzLegacyBundle::make(
            prefpanes::KwPrefPaneBundle::make(pane("/tmp/Gone.prefpane", "org.gone.Pane", "Gone")))
            ->searchableItem()});
  tp.runtime().runUntilIdle();
  ASSERT_EQ(legacyItems(), Strings{"org.gone.Pane*title"});

  int writes = 0;
  auto sub = center.availablePanes.sink([&](const auto&) { ++writes; });
  writes = 0;
  load();
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(listed(), (Strings{"com.velmora.Linkshaper", "org.third.Pane", "net.user.Pane"}));
  EXPECT_EQ(
      std::static_pointer_cast<RzLegacyBundle>(center.rzBundleMap.at("org.third.Pane"))->rzBundle->path(),
      tp.paths().resolve("/Library/PreferencePanes/Third.prefpane").string());
  EXPECT_TRUE(tp.log().contains("Skipping legacy pane " +
                                tp.paths().resolve("~/Library/PreferencePanes/Third.prefpane").string() +
                                ": org.third.Pane was found first at " +
                                tp.paths().resolve("/Library/PreferencePanes/Third.prefpane").string()));
  EXPECT_EQ(legacyItems(),
            (Strings{"com.velmora.Linkshaper*title", "net.user.Pane*title", "org.third.Pane*title"}));
}

TEST_F(LegacyTest, AReloadKeepsKnownPanesAndReplacesOneThatMoved) {
  pane("/Library/PreferencePanes/Third.prefpane", "org.third.Pane", "Third");
  pane("~/Library/PreferencePanes/User.prefpane", "net.user.Pane", "User");
  load();
  auto third = center.rzBundleMap.at("org.third.Pane");
  auto user = center.rzBundleMap.at("net.user.Pane");
  center.failedPrefPanes = {"net.user.Pane", "org.third.Pane"};

  // Installed again for every user, and a new pane.
  fs::rename(tp.paths().resolve("~/Library/PreferencePanes/User.prefpane"),
             tp.paths().resolve("/Library/PreferencePanes/User.prefpane"));
  pane("/Library/PreferencePanes/New.prefpane", "org.new.Pane", "New");
  load();
  EXPECT_EQ(listed(), (Strings{"org.third.Pane", "net.user.Pane", "org.new.Pane"}));
  EXPECT_EQ(center.rzBundleMap.at("org.third.Pane"), third);
  EXPECT_EQ(center.availablePanes.get()[0], third);
  auto moved = center.rzBundleMap.at("net.user.Pane");
  EXPECT_NE(moved, user);
  EXPECT_EQ(center.availablePanes.get()[1], moved);
  EXPECT_EQ(center.failedPrefPanes, Strings{"org.third.Pane"});
  EXPECT_EQ(legacyItems(), (Strings{"net.user.Pane*title", "org.new.Pane*title", "org.third.Pane*title"}));
}

TEST_F(LegacyTest, NoLegacyPanesStillPublishesAndEmptiesTheDomain) {
  QxIndexer::shared().addSearchableItems(
      {*RzLegacyBundle::make(
            prefpanes::KwPrefPaneBundle::make(pane("/tmp/Gone.prefpane", "org.gone.Pane", "Gone")))
            ->searchableItem()});
  int writes = 0;
  auto sub = center.availablePanes.sink([&](const auto&) { ++writes; });
  writes = 0;
  load();
  EXPECT_EQ(writes, 1);
  EXPECT_TRUE(listed().empty());
  EXPECT_TRUE(legacyItems().empty());
}

}  // namespace

}  // namespace mendrel
