#include "app/sidebar/HistoryManager.h"

#include <gtest/gtest.h>

#include "app/analytics/Analytics.h"
#include "app/center/RzCenter.h"
#include "app/testing/TestWindowSide.h"
#include "platform/testing/TestPlatform.h"

namespace mendrel {

namespace {

using platform::testing::TestPlatform;
using Settings::NavigationToken;
using Settings::SettingsNavigationPath;

NavigationToken token(std::vector<std::string> path, bool pushed, std::optional<std::string> title = {}) {
  return NavigationToken{SettingsNavigationPath(std::move(path)), std::move(title), pushed};
}

std::vector<std::string> keys(const HistoryManager& h) {
  std::vector<std::string> out;
  for (const auto& e : h.history) out.push_back(e->bundleID);
  return out;
}

class HistoryManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<SettingsBundle> pane(const std::string& id) {
    auto b = std::make_shared<SettingsBundle>(id);
    b->iconLabel.set(id + " label");
    return b;
  }
  TestWindowSide tp;
  HistoryManager& history = HistoryManager::shared();
};

TEST_F(HistoryManagerTest, PushesFollowTheRulesOnRepeats) {
  auto a = pane("a"), b = pane("b");
  history.appendToHistory(a, std::nullopt, std::nullopt);
  EXPECT_EQ(history.currentIndex, 0);
  EXPECT_FALSE(history.canGoBack.get());
  EXPECT_FALSE(history.canGoForward.get());
  EXPECT_EQ(history.history[0]->navigationTitle, "a label");  // no title yet: the icon label

  history.appendToHistory(a, std::nullopt, std::nullopt);  // shown again, no token: dropped
  EXPECT_EQ(keys(history), (std::vector<std::string>{"a"}));

  history.appendToHistory(a, std::nullopt, token({}, false));  // a root token replaces the bare entry
  ASSERT_EQ(history.history.size(), 1u);
  EXPECT_TRUE(history.history[0]->token.has_value());

  history.appendToHistory(a, std::nullopt, token({"x"}, true, "X"));
  history.appendToHistory(a, std::nullopt, token({"x"}, true, "X again"));  // same page: replaced in place
  ASSERT_EQ(history.history.size(), 2u);
  EXPECT_EQ(history.history[1]->navigationTitle, "X again");
  history.appendToHistory(a, std::nullopt, std::nullopt);  // no token while a page is shown: dropped
  EXPECT_EQ(history.history.size(), 2u);

  history.appendToHistory(b, "uuid", std::nullopt);
  EXPECT_EQ(keys(history), (std::vector<std::string>{"a", "a", "b*uuid"}));
  EXPECT_EQ(history.currentIndex, 2);
  EXPECT_TRUE(history.canGoBack.get());
  EXPECT_EQ(history.navigationPaths("a", std::nullopt),
            (std::vector<SettingsNavigationPath>{SettingsNavigationPath(), SettingsNavigationPath({"x"})}));
  EXPECT_TRUE(history.navigationPaths("b", std::nullopt).empty());
}

TEST_F(HistoryManagerTest, AppendDropsTheEntriesAheadAndATargetBlocksPushes) {
  auto a = pane("a"), b = pane("b"), c = pane("c");
  history.appendToHistory(a, std::nullopt, std::nullopt);
  history.appendToHistory(b, std::nullopt, std::nullopt);
  history.currentIndex = 0;  // as after a step back
  history.targetItem = history.history[0];
  history.appendToHistory(c, std::nullopt, std::nullopt);  // another pane: nothing, target stays
  EXPECT_EQ(keys(history), (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(history.targetItem, nullptr);
  history.appendToHistory(a, std::nullopt, std::nullopt);  // the target arrives
  EXPECT_EQ(history.targetItem, nullptr);
  EXPECT_EQ(history.history.size(), 2u);

  history.appendToHistory(c, std::nullopt, std::nullopt);
  EXPECT_EQ(keys(history), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(history.currentIndex, 1);
}

TEST_F(HistoryManagerTest, RemovalCollapsesRepeatsAndRecoversBelowZero) {
  auto a = pane("a"), b = pane("b");
  history.append(std::make_shared<HistoryItem>(token({"p"}, true), "a", false, "t", "t", std::nullopt));
  history.append(std::make_shared<HistoryItem>(std::nullopt, "b", false, "t", "t", std::nullopt));
  history.append(std::make_shared<HistoryItem>(token({"p"}, true), "a", false, "t", "t", std::nullopt));
  history.removeNavigationPathsFromHistory("b", std::nullopt, std::nullopt);
  EXPECT_EQ(keys(history), (std::vector<std::string>{"a"}));  // the two "a" pages collapsed
  EXPECT_EQ(history.currentIndex, 0);

  history.removeNavigationPathsFromHistory("a", std::nullopt,
                                           std::vector<SettingsNavigationPath>{SettingsNavigationPath({"p"})});
  EXPECT_TRUE(history.history.empty());
  EXPECT_EQ(history.currentIndex, 0);
  EXPECT_FALSE(history.canGoBack.get());
  EXPECT_FALSE(history.canGoForward.get());
  EXPECT_TRUE(tp.log().contains("a decreasing currentIndex below 0! Dumping history and starting over for recovery."));
  EXPECT_TRUE(tp.log().contains("Current index: 0, index diff: 1"));
  EXPECT_TRUE(tp.log().contains("Paths to remove: [/p]"));
}

TEST_F(HistoryManagerTest, LoadingAnEntryReopensItsPaneAndReportsHistory) {
  auto& center = RzCenter::shared();
  auto a = pane("a");
  center.rzBundleMap["a"] = a;
  history.append(std::make_shared<HistoryItem>(token({"deep"}, true, "Deep"), "a", false, "Deep", "A", "Primary"));
  history.loadItemAtCurrentIndex();
  tp.runtime().runUntilIdle();
  EXPECT_EQ(a->navigationTitle.get(), "Deep");
  EXPECT_EQ(a->navigationTitlePrimary.get(), "Primary");
  EXPECT_EQ(history.targetItem, history.history[0]);
  EXPECT_EQ(center.selectedBundleID, "a");
  auto reported = platform::runtime::syncWait(Analytics::shared().pendingNavigation());
  EXPECT_EQ(reported, (Analytics::Navigation{"a", NavigationMethods::history}));

  history.currentIndex = 5;  // outside: nothing
  history.targetItem.reset();
  history.loadItemAtCurrentIndex();
  EXPECT_EQ(history.targetItem, nullptr);
}

TEST(HistoryItemTest, EqualityComparesKeysAndPages) {
  auto item = [](std::string key, std::optional<NavigationToken> t) {
    return HistoryItem(std::move(t), std::move(key), false, "", "", std::nullopt);
  };
  EXPECT_TRUE(item("a", std::nullopt) == item("a", std::nullopt));
  EXPECT_FALSE(item("a", std::nullopt) == item("b", std::nullopt));
  EXPECT_TRUE(item("a", token({"x"}, true)) == item("a", token({"x"}, false)));
  EXPECT_FALSE(item("a", token({"x"}, true)) == item("a", token({"y"}, true)));
  EXPECT_TRUE(item("a", token({}, false)) == item("a", std::nullopt));   // a root token
  EXPECT_FALSE(item("a", token({}, true)) == item("a", std::nullopt));   // not a root token
  EXPECT_EQ(HistorySubpaneItem(std::nullopt, "ext", false, "", "", std::nullopt, "host", "scene").description(),
            "ext scene: scene parent: host");
  EXPECT_EQ(item("a", std::nullopt).description(), "a: nil");
}

}  // namespace

}  // namespace mendrel
