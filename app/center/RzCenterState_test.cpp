// The centre's state: the embedded-pane table, the initial pane, the write rule of the
// pane on screen, the window signal and the notification observers.

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "app/center/RzCenter.h"
#include "app/testing/TestBundleFixtures.h"
#include "app/testing/TestCenterFixtures.h"
#include "app/testing/TestPaneFixtures.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/prefpanes/KwPreferencePane.h"
#include "platform/prefs/Store.h"

namespace mendrel {

namespace {

using namespace fixtures;
using platform::plist::Dictionary;
using platform::plist::Value;
using Notifications = platform::notify::DistributedNotificationCenter;

constexpr const char* kGeneral = "com.velmora.mendrel.GeneralSettings";
constexpr const char* kPasswords = "com.velmora.Passwords-Settings.extension";

void setFlags(TestWindowSide& tp, bool passwordsGate, bool newTopLevelOrder) {
  Dictionary flags{{"VudividuzivazeZedezovaro", Dictionary{{"UplevelPasswordManagement", passwordsGate}}},
                   {"MendrelApp", Dictionary{{"UpdatedPrimaryListOrdering", newTopLevelOrder}}}};
  tp.writeFile("/etc/featureflags.plist", xml(flags));
}

TEST(RzCenterStateTest, ThePasswordsGateAddsPasswordsToGeneral) {
  for (bool gate : {false, true}) {
    SCOPED_TRACE(gate);
    TestWindowSide tp;
    setFlags(tp, gate, false);
    auto center = std::make_shared<RzCenter>();
    const auto& general = center->embeddedBundlesMap.at(kGeneral);
    EXPECT_EQ(general.size(), gate ? 14u : 13u);
    EXPECT_EQ(center->embeddedBundleIDs.size(), gate ? 16u : 15u);
    EXPECT_EQ(general.back() == kPasswords, gate);
    EXPECT_EQ(center->parentBundleID(kPasswords), gate ? std::optional<std::string>(kGeneral) : std::nullopt);
    // The rows keep their table order.
    EXPECT_EQ(center->embeddedBundlesMap.begin()->first, kGeneral);
  }
}

TEST_F(CenterTest, ParentBundleIDNamesTheHostOfAnEmbeddedPane) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"com.velmora.Specora.AboutExtension", kGeneral},
      {"com.velmora.Hearthly.PrivacySettingsExtension", "com.velmora.settings.PrivacySecurity.extension"},
      {kGeneral, std::nullopt},  // a host is embedded nowhere
      {"com.velmora.Specora", std::nullopt},
      {"com.example.unknown", std::nullopt},
  };
  for (const auto& [id, host] : cases) EXPECT_EQ(center.parentBundleID(id), host) << id;
}

struct InitialCase {
  bool internal;
  bool newOrder;
  std::optional<Value> idPreference, pathPreference;
  std::string id, path;
};

const char* kNewPath = "/System/Applications/Corvane.app/Contents/PlugIns/GeneralSettings.appex";
const char* kOldID = "com.velmora.Appearance-Settings.extension";
const char* kOldPath = "/System/Library/Addonry/Extensions/Appearance.appex";

void checkInitial(const InitialCase& c) {
  TestWindowSide tp;
  setFlags(tp, false, c.newOrder);
  if (c.internal) {
    // Made by the administrator (this test runs as root): owned by uid 0, not writable
    // by others.
    auto file = tp.writeFile("/etc/internal-build", "com.velmora.mendrel\n");
    std::filesystem::permissions(file, std::filesystem::perms(0644));
    std::filesystem::permissions(file.parent_path(), std::filesystem::perms(0755));
  }
  auto& store = platform::prefs::store();
  if (c.idPreference) {
    ASSERT_EQ(store.set("initialBundleID", *c.idPreference, store.applicationDomain()), std::nullopt);
  }
  if (c.pathPreference) {
    ASSERT_EQ(store.set("initialBundlePath", *c.pathPreference, store.applicationDomain()), std::nullopt);
  }
  EXPECT_EQ(RzCenter::initialBundleID(), c.id);
  EXPECT_EQ(RzCenter::initialBundlePath(), c.path);
  EXPECT_EQ(RzCenter::shared().allowDevelopment(), c.internal);
  // Fixed at first use.
  setFlags(tp, false, !c.newOrder);
  ASSERT_EQ(store.set("initialBundleID", Value("com.example.later"), store.applicationDomain()),
            std::nullopt);
  EXPECT_EQ(RzCenter::initialBundleID(), c.id);
  EXPECT_EQ(RzCenter::initialBundlePath(), c.path);
}

TEST(RzCenterStateTest, TheInitialPaneFollowsTheTopLevelOrderFlag) {
  const InitialCase cases[] = {
      {false, true, std::nullopt, std::nullopt, kGeneral, kNewPath},
      {false, false, std::nullopt, std::nullopt, kOldID, kOldPath},
      // Preferences count only on internal builds.
      {false, true, Value("com.example.pref"), Value("/x.appex"), kGeneral, kNewPath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + (c.idPreference ? " with preferences" : ""));
    checkInitial(c);
  }
}

