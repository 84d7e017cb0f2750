// The start-up phases and window readiness: whole launches over a fixture tree (on the
// virtual clock, and once on the threaded runtime), the launch that must not stall, and
// which hosting bundle puts the pane being loaded on screen.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "app/center/RzCenter.h"
#include "app/sidebar/SidebarCache.h"
#include "app/testing/TestCenterFixtures.h"
#include "app/testing/TestExtensionFixtures.h"
#include "app/testing/TestWindowSide.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Timer.h"

namespace mendrel {

namespace {

using namespace fixtures;
using namespace std::chrono_literals;
using platform::log::Level;
using platform::plist::Array;
using platform::plist::Dictionary;
using Strings = std::vector<std::string>;

constexpr const char* kAppearance = "com.velmora.Appearance-Settings.extension";
constexpr const char* kAppearancePath = "/System/Library/Addonry/Extensions/Appearance.appex";

Strings signposts(platform::testing::TestPlatform& tp) {
  Strings out;
  for (const auto& r : tp.log().records())
    if (r.kind == platform::log::Kind::SignpostEvent && r.signpostName == "AppLaunch")
      out.push_back(r.message);
  return out;
}

// The readiness declarations: setSidebarReady logs its argument alone.
Strings declarations(platform::testing::TestPlatform& tp) {
  Strings out;
  for (const std::string& m : logged(tp, Level::Default))
    if (m == "true" || m == "false") out.push_back(m);
  return out;
}

// The window side as the application launches it, around a fake of the centre's
// neighbours, with scripted extensions.
struct LaunchWorld {
  LaunchWorld() { tp.setSetting("log.signposts", "1"); }

  void system(const std::string& folder, const std::string& id, Dictionary attributes = {}) {
    makeExtension(tp, std::string("/System/Library/Addonry/Extensions/") + folder + ".appex", id,
                  std::move(attributes));
  }
  // What the window layer does once the sidebar is ready: start the initial pane.
  void startFirstPane() {
    ASSERT_TRUE(center.sidebarIsReady);
    center.ensureInitialBundle();
    tp.runtime().runUntilIdle();
  }
  void beginHosting() {
    ASSERT_TRUE(backend->latest("hosting"));
    backend->latest("hosting")->emit({{"type", "didBeginHosting"}});
    tp.runtime().runUntilIdle();
  }
  int count(const Strings& list, const std::string& what) {
    return static_cast<int>(std::count(list.begin(), list.end(), what));
  }

