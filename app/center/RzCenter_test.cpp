/*
 * Drives the shared RzCenter through selection, hosting, window requests, enabling and disabling,
 * and lookups. Tests put panes straight into rzBundleMap, ask for one with select and then call
 * runUntilIdle, because results such as currentBundle and the alerts are settled in queued
 * main-actor turns. ReadyBundle finishes its load inside instantiate and counts the calls it gets,
 * which shows what the centre asked of a pane. A finished load sets currentBundle, whereas
 * currentBundleFinal is the pane on screen, so several tests set one or the other by hand to reach
 * the state they need.
 */
#include "app/center/RzCenter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/alerts/AlertManager.h"
#include "app/testing/TestPaneFixtures.h"
#include "app/testing/TestWindowSide.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/prefpanes/KwPreferencePane.h"

namespace mendrel {

namespace {

namespace prefpanes = platform::prefpanes;
using platform::testing::TestPlatform;
using platform::ui::Text;
using namespace fixtures;
using BundlePtr = std::shared_ptr<SettingsBundle>;

// An entry that is loadable and ready at once, and counts what it is asked.
class ReadyBundle : public SettingsBundle {
 public:
  using SettingsBundle::SettingsBundle;
  // The base class refuses to load, so without this override a select would end in an alert.
  bool canLoad() const override { return true; }
  // The completion runs before this returns, and nullopt reports success. The count and the
  // arguments are stored first, so they are already right when the centre reacts.
  void instantiate(std::shared_ptr<OpenBundleArguments> arguments, Completion completion) override {
    ++instantiations;
    lastArguments = arguments;
    completion(std::nullopt);
  }
  // Counts and then passes the call on, so the base class still does its own part of unselecting.
  void didUnselect() override {
    ++unselects;
    SettingsBundle::didUnselect();
  }
  void popNavigationStack() override { ++pops; }
  int instantiations = 0, unselects = 0, pops = 0;
  std::shared_ptr<OpenBundleArguments> lastArguments;
};

class RzCenterTest : public ::testing::Test {
 protected:
  std::shared_ptr<ReadyBundle> add(const std::string& id) {
    auto b = std::make_shared<ReadyBundle>(id);
    center.rzBundleMap[id] = b;
    return b;
  }
  // Declared before `center`, so the test platform is in place when RzCenter::shared() is called.
  // Members are initialised in this order.
  TestWindowSide tp;
  RzCenter& center = RzCenter::shared();
};

TEST_F(RzCenterTest, SelectLoadsARegisteredPaneAndRefusesOthers) {
  auto a = add("com.example.a");
  EXPECT_FALSE(center.select("com.example.none", nullptr));
  EXPECT_TRUE(tp.log().contains("com.example.none is nil or not in bundleMap!"));

  auto stashed = std::make_shared<OpenBundleArguments>("kept");
  // Puts in by hand what an earlier, postponed request would have left. The next request has no
  // arguments of its own and so takes these.
  center.openArgumentStash["com.example.a"] = stashed;
  EXPECT_TRUE(center.select("com.example.a", nullptr));
  EXPECT_EQ(a->instantiations, 1);
  EXPECT_EQ(a->lastArguments, stashed);  // taken from the stash
  EXPECT_TRUE(center.openArgumentStash.empty());
  tp.runtime().runUntilIdle();
  // instantiate was already called inside select, but currentBundle is checked after the queue has
  // run.
  EXPECT_EQ(center.currentBundle, a);

  // The selected pane again: without arguments it steps back inside the pane on screen;
  // with arguments they are applied and the window is asked to show.
  center.setCurrentBundleFinal(a);
  EXPECT_TRUE(center.select("com.example.a", nullptr));
  EXPECT_EQ(a->pops, 1);
  // The signal is toggled, not set to a fixed value, so it is compared with its value just before
  // the request.
  bool signal = WindowManager::shared().openWindowSignal.get();
  EXPECT_TRUE(center.select("com.example.a", std::make_shared<OpenBundleArguments>("k")));
  EXPECT_NE(WindowManager::shared().openWindowSignal.get(), signal);
  EXPECT_TRUE(tp.log().contains("Should not be called Optional(OpenBundleArguments)"));

  // No identifier clears everything; the pane on screen is unselected.
  int before = a->unselects;
  // False here means that no pane was selected, although the clearing itself was carried out.
  EXPECT_FALSE(center.select(std::nullopt, nullptr));
  EXPECT_EQ(center.currentBundle, nullptr);
  EXPECT_EQ(center.currentBundleFinal(), nullptr);
  EXPECT_EQ(center.selectedBundleID, std::nullopt);
  EXPECT_EQ(a->unselects, before + 1);
}

TEST_F(RzCenterTest, APaneThatCannotLoadIsAlertedEveryTime) {
  auto broken = std::make_shared<SettingsBundle>("com.example.broken");  // the base cannot load
  center.rzBundleMap[broken->identifier] = broken;
  center.select(broken->identifier, nullptr);
  tp.runtime().runUntilIdle();
  EXPECT_EQ(center.failedPrefPanes, (std::vector<std::string>{"com.example.broken"}));
  EXPECT_EQ(AlertManager::shared().title(), Text::localized("Preferences Error"));
  EXPECT_EQ(AlertManager::shared().description(), Text::localized("CouldNotLoad %@", {"???"}));
}

// The host that reports is a different object from the pane being loaded. They belong together by
// identifier: com.example.host is the part of com.example.host:scene before the colon, and it is
// the scene that goes on screen.
TEST_F(RzCenterTest, BeginningToHostPutsThePaneBeingLoadedOnScreen) {
  auto shown = add("com.example.shown");
  auto scene = add("com.example.host:scene");
  auto undo = std::make_shared<platform::ui::UndoManager>();
  center.undoManger = undo;
  // Otherwise the window request made when hosting begins would just be remembered until the
  // sidebar is ready.
  center.sidebarIsReady = true;
  center.setCurrentBundleFinal(shown);
  // An undo step of the outgoing pane, which must be gone once another pane takes its place.
  undo->registerUndo(shown.get(), [] {});

  center.currentBundle = scene;
  auto host = std::make_shared<SettingsBundle>("com.example.host");
  center.bundleDidBeginHosting(host);
  EXPECT_EQ(center.currentBundleFinal(), scene);
  EXPECT_EQ(shown->unselects, 1);
  EXPECT_FALSE(undo->canUndo());
  EXPECT_TRUE(center.finishedExtendedAppLaunch.get());
  EXPECT_TRUE(tp.log().contains("com.example.host"));
  EXPECT_TRUE(tp.log().contains("openWindowSignal: false force:true"));

  // Another entry's hosting leaves the screen alone.
  center.bundleDidBeginHosting(std::make_shared<SettingsBundle>("com.example.other"));
  EXPECT_EQ(center.currentBundleFinal(), scene);
}

TEST_F(RzCenterTest, AShowRequestBeforeTheSidebarIsReadyIsRemembered) {
  center.showWindowIfReady(RzCenter::Force::yes);
  EXPECT_TRUE(tp.log().contains("Show window request but sidebar is not ready!"));
  // The optional holds the force flag of the waiting request, here true. Empty means that none is
  // waiting.
  EXPECT_EQ(center.showWindowWhenSidebarIsReady, true);
  EXPECT_FALSE(WindowManager::shared().openWindowSignal.get());
  center.sidebarIsReady = true;
  center.showWindowIfReady(RzCenter::Force::no);
  EXPECT_TRUE(WindowManager::shared().openWindowSignal.get());
  EXPECT_EQ(center.showWindowWhenSidebarIsReady, std::nullopt);
  // A second toggle would turn the signal back to false, so an unforced request must leave a
  // raised signal alone.
  center.showWindowIfReady(RzCenter::Force::no);  // already signalled, not forced
  EXPECT_TRUE(WindowManager::shared().openWindowSignal.get());
}

TEST_F(RzCenterTest, ProcessEnablesAndDisablesRegisteredPanes) {
  auto pane = add("com.example.p");
  // The subtitle is a number on purpose: a label that is not a string is left empty, and the rest
  // of the request still takes effect.
  center.process({{"settings_identifier", "com.example.p"},
                  {"enabled_state", false},
                  {"body_title", "Off"},
                  {"body_subtitle", 3}});
  EXPECT_TRUE(pane->isDisabled.get());
  EXPECT_EQ(pane->disabledLabel.get(), "Off");
  EXPECT_EQ(pane->disabledSubLabel.get(), std::nullopt);
  EXPECT_EQ(center.rzDisabledBundleMap.count("com.example.p"), 1u);

  // Enabling clears the labels even though this request carries a title.
  center.process({{"settings_identifier", "com.example.p"}, {"enabled_state", true}, {"body_title", "x"}});
  EXPECT_FALSE(pane->isDisabled.get());
  EXPECT_EQ(pane->disabledLabel.get(), std::nullopt);
  EXPECT_TRUE(center.rzDisabledBundleMap.empty());

  struct Drop {
    nlohmann::json request;
    std::string reason;
  };
  // The identifier is checked before the state, so the empty request reports the identifier. Case
  // counts, so com.example.P is unknown, and the text "false" is not accepted as a boolean.
  const Drop drops[] = {
      {nlohmann::json::object(), " (missing `settings_identifier`)"},
      {{{"settings_identifier", 5}, {"enabled_state", true}}, " (missing `settings_identifier`)"},
      {{{"settings_identifier", "com.example.P"}, {"enabled_state", true}}, " (can not find com.example.P)"},
      {{{"settings_identifier", "com.example.p"}, {"enabled_state", "false"}}, " (missing `enabled_state`)"},
  };
  for (const Drop& d : drops) {
    center.process(d.request);
    EXPECT_TRUE(tp.log().contains("Dropping request " + d.request.dump() + d.reason)) << d.request.dump();
  }
  // The last dropped request named this very pane, and it is still enabled.
  EXPECT_FALSE(pane->isDisabled.get());
}

TEST_F(RzCenterTest, ShownPanesAndLookups) {
  auto a = add("com.example.a");
  auto scene = add("com.example.a:scene");
  // Same identifier, different object: adding compares objects, so both are listed, while removing
  // compares identifiers and takes out both.
  auto twin = std::make_shared<SettingsBundle>("com.example.a");
  int writes = 0;
  auto s = center.availablePanes.sink([&](const auto&) { ++writes; });
  writes = 0;
  center.setPaneShown(a, Shown::yes);
  center.setPaneShown(a, Shown::yes);  // the same object: no write
  center.setPaneShown(twin, Shown::yes);
  EXPECT_EQ(center.availablePanes.get(), (std::vector<BundlePtr>{a, twin}));
  center.setPaneShown(twin, Shown::no);  // every entry with the identifier
  EXPECT_TRUE(center.availablePanes.get().empty());
  center.setPaneShown(twin, Shown::no);  // one write even when nothing left
  // One write for a, none for its repeat, one for the twin and one for each of the two removals
  // make four.
  EXPECT_EQ(writes, 4);

  EXPECT_EQ(center.bundle(std::nullopt, IdentifierMatch::orPrefix), nullptr);
  // The prefix fits both com.example.a and its scene pane, yet the scene pane is found only by its
  // full identifier, as below.
  EXPECT_EQ(center.bundle("com.example", IdentifierMatch::orPrefix), a);  // never a scene pane
  EXPECT_EQ(center.bundle("com.example", IdentifierMatch::exact), nullptr);
  EXPECT_EQ(center.bundle("com.example.a:scene", IdentifierMatch::orPrefix), scene);
}

// The legacy pane on screen answers "later": the switch waits for that pane's own
// notification, and a notification of another pane does not release it.
TEST_F(RzCenterTest, ALegacyPaneThatAnswersLaterHoldsTheSwitch) {
  fs::path dir = makePane(tp, "/Library/PreferencePanes/T.prefpane",
                          {{"JbBundleIdentifier", "com.example.t"}, {"KwPrefPaneIconLabel", "T"}});
  TestPaneKnobs knobs(dir / "Code/libqxtestpane.so");
  auto legacy = RzLegacyBundle::make(prefpanes::KwPrefPaneBundle::make(dir));
  center.rzBundleMap[legacy->identifier] = legacy;
  auto next = add("com.example.next");

  ASSERT_TRUE(center.select(legacy->identifier, nullptr));
  tp.runtime().runUntilIdle();
  ASSERT_EQ(center.currentBundleFinal(), legacy);
  EXPECT_EQ(knobs.count("didSelect"), 1);

  // Each request first asks the legacy pane on screen; selectedBundleID already names it.
  auto askAgain = [&] {
    // An accepted switch leaves selectedBundleID on `next`, and asking for it again would count as
    // a repeat. The legacy pane is still on screen, so putting these two back is enough to make it
    // the pane that is asked.
    center.currentBundle = legacy;
    center.selectedBundleID = legacy->identifier;
  };
  // A cancel given at once: nothing was selected, and the selection stays with the
  // legacy pane.
  knobs.set("unselect", prefpanes::kUnselectCancel);
  EXPECT_FALSE(center.select(next->identifier, nullptr));
  EXPECT_EQ(next->instantiations, 0);
  EXPECT_EQ(center.selectedBundleID, legacy->identifier);

  askAgain();
  knobs.set("unselect", prefpanes::kUnselectNow);
  EXPECT_TRUE(center.select(next->identifier, nullptr));
  EXPECT_EQ(next->instantiations, 1);

  askAgain();
  knobs.set("unselect", prefpanes::kUnselectLater);
  EXPECT_TRUE(center.select(next->identifier, nullptr));
  EXPECT_EQ(next->instantiations, 1);
  auto stranger = std::make_shared<prefpanes::KwPreferencePane>();
  // Sends the same kind of reply from an unrelated pane. If the sender were not checked, this
  // would start the load.
  stranger->replyToShouldUnselect(true);  // another pane's notification
  EXPECT_EQ(next->instantiations, 1);
  knobs.finishUnselect(1);  // the legacy pane's own, taken on the main actor
  // The answer has arrived but waits in the main actor's queue, so the count is still the one from
  // the "now" round.
  EXPECT_EQ(next->instantiations, 1);
  tp.runtime().runUntilIdle();
  EXPECT_EQ(next->instantiations, 2);
  // The question was closed by the first answer, so a second one finds nothing waiting and starts
  // no third load.
  knobs.finishUnselect(1);  // answered once only
  tp.runtime().runUntilIdle();
  EXPECT_EQ(next->instantiations, 2);
}

}  // namespace

}  // namespace mendrel
