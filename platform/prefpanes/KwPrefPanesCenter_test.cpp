/*
 * Tests the pane centre, the pane bundles, the pane objects made from them and the process's
 * sudden-termination count. Each test sets up its own TestPlatform and writes pane folders below
 * its root with makePane. Posted work such as a scan or an instantiation runs when the test calls
 * runUntilIdle, so results are checked after that call. The PaneObjectTest fixture loads a real
 * test library, whose answers the tests steer and count through its knobs.
 */
#include "platform/prefpanes/KwPrefPanesCenter.h"

#include <gtest/gtest.h>

#include "platform/notify/NotificationCenter.h"
#include "platform/prefpanes/Elf.h"
#include "platform/prefpanes/Errors.h"
#include "platform/prefpanes/ProcessInfo.h"
#include "platform/prefpanes/testpane/TestPaneKnobs.h"
#include "platform/testing/TestPlatform.h"

namespace platform::prefpanes {
namespace {

namespace fs = std::filesystem;

const fs::path kTestData = fs::path(QX_BINARY_DIR) / "testdata/prefpanes";

// Writes a pane bundle under the platform root; `executable` is copied into Code/.
fs::path makePane(testing::TestPlatform& tp, const std::string& systemPath, plist::Dictionary info,
                  std::optional<std::string> executable = std::nullopt) {
  fs::path dir = tp.paths().resolve(systemPath);
  // Existing folders are accepted, so a test may call makePane again for the same path to replace
  // its Info.plist.
  fs::create_directories(dir / kCodeFolder);
  // The copy and the JbExecutable entry are made together so that they agree. A test that wants a
  // name without a matching file puts JbExecutable into `info` itself and passes no executable.
  if (executable) {
    info["JbExecutable"] = *executable;
    fs::copy_file(kTestData / *executable, dir / kCodeFolder / *executable);
  }
  EXPECT_EQ(plist::writeFile(dir / "Info.plist", plist::Value(info)), std::nullopt);
  return dir;
}

std::vector<std::string> identifiers(const std::vector<std::shared_ptr<KwPrefPaneBundle>>& panes) {
  std::vector<std::string> out;
  // The placeholder keeps panes without an identifier visible in the expected lists.
  for (auto& p : panes) out.push_back(p->identifier().value_or("<none>"));
  return out;
}

TEST(KwPrefPanesCenterTest, ListsLocationsInOrderAndEachSortedByName) {
  testing::TestPlatform tp;
  // The panes are written in an order that differs from the expected one, so the result can't come
  // from creation order. Zed.prefPane also checks that the case of the extension doesn't matter.
  makePane(tp, "~/Library/PreferencePanes/A.prefpane", {{"JbBundleIdentifier", "user.a"}});
  makePane(tp, "/Library/PreferencePanes/Zed.prefPane", {{"JbBundleIdentifier", "shared.zed"}});
  makePane(tp, "/Library/PreferencePanes/Beta.prefpane", {{"JbBundleIdentifier", "dup"}});
  makePane(tp, "/System/Library/PreferencePanes/Own.prefpane", {{"JbBundleIdentifier", "dup"}});
  makePane(tp, "/Library/PreferencePanes/NotAPane.bundle", {{"JbBundleIdentifier", "no"}});
  tp.writeFile("/Library/PreferencePanes/File.prefpane", "a file, not a folder");

  auto& center = KwPrefPanesCenter::shared();
  int calls = 0;
  center.loadPreferencePanes([&] { ++calls; });
  EXPECT_EQ(calls, 0);  // the scan runs on the service pool
  tp.runtime().runUntilIdle();
  EXPECT_EQ(calls, 1);

  auto panes = center.preferencePanes();
  // Own comes first from the system location, then Beta and Zed sorted by name, then the user's A.
  // Both "dup" panes are listed, since the centre itself drops no duplicates; the folder with
  // another extension and the plain file are absent.
  EXPECT_EQ(identifiers(panes), (std::vector<std::string>{"dup", "dup", "shared.zed", "user.a"}));
  EXPECT_TRUE(panes[0]->isVelmoraPane());
  EXPECT_FALSE(panes[1]->isVelmoraPane());
  EXPECT_FALSE(panes[3]->isVelmoraPane());

  // A second load keeps the bundle objects of the paths it finds again.
  center.loadPreferencePanes({});
  tp.runtime().runUntilIdle();
  // Compares the shared pointers, so an equal but newly made bundle for Zed would fail.
  EXPECT_EQ(center.preferencePanes()[2], panes[2]);
}

TEST(KwPrefPanesCenterTest, TheFirstPaneOfAnIdentifierIsKeptInSearchOrder) {
  testing::TestPlatform tp;
  makePane(tp, "~/Library/PreferencePanes/A.prefpane", {{"JbBundleIdentifier", "dup"}});
  makePane(tp, "/Library/PreferencePanes/Beta.prefpane", {{"JbBundleIdentifier", "dup"}});
  makePane(tp, "/Library/PreferencePanes/Gamma.prefpane", {{"JbBundleIdentifier", "shared.gamma"}});
  makePane(tp, "/Library/PreferencePanes/Nameless.prefpane", {});
  makePane(tp, "/Library/PreferencePanes/Zeta.prefpane", {});
  makePane(tp, "/System/Library/PreferencePanes/Own.prefpane", {{"JbBundleIdentifier", "dup"}});
  makePane(tp, "~/Library/PreferencePanes/Gamma.prefpane", {{"JbBundleIdentifier", "shared.gamma"}});
  auto& center = KwPrefPanesCenter::shared();
  center.loadPreferencePanes({});
  tp.runtime().runUntilIdle();

  // The search order is Own, Beta, Gamma, Nameless, Zeta, then the user's A and Gamma.
  std::vector<std::string> duplicates;
  auto kept = KwPrefPanesCenter::firstOfEachIdentifier(
      center.preferencePanes(), [&](const KwPrefPaneBundle& skipped, const KwPrefPaneBundle& first) {
        duplicates.push_back(fs::path(*skipped.path()).filename().string() + " after " +
                             fs::path(*first.path()).filename().string());
      });
  // Own, the shared Gamma and both nameless panes remain: a missing identifier doesn't count as a
  // duplicate of another missing one.
  EXPECT_EQ(identifiers(kept), (std::vector<std::string>{"dup", "shared.gamma", "<none>", "<none>"}));
  EXPECT_TRUE(kept[0]->isVelmoraPane());
  // Duplicates are reported in list order, each with the pane that was kept. A is reported after
  // Own and not after Beta, because Beta was itself left out.
  EXPECT_EQ(duplicates,
            (std::vector<std::string>{"Beta.prefpane after Own.prefpane", "A.prefpane after Own.prefpane",
                                      "Gamma.prefpane after Gamma.prefpane"}));
  // Leaving out the handler must not change which panes are kept.
  EXPECT_EQ(identifiers(KwPrefPanesCenter::firstOfEachIdentifier(center.preferencePanes())),
            identifiers(kept));
}

TEST(KwPrefPanesCenterTest, NoLocationsGiveAnEmptyListAndOneCompletion) {
  testing::TestPlatform tp;
  int calls = 0;
  KwPrefPanesCenter::shared().loadPreferencePanes([&] { ++calls; });
  tp.runtime().runUntilIdle();
  // With nothing to list the completion still has to come, or a caller waiting for it would hang.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(KwPrefPanesCenter::shared().preferencePanes().empty());
}

TEST(KwPrefPaneBundleTest, TheMakersMarkFollowsTheResolvedLocation) {
  testing::TestPlatform tp;
  fs::path shared = makePane(tp, "/Library/PreferencePanes/Other.prefpane", {});
  fs::path system = makePane(tp, "/System/Library/PreferencePanes/Own.prefpane", {});
  // A link in the system location to a pane elsewhere is not the platform's.
  fs::path link = tp.paths().resolve("/System/Library/PreferencePanes/Link.prefpane");
  fs::create_directory_symlink(shared, link);
  EXPECT_TRUE(KwPrefPaneBundle::make(system)->isVelmoraPane());
  EXPECT_TRUE(KwPrefPaneBundle::make(system)->isSignedByVelmora());
  EXPECT_FALSE(KwPrefPaneBundle::make(shared)->isVelmoraPane());
  // The link's own path lies in the system location, but it resolves to the shared pane, and the
  // resolved path decides.
  EXPECT_FALSE(KwPrefPaneBundle::make(link)->isVelmoraPane());
  EXPECT_EQ(KwPrefPaneBundle::make(tp.root() / "nothing.prefpane"), nullptr);
}

TEST(KwPrefPaneBundleTest, ReadsItsInfoValues) {
  testing::TestPlatform tp;
  fs::path dir = makePane(tp, "/Library/PreferencePanes/W.prefpane",
                          {{"JbBundleIdentifier", "com.example.w"},
                           {"KwPrefPaneIconLabel", "Weather\nStation"},
                           {"KwPrefPaneHasRemoteView", false},
                           {"KwPrefPaneAllowsXVelmoraMendrelURLScheme", true},
                           {"KwPrefPaneURLSchemes", plist::Array{"weather", 3}}},
                          "libqxtestpane.so");
  auto pane = KwPrefPaneBundle::make(dir);
  EXPECT_EQ(pane->identifier(), "com.example.w");
  EXPECT_EQ(pane->label(), "Weather\nStation");
  EXPECT_FALSE(pane->hasRemoteView());
  EXPECT_TRUE(pane->allowsXVelmoraMendrelURLScheme());
  // The number 3 stays in the list: elements aren't filtered by type, so a reader of the schemes
  // must check each one.
  EXPECT_EQ(pane->urlSchemes(), (plist::Array{"weather", 3}));
  ASSERT_NE(pane->codeBundle(), nullptr);
  EXPECT_EQ(pane->codeBundle()->executablePath(), dir / "Code/libqxtestpane.so");
  // The test library is built for the machine the tests run on, so its architecture must equal
  // that of the process.
  EXPECT_EQ(pane->codeBundle()->preferredExecutableArchitecture(), processIdentity()->machine);

  // A pane with an empty Info dictionary shows the defaults: a remote view is assumed, the URL
  // scheme is not allowed, and the other values are none.
  fs::path bare = makePane(tp, "/Library/PreferencePanes/Bare.prefpane", {});
  auto barePane = KwPrefPaneBundle::make(bare);
  EXPECT_TRUE(barePane->hasRemoteView());
  EXPECT_FALSE(barePane->allowsXVelmoraMendrelURLScheme());
  EXPECT_EQ(barePane->urlSchemes(), std::nullopt);
  EXPECT_EQ(barePane->label(), std::nullopt);
  EXPECT_EQ(barePane->codeBundle()->executablePath(), std::nullopt);
  EXPECT_EQ(barePane->codeBundle()->preferredExecutableArchitecture(), 0u);
}

TEST(KwPrefPaneBundleTest, AnExecutableNameCannotLeaveTheBundle) {
  testing::TestPlatform tp;
  // This file really exists where "../../outside.so" leads from Code/, so that name is refused for
  // leaving the bundle and not because the file is missing.
  tp.writeFile("/Library/PreferencePanes/outside.so", "x");
  for (const char* name : {"../../outside.so", "..", "sub/x.so", ""}) {
    fs::path dir = makePane(tp, "/Library/PreferencePanes/Esc.prefpane", {{"JbExecutable", name}});
    EXPECT_EQ(KwPrefPaneBundle::make(dir)->codeBundle()->executablePath(), std::nullopt) << name;
  }
  // Here the name itself is a plain file name, but the file is a symlink to outside.so. The check
  // therefore has to be made on the resolved path.
  fs::path dir = makePane(tp, "/Library/PreferencePanes/Link.prefpane", {{"JbExecutable", "l.so"}});
  fs::create_symlink(tp.paths().resolve("/Library/PreferencePanes/outside.so"), dir / "Code/l.so");
  EXPECT_EQ(KwPrefPaneBundle::make(dir)->codeBundle()->executablePath(), std::nullopt);
}

class PaneObjectTest : public ::testing::Test {
 protected:
  // The initializers depend on each other: `dir` needs the platform, and `knobs` and `bundle` need
  // the folder and the library that makePane has written. Members are initialized in the order of
  // their declaration, so that order must stay as it is.
  PaneObjectTest()
      : dir(makePane(tp, "/Library/PreferencePanes/T.prefpane", {{"JbBundleIdentifier", "com.example.t"}},
                     "libqxtestpane.so")),
        knobs(dir / "Code/libqxtestpane.so"),
        bundle(KwPrefPaneBundle::make(dir)) {}

