// The host delegate's callbacks, called as the framework would call them.

#include <gtest/gtest.h>

#include "app/alerts/AlertManager.h"
#include "app/analytics/Analytics.h"
#include "app/center/RzCenter.h"
#include "app/panes/AppQuitMonitor.h"
#include "app/panes/RzBundle.h"
#include "app/sidebar/HistoryManager.h"
#include "app/testing/TestExtensionFixtures.h"
#include "app/testing/TestWindowSide.h"

namespace mendrel {

namespace {

using namespace fixtures;
using platform::testing::TestPlatform;
using platform::ui::StyledText;
using Delegate = RzExtensionBundle::HostDelegate;
using Settings::NavigationToken;
using Settings::SettingsNavigationPath;

// Runs `f` off the main thread, as the framework's thread would.
void offMain(TestPlatform& tp, std::function<void()> f) {
  // The call returns after the posted work has run, with the main-actor jobs it queued in turn. A
  // test can therefore let `f` capture locals by reference and check the results on the next line.
  platform::runtime::concurrentExecutor().post(std::move(f));
  tp.runtime().runUntilIdle();
}

// The fixture puts one real extension entry and an undo manager into the shared center, as the
// delegate reaches the window side through services and not through its own members. The delegate
// itself holds the entry and the personality "P1", and has no subpane, so its undo actions and the
// end of its hosting count as the pane's.
class HostDelegateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installScripted(tp);
    bundle = std::make_shared<RzExtensionBundle>(
        makeExtension(tp, "/Library/Addonry/Extensions/Pets.appex", "com.example.pets"));
    center.rzBundleMap[bundle->identifier] = bundle;
    center.undoManger = undo;
    delegate = std::make_shared<Delegate>(bundle, "P1");
  }
  // Registers an entry that records how it was opened, and hands it back so that a test can read
  // its instantiation count and last arguments.
  std::shared_ptr<ReadyBundle> addReady(const std::string& id) {
    auto b = std::make_shared<ReadyBundle>(id);
    center.rzBundleMap[id] = b;
    return b;
  }
  // Declared first, so the platform is in place before the singletons below are first asked for,
  // and is destroyed after the other members.
  TestWindowSide tp;
  RzCenter& center = RzCenter::shared();
  HistoryManager& history = HistoryManager::shared();
  // The fixture keeps its own reference, so the actions can still be counted after a test takes
  // the manager away from the center.
  std::shared_ptr<platform::ui::UndoManager> undo = std::make_shared<platform::ui::UndoManager>();
  std::shared_ptr<RzExtensionBundle> bundle;
  std::shared_ptr<Delegate> delegate;
};

// Symbols and labels are used as pairs, and only if both lists are there with equal length. Two
// symbols with one label add nothing: the result is the plain subtitle, or no text at all where
// there is no subtitle either.
TEST(HostDelegateSubtitleTest, TheSubtitleIsTheSubtitleThenEachSymbolAndLabel) {
  using Config = Settings::TitlebarConfiguration;
  using Strings = std::vector<std::string>;
  StyledText a = StyledText::symbol("a"), b = StyledText::symbol("b");
  struct Case {
    Config config;
    std::optional<StyledText> text;
  } cases[] = {
      {Config{"T", "Sub", Strings{"a", "b"}, Strings{"1", "2"}},
       StyledText("Sub") + a + StyledText("1") + b + StyledText("2")},
      {Config{"T", std::nullopt, Strings{"a"}, Strings{"1"}}, a + StyledText("1")},
      {Config{"T", "Sub", Strings{"a", "b"}, Strings{"1"}}, StyledText("Sub")},
      {Config{"T", std::nullopt, Strings{"a", "b"}, Strings{"1"}}, std::nullopt},
      {Config{"T", "Sub", std::nullopt, Strings{"1"}}, StyledText("Sub")},
      {Config{}, std::nullopt},
  };
  // The pointer difference is the index of the case, which names the failing row.
  for (const Case& c : cases) EXPECT_EQ(Delegate::subtitleText(c.config), c.text) << &c - cases;
}

