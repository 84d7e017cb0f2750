// Selection and loading, on the virtual clock: unselect replies, a load that is still
// running, the sign-in gate, refusals, and what a finished load publishes.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/alerts/AlertManager.h"
#include "app/alerts/VelmoraAccountAlertManager.h"
#include "app/center/RzCenter.h"
#include "app/testing/TestBundleFixtures.h"
#include "app/testing/TestCenterFixtures.h"
#include "app/testing/TestPaneFixtures.h"
#include "platform/prefpanes/KwPrefPaneBundle.h"
#include "platform/prefpanes/KwPreferencePane.h"
#include "platform/prefs/Store.h"

namespace mendrel {

namespace {

namespace prefpanes = platform::prefpanes;
using namespace fixtures;
using platform::plist::Array;
using platform::ui::Text;
using BundlePtr = RzCenter::BundlePtr;
using Answer = UnselectingPane::Answer;

// A new object is made on every call, and the tests compare arguments as shared pointers, so two
// keys with the same text would still count as different.
std::shared_ptr<OpenBundleArguments> key(std::string k) {
  return std::make_shared<OpenBundleArguments>(std::move(k));
}

// A legacy test pane, registered; `info` adds Info keys.
std::shared_ptr<RzLegacyBundle> legacyPane(CenterWorld& w, const std::string& name,
                                           platform::plist::Dictionary info = {}) {
  // Set after the caller's entries, so these two keys win over entries of the same name in `info`.
  // With the name "Shown" the bundle identifier becomes com.example.Shown.
  info["JbBundleIdentifier"] = "com.example." + name;
  info["KwPrefPaneIconLabel"] = name;
  fs::path dir = makePane(w.tp, "/Library/PreferencePanes/" + name + ".prefpane", std::move(info));
  auto pane = RzLegacyBundle::make(prefpanes::KwPrefPaneBundle::make(dir));
  // Registered under the identifier the bundle itself reports, so a later select with
  // pane->identifier finds this entry.
  w.center.rzBundleMap[pane->identifier] = pane;
  return pane;
}

// An extension pane that loads at once without hosting anything.
using ExtensionPane = Ready<RzExtensionBundle>;

// The attributes go into the extension itself. The tests below use them to demand a sign-in or to
// name hosted panes.
std::shared_ptr<ExtensionPane> extensionPane(CenterWorld& w, const std::string& id,
                                             platform::plist::Dictionary attributes = {}) {
  auto extension =
      makeExtension(w.tp, "/System/Library/Addonry/Extensions/" + id + ".appex", id, std::move(attributes));
  auto pane = std::make_shared<ExtensionPane>(extension);
  w.center.rzBundleMap[id] = pane;
  return pane;
}

// Runs the same switch once for each answer. The result of select covers just the moment of the
// call: a "later" gives true even when it ends in a refusal, so the outcome is checked again after
// the queue has run.
TEST(SelectionTest, ThePaneOnScreenDecidesWhetherItMayBeLeft) {
  struct Case {
    int64_t answer;                  // the legacy pane's answer
    std::optional<int> laterAnswer;  // how a "later" ends
    // selectAnswer is what select returns at once, loaded is what holds after the main actor has
    // run. They differ in the last case, where a "later" ends with 0.
    bool selectAnswer, loaded;
  };
  const Case cases[] = {
      {prefpanes::kUnselectNow, std::nullopt, true, true},
      {prefpanes::kUnselectCancel, std::nullopt, false, false},
      {prefpanes::kUnselectLater, 1, true, true},
      {prefpanes::kUnselectLater, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.answer) + " then " + std::to_string(c.laterAnswer.value_or(-1)));
    // A fresh world for each case, so the instantiation counts start at zero and no pane or
    // selection is carried over.
    CenterWorld w;
    auto shown = legacyPane(w, "Shown");
    // The path must name the library inside the bundle that legacyPane has just made, since the
    // knobs steer that pane's answers.
    TestPaneKnobs knobs(
        w.tp.paths().resolve("/Library/PreferencePanes/Shown.prefpane/Code/libqxtestpane.so"));
    auto next = w.add("com.example.next");
    w.show(shown);
    // The question goes to the pane that is shown, so the case means nothing unless this one
    // really loaded.
    ASSERT_EQ(w.center.currentBundle, shown);

    knobs.set("unselect", c.answer);
    EXPECT_EQ(w.center.select(next->identifier, nullptr), c.selectAnswer);
    if (c.laterAnswer) {
      // While the answer is open the selection already names the next pane, but its load has not
      // begun.
      EXPECT_EQ(next->instantiations, 0);
      EXPECT_EQ(w.center.selectedBundleID, next->identifier);
      knobs.finishUnselect(*c.laterAnswer);
    }
    w.tp.runtime().runUntilIdle();
    EXPECT_EQ(next->instantiations, c.loaded ? 1 : 0);
    // Both branches are turned into BundlePtr because the two pointer types have no common type
    // for the conditional.
    EXPECT_EQ(w.center.currentBundle, c.loaded ? BundlePtr(next) : BundlePtr(shown));
    // A refusal gives the selection back to the pane that stays.
    EXPECT_EQ(w.center.selectedBundleID, c.loaded ? next->identifier : shown->identifier);
    // Even a finished load of `next` moves currentBundle alone. The pane on screen is a separate
    // state and is still the legacy one here.
    EXPECT_EQ(w.center.currentBundleFinal(), shown);
  }
}

// The legacy pane announces its later answer on whatever thread it likes: the selection
// goes on from there on the main actor.
TEST_F(CenterTest, ALegacyPanesLaterAnswerFromAnotherThreadIsTakenOnTheMainActor) {
  auto shown = legacyPane(*this, "Shown");
  TestPaneKnobs knobs(tp.paths().resolve("/Library/PreferencePanes/Shown.prefpane/Code/libqxtestpane.so"));
  auto next = add("com.example.next");
  show(shown);
  knobs.set("unselect", prefpanes::kUnselectLater);
  ASSERT_TRUE(center.select(next->identifier, nullptr));

  // The join ends the thread before the checks, so the unchanged state below shows that the answer
  // was queued and not acted on in the calling thread.
  std::thread([&] { knobs.finishUnselect(1); }).join();
  EXPECT_EQ(next->instantiations, 0);
  EXPECT_EQ(center.currentBundle, shown);
  tp.runtime().runUntilIdle();
  EXPECT_EQ(next->instantiations, 1);
  EXPECT_EQ(center.currentBundle, next);
}

// Two requests leave two open questions to pane A, and a reply counts only while its own request
// is still the latest. Both a stale refusal and a stale consent are tried.
TEST_F(CenterTest, AReplyForASelectionThatWasReplacedDoesNothing) {
  auto a = add("com.example.a");
  auto b = add("com.example.b");
  auto c = add("com.example.c");
  show(a);
  auto object = std::make_shared<UnselectingPane>();
  object->answer = Answer::later;
  a->setObject(object);

  EXPECT_TRUE(center.select("com.example.b", nullptr));
  EXPECT_TRUE(center.select("com.example.c", nullptr));
  // Every select asked the pane again: held[0] belongs to the request for B and held[1] to the one
  // for C.
  ASSERT_EQ(object->held.size(), 2u);
  object->answerHeld(0, false);  // B's refusal: C keeps the selection
  EXPECT_EQ(center.selectedBundleID, "com.example.c");
  object->answerHeld(1, true);
  tp.runtime().runUntilIdle();
  EXPECT_EQ(c->instantiations, 1);
  EXPECT_EQ(center.currentBundle, c);

  // A → B → C again, with B's "now" arriving after C was selected.
  show(a);
  // The two replies of the first round are still in the list. Without clearing it, index 0 would
  // not be B's new question.
  object->held.clear();
  EXPECT_TRUE(center.select("com.example.b", nullptr));
  EXPECT_TRUE(center.select("com.example.c", nullptr));
  object->answerHeld(0, true);
  tp.runtime().runUntilIdle();
  // C's own question is still open, so nothing loads: B's consent neither loads B nor stands in
  // for C's answer.
  EXPECT_EQ(b->instantiations, 0);
  EXPECT_EQ(center.currentBundle, a);
}

TEST_F(CenterTest, ARequestForThePaneBeingLoadedJoinsItsLoad) {
  auto a = add("com.example.a");
  auto b = add("com.example.b");
  show(a);
  // Keeps the load open until finishLoad, so the requests in between meet a pane that is selected
  // but not yet loaded.
  b->holdLoad = true;
  auto first = key("first");
  auto second = key("second");
  auto document = OpenBundleArguments::withDocument("file:///tmp/d.txt");
  ASSERT_TRUE(center.select("com.example.b", first));
  // Read after the first request, so the comparison at the end covers the joined ones. A bool
  // cannot count: an equal value means an even number of toggles.
  bool signal = WindowManager::shared().openWindowSignal.get();
  EXPECT_TRUE(center.select("com.example.b", second));
  EXPECT_TRUE(center.select("com.example.b", nullptr));
  EXPECT_TRUE(center.select("com.example.b", document));
  EXPECT_TRUE(a->applied.empty());  // not the pane loaded before
  EXPECT_EQ(a->pops, 0);
  EXPECT_EQ(b->instantiations, 1);
  // The running load keeps the arguments it was started with. Those of the joined requests are
  // applied after it, in the order they came.
  EXPECT_EQ(b->lastArguments, first);

  b->finishLoad();
  tp.runtime().runUntilIdle();
  // Three requests joined, but the one without arguments leaves nothing to apply and no step back,
  // so two entries remain.
  ASSERT_EQ(b->applied.size(), 2u);
  EXPECT_EQ(b->applied[0], std::make_pair(second, false));
  EXPECT_EQ(b->applied[1], std::make_pair(document, true));           // a document instead of a reveal
  EXPECT_EQ(WindowManager::shared().openWindowSignal.get(), signal);  // toggled twice
  EXPECT_EQ(center.currentBundle, b);

  // Once loaded, the selected pane again: back one level without arguments, the
  // arguments and a window request with them.
  center.setCurrentBundleFinal(b);
  // The step back needs b as currentBundle and as the pane on screen, which is why it was put
  // there by hand first.
  EXPECT_TRUE(center.select("com.example.b", nullptr));
  EXPECT_EQ(b->pops, 1);
  EXPECT_TRUE(center.select("com.example.b", first));
  EXPECT_EQ(b->applied.back(), std::make_pair(first, false));
  EXPECT_NE(WindowManager::shared().openWindowSignal.get(), signal);
}

TEST_F(CenterTest, GoingBackLogsWhatItCannotDo) {
  auto general = add("com.velmora.mendrel.GeneralSettings");
  auto about = add("com.velmora.Specora.AboutExtension");
  auto other = add("com.example.other");
  center.popNavigationStack(nullptr);
  center.popNavigationStack(general);
  EXPECT_TRUE(wasLogged(tp, platform::log::Level::Error, "Should never happen!"));

  center.setCurrentBundleFinal(about);
  center.popNavigationStack(about);
  EXPECT_EQ(about->pops, 1);
  // General has loaded while About, embedded in it, is still on screen.
  center.selectedBundleID = general->identifier;
  // Set by hand instead of through a load, so that currentBundle is General while
  // currentBundleFinal is still About. The select below is accepted, but the mismatch is logged
  // and General does not step back.
  center.currentBundle = general;
  EXPECT_TRUE(center.select(general->identifier, nullptr));
  EXPECT_TRUE(wasLogged(tp, platform::log::Level::Error,
                        "currentBundle and currentBundleFinal differ. Error in flow above."));
  center.popNavigationStack(other);
  EXPECT_TRUE(
      wasLogged(tp, platform::log::Level::Error, "Do not know how to pop stack for com.example.other"));
  EXPECT_EQ(general->pops + other->pops, 0);
}

// The gate refuses the request but keeps its arguments under the pane's identifier, so that a
// plain request after the sign-in can still open the pane where the first one pointed.
TEST_F(CenterTest, APaneThatNeedsAnAccountWaitsForTheSignIn) {
  auto shown = add("com.example.shown");
  show(shown);
  auto pane = extensionPane(*this, "com.example.account", {{"requiresVelmoraIDSignIn", true}});
  // The label is what fills the placeholder in the alert's title.
  pane->iconLabel.set("Account");
  auto args = key("k");
  EXPECT_FALSE(center.select(pane->identifier, args));
  auto& alert = VelmoraAccountAlertManager::shared();
  EXPECT_TRUE(alert.isPresented());
  EXPECT_EQ(alert.title(), Text::localized("VELMORAID_SIGN_IN %@", {"Account"}));
  EXPECT_EQ(alert.requestingBundle(), pane);
  EXPECT_EQ(center.openArgumentStash.at(pane->identifier), args);
  // The refusal comes before the selection changes, so the pane shown earlier stays selected.
  EXPECT_EQ(center.selectedBundleID, shown->identifier);

  // A request without arguments drops what was stashed; a new one stashes again.
  EXPECT_FALSE(center.select(pane->identifier, nullptr));
  EXPECT_FALSE(center.openArgumentStash.contains(pane->identifier));
  EXPECT_FALSE(center.select(pane->identifier, args));

  tp.setSetting("accounts.skelvo.primary", "someone@example.com");
  // The same request without arguments that emptied the stash above now uses it, because the gate
  // is open: the pane gets `args`, and the entry is taken out.
  EXPECT_TRUE(center.select(pane->identifier, nullptr));
  EXPECT_EQ(pane->lastArguments, args);
  EXPECT_TRUE(center.openArgumentStash.empty());
  EXPECT_EQ(center.selectedBundleID, pane->identifier);
}

// Every refusal must raise an alert again, even for a pane that has already failed. One pane
// reports that it cannot load, the other has no remote view.
TEST_F(CenterTest, APaneThatCannotLoadIsRefusedWithAnAlert) {
  auto cannot = add("com.example.cannot");
  cannot->loadable = false;
  cannot->iconLabel.set("Cannot");
  auto remote = add("com.example.remote");
  remote->remoteView = false;
  remote->iconLabel.set("Remote");
  auto& alert = AlertManager::shared();
  struct Step {
    std::shared_ptr<CenterPane> pane;
    Text title;
    std::optional<Text> description;
  };
  // The order matters: the two rows for `remote` expect different alerts, the mismatch at its
  // first refusal and the general error at its second.
  const Step steps[] = {
      {cannot, Text::localized("Preferences Error"), Text::localized("CouldNotLoad %@", {"Cannot"})},
      {cannot, Text::localized("Preferences Error"), Text::localized("CouldNotLoad %@", {"Cannot"})},
      {remote, Text::localized("CouldNotLoad_ArchMisMatch %@", {"Remote"}), std::nullopt},
      {remote, Text::localized("Preferences Error"), Text::localized("CouldNotLoad %@", {"Remote"})},
  };
  for (const Step& s : steps) {
    // Clears the selection, so that no step is taken for a repeated request for the selected pane.
    center.selectedBundleID.reset();
    // The alert manager is shared and still presents the alert of the step before. Without this
    // the check right after select would fail from the second step on.
    alert.setIsPresented(false);
    EXPECT_FALSE(center.select(s.pane->identifier, nullptr));
    EXPECT_FALSE(alert.isPresented());  // in a later main-actor turn
    tp.runtime().runUntilIdle();
    EXPECT_TRUE(alert.isPresented());
    EXPECT_EQ(alert.title(), s.title);
    EXPECT_EQ(alert.description(), s.description);
    EXPECT_EQ(s.pane->instantiations, 0);
  }
  // Both panes were refused twice, yet each is recorded once, in the order of the first failure.
  EXPECT_EQ(center.failedPrefPanes, (std::vector<std::string>{"com.example.cannot", "com.example.remote"}));
  EXPECT_EQ(center.currentBundle, nullptr);
}

// A disabled pane goes on screen without being instantiated, and the traces of an ordinary
// finished load, the legacy width and the recorded extension path, must stay as they were.
TEST_F(CenterTest, ADisabledPaneIsShownWithoutLoading) {
  auto extension = extensionPane(*this, "com.example.ext");
  show(extension);
  auto disabled = add("com.example.disabled");
  disabled->isDisabled.set(true);
  auto& store = platform::prefs::store();
  auto before = store.appValue(RzCenter::kCurrentExtensionURL, store.applicationDomain());
  // The extension's load must have left a value here. Comparing two missing values at the end
  // would prove nothing.
  ASSERT_TRUE(before);
  int widthWrites = 0;
  auto sub = center.usesLegacyWidth.sink([&](bool) { ++widthWrites; });
  // Drops any call made by the subscription itself, so the count covers later writes.
  widthWrites = 0;

  EXPECT_TRUE(center.select(disabled->identifier, nullptr));
  // The request is accepted at once, but the switch happens in a later main-actor turn.
  EXPECT_EQ(center.currentBundle, extension);
  tp.runtime().runUntilIdle();
  EXPECT_EQ(center.currentBundle, disabled);
  EXPECT_EQ(center.currentBundleFinal(), disabled);
  EXPECT_EQ(disabled->instantiations, 0);
  EXPECT_EQ(widthWrites, 0);
  EXPECT_EQ(store.appValue(RzCenter::kCurrentExtensionURL, store.applicationDomain()), before);
}

TEST_F(CenterTest, AFinishedLoadRecordsTheExtensionPathInThePreferenceFile) {
  auto extension = extensionPane(*this, "com.example.ext");
  auto other = add("com.example.other");
  auto file = tp.paths().configHome / "Preferences/com.velmora.mendrel.plist";
  // Reads the file itself and not the store, to see what was really written. An unreadable file, a
  // root that is not a dictionary, a missing key and a value that is not a string all give
  // nullopt.
  auto stored = [&]() -> std::optional<std::string> {
    tp.runtime().advance(std::chrono::seconds(2));  // the store writes on its own
    auto root = platform::plist::readFile(file);
    if (!root) return std::nullopt;
    const auto* dict = root->dictionary();
    if (!dict) return std::nullopt;
    auto it = dict->find(RzCenter::kCurrentExtensionURL);
    if (it == dict->end() || !it->second.string()) return std::nullopt;
    return *it->second.string();
  };
  show(extension);
  EXPECT_EQ(stored(), extension->ext.bundle()->location().string());
  // This pane is not an extension, so its load must remove the path recorded for the one before
  // it.
  show(other);
  EXPECT_EQ(stored(), std::nullopt);
}

TEST(SelectionTest, TheLegacyWidthAtWidthFactorOne) {
  struct Case {
    std::optional<int64_t> minimumWidth;
    bool legacyWidth;
    // Counts writes, not changes of value: two when the pane fits, one when it does not.
    int writes;
  };
  // 723 - 215 - 1 = 507 fits the default window.
  const Case cases[] = {{507, false, 2}, {508, true, 1}, {std::nullopt, true, 1}};
  // A minimum of 507 just fits and needs no legacy width, while 508 is one too many. A pane that
  // declares no minimum is given the legacy width too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minimumWidth.value_or(-1));
    CenterWorld w;
    platform::plist::Dictionary info;
    // The key is left out altogether in the third case, which differs from declaring a minimum of
    // zero.
    if (c.minimumWidth) info["KwPrefPaneMinimumWidth"] = *c.minimumWidth;
    auto pane = legacyPane(w, "Wide", info);
    int writes = 0;
    auto sub = w.center.usesLegacyWidth.sink([&](bool) { ++writes; });
    writes = 0;
    w.show(pane);
    EXPECT_EQ(w.center.usesLegacyWidth.get(), c.legacyWidth);
    EXPECT_EQ(writes, c.writes);
    // Any other pane needs no legacy width.
    w.show(w.add("com.example.other"));
    EXPECT_FALSE(w.center.usesLegacyWidth.get());
  }
}