  // Runs one instantiation to its end and returns the pane object, or null on failure. The
  // callback may capture locals by reference because runUntilIdle runs it before this method
  // returns; the count checks that it came exactly once.
  std::shared_ptr<KwPreferencePane> instantiate(OptionalError* errorOut = nullptr) {
    std::shared_ptr<KwPreferencePane> out;
    int calls = 0;
    bundle->instantiatePrefPaneObject([&](std::shared_ptr<KwPreferencePane> p, const OptionalError& e) {
      ++calls;
      out = std::move(p);
      if (errorOut) *errorOut = e;
    });
    tp.runtime().runUntilIdle();
    EXPECT_EQ(calls, 1);
    return out;
  }

  testing::TestPlatform tp;
  fs::path dir;
  TestPaneKnobs knobs;
  std::shared_ptr<KwPrefPaneBundle> bundle;
};

TEST_F(PaneObjectTest, OneObjectPerBundleWhateverTheNumberOfInstantiations) {
  auto first = instantiate();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(instantiate(), first);
  EXPECT_EQ(bundle->prefPaneObject(), first);
  // The library was asked to create a pane just once, so the second instantiation returned the
  // object already made.
  EXPECT_EQ(knobs.count("create"), 1);
  // Remote-view panes (the default) come as the proxy pane.
  EXPECT_NE(dynamic_cast<KwVBProxyPreferencePane*>(first.get()), nullptr);
  first.reset();
}

TEST_F(PaneObjectTest, FailuresComeBackAsErrors) {
  // Makes the library's create step fail, so the code loads but yields no object.
  knobs.set("create", 0);
  OptionalError error;
  EXPECT_EQ(instantiate(&error), nullptr);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, kCreateFailed);