TEST_F(HostDelegateTest, TitlesAndTheTitlebarArriveOnTheMainActor) {
  offMain(tp, [&] {
    delegate->updateTitlebar(
        {"Pets", "3 pets", std::vector<std::string>{"dog"}, std::vector<std::string>{" Rex"}});
    // This sets the primary title, a value apart from the titlebar's title, so "Pets" and "Rex"
    // are both expected below.
    delegate->navigationTitleDidChange(std::string("Rex"));
  });
  EXPECT_EQ(bundle->navigationTitle.get(), "Pets");
  EXPECT_EQ(bundle->navigationSubTitle.get(),
            StyledText("3 pets") + StyledText::symbol("dog") + StyledText(" Rex"));
  EXPECT_EQ(bundle->titlebarConfiguration.get()->subtitle, "3 pets");
  EXPECT_EQ(bundle->navigationTitlePrimary.get(), "Rex");

  // Without a title the title stays; a title of none logs "<empty>".
  offMain(tp, [&] {
    // The titlebar's title is written only when the configuration has one, while the subtitle is
    // replaced each time. "Pets" therefore survives this call and "3 pets" with its symbol does
    // not.
    delegate->updateTitlebar({std::nullopt, "Sub", std::nullopt, std::nullopt});
    delegate->navigationTitleDidChange(std::nullopt);
  });
  EXPECT_EQ(bundle->navigationTitle.get(), "Pets");
  EXPECT_EQ(bundle->navigationSubTitle.get(), StyledText("Sub"));
  EXPECT_EQ(bundle->navigationTitlePrimary.get(), std::nullopt);
  EXPECT_TRUE(tp.log().contains("<empty>"));
}

// These two callbacks check the thread and return without queueing anything, so a dropped update
// is not delivered later either. Each call logs its own error, which makes two for the two calls.
TEST_F(HostDelegateTest, UiUpdatesOffTheMainThreadAreDroppedWithOneError) {
  offMain(tp, [&] {
    delegate->didBeginHosting();
    delegate->navigationSubtitleDidChange(StyledText("late"));
  });
  size_t errors = 0;
  // The comparison adds 1 for each message that equals the error text exactly.
  for (const auto& m : tp.log().messages("com.velmora.mendrel"))
    errors += m == "Got UI update Vantic on secondary thread!";
  EXPECT_EQ(errors, 2u);
  EXPECT_EQ(bundle->navigationSubtitleAttributed.get(), std::nullopt);
  // This flag shows whether the delegate told the center that hosting began: it stays false while
  // the call is dropped and turns true at the end of the test.
  EXPECT_FALSE(center.finishedExtendedAppLaunch.get());

  // On the main thread they act; a subpane's beginning is not the pane's.
  delegate->navigationSubtitleDidChange(StyledText("now"));
  EXPECT_EQ(bundle->navigationSubtitleAttributed.get(), StyledText("now"));
  // The delegate looks only at whether a subpane controller is set, so an empty one is enough to
  // make it hold back the report.
  bundle->subpaneExtensionViewController = std::make_shared<Settings::SettingsExtensionHostViewController>();
  delegate->didBeginHosting();
  EXPECT_FALSE(center.finishedExtendedAppLaunch.get());
  bundle->subpaneExtensionViewController.reset();
  delegate->didBeginHosting();
  EXPECT_TRUE(center.finishedExtendedAppLaunch.get());
}