  std::shared_ptr<FakeCenterServices> services = std::make_shared<FakeCenterServices>();
  TestWindowSide tp{TestWindowSide::launch, withCenterServices(services)};
  RzCenter& center = RzCenter::shared();
  std::shared_ptr<Settings::ScriptedHostingBackend> backend = installScripted(tp);
  int windowShows = 0;
  platform::observe::Cancellable windowWatch =
      WindowManager::shared().openWindowSignal.publisher().dropFirst().sink([this] { ++windowShows; });
};

class LaunchTest : public ::testing::Test, public LaunchWorld {};

TEST_F(LaunchTest, ALaunchRunsBothPhasesToTheFinalReadiness) {
  system("Appearance", kAppearance);
  system("Plain", "com.t.Plain");
  system("Person", "com.t.Person", {{"hasPersonalities", true}});
  system("Cond", "com.t.Cond", {{"hasAvailabilityCheck", true}});
  const std::string url = "x-velmora.mendrel:com.t.Plain";
  // Requests that come before the sidebar is ready wait for it.
  center.showWindowIfReady(RzCenter::Force::yes);
  center.showWindowIfReady(RzCenter::Force::no);
  EXPECT_FALSE(center.handleTrustedVE(trustedSender(), "com.t.Plain", nullptr));
  EXPECT_FALSE(center.handleTrustedVE(trustedSender(), kAppearance, nullptr));  // the later one wins
  center.openURL(url, std::nullopt, RzCenter::openURLSource::url);
  auto replays = [&] {
    Strings r;
    for (const std::string& m : logged(tp, Level::Default))
      if (m.starts_with("requested BundleID ")) r.push_back(m);
    for (const std::string& m : logged(tp, Level::Info))
      if (m == url) r.push_back(m);
    return r;
  };

  tp.runtime().runUntilIdle();  // discovery
  EXPECT_EQ(declarations(tp), Strings{"false"});
  EXPECT_EQ(windowShows, 1);  // the remembered request, once
  // The trusted open went first and started the pane; the URL waits for a later turn.
  EXPECT_EQ(replays(), Strings{"requested BundleID com.velmora.Appearance-Settings.extension"});
  EXPECT_FALSE(center.pendingTrustedVE);
  EXPECT_TRUE(center.pendingOpenURL);
  EXPECT_TRUE(center.initPersonalityExtensions);  // no pane has begun hosting
  // The first declaration replayed the remembered show.
  EXPECT_EQ(signposts(tp),
            (Strings{"_YpQueryController execute done", "Show window", "initial setup is done"}));

  beginHosting();
  EXPECT_EQ(center.currentBundleFinal()->identifier, kAppearance);
  EXPECT_EQ(windowShows, 2);  // the hosting forces a show
  EXPECT_EQ(declarations(tp), (Strings{"false", "false", "false"}));
  // The second declaration replayed the URL, which found its pane.
  EXPECT_EQ(replays(), (Strings{"requested BundleID com.velmora.Appearance-Settings.extension", url}));
  EXPECT_FALSE(center.pendingOpenURL);
  EXPECT_TRUE(wasLogged(tp, Level::Default, "personalityExtensions [\"com.t.Person\"]"));
  EXPECT_TRUE(wasLogged(tp, Level::Default, "conditionalExtensions [\"com.t.Cond\"]"));
  EXPECT_EQ(services->viewMenuUpdates, 1);

  // One second after the third declaration, and not before.
  tp.runtime().advance(999ms);
  EXPECT_FALSE(center.sidebarIsFinallyReady);
  EXPECT_EQ(services->badgeUpdates, 0);
  tp.runtime().advance(1ms);
  EXPECT_TRUE(center.sidebarIsFinallyReady);
  EXPECT_EQ(declarations(tp), (Strings{"false", "false", "false", "true"}));
  EXPECT_EQ(signposts(tp),
            (Strings{"_YpQueryController execute done", "Show window", "initial setup is done", "Show window",
                     "Start updating personality extensions", "Start updating conditional extensions",
                     "Start loading 3rd party", "updateViewMenu", "Done"}));
  EXPECT_EQ(services->badgeUpdates, 1);
  EXPECT_EQ(replays().size(), 2u);
  EXPECT_FALSE(center.initPersonalityExtensions);
  // Asked once at the end of the phase and once more by the new subscription; then on
  // each new list.
  EXPECT_EQ(services->cacheUpdates, 2);
  center.setPaneShown(center.rzBundleMap.at("com.t.Person"), Shown::yes);
  EXPECT_EQ(services->cacheUpdates, 3);
  // The extensions end, and their panes with them.
  for (const auto& connection : backend->connections()) connection->exit();
  tp.runtime().runUntilIdle();
}

TEST(LaunchStallTest, TheSecondPhaseStartsOnceWhenTheFirstPaneNeverHosts) {
  struct Case {
    const char* name;
    std::function<void(LaunchWorld&)> arrange;
    // How long the launch waits before the second phase.
    platform::runtime::Duration wait;
  };
  const std::vector<Case> cases{
      {"no bundle at the initial path", [](LaunchWorld&) {}, 0ms},
      {"a disabled initial pane",
       [](LaunchWorld& t) {
         t.system("Appearance", kAppearance);
         t.tp.writeFile("/etc/managed/com.velmora.mendrel.plist",
                        xml(Dictionary{{"DisabledCorvane", Array{kAppearance}}}));
       },
       0ms},
      {"an instantiation that fails",
       [](LaunchWorld& t) {
         t.system("Appearance", kAppearance);
         t.backend->connectError = platform::Error{"test", 1, "cannot start"};
       },
       0ms},
      {"a pane that loads but never begins hosting",
       [](LaunchWorld& t) { t.system("Appearance", kAppearance); }, RzCenter::kSecondPhaseTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto world = std::make_unique<LaunchWorld>();
    LaunchWorld& t = *world;
    c.arrange(t);
    t.tp.runtime().runUntilIdle();
    t.startFirstPane();
    if (c.wait > 0ms) {
      EXPECT_EQ(t.count(signposts(t.tp), "Start updating personality extensions"), 0);
      t.tp.runtime().advance(c.wait - 1ms);
      EXPECT_EQ(t.count(signposts(t.tp), "Start updating personality extensions"), 0);
      t.tp.runtime().advance(1ms);
    }
    t.tp.runtime().advance(1s);
    EXPECT_TRUE(t.center.sidebarIsFinallyReady);
    // A hosting that comes late starts nothing again.
    if (t.backend->latest("hosting")) t.beginHosting();
    t.tp.runtime().advance(10s);
    EXPECT_EQ(t.count(signposts(t.tp), "Start updating personality extensions"), 1);
    EXPECT_EQ(t.count(declarations(t.tp), "true"), 1);
  }
}

TEST(LaunchCacheTest, TheSidebarCacheIsWrittenAfterTheFinalReadinessAndReadBack) {
  TestWindowSide real{TestWindowSide::launch};  // the installed cache, not the fake
  installScripted(real);
  makeExtension(real, "/System/Library/Addonry/Extensions/Plain.appex", "com.t.Plain");
  real.runtime().runUntilIdle();
  RzCenter::shared().ensureInitialBundle();  // none at the initial path
  real.runtime().advance(1s);
  ASSERT_TRUE(RzCenter::shared().sidebarIsFinallyReady);
  auto& cache = SidebarCache::shared();
  ASSERT_TRUE(cache.sidebarCacheURL);
  EXPECT_TRUE(cache.writePending());
  real.runtime().advance(2s);
  EXPECT_FALSE(cache.writePending());
  ASSERT_TRUE(std::filesystem::exists(*cache.sidebarCacheURL));
  SidebarCache reread;
  EXPECT_TRUE(reread.currentCache);
}

TEST(LaunchThreadedTest, ALaunchOnTheThreadedRuntimeReachesTheFinalReadiness) {
  auto services = std::make_shared<FakeCenterServices>();
  TestWindowSide tp{TestWindowSide::launch, TestWindowSide::Config{.threadedRuntime = true},
                    withCenterServices(services)};
  installScripted(tp);
  for (const char* name : {"B", "A", "C"})
    makeExtension(tp, std::string("/System/Library/Addonry/Extensions/") + name + ".appex",
                  std::string("com.t.") + name);
  auto& loop = platform::runtime::RunLoop::main();
  auto& main = platform::runtime::mainExecutor();
  bool started = false, timedOut = false;
  auto poll = platform::runtime::Timer::repeating(10ms, main, [&] {
    RzCenter& center = RzCenter::shared();
    if (center.sidebarIsReady && !started) {
      started = true;
      center.ensureInitialBundle();
    }
    // The second phase's last turn asks the cache twice; then it has ended.
    if (center.sidebarIsFinallyReady && services->cacheUpdates >= 2) loop.stop();
  });
  auto limit = platform::runtime::Timer::oneShot(30s, main, [&] {
    timedOut = true;
    loop.stop();
  });
  loop.run();
  poll.cancel();
  // What the launch logged, should it not have got there.
  auto story = [&tp] {
    std::string out;
    for (const auto& r : tp.log().records()) out += "\n  " + r.message;
    return out;
  };
  ASSERT_FALSE(timedOut) << "ready " << RzCenter::shared().sidebarIsReady << ", finally "
                         << RzCenter::shared().sidebarIsFinallyReady << ", cache asked "
                         << services->cacheUpdates << story();
  Strings listed;
  platform::runtime::current().runSync(main, [&] {
    for (const auto& p : RzCenter::shared().availablePanes.get()) listed.push_back(p->identifier);
  });
  EXPECT_EQ(listed, (Strings{"com.t.A", "com.t.B", "com.t.C"})) << story();
}

TEST_F(CenterTest, ThePaneBeingLoadedGoesOnScreenWhenItsOwnBundleHostsIt) {
  struct Case {
    const char* current;
    bool onScreen;
  };
  auto hosting = std::make_shared<CenterPane>("com.velmora.Foo");
  for (const Case& c : std::vector<Case>{{"com.velmora.Foo", true},
                                         {"com.velmora.Foo:scene", true},
                                         {"com.velmora.Foo*uuid", true},
                                         {"com.velmora.FooBar", false},
                                         {"com.velmora.Fo", false}}) {
    SCOPED_TRACE(c.current);
    center.setCurrentBundleFinal(nullptr);
    center.currentBundle = std::make_shared<CenterPane>(c.current);
    center.bundleDidBeginHosting(hosting);
    EXPECT_EQ(center.currentBundleFinal() == center.currentBundle, c.onScreen);
  }
}

TEST_F(CenterTest, APaneThatBeginsHostingBeforeItsLoadHasEndedGoesOnScreen) {
  auto host = add("com.velmora.Foo");
  auto item = add("com.velmora.Foo*uuid");
  item->holdLoad = true;
  ASSERT_TRUE(center.select(item->identifier, nullptr));
  tp.runtime().runUntilIdle();
  center.bundleDidBeginHosting(host);  // its load has not finished yet
  EXPECT_EQ(center.currentBundleFinal(), item);
  item->finishLoad();
  tp.runtime().runUntilIdle();
  EXPECT_EQ(center.currentBundle, item);
}

}  // namespace

}  // namespace mendrel
