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

// Writes preference panes to the test's file system, runs the centre's legacy load to completion,
// and reads back what it left in the published list and in the search index. A test first makes
// its panes with pane(), then calls load(), then compares listed() and legacyItems(); panes made
// after a load are seen only by the next one.
class LegacyTest : public CenterTest {
 protected:
  // Without an id the JbBundleIdentifier key is left out altogether, which is how a pane with no
  // identifier is made. The label becomes the pane's title.
  fs::path pane(const std::string& systemPath, std::optional<std::string> id, const std::string& label) {
    platform::plist::Dictionary info{{"KwPrefPaneIconLabel", label}};
    if (id) info["JbBundleIdentifier"] = *id;
    return makePane(tp, systemPath, info);
  }

  // The load is started on the concurrent executor and goes on there, so the runtime is run until
  // idle before returning. Checks made earlier would see a half-finished list or index.
  void load() {
    platform::runtime::detach(center.loadLegacy(), platform::runtime::concurrentExecutor());
    tp.runtime().runUntilIdle();
  }

  // Keeps the published order, which the tests compare as well as the contents.
  Strings listed() const {
    Strings ids;
    for (const auto& b : center.availablePanes.get()) ids.push_back(b->identifier);
    return ids;
  }

  // The unique identifiers of the index's items in the legacy panes' domain.
  Strings legacyItems() {
    // Asks the index for items with any title and keeps those of the legacy domain, since a query
    // covers other domains too. The handler appends, so hits may arrive in several batches.
    Strings uids;
    search::QxSearchQuery query("title == \"*\"", {"title"});
    query.setFoundItemsHandler([&](std::vector<std::shared_ptr<const search::QxSearchableItem>> hits) {
      for (const auto& h : hits)
        if (h->domainIdentifier == RzLegacyBundle::searchDomain) uids.push_back(h->uniqueIdentifier);
    });
    // Both handlers hold references to locals of this method, so the query has to finish before it
    // returns. Checking done keeps a query that never completed from passing as an empty index.
    bool done = false;
    query.setCompletionHandler([&](platform::OptionalError e) {
      EXPECT_FALSE(e);
      done = true;
    });
    query.start();
    tp.runtime().runUntilIdle();
    EXPECT_TRUE(done);
    // Sorted because the order of hits is not part of what is tested; expected lists must
    // therefore be written in sorted order.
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
  // Each row pairs a location with an identifier. A missing identifier is accepted in the user's
  // folder but refused under /System, and of the maker's own panes only the exact spelling
  // com.velmora.Linkshaper gets in: the same name with a small l is refused.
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
    // The path is added to the message because all rows share this one check.
    EXPECT_EQ(isAllowedLegacyPane(*bundle), c.allowed) << c.systemPath;
  }
}

TEST_F(LegacyTest, LoadingRegistersTheAllowedPanesOnceAndIndexesTheirTitles) {
  // Six panes go in and three come out: NoID and Own are refused by the filter, and the second
  // org.third.Pane loses to the one in /Library.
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
  // Lets the index store the stale item first, so that its absence after the load shows it was
  // removed and not that it never arrived.
  tp.runtime().runUntilIdle();
  ASSERT_EQ(legacyItems(), Strings{"org.gone.Pane*title"});

  int writes = 0;
  auto sub = center.availablePanes.sink([&](const auto&) { ++writes; });
  // Subscribing may itself call the handler with the current list; starting again from zero leaves
  // only the writes made by the load.
  writes = 0;
  load();
  EXPECT_EQ(writes, 1);
  // The order follows the folders: /System/Library, then /Library, then the user's. That same
  // order decides which of two panes with one identifier is found first.
  EXPECT_EQ(listed(), (Strings{"com.velmora.Linkshaper", "org.third.Pane", "net.user.Pane"}));
  // The identifier alone can't tell the two copies apart, so the path is compared to show that the
  // one in /Library was registered.
  EXPECT_EQ(
      std::static_pointer_cast<RzLegacyBundle>(center.rzBundleMap.at("org.third.Pane"))->rzBundle->path(),
      tp.paths().resolve("/Library/PreferencePanes/Third.prefpane").string());
  EXPECT_TRUE(tp.log().contains("Skipping legacy pane " +
                                tp.paths().resolve("~/Library/PreferencePanes/Third.prefpane").string() +
                                ": org.third.Pane was found first at " +
                                tp.paths().resolve("/Library/PreferencePanes/Third.prefpane").string()));
  // The three listed panes have their items and org.gone.Pane*title has disappeared, so a load
  // replaces the domain's contents and doesn't merely add to them.
  EXPECT_EQ(legacyItems(),
            (Strings{"com.velmora.Linkshaper*title", "net.user.Pane*title", "org.third.Pane*title"}));
}

