/*
 * Checks the navigation history at three levels: entries compared as plain values, the history
 * driven by direct append and removal calls, and the history following the centre as panes are
 * shown. The first fixture hands panes and tokens straight to the shared HistoryManager. The flow
 * fixture makes a pane current through RzCenter, runs the loop until idle and then reads what was
 * recorded. A step back to another pane is checked in two stages: the index moves and the pane is
 * selected at once, while the target is cleared and the flags are published when that pane is
 * shown.
 */
#include "app/sidebar/HistoryManager.h"

#include <gtest/gtest.h>

#include "app/analytics/Analytics.h"
#include "app/center/RzCenter.h"
#include "app/sidebar/RzSiderbarItem.h"
#include "app/testing/TestExtensionFixtures.h"
#include "app/testing/TestSidebarFixtures.h"
#include "app/testing/TestWindowSide.h"
#include "platform/testing/TestPlatform.h"

namespace mendrel {

namespace {

using platform::testing::TestPlatform;
using Settings::NavigationToken;
using Settings::SettingsNavigationPath;

// An empty path with pushed false is a root token to these tests, and the same empty path with
// pushed true is not. The title may be left out.
NavigationToken token(std::vector<std::string> path, bool pushed, std::optional<std::string> title = {}) {
  return NavigationToken{SettingsNavigationPath(std::move(path)), std::move(title), pushed};
}

// Gives the keys in history order, so that one comparison checks order, count and repeats. Two
// pages of one pane show up as the same key twice, since tokens are not included.
std::vector<std::string> keys(const HistoryManager& h) {
  std::vector<std::string> out;
  for (const auto& e : h.history) out.push_back(e->bundleID);
  return out;
}

// Drives the history by hand, with no pane put on screen. tp is declared before history because
// members are initialised in that order, and the window side has to stand before the shared
// manager is asked for.
class HistoryManagerTest : public ::testing::Test {
 protected:
  // The label differs from the id on purpose: pane("a") is labelled "a label", so a title taken
  // from the label can be told from one taken from the identifier.
  std::shared_ptr<SettingsBundle> pane(const std::string& id) {
    auto b = std::make_shared<SettingsBundle>(id);
    b->iconLabel.set(id + " label");
    return b;
  }
  TestWindowSide tp;
  HistoryManager& history = HistoryManager::shared();
};

// Takes one history through the rules for repeats, each step building on the entries the step
// before left. It ends with three entries: the root of a, page x of a, and b under a personality.
TEST_F(HistoryManagerTest, PushesFollowTheRulesOnRepeats) {
  auto a = pane("a"), b = pane("b");
  history.appendToHistory(a, noPersonality, noToken);
  EXPECT_EQ(history.currentIndex, 0);
  EXPECT_FALSE(history.canGoBack.get());
  EXPECT_FALSE(history.canGoForward.get());
  EXPECT_EQ(history.history[0]->navigationTitle, "a label");  // no title yet: the icon label

  history.appendToHistory(a, noPersonality, noToken);  // shown again, no token: dropped
  EXPECT_EQ(keys(history), (std::vector<std::string>{"a"}));

  history.appendToHistory(a, noPersonality, token({}, false));  // a root token replaces the bare entry
  ASSERT_EQ(history.history.size(), 1u);
  EXPECT_TRUE(history.history[0]->token.has_value());

  // The path {"x"} differs from the root's empty path, so this adds a second entry, where the root
  // token above replaced the first.
  history.appendToHistory(a, noPersonality, token({"x"}, true, "X"));
  history.appendToHistory(a, noPersonality, token({"x"}, true, "X again"));  // same page: replaced in place
  ASSERT_EQ(history.history.size(), 2u);
  EXPECT_EQ(history.history[1]->navigationTitle, "X again");
  history.appendToHistory(a, noPersonality, noToken);  // no token while a page is shown: dropped
  EXPECT_EQ(history.history.size(), 2u);

  // The personality becomes part of the key, so this entry is stored as "b*uuid" and not as "b".
  history.appendToHistory(b, "uuid", noToken);
  EXPECT_EQ(keys(history), (std::vector<std::string>{"a", "a", "b*uuid"}));
  EXPECT_EQ(history.currentIndex, 2);
  EXPECT_TRUE(history.canGoBack.get());
  // Paths come back in history order: the empty path of the root entry, then the pushed page. The
  // entry without a token contributes none, and the lookup for plain b below is empty.
  EXPECT_EQ(history.navigationPaths("a", std::nullopt),
            (std::vector<SettingsNavigationPath>{SettingsNavigationPath(), SettingsNavigationPath({"x"})}));
  EXPECT_TRUE(history.navigationPaths("b", std::nullopt).empty());
}

// Sets currentIndex and targetItem directly to stand in for a step back, so that the append rules
// can be checked without the centre. While a target is pending, an entry with the target's key but
// another page is dropped; the matching page ends the wait, and so does an entry with another key.
TEST_F(HistoryManagerTest, AppendDropsTheEntriesAheadAndATargetHoldsItsKey) {
  auto a = pane("a"), b = pane("b"), c = pane("c");
  history.appendToHistory(a, noPersonality, token({"p"}, true));
  history.appendToHistory(b, noPersonality, noToken);
  history.currentIndex = 0;  // as after a step back
  history.targetItem = history.history[0];
  history.appendToHistory(a, noPersonality, noToken);  // the target's pane, not yet its page
  EXPECT_EQ(keys(history), (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(history.targetItem, nullptr);
  history.appendToHistory(a, noPersonality, token({"p"}, true));  // the target arrives
  EXPECT_EQ(history.targetItem, nullptr);
  EXPECT_EQ(history.history.size(), 2u);

  // The index is still 0 and b lies ahead of it. The append first cuts the list behind index 0, so
  // [a, b] becomes [a, c] and the index moves to 1.
  history.appendToHistory(c, noPersonality, noToken);
  EXPECT_EQ(keys(history), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(history.currentIndex, 1);

  // A target that never arrives ends with an entry for another key, which is recorded.
  history.targetItem = history.history[0];
  // The index is 1, the last entry, so nothing lies ahead to be dropped. The new entry goes after
  // c even though the target was entry 0.
  history.appendToHistory(b, noPersonality, noToken);
  EXPECT_EQ(history.targetItem, nullptr);
  EXPECT_EQ(keys(history), (std::vector<std::string>{"a", "c", "b"}));
}

// Removal can leave two equal entries side by side, and these have to be merged or a step back
// would seem to do nothing. Taking b out of [a /p, b, a /p] therefore leaves a single entry, with
// the index on it.
TEST_F(HistoryManagerTest, RemovalCollapsesRepeatsAndRecoversBelowZero) {
  auto a = pane("a"), b = pane("b");
  history.append(std::make_shared<HistoryItem>(token({"p"}, true), "a", HistoryItem::IsFollowUp::no, "t", "t",
                                               noTitlePrimary));
  history.append(
      std::make_shared<HistoryItem>(noToken, "b", HistoryItem::IsFollowUp::no, "t", "t", noTitlePrimary));
  history.append(std::make_shared<HistoryItem>(token({"p"}, true), "a", HistoryItem::IsFollowUp::no, "t", "t",
                                               noTitlePrimary));
  // allPaths removes the pane's entries whatever their page, which includes an entry without a
  // token like this one.
  history.removeNavigationPathsFromHistory("b", noPersonality, allPaths);
  EXPECT_EQ(keys(history), (std::vector<std::string>{"a"}));  // the two "a" pages collapsed
  EXPECT_EQ(history.currentIndex, 0);

  // Only the listed page goes this time, but it is the sole entry: index 0 less 1 would be -1. The
  // history is emptied instead, the index is set to 0 and both flags are false.
  history.removeNavigationPathsFromHistory(
      "a", noPersonality, std::vector<SettingsNavigationPath>{SettingsNavigationPath({"p"})});
  EXPECT_TRUE(history.history.empty());
  EXPECT_EQ(history.currentIndex, 0);
  EXPECT_FALSE(history.canGoBack.get());
  EXPECT_FALSE(history.canGoForward.get());
  EXPECT_TRUE(tp.log().contains(
      "a decreasing currentIndex below 0! Dumping history and starting over for recovery."));
  // The dump describes the state before the recovery: the index is still 0, one step is to be
  // taken off it, and the entry is still listed.
  EXPECT_TRUE(tp.log().contains("Current index: 0, index diff: 1"));
  EXPECT_TRUE(tp.log().contains("Paths to remove: [/p]"));
  EXPECT_TRUE(tp.log().contains("History: [a: " + token({"p"}, true).description() + "]"));
}

// The pane is found by the entry's key in the centre's rzBundleMap, so it has to be put there
// first. Its titles then come from the entry, "Deep" and "Primary", and not from its own label "a
// label".
TEST_F(HistoryManagerTest, LoadingAnEntryReopensItsPaneAndReportsHistory) {
  auto& center = RzCenter::shared();
  auto a = pane("a");
  center.rzBundleMap["a"] = a;
  history.append(std::make_shared<HistoryItem>(token({"deep"}, true, "Deep"), "a",
                                               HistoryItem::IsFollowUp::no, "Deep", "A", "Primary"));
  history.loadItemAtCurrentIndex();
  tp.runtime().runUntilIdle();
  EXPECT_EQ(a->navigationTitle.get(), "Deep");
  EXPECT_EQ(a->navigationTitlePrimary.get(), "Primary");
  EXPECT_EQ(history.targetItem, history.history[0]);
  EXPECT_EQ(center.selectedBundleID, "a");
  auto reported = platform::runtime::syncWait(Analytics::shared().pendingNavigation());
  EXPECT_EQ(reported, (Analytics::Navigation{"a", NavigationMethods::history}));

  history.currentIndex = 5;  // outside: nothing
  // The load above left entry 0 as the target. Clearing it first makes the null check below show
  // that an index outside the list sets no target.
  history.targetItem.reset();
  history.loadItemAtCurrentIndex();
  EXPECT_EQ(history.targetItem, nullptr);
}

// Entries are equal when key and page agree. With a path that is not empty, pushed makes no
// difference. With an empty path it does: a root token equals no token at all, while a pushed
// token with an empty path does not.
TEST(HistoryItemTest, EqualityComparesKeysAndPages) {
  auto item = [](std::string key, std::optional<NavigationToken> t) {
    return HistoryItem(std::move(t), std::move(key), HistoryItem::IsFollowUp::no, "", "", noTitlePrimary);
  };
  EXPECT_TRUE(item("a", std::nullopt) == item("a", std::nullopt));
  EXPECT_FALSE(item("a", std::nullopt) == item("b", std::nullopt));
  EXPECT_TRUE(item("a", token({"x"}, true)) == item("a", token({"x"}, false)));
  EXPECT_FALSE(item("a", token({"x"}, true)) == item("a", token({"y"}, true)));
  EXPECT_TRUE(item("a", token({}, false)) == item("a", std::nullopt));  // a root token
  EXPECT_FALSE(item("a", token({}, true)) == item("a", std::nullopt));  // not a root token
  // The constructor takes the parent before the scene, while the description names the scene
  // first.
  EXPECT_EQ(
      HistorySubpaneItem(noToken, "ext", HistoryItem::IsFollowUp::no, "", "", noTitlePrimary, "host", "scene")
          .description(),
      "ext scene: scene parent: host");
  EXPECT_EQ(item("a", std::nullopt).description(), "a: nil");
}

// The history as the window side runs it: following the centre, stepping back through
// it, with a sidebar whose selection a test sets.
class HistoryFlowTest : public ::testing::Test {
 protected:
  // Registers the pane as well as making it, because a step back looks panes up in rzBundleMap by
  // their key. A ReadyBundle also keeps its last arguments, which lets a test see how it was
  // opened.
  std::shared_ptr<fixtures::ReadyBundle> ready(const std::string& id) {
    auto b = std::make_shared<fixtures::ReadyBundle>(id);
    b->iconLabel.set(id);
    center.rzBundleMap[id] = b;
    return b;
  }
  // The window shows the pane: it becomes the centre's pane on screen.
  void show(const std::shared_ptr<SettingsBundle>& b) {
    // This makes the pane current without going through select, so selectedBundleID is left alone.
    // Running until idle lets the work that follows finish, and the history can be read as soon as
    // show returns.
    center.setCurrentBundleFinal(b);
    tp.runtime().runUntilIdle();
  }
  std::optional<Analytics::Navigation> reported() {
    return platform::runtime::syncWait(Analytics::shared().pendingNavigation());
  }

  // Has to stay ahead of the two references below, which are bound to shared objects while the
  // fixture is being built.
  fixtures::SidebarTestWindowSide tp;
  RzCenter& center = RzCenter::shared();
  HistoryManager& history = HistoryManager::shared();
};

// goBack moves the index and asks the centre to select the pane, but canGoBack and canGoForward
// keep their old values until the pane is on screen. The arriving pane must match the target, or
// it would be recorded as a new entry and the way forward would be lost.
TEST_F(HistoryFlowTest, GoingBackReselectsThroughTheCentreAndPublishesWhenThePaneIsShown) {
  auto a = ready("com.example.a"), b = ready("com.example.b");
  std::vector<bool> back, forward;
  // Subscribed before the first pane is shown, so that both lists hold each value published during
  // the test, beginning with the current one.
  auto backSink = history.canGoBack.sink([&](bool v) { back.push_back(v); });
  auto forwardSink = history.canGoForward.sink([&](bool v) { forward.push_back(v); });
  std::vector<std::string> historyEvents;
  auto events =
      center.historyNavigationEvent.sink([&](const std::string& id) { historyEvents.push_back(id); });

  show(a);
  show(b);
  EXPECT_EQ(keys(history), (std::vector<std::string>{"com.example.a", "com.example.b"}));
  EXPECT_TRUE(history.canGoBack.get());

  history.goBack();
  EXPECT_EQ(history.currentIndex, 0);
  EXPECT_TRUE(history.canGoBack.get()) << "published once the pane is shown";
  EXPECT_EQ(center.selectedBundleID, "com.example.a");
  ASSERT_TRUE(a->lastArguments);
  EXPECT_TRUE(a->lastArguments->historyEvent);
  EXPECT_EQ(a->lastArguments->navigationToken, std::nullopt);
  tp.runtime().runUntilIdle();
  EXPECT_EQ(historyEvents, (std::vector<std::string>{"com.example.a"}));
  EXPECT_EQ(reported(), (Analytics::Navigation{"com.example.a", NavigationMethods::history}));

  // goBack has only selected the pane. This call plays the window's part by putting it on screen,
  // which completes the step.
  show(a);
  EXPECT_FALSE(history.canGoBack.get());
  EXPECT_TRUE(history.canGoForward.get());
  EXPECT_EQ(history.targetItem, nullptr) << "the target arrived";
  EXPECT_EQ(history.history.size(), 2u) << "and was not recorded again";
  // At subscription, then for each pane shown: the pending flags, then the push.
  EXPECT_EQ(back, (std::vector<bool>{false, false, false, false, true, false}));
  // Each list has six values: one at subscription, two for each of the first two panes, and one
  // for the last, where the target arrives and nothing is pushed. The fifth comes from the push of
  // b, when going back first becomes possible.
  EXPECT_EQ(forward, (std::vector<bool>{false, false, false, false, false, true}));

  // The next push drops the entry ahead.
  show(ready("com.example.c"));
  EXPECT_EQ(keys(history), (std::vector<std::string>{"com.example.a", "com.example.c"}));
}

// Both entries belong to one pane: show records its root and the append adds page p. The step back
// therefore needs no new selection, only the page closed.
TEST_F(HistoryFlowTest, SteppingBackWithinThePaneOnScreen) {
  auto a = ready("com.example.a");
  show(a);
  history.appendToHistory(a, noPersonality, token({"p"}, true, "Page"));
  // Set by hand to stand for the page being on screen, so that there is something for the step
  // back to pop.
  a->hasPushedContent.set(true);
  std::vector<std::string> stackChanges;
  auto sub = center.navigationStackDidChangeSubject.sink(
      [&](auto bundle) { stackChanges.push_back(bundle->identifier); });

  // Back onto the root entry of the pane on screen: its pushed content is popped, no
  // target is set, and the flags are published at once.
  history.goBack();
  EXPECT_FALSE(a->hasPushedContent.get());
  EXPECT_EQ(stackChanges, (std::vector<std::string>{"com.example.a", "com.example.a"}))
      << "the history's notice, then closing the subpane's";
  // The pane is already on screen, so there is no arrival to wait for. A target left here would
  // hold back later entries for the same key.
  EXPECT_EQ(history.targetItem, nullptr);
  EXPECT_FALSE(history.canGoBack.get());
  EXPECT_TRUE(history.canGoForward.get());

  history.goBack();  // at the first entry: nothing
  EXPECT_EQ(history.currentIndex, 0);
  tp.runtime().runUntilIdle();  // the navigation report
}

// A follow-up pane is shown by one bundle but recorded under the sidebar row that opened it. The
// selected row's followUpDirectLoadID names the bundle on screen, so the entry takes the row's id
// and is marked as a follow-up.
TEST_F(HistoryFlowTest, FollowUpEntriesAreRecordedUnderTheirRowAndReopenedThroughTheSidebar) {
  const std::string rowID = "com.velmora.FollowUpSettings.FollowUpSettingsExtension*U1";
  auto direct = ready("com.example.direct");
  ready(rowID);  // the follow-up pane's personality entry
  auto row = RzSiderbarItem::make(rowID);
  row->followUpDirectLoadID = "com.example.direct";
  tp.sidebar.selected = row;
  show(direct);
  ASSERT_EQ(history.history.size(), 1u);
  EXPECT_EQ(history.history[0]->bundleID, rowID);
  EXPECT_TRUE(history.history[0]->isFollowUp);

  // With no row selected the pane is recorded under its own identifier.
  tp.sidebar.selected = nullptr;
  show(ready("com.example.other"));
  EXPECT_EQ(history.history[1]->bundleID, "com.example.other");
  EXPECT_FALSE(history.history[1]->isFollowUp);

  // The sidebar selects the row as a click does: the direct-load pane opens.
  tp.sidebar.onSelectFromHistory = [&](const std::string&) {
    tp.sidebar.selected = row;
    center.select("com.example.direct", nullptr);
  };
  // This step goes through the sidebar, whose callback selects the direct-load pane in turn. That
  // inner selection must not count as the user moving on, or the target would be dropped and
  // showing the pane would add a third entry.
  history.goBack();
  EXPECT_EQ(tp.sidebar.historySelections, (std::vector<std::string>{rowID}));
  EXPECT_NE(history.targetItem, nullptr) << "the sidebar's own selection is the step back";
  show(direct);
  EXPECT_EQ(history.targetItem, nullptr);
  EXPECT_EQ(history.history.size(), 2u);
  EXPECT_EQ(reported(), (Analytics::Navigation{rowID, NavigationMethods::history}));
}

// A new pane list prunes the history, but entries of panes that are not listed themselves can
// still be valid. The subpane depends on its parent's place in the list, and the embedded pane on
// embeddedBundles.
TEST_F(HistoryFlowTest, ASubpaneEntryFollowsItsParentInThePaneList) {
  auto parent = ready("com.example.parent");
  auto other = ready("com.example.other");
  center.availablePanes.set({parent, other});
  tp.runtime().runUntilIdle();
  history.subpaneShown("com.example.sub", "Sub", "com.example.parent", "scene");
  show(other);
  fixtures::installScripted(tp);
  auto embedded = std::make_shared<RzExtensionBundle>(
      fixtures::makeExtension(tp, "/Library/Addonry/Extensions/Embedded.appex", "com.example.embedded"));
  // The embedded pane is entered here alone and never in availablePanes, so this map is what keeps
  // its entry through both list changes.
  center.embeddedBundles["com.example.embedded"] = embedded;
  show(embedded);
  ASSERT_EQ(history.history.size(), 3u);

  // Only the order changes, so no entry may be lost.
  center.availablePanes.set({other, parent});
  tp.runtime().runUntilIdle();
  EXPECT_EQ(keys(history),
            (std::vector<std::string>{"com.example.sub", "com.example.other", "com.example.embedded"}))
      << "a subpane stays while its parent is listed, an embedded pane while it is embedded";

  center.availablePanes.set({other});
  tp.runtime().runUntilIdle();
  EXPECT_EQ(keys(history), (std::vector<std::string>{"com.example.other", "com.example.embedded"}));
  // The index was 2, on the embedded pane. One entry before it has gone, so 1 still points at the
  // same pane.
  EXPECT_EQ(history.currentIndex, 1);
}

// A subpane is reopened by selecting its parent and having that load it. The target stays the
// subpane's entry while the centre's selected pane is the parent, so the two differ until the
// subpane comes up.
TEST_F(HistoryFlowTest, ASubpaneIsReopenedThroughItsParentAndAFailedStepDoesNotStopRecording) {
  fixtures::installScripted(tp);
  auto parent = std::make_shared<RzExtensionBundle>(
      fixtures::makeExtension(tp, "/Library/Addonry/Extensions/Parent.appex", "com.example.parent"));
  center.rzBundleMap[parent->identifier] = parent;
  // The entry is keyed by the subpane, "com.example.sub", and also names the parent and scene
  // needed to open it again.
  history.subpaneShown("com.example.sub", "Sub", "com.example.parent", "scene");
  show(ready("com.example.b"));

  history.goBack();
  EXPECT_NE(parent->subpaneExtensionViewController, nullptr) << "the parent loads the subpane";
  EXPECT_EQ(center.selectedBundleID, "com.example.parent");
  EXPECT_EQ(reported(), (Analytics::Navigation{"com.example.parent", NavigationMethods::history}));
  ASSERT_NE(history.targetItem, nullptr);
  EXPECT_EQ(history.targetItem, history.history[0]);

  // The subpane never comes up (its extension is not there). The user goes on.
  tp.runtime().runUntilIdle();
  EXPECT_NE(history.targetItem, nullptr);
  auto c = ready("com.example.c");
  // Selecting another pane ends the wait at once, before that pane is on screen. The index is 0
  // after the step back, so showing c then drops b and gives [sub, c].
  center.select("com.example.c", nullptr);
  EXPECT_EQ(history.targetItem, nullptr);
  show(c);
  EXPECT_EQ(keys(history), (std::vector<std::string>{"com.example.sub", "com.example.c"}));
  EXPECT_EQ(history.currentIndex, 1);
  EXPECT_TRUE(history.canGoBack.get());
}

// The index moves to 0 although the pane can no longer be found, but no target is set and the
// flags keep their earlier values. show does not select, so an empty selectedBundleID proves that
// the step selected nothing either.
TEST_F(HistoryFlowTest, AnEntryWhosePaneIsGoneIsNotReopened) {
  show(ready("com.example.a"));
  show(ready("com.example.b"));
  center.rzBundleMap.erase("com.example.a");
  history.goBack();
  EXPECT_EQ(history.currentIndex, 0);
  EXPECT_EQ(history.targetItem, nullptr);
  EXPECT_TRUE(history.canGoBack.get()) << "nothing is published";
  EXPECT_EQ(center.selectedBundleID, std::nullopt);
}

}  // namespace

}  // namespace mendrel