TEST(RzCenterStateTest, AnInternalBuildTakesStringPreferences) {
  if (::geteuid() != 0) GTEST_SKIP() << "an internal build's marker must be owned by root";
  const InitialCase cases[] = {
      {true, true, std::nullopt, std::nullopt, kGeneral, kNewPath},
      {true, false, Value("com.example.pref"), Value("/x.appex"), "com.example.pref", "/x.appex"},
      // Each falls back on its own.
      {true, true, Value("com.example.pref"), std::nullopt, "com.example.pref", kNewPath},
      // Only strings count.
      {true, false, Value(int64_t(7)), Value(true), kOldID, kOldPath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.path);
    checkInitial(c);
  }
}

TEST_F(CenterTest, EveryWriteOfThePaneOnScreenUnselectsThePreviousOne) {
  auto a = add("com.example.a");
  auto undo = std::make_shared<platform::ui::UndoManager>();
  center.undoManger = undo;
  int writes = 0;
  auto sub = center.currentBundleFinalPublisher().sink([&](const auto&) { ++writes; });
  writes = 0;

  undo->registerUndo(a.get(), [] {});
  center.setCurrentBundleFinal(nullptr);  // none over none
  EXPECT_EQ(writes, 1);
  EXPECT_FALSE(undo->canUndo());

  center.setCurrentBundleFinal(a);
  EXPECT_EQ(a->unselects, 0);
  center.setCurrentBundleFinal(a);  // the same pane again
  EXPECT_EQ(a->unselects, 1);
  center.setCurrentBundleFinal(nullptr);
  EXPECT_EQ(a->unselects, 2);
  EXPECT_EQ(writes, 4);
}

TEST_F(CenterTest, EachToggleOfTheWindowSignalIsOneRequest) {
  auto& window = WindowManager::shared();
  int changes = 0;
  auto sub = window.openWindowSignal.sink([&](bool) { ++changes; });
  changes = 0;
  window.toggleOpenWindowSignal();
  window.toggleOpenWindowSignal();
  EXPECT_EQ(changes, 2);
  EXPECT_FALSE(window.openWindowSignal.get());
}

// The notifications come from any process of the session: they act on a registered
// legacy pane whose state the legacy loader's listing confirms.
TEST_F(CenterTest, TheAvailabilityNotificationsListAndUnlistPanes) {
  fs::path dir =
      makePane(tp, "/Library/PreferencePanes/A.prefpane", {{"JbBundleIdentifier", "com.example.a"}});
  auto a = RzLegacyBundle::make(platform::prefpanes::KwPrefPaneBundle::make(dir));
  center.rzBundleMap[a->identifier] = a;
  auto listed = [&] { return center.availablePanes.get(); };
  // A witness of each post: once it has one, the centre's handling of it is queued too.
  int seen = 0;
  auto& notifications = Notifications::defaultCenter();
  auto& main = tp.runtime().mainExecutor();
  auto w1 = notifications.addObserver(platform::prefpanes::kKwPreferencePrefPaneIsAvailableNotification,
                                      &main, [&](const auto&) { ++seen; });
  auto w2 = notifications.addObserver(platform::prefpanes::kKwPreferencePrefPaneUnavailableNotification,
                                      &main, [&](const auto&) { ++seen; });
  auto post = [&](const char* name, Value id) {
    int before = seen;
    ASSERT_FALSE(notifications.post(name, Dictionary{{"bundle-id", std::move(id)}}));
    ASSERT_TRUE(tp.runtime().runUntil([&] { return seen > before; }));
    tp.runtime().runUntilIdle();
  };
  post(platform::prefpanes::kKwPreferencePrefPaneIsAvailableNotification, "com.example.a");
  EXPECT_EQ(listed(), std::vector<RzCenter::BundlePtr>{a});
  // An unknown pane and a value that is not a text change nothing; nor does an
  // unavailable notice while the loader still lists the pane.
  post(platform::prefpanes::kKwPreferencePrefPaneIsAvailableNotification, "com.example.none");
  post(platform::prefpanes::kKwPreferencePrefPaneUnavailableNotification, Value(int64_t(42)));
  post(platform::prefpanes::kKwPreferencePrefPaneUnavailableNotification, "com.example.a");
  EXPECT_EQ(listed().size(), 1u);
  fs::remove_all(dir);
  post(platform::prefpanes::kKwPreferencePrefPaneUnavailableNotification, "com.example.a");
  EXPECT_TRUE(listed().empty());
}

TEST_F(CenterTest, ACentreThatGoesRemovesItsObservers) {
  auto other = std::make_shared<RzCenter>();
  EXPECT_EQ(other->notifObservers.size(), 3u);
  // Each observer holds the way to its centre, beside the centre itself.
  std::weak_ptr<const void> link = other->observerLink();
  EXPECT_EQ(link.use_count(), 4);
  std::weak_ptr<RzCenter> gone = other;
  other.reset();
  ASSERT_TRUE(gone.expired());
  // No observer of the centre is left to be called.
  EXPECT_TRUE(link.expired());
}

}  // namespace

}  // namespace mendrel