TEST_F(HostDelegateTest, NavigationTokensFeedTheHistoryOnlyWhileNoSubpaneIsOpen) {
  int told = 0;
  auto sub = center.navigationStackDidChangeSubject.sink([&](auto) { ++told; });
  // The token carries a path, a title and the pushed-content flag. One callback has to spread them
  // to the entry, the history and the center's subject.
  NavigationToken deeper{SettingsNavigationPath({"home", "Rex"}), "Rex", true};
  offMain(tp, [&] { delegate->navigationStackDidChange(deeper); });
  EXPECT_EQ(bundle->currentNavigationToken, deeper);
  EXPECT_EQ(bundle->navigationTitlePrimary.get(), "Rex");
  EXPECT_TRUE(bundle->hasPushedContent.get());
  EXPECT_EQ(told, 1);
  ASSERT_EQ(history.history.size(), 1u);
  // The history keys an entry by its identifier and the delegate's personality, joined by "*". The
  // requests for paths and for their removal pass the same pair, so they find this item.
  EXPECT_EQ(history.history[0]->bundleID, "com.example.pets*P1");

  NavigationToken other{SettingsNavigationPath({"home", "Tom"}), "Tom", true};
  bundle->subpaneExtensionViewController = std::make_shared<Settings::SettingsExtensionHostViewController>();
  // With a subpane open the entry still stores the token, but the job stops there. Title, history
  // and subject keep what "Rex" left, so the count stays at 1.
  offMain(tp, [&] { delegate->navigationStackDidChange(other); });
  EXPECT_EQ(bundle->currentNavigationToken, other);
  EXPECT_EQ(bundle->navigationTitlePrimary.get(), "Rex");
  EXPECT_EQ(told, 1);
  EXPECT_EQ(history.history.size(), 1u);

  // The history answers for this key, and takes paths away.
  std::vector<SettingsNavigationPath> paths;
  offMain(tp, [&] { delegate->requestNavigationPathsFromHistory([&](auto p) { paths = p; }); });
  // Tom's path is missing because its token came while the subpane was open.
  EXPECT_EQ(paths, (std::vector{SettingsNavigationPath({"home", "Rex"})}));
  offMain(tp, [&] { delegate->removeNavigation(paths); });
  EXPECT_TRUE(history.history.empty());
}

TEST_F(HostDelegateTest, SwitchToSelectsPanesAndGoesBack) {
  auto other = addReady("com.example.other");
  auto initial = addReady(RzCenter::initialBundleID());

  // A pane with an arguments text: selected with that key only, reported as a redirect.
  offMain(tp, [&] { delegate->switchTo("com.example.other", std::string("Feeding")); });
  ASSERT_EQ(other->instantiations, 1);
  ASSERT_NE(other->lastArguments, nullptr);
  // The text becomes the key of the arguments object, and nothing else in it is filled.
  EXPECT_EQ(other->lastArguments->keyString, "Feeding");
  EXPECT_EQ(other->lastArguments->documentURL, std::nullopt);
  EXPECT_FALSE(other->lastArguments->historyEvent);
  auto pending = platform::runtime::syncWait(Analytics::shared().pendingNavigation());
  EXPECT_EQ(pending, (Analytics::Navigation{"com.example.other", NavigationMethods::redirect}));
  EXPECT_TRUE(tp.log().contains("Switch to com.example.other Optional(\"Feeding\")"));

  // Other commands do nothing, also with a text.
  center.select(std::nullopt, nullptr);
  // The selection was cleared first, so a command mistaken for a pane would show up as a selected
  // identifier. The bare "cmd_" matters here too: the prefix alone marks a command.
  offMain(tp, [&] {
    delegate->switchTo("cmd_reload", std::string("x"));
    delegate->switchTo("cmd_", std::nullopt);
  });
  EXPECT_EQ(center.selectedBundleID, std::nullopt);

  // Going back without a history selects the initial pane, without arguments.
  offMain(tp, [&] { delegate->switchTo("cmd_goback", std::nullopt); });
  EXPECT_EQ(center.selectedBundleID, RzCenter::initialBundleID());
  EXPECT_EQ(initial->lastArguments, nullptr);

  // With a history it re-opens the entry before the current one.
  history.append(std::make_shared<HistoryItem>(noToken, "com.example.other", HistoryItem::IsFollowUp::no, "O",
                                               "O", noTitlePrimary));
  history.append(std::make_shared<HistoryItem>(noToken, "com.example.pets", HistoryItem::IsFollowUp::no, "P",
                                               "P", noTitlePrimary));
  history.append(std::make_shared<HistoryItem>(noToken, "com.example.other", HistoryItem::IsFollowUp::no, "O",
                                               "O", noTitlePrimary));
  offMain(tp, [&] { delegate->switchTo("cmd_goback", std::nullopt); });
  // Three items put the current index at 2, and going back makes it 1. One item is left on each
  // side, so both directions stay possible, and the middle item is the fixture's own entry.
  EXPECT_EQ(history.currentIndex, 1);
  EXPECT_TRUE(history.canGoBackPending);
  EXPECT_TRUE(history.canGoForwardPending);
  EXPECT_EQ(center.selectedBundleID, "com.example.pets");
}

