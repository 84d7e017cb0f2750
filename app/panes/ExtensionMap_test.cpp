/*
 * Runs lookups against a small property list planted in a test platform, then against no resource
 * at all and against the sample system's own. The map reads its resource when it is made, so each
 * test has the files and settings in place before its first call to the shared instance. Tasks are
 * awaited synchronously, which lets the tests compare plain values.
 */
#include "app/panes/ExtensionMap.h"

#include <gtest/gtest.h>

#include "app/testing/TestWindowSide.h"
#include "platform/runtime/Task.h"
#include "platform/testing/TestPlatform.h"

namespace mendrel {

namespace {

namespace fs = std::filesystem;
using platform::plist::Dictionary;
using platform::testing::TestPlatform;

// Each entry steers a lookup into a different branch. The "/nowhere" locations are present but
// match none of the tested paths, so the search moves on instead of ending. The network entry
// names itself as its bundle identifier, so any other answer can only come from the remapping.
const char* kDict = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>open.only</key>
  <dict><key>bundleid</key><string>com.velmora.Open-Settings.extension</string><key>openOnly</key><true/></dict>
  <key>located</key>
  <dict>
    <key>bundleid</key><string>com.velmora.Located-Settings.extension</string>
    <key>localInstallPath</key><string>~/Library/PreferencePanes</string>
    <key>sharedInstallPath</key><string>/Library/PreferencePanes</string>
    <key>systemInstallPath</key><string>/System/Library/PreferencePanes</string>
    <key>moduleName</key><string>Located</string>
  </dict>
  <key>tilde.shared</key>
  <dict>
    <key>bundleid</key><string>com.velmora.Tilde-Settings.extension</string>
    <key>localInstallPath</key><string>/nowhere</string>
    <key>sharedInstallPath</key><string>~/Library/PreferencePanes</string>
    <key>systemInstallPath</key><string>/nowhere</string>
  </dict>
  <key>no.local</key>
  <dict>
    <key>bundleid</key><string>com.velmora.NoLocal-Settings.extension</string>
    <key>sharedInstallPath</key><string>/Library/PreferencePanes</string>
  </dict>
  <key>no.bundleid</key>
  <dict><key>bundleid</key><integer>3</integer><key>openOnly</key><true/><key>moduleName</key><true/></dict>
  <key>not.a.dict</key><string>x</string>
  <key>com.velmora.preference.network</key>
  <dict><key>bundleid</key><string>com.velmora.preference.network</string><key>openOnly</key><true/></dict>
</dict>
</plist>
)";

class ExtensionMapTest : public ::testing::Test {
 protected:
  // Members are constructed before this body runs, so the platform exists although it is declared
  // last. Writing here puts the resource in place before a test body can make the map.
  ExtensionMapTest() { tp.writeFile("/System/Applications/Corvane.app/Resources/ExtensionDict.xml", kDict); }
  std::optional<std::string> answer(const std::string& key, const std::string& path) {
    return platform::runtime::syncWait(ExtensionMap::shared().extensionBundleID(key, path));
  }
  // The map compares paths under the platform root, so a pane's path has to be resolved the same
  // way to match.
  std::string onDisk(const std::string& systemPath) { return tp.paths().resolve(systemPath).string(); }
  TestWindowSide tp;
};

TEST_F(ExtensionMapTest, AnswersByEntryAndInstallLocation) {
  struct Case {
    std::string key;
    std::string path;
    std::optional<std::string> answer;
  };
  const std::string located = "com.velmora.Located-Settings.extension";
  // The three "located" hits cover the search order: the system path is reached only after the
  // local and shared prefixes have failed. In the "tilde.shared" rows the location stays the
  // literal text "~/Library/PreferencePanes", so the resolved home path misses and the unresolved
  // one matches.
  const Case cases[] = {
      {"open.only", "", "com.velmora.Open-Settings.extension"},
      {"open.only", "/anywhere/X.prefpane", "com.velmora.Open-Settings.extension"},
      {"located", onDisk("~/Library/PreferencePanes/X.prefpane"), located},
      {"located", onDisk("/Library/PreferencePanes/X.prefpane"), located},
      {"located", onDisk("/System/Library/PreferencePanes/X.prefpane"), located},
      // A plain prefix: no component boundary is needed.
      {"located", onDisk("/Library/PreferencePanesExtra/X.prefpane"), located},
      {"located", onDisk("/Library/Other/X.prefpane"), std::nullopt},
      // "~" means the home only in the local location.
      {"tilde.shared", onDisk("~/Library/PreferencePanes/X.prefpane"), std::nullopt},
      {"tilde.shared", "~/Library/PreferencePanes/X.prefpane", "com.velmora.Tilde-Settings.extension"},
      // Without a local location the others are not tried.
      {"no.local", onDisk("/Library/PreferencePanes/X.prefpane"), std::nullopt},
      {"no.bundleid", "", std::nullopt},
      {"not.a.dict", "", std::nullopt},
      {"unknown", "", std::nullopt},
  };
  // The key and path are printed because one loop checks all rows, and a bare mismatch would not
  // tell which one failed.
  for (const Case& c : cases) EXPECT_EQ(answer(c.key, c.path), c.answer) << c.key << " " << c.path;
}

TEST_F(ExtensionMapTest, RemapsThreeIdentifiersOnlyWithTheFeatureFlag) {
  // This also makes the map before the flag file exists, so the later answers show that the same
  // instance picks the flag up.
  EXPECT_EQ(answer("com.velmora.preference.network", ""), "com.velmora.preference.network");
  tp.writeFile(
      "/etc/featureflags.plist",
      R"(<plist version="1.0"><dict><key>MendrelApp</key><dict><key>Ovaline</key><true/></dict></dict></plist>)");
  EXPECT_EQ(answer("com.velmora.preference.network", ""), "com.velmora.Network-Settings.extension");
  auto& map = ExtensionMap::shared();
  // Asked directly because the test resource has no entries for these identifiers; a lookup would
  // answer none before it came to the remapping.
  EXPECT_EQ(map.remappedIdentifier("com.velmora.preference.desktopscreeneffect"),
            "com.velmora.Wallpaper-Settings.extension");
  EXPECT_EQ(map.remappedIdentifier("com.velmora.preferences.configurationprofiles"),
            "com.velmora.Profiles-Settings.extension");
  EXPECT_EQ(map.remappedIdentifier("com.velmora.other"), "com.velmora.other");
}

TEST_F(ExtensionMapTest, ConfigurationsAsWritten) {
  auto located = platform::runtime::syncWait(ExtensionMap::shared().configuration("located"));
  ASSERT_TRUE(located);
  EXPECT_EQ(located->bundleID, "com.velmora.Located-Settings.extension");
  EXPECT_EQ(located->localInstallPath, "~/Library/PreferencePanes");  // not expanded
  EXPECT_EQ(located->sharedInstallPath, "/Library/PreferencePanes");
  EXPECT_EQ(located->moduleName, "Located");
  EXPECT_FALSE(located->openOnly);

  // The integer 3 as bundle identifier and the boolean as module name both read as absent, yet the
  // entry still gives a configuration. A lookup of the same key answers none, as the table above
  // expects.
  auto wrongTypes = platform::runtime::syncWait(ExtensionMap::shared().configuration("no.bundleid"));
  ASSERT_TRUE(wrongTypes);
  EXPECT_EQ(wrongTypes->bundleID, std::nullopt);
  EXPECT_EQ(wrongTypes->moduleName, std::nullopt);
  EXPECT_TRUE(wrongTypes->openOnly);
  // An entry that is not a dictionary gives none, not a configuration with empty fields.
  EXPECT_EQ(platform::runtime::syncWait(ExtensionMap::shared().configuration("not.a.dict")), std::nullopt);
}

// Uses no fixture, since the fixture's constructor would write the resource.
TEST(ExtensionMapResourceTest, AMissingResourceAnswersNothing) {
  TestWindowSide tp;
  EXPECT_EQ(ExtensionMap::shared().extensionDictMap, std::nullopt);
  EXPECT_EQ(platform::runtime::syncWait(ExtensionMap::shared().extensionBundleID("prefpane", "")),
            std::nullopt);
  EXPECT_EQ(platform::runtime::syncWait(ExtensionMap::shared().configuration("prefpane")), std::nullopt);
}

TEST(ExtensionMapResourceTest, TheSampleSystemsResourceReads) {
  TestWindowSide tp;
  // Has to come before the first use of the map, whose constructor looks for the resource in the
  // main application bundle. The copy below puts the sample bundle at that path under the platform
  // root.
  tp.setSetting("app.bundlePath", "/Corvane.app");
  fs::copy(fs::path(QX_SOURCE_DIR) / "examples/system/System/Applications/Corvane.app",
           tp.root() / "Corvane.app", fs::copy_options::recursive);
  auto config = platform::runtime::syncWait(ExtensionMap::shared().configuration("prefpane"));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->bundleID, "com.velmora.preference");
  // No pane is created at this path: a lookup only compares texts.
  EXPECT_EQ(platform::runtime::syncWait(ExtensionMap::shared().extensionBundleID(
                "prefpane", tp.paths().resolve("/Library/PreferencePanes/WeatherStation.prefpane").string())),
            "com.velmora.preference");
  // The bundle identifier is there, as checked above, but the temp dir lies under none of the
  // entry's install locations. That the answer is none also shows that the entry is not marked
  // "openOnly".
  EXPECT_EQ(platform::runtime::syncWait(ExtensionMap::shared().extensionBundleID(
                "prefpane", (tp.tempDir() / "Downloads/X.prefpane").string())),
            std::nullopt);
}

}  // namespace

}  // namespace mendrel