  fs::path noCode = makePane(tp, "/Library/PreferencePanes/N.prefpane", {});
  // Replacing the fixture's bundle lets instantiate() be used again for another pane.
  bundle = KwPrefPaneBundle::make(noCode);
  EXPECT_EQ(instantiate(&error), nullptr);
  EXPECT_EQ(error->code, kNoExecutable);

  // JbExecutable is set by hand because g.so isn't among the test data; its text content is
  // written next. The file exists, so the failure comes from loading it and not from a missing
  // executable.
  fs::path garbage = makePane(tp, "/Library/PreferencePanes/G.prefpane", {{"JbExecutable", "g.so"}});
  tp.writeFile("/Library/PreferencePanes/G.prefpane/Code/g.so", "not code");
  bundle = KwPrefPaneBundle::make(garbage);
  EXPECT_EQ(instantiate(&error), nullptr);
  EXPECT_EQ(error->code, kNotLoadable);
  EXPECT_NE(error->localizedDescription.find("cannot load "), std::string::npos);
}

TEST_F(PaneObjectTest, WillSelectAnswersOnceWithTheReplyOrTheError) {
  auto pane = instantiate();
  ASSERT_NE(pane, nullptr);
  struct Case {
    int64_t mode;
    int replies;
    int errors;
    std::optional<std::string> errorText;
  };
  // Mode 0 replies, mode 1 fails with a text, and mode 2 fails without one, in which case the
  // handler runs with no error object. The counts are checked without running the executor, so
  // these answers must arrive before willSelect returns.
  for (const Case& c : std::vector<Case>{{0, 1, 0, {}}, {1, 0, 1, "the pane is not ready"}, {2, 0, 1, {}}}) {
    knobs.set("select", c.mode);
    int replies = 0, errors = 0;
    OptionalError error;
    pane->willSelect([&](int64_t) { ++replies; },
                     [&](const OptionalError& e) {
                       ++errors;
                       error = e;
                     });
    EXPECT_EQ(replies, c.replies) << c.mode;
    EXPECT_EQ(errors, c.errors) << c.mode;
    EXPECT_EQ(error ? std::optional(error->localizedDescription) : std::nullopt, c.errorText);
  }

  // A held request answered twice reaches its caller once.
  knobs.set("select", 3);
  int replies = 0;
  pane->willSelect([&](int64_t) { ++replies; }, [](const OptionalError&) {});
  EXPECT_EQ(replies, 0);
  knobs.answerHeld(0);
  knobs.answerHeld(0);
  EXPECT_EQ(replies, 1);
}

TEST_F(PaneObjectTest, AFailedReloadWithoutTextIsStillAnError) {
  auto pane = instantiate();
  knobs.set("reload", 2);
  OptionalError error;
  int calls = 0;
  pane->reloadMainView([&](const OptionalError& e) {
    ++calls;
    error = e;
  });
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(error);
  // A reload completion without an error means success, so a failure that brings no text needs a
  // substitute error. For willSelect the separate handler already tells failure apart, so there
  // the error may be none.
  EXPECT_EQ(error->localizedDescription, "unknown error");
}

TEST_F(PaneObjectTest, ALaterUnselectAnswerIsPostedWithThePaneAsSender) {
  auto pane = instantiate();
  knobs.set("unselect", kUnselectLater);
  EXPECT_EQ(pane->shouldUnselect(), kUnselectLater);
  std::vector<std::pair<std::string, const void*>> posted;
  auto& center = notify::NotificationCenter::defaultCenter();
  auto a = center.observe(kKwPreferencePaneDoUnselectNotification, nullptr,
                          [&](const auto& n) { posted.emplace_back(n.name, n.sender); });
  auto b = center.observe(kKwPreferencePaneCancelUnselectNotification, nullptr,
                          [&](const auto& n) { posted.emplace_back(n.name, n.sender); });
  // 1 stands for going ahead and 0 for staying, so the two notifications are expected in that
  // order. They are checked at once, which requires posting to be synchronous.
  knobs.finishUnselect(1);
  knobs.finishUnselect(0);
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0], std::make_pair(std::string(kKwPreferencePaneDoUnselectNotification),
                                      static_cast<const void*>(pane.get())));
  EXPECT_EQ(posted[1].first, kKwPreferencePaneCancelUnselectNotification);
}

TEST(ProcessInfoTest, SuddenTerminationCountsItsDisables) {
  testing::TestPlatform tp;
  auto& info = ProcessInfo::shared();
  EXPECT_TRUE(info.suddenTerminationEnabled());
  // Must leave the count at 0. If it fell to -1, the two disables and one enable below would bring
  // it to 0 and termination would wrongly count as enabled; as it is, the count goes 2, then 1,
  // and reaches 0 with the last enable.
  info.enableSuddenTermination();  // nothing to undo
  info.disableSuddenTermination();
  info.disableSuddenTermination();
  info.enableSuddenTermination();
  EXPECT_FALSE(info.suddenTerminationEnabled());
  info.enableSuddenTermination();
  EXPECT_TRUE(info.suddenTerminationEnabled());
}

}  // namespace
}  // namespace platform::prefpanes