TEST_F(HostDelegateTest, UndoActionsAreRegisteredForTheEntryAndPerformedThroughIt) {
  // The recording pane becomes the entry's object, so an undo that passes through the entry leaves
  // a trace in its calls.
  auto pane = std::make_shared<RecordingPane>();
  bundle->setObject(pane);
  offMain(tp, [&] {
    delegate->registerUndoAction("Rename Rex", "u1", "");
    delegate->registerUndoAction("", "u2", "");
  });
  EXPECT_EQ(undo->actionCount(), 2u);
  EXPECT_EQ(undo->undoActionName(), "");  // the empty label named nothing
  // Undoing takes the newest action, the unnamed one, and its handler calls `undoLast` once. The
  // action below it then gives its name to the manager.
  undo->undo();
  EXPECT_EQ(undo->undoActionName(), "Rename Rex");
  EXPECT_EQ(pane->calls, (std::vector<std::string>{"undoLast"}));

  // Removing all removes this entry's, and leaves those of other panes.
  undo->registerUndo(this, [] {});
  offMain(tp, [&] { delegate->registerUndoAction("Rename Tom", "u4", ""); });
  offMain(tp, [&] { delegate->removeAllUndoActions(); });
  // Three actions were waiting: "Rename Rex", the test's own and "Rename Tom". The two with the
  // entry as target go, and the test's own remains.
  EXPECT_EQ(undo->actionCount(), 1u);
  undo->removeAllActions();

  // Without an undo manager nothing happens.
  center.undoManger.reset();
  offMain(tp, [&] { delegate->registerUndoAction("x", "u3", ""); });
  EXPECT_EQ(undo->actionCount(), 0u);
}

TEST_F(HostDelegateTest, TheEndOfAHostingClearsTransactionsAndAlertsOnErrors) {
  // The delegate compares the entry's identifier with a constant, so the special case is reached
  // only with this exact text.
  const std::string passwords = "com.velmora.Passwords-Settings.extension";
  auto passwordsBundle = std::make_shared<RzExtensionBundle>(
      makeExtension(tp, "/System/Library/Addonry/Extensions/Passwords.appex", passwords));
  center.rzBundleMap[passwords] = passwordsBundle;
  addReady(RzCenter::initialBundleID());
  // An alert is skipped for an error only if domain, code and identifier all match. The third row
  // differs in the identifier and the last in the domain, and both expect the alert again.
  struct Case {
    const char* name;
    std::shared_ptr<RzExtensionBundle> bundle;
    platform::OptionalError error;
    bool alert;
    bool selectsInitial;
  } cases[] = {
      {"no error", bundle, std::nullopt, false, false},
      {"any error", bundle, platform::Error("com.example", 1, "It broke."), true, false},
      {"code 15, another pane", bundle, platform::Error(Settings::YpAddonryErrorDomain, 15, "Not now."), true,
       false},
      {"code 15, passwords", passwordsBundle, platform::Error(Settings::YpAddonryErrorDomain, 15, "Locked."),
       false, true},
      {"code 15 elsewhere, passwords", passwordsBundle, platform::Error("com.example", 15, "Other."), true,
       false},
  };
  // Selection, alert and transactions live in shared objects, so each round sets them anew and
  // does not inherit the result of the row before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    center.select(std::nullopt, nullptr);
    AlertManager::shared().setIsPresented(false);
    AppQuitMonitor::shared().openTransaction(c.bundle->identifier, "busy", std::nullopt);
    AppQuitMonitor::shared().openTransaction("com.example.keep", "busy", std::nullopt);
    // The target must be the same pointer that the delegate passes on removal. It casts to this
    // base class, and a pointer to another type of the same object may hold another address.
    undo->registerUndo(static_cast<SettingsBundle*>(c.bundle.get()), [] {});
    undo->registerUndo(this, [] {});
    auto d = std::make_shared<Delegate>(c.bundle, std::nullopt);
    offMain(tp, [&] { d->didEndHosting(c.error); });

    auto left = AppQuitMonitor::shared().transactions();
    // An assertion that ends the test, as the next line reads the first element.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, "com.example.keep");
    EXPECT_EQ(AlertManager::shared().isPresented(), c.alert);
    if (c.alert) {
      EXPECT_EQ(AlertManager::shared().title(), platform::ui::Text::localized("Preferences Error"));
      EXPECT_EQ(AlertManager::shared().description(),
                platform::ui::Text::verbatim(c.error->localizedDescription));
    }
    // The entry's own undo actions go with an alert; the others' stay.
    EXPECT_EQ(undo->actionCount(), c.alert ? 1u : 2u);
    EXPECT_EQ(center.selectedBundleID == RzCenter::initialBundleID(), c.selectsInitial);
    // Cleared so that the next round starts from its own two actions.
    undo->removeAllActions();
  }
  EXPECT_TRUE(tp.log().contains("com.example.pets Optional(Error Domain=com.example Code=1 \"It broke.\")"));
  EXPECT_TRUE(tp.log().contains("com.example.pets nil"));
}