TEST_F(LegacyTest, AReloadKeepsKnownPanesAndReplacesOneThatMoved) {
  pane("/Library/PreferencePanes/Third.prefpane", "org.third.Pane", "Third");
  pane("~/Library/PreferencePanes/User.prefpane", "net.user.Pane", "User");
  load();
  // The objects are kept so that the reload can be judged by identity; a pane made anew would have
  // the same identifier.
  auto third = center.rzBundleMap.at("org.third.Pane");
  auto user = center.rzBundleMap.at("net.user.Pane");
  // Both panes are marked as failed before the reload, to show which mark survives it.
  center.failedPrefPanes = {"net.user.Pane", "org.third.Pane"};

  // Installed again for every user, and a new pane.
  fs::rename(tp.paths().resolve("~/Library/PreferencePanes/User.prefpane"),
             tp.paths().resolve("/Library/PreferencePanes/User.prefpane"));
  pane("/Library/PreferencePanes/New.prefpane", "org.new.Pane", "New");
  load();
  // Known panes keep their places and a new one goes to the end, although New is in the same
  // folder as the other two.
  EXPECT_EQ(listed(), (Strings{"org.third.Pane", "net.user.Pane", "org.new.Pane"}));
  EXPECT_EQ(center.rzBundleMap.at("org.third.Pane"), third);
  EXPECT_EQ(center.availablePanes.get()[0], third);
  auto moved = center.rzBundleMap.at("net.user.Pane");
  // The path is different, so a new object takes over both the map entry and the old position,
  // index 1, with no second entry for the identifier.
  EXPECT_NE(moved, user);
  EXPECT_EQ(center.availablePanes.get()[1], moved);
  // The mark belongs to the pane as it was: the replaced one loses it and the untouched one keeps
  // it.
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
  // Subscribers get exactly one publication even though the list was empty before and stays empty.
  EXPECT_EQ(writes, 1);
  EXPECT_TRUE(listed().empty());
  EXPECT_TRUE(legacyItems().empty());
}

// A legacy pane is named in the managed lists by its own bundle identifier: loading it
// (at launch, after an install) judges it as a managed reload does.
TEST(LegacyManagedTest, TheManagedListsJudgeALegacyPaneByItsOwnIdentifier) {
  constexpr const char* kStation = "net.tidewater.WeatherStation";
  using platform::plist::Array;
  using platform::plist::Dictionary;
  struct Case {
    const char* name;
    Dictionary managed;
    bool disabled;
  };
  // An EnabledPreferencePanes list shuts out whatever it doesn't name. In the last row
  // DisabledCorvane is present and names another pane, so it decides alone: the entry for this
  // pane in DisabledPreferencePanes has no effect and the pane stays enabled.
  const Case cases[] = {
      {"nothing managed", {}, false},
      {"DisabledPreferencePanes names it", {{"DisabledPreferencePanes", Array{kStation}}}, true},
      {"EnabledPreferencePanes names it alone", {{"EnabledPreferencePanes", Array{kStation}}}, false},
      {"EnabledPreferencePanes names another", {{"EnabledPreferencePanes", Array{"org.other.Pane"}}}, true},
      {"DisabledCorvane names it", {{"DisabledCorvane", Array{kStation}}}, true},
      {"DisabledCorvane names another", {{"DisabledCorvane", Array{"org.other.Pane"}}, {"DisabledPreferencePanes", Array{kStation}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each row, so that the managed file, the registry and the log of one row
    // can't influence the next.
    CenterWorld w;
    // Has to be in place before the load, because the pane is judged as it is taken in.
    w.tp.writeFile("/etc/managed/com.velmora.mendrel.plist", xml(c.managed));
    makePane(w.tp, "/Library/PreferencePanes/WeatherStation.prefpane",
             {{"JbBundleIdentifier", kStation}, {"KwPrefPaneIconLabel", "Weather Station"}});
    // Checks that three traces of the decision agree: the pane's own flag, its presence in
    // rzDisabledBundleMap and the log line. The pane stays in rzBundleMap even when disabled, so
    // at() finds it in every row.
    auto judged = [&](const char* when) {
      SCOPED_TRACE(when);
      auto pane = w.center.rzBundleMap.at(kStation);
      EXPECT_EQ(pane->isDisabled.get(), c.disabled);
      EXPECT_EQ(w.center.rzDisabledBundleMap.contains(kStation), c.disabled);
      EXPECT_EQ(wasLogged(w.tp, platform::log::Level::Default, std::string("Disabling...") + kStation),
                c.disabled);
    };
    platform::runtime::detach(w.center.loadLegacy(), platform::runtime::concurrentExecutor());
    w.tp.runtime().runUntilIdle();
    judged("at launch");
    // The same file is judged again by the managed reload, started on the main executor, and the
    // outcome must not change.
    platform::runtime::detach(w.center.reloadAvailablePanesForMDM(), platform::runtime::mainExecutor());
    w.tp.runtime().runUntilIdle();
    judged("after a reload");
  }
}

}  // namespace

}  // namespace mendrel
