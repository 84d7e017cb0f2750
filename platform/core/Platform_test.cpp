/*
 * Checks path resolution, settings parsing, the registry of shared instances, and what a forked
 * child sees of settings and test switches. The registry tests go through sharedThing(), which
 * asks whichever platform is current, so each one first puts a TestPlatform in scope.
 */
#include "platform/core/Platform.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/core/TestSwitches.h"

#include "platform/testing/TestPlatform.h"

using platform::Paths;
using platform::Platform;
using platform::testing::TestPlatform;

TEST(PathsTest, ResolvesSystemAndHomePathsUnderTheRoot) {
  Paths p;
  p.root = "/tmp/r";
  p.home = "/home/u";
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/System/Library/X", "/tmp/r/System/Library/X"},
      {"//Library//Y", "/tmp/r/Library//Y"},
      {"/", "/tmp/r"},
      {"~/Library/PreferencePanes", "/tmp/r/home/u/Library/PreferencePanes"},
      {"~", "/tmp/r/home/u"},
      {"relative/x", "relative/x"},
  };
  // Compared as strings because path equality ignores repeated separators, which would hide the
  // inner "//" that resolve() keeps. The leading slashes must all go: joining an absolute path
  // would replace the root.
  for (const auto& c : cases) EXPECT_EQ(p.resolve(c.in).string(), c.out) << c.in;

  p.root = "/";
  EXPECT_EQ(p.resolve("/etc/x").string(), "/etc/x");
  EXPECT_EQ(p.resolve("~/x").string(), "/home/u/x");
}

TEST(PlatformTest, SettingsParseKeyValueLines) {
  // Kept are a, b and c, the last with an empty value; "novalue" has no "=" and "=x" has no key,
  // so both are dropped.
  auto s = platform::parseSettings("# comment\n a = 1 \nb=two words\n\nnovalue\n=x\nc =\n");
  EXPECT_EQ(s.size(), 3u);
  EXPECT_EQ(s["a"], "1");
  EXPECT_EQ(s["b"], "two words");
  EXPECT_EQ(s["c"], "");
}

namespace {
struct Thing {
  int id;
};
// Never reset between platforms, so a new id proves that the factory ran again.
int gMade = 0;
std::shared_ptr<Thing> sharedThing() {
  return Platform::current().shared<Thing>([] { return std::make_shared<Thing>(Thing{++gMade}); });
}
}  // namespace

TEST(PlatformTest, SharedInstancesAreOncePerPlatform) {
  int first;
  {
    // The inner scope ends this platform before the next is made. Ids are compared across the two,
    // since a freed address could be reused.
    TestPlatform tp;
    first = sharedThing()->id;
    EXPECT_EQ(sharedThing()->id, first);
    EXPECT_EQ(sharedThing().get(), sharedThing().get());
  }
  TestPlatform tp;
  EXPECT_NE(sharedThing()->id, first);
}

TEST(PlatformTest, ProvidedDoubleWinsOverTheFactory) {
  TestPlatform tp;
  // Must precede the first sharedThing() call, or provide() aborts. The counter only goes up from
  // 1, so -7 cannot come from the factory.
  tp.platform().provide<Thing>(std::make_shared<Thing>(Thing{-7}));
  EXPECT_EQ(sharedThing()->id, -7);
}

TEST(PlatformTest, ChildEnvironmentCarriesPathsAndSettings) {
  TestPlatform tp;
  tp.setSetting("demo.key", "on");
  auto env = tp.childEnvironment();
  auto has = [&](const std::string& kv) { return std::find(env.begin(), env.end(), kv) != env.end(); };
  EXPECT_TRUE(has("PLATFORM_ROOT=" + tp.root().string()));
  EXPECT_TRUE(has("XDG_CONFIG_HOME=" + tp.paths().configHome.string()));
  int pid = platform::testing::forkChild(tp, [] {
    auto& p = Platform::current();
    return p.settingIsOn("demo.key") ? 0 : 3;
  });
  EXPECT_EQ(platform::testing::waitChild(pid), 0);
}

TEST(PlatformTest, TestSwitchesReachTheTestsChildrenButNeverComeFromTheConfigFile) {
  TestPlatform tp;
  tp.setSetting("demo.testing.fault", "1");
  // Written as a setting, as a real system's platform.conf would hold it.
  tp.platform().setSetting("demo.testing.configured", "1");
  // The two setters feed separate stores: a key set through `tp` here is a switch and no setting,
  // one set on the platform itself is the reverse.
  EXPECT_TRUE(platform::testSwitchIsOn("demo.testing.fault"));
  EXPECT_FALSE(tp.platform().setting("demo.testing.fault"));
  EXPECT_FALSE(platform::testSwitchIsOn("demo.testing.configured"));

  auto env = tp.childEnvironment();
  // Matching the whole string also shows that the configured key is not passed along as a switch.
  EXPECT_NE(std::find(env.begin(), env.end(), "QX_TEST_SWITCHES=demo.testing.fault = 1\n"), env.end());
  std::ifstream conf(tp.root() / "etc/platform.conf");
  std::string text((std::istreambuf_iterator<char>(conf)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("demo.testing.fault"), std::string::npos) << text;

  // The child reads the configured one as a setting, and only as a setting.
  int pid = platform::testing::forkChild(tp, [] {
    // Each failure has its own number, so the parent's check tells which step went wrong in the
    // child.
    if (!platform::testSwitchIsOn("demo.testing.fault")) return 3;
    if (!Platform::current().settingIsOn("demo.testing.configured")) return 4;
    return platform::testSwitchIsOn("demo.testing.configured") ? 5 : 0;
  });
  EXPECT_EQ(platform::testing::waitChild(pid), 0);
}