// The callback with one argument logs and then calls the one with two, which logs again. As the
// identifier is the entry's both times, the lines are equal.
TEST_F(HostDelegateTest, AMilestoneIsLoggedTwiceWithTheEntrysIdentifier) {
  offMain(tp, [&] { delegate->signal("loaded"); });
  EXPECT_EQ(tp.log().messages("com.velmora.mendrel"),
            (std::vector<std::string>{"com.example.pets signal: loaded", "com.example.pets signal: loaded"}));
}

TEST_F(HostDelegateTest, WhatAnExtensionSendsIsLoggedOnlyInPart) {
  // About a million characters (1 << 20 is 1,048,576), far above the limit of 1000 that is checked
  // for each record.
  const std::string big(1 << 20, 'z');
  const NavigationToken token{SettingsNavigationPath({"home", big}), big, true};
  // The order of the rows counts: "navigation stack" puts the long path into the history, and
  // "paths from the history" needs it there to have something to log.
  struct Case {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"switchTo", [&] { delegate->switchTo(big, big); }},
      {"displayScene", [&] { delegate->displayScene(big, big, big, [](bool) {}); }},
      {"signal", [&] { delegate->signal(big); }},
      {"signal of another", [&] { delegate->signal(big, big); }},
      {"accessory view", [&] { delegate->updateAccessoryView(big, big, std::nullopt); }},
      {"undo action", [&] { delegate->registerUndoAction(big, big, big); }},
      {"navigation stack", [&] { delegate->navigationStackDidChange(token); }},
      {"title", [&] { delegate->navigationTitleDidChange(big); }},
      {"paths from the history", [&] { delegate->requestNavigationPathsFromHistory([](auto) {}); }},
      {"removed paths", [&] { delegate->removeNavigation({token.navigationPath.value()}); }},
      {"end", [&] { delegate->didEndHosting(platform::Error("com.example", 1, big)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tp.log().clear();
    offMain(tp, c.call);
    bool logged = false;
    for (const auto& record : tp.log().records()) {
      // A run of three shows that part of the text did reach the log, so leaving it out altogether
      // would fail as well.
      logged = logged || record.message.find("zzz") != std::string::npos;
      EXPECT_LT(record.message.size(), 1000u) << record.file << ":" << record.line << " "
                                              << record.message.substr(0, 100);
    }
    EXPECT_TRUE(logged);
  }
  // A key that may come from the user's typing is logged as private data.
  tp.log().clear();
  offMain(tp, [&] { delegate->switchTo("com.example.other", std::string("Fee")); });
  for (const auto& record : tp.log().records()) {
    if (record.message.find("Fee") != std::string::npos) {
      // The full message keeps the key, and its redacted form must not.
      EXPECT_EQ(record.redacted.find("Fee"), std::string::npos);
    }
  }
}

}  // namespace

}  // namespace mendrel