// Selecting an embedded pane also concerns its host: the host is marked as having pushed content
// and is the one announced, while the history event carries the identifier of the inner pane.
TEST_F(CenterTest, AFinishedLoadTellsTheHostAndTheHistory) {
  auto host = extensionPane(*this, "com.example.host", {{"hosted_bundles", Array{"com.example.inner"}}});
  auto inner = add("com.example.inner");
  std::vector<BundlePtr> changed;
  auto stack = center.navigationStackDidChangeSubject.sink([&](const BundlePtr& b) { changed.push_back(b); });
  std::vector<std::string> fromHistory;
  auto history =
      center.historyNavigationEvent.sink([&](const std::string& id) { fromHistory.push_back(id); });

  // The arguments mark the request as coming from the history. Without that mark, as in the plain
  // show below, no history event is sent.
  ASSERT_TRUE(center.select(inner->identifier, OpenBundleArguments::fromHistory(noToken)));
  tp.runtime().runUntilIdle();
  EXPECT_TRUE(host->hasPushedContent.get());
  EXPECT_EQ(changed, std::vector<BundlePtr>{host});
  EXPECT_EQ(fromHistory, std::vector<std::string>{"com.example.inner"});

  show(add("com.example.plain"));  // no history record, no host
  EXPECT_EQ(changed.size(), 1u);
  EXPECT_EQ(fromHistory.size(), 1u);
}

}  // namespace

}  // namespace mendrel
