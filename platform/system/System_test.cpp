#include <gtest/gtest.h>

#include "platform/system/FeatureFlags.h"
#include "platform/system/Locale.h"
#include "platform/system/PowerSources.h"
#include "platform/system/Session.h"
#include "platform/system/URL.h"
#include "platform/testing/TestPlatform.h"

namespace {

namespace sys = platform::system;
using platform::testing::TestPlatform;

TEST(PowerSourcesTest, BatteryPowerIsSupportedOnlyWithABatterySupply) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> supplies;  // folder, type file
    std::optional<bool> battery;
  } cases[] = {
      {"battery and mains", {{"AC", "Mains\n"}, {"BAT0", "Battery\n"}}, true},
      {"mains and usb only", {{"AC", "Mains\n"}, {"usb", "USB\n"}}, false},
      {"empty folder", {}, false},
  };
  for (const auto& c : cases) {
    TestPlatform tp;
    std::filesystem::create_directories(tp.paths().resolve("/sys/class/power_supply"));
    for (auto [folder, type] : c.supplies)
      tp.writeFile(std::string("/sys/class/power_supply/") + folder + "/type", type);
    auto snapshot = sys::powerSourcesSnapshot();
    ASSERT_TRUE(snapshot) << c.name;
    EXPECT_EQ(snapshot->supplies().size(), c.supplies.size()) << c.name;
    EXPECT_EQ(snapshot->isTypeSupported(sys::kBatteryPowerType), c.battery) << c.name;
    EXPECT_EQ(snapshot->isTypeSupported("Solar Power"), std::nullopt) << c.name;
  }
  TestPlatform noFolder;
  EXPECT_FALSE(sys::powerSourcesSnapshot());
}

TEST(FeatureFlagsServiceTest, ReadsTheFlagsFileAtEveryCall) {
  TestPlatform tp;
  EXPECT_FALSE(sys::isFeatureEnabled("D", "on")) << "no file";
  tp.writeFile("/etc/featureflags.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>D</key><dict>
    <key>on</key><true/>
    <key>off</key><false/>
    <key>text</key><string>true</string>
  </dict>
  <key>NotADict</key><true/>
</dict></plist>)");
  struct Case {
    const char* domain;
    const char* feature;
    bool enabled;
  } cases[] = {
      {"D", "on", true},      {"D", "off", false},     {"D", "text", false},
      {"D", "missing", false}, {"Other", "on", false}, {"NotADict", "on", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sys::isFeatureEnabled(c.domain, c.feature), c.enabled) << c.domain << "/" << c.feature;

  tp.writeFile("/etc/featureflags.plist", "<plist><dict><key>D</key><dict><key>on</key><fal");
  EXPECT_FALSE(sys::isFeatureEnabled("D", "on")) << "a broken file means off";
  bool logged = false;
  for (const auto& m : tp.log().messages(""))
    logged = logged || m.rfind("Cannot read feature flags ", 0) == 0;
  EXPECT_TRUE(logged);
}

TEST(LocaleTest, PosixLocaleNamesBecomeLanguageTags) {
  struct Case {
    const char* posix;
    std::optional<std::string> tag;
  } cases[] = {
      {"de_CH.UTF-8", "de-CH"}, {"fr_FR@euro", "fr-FR"}, {"en", "en"},
      {"C", std::nullopt},      {"POSIX", std::nullopt}, {"C.UTF-8", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sys::languageTagFromPosixLocale(c.posix), c.tag) << c.posix;
}

TEST(LocaleTest, SettingsFixLanguagesAndRegion) {
  TestPlatform tp;
  tp.setSetting("locale.languages", " de-CH, fr ,,en");
  tp.setSetting("locale.identifier", "pt_BR");
  EXPECT_EQ(sys::preferredLanguages(), (std::vector<std::string>{"de-CH", "fr", "en"}));
  EXPECT_EQ(sys::currentRegionCode(), "BR") << "the region of the current locale";
  tp.setSetting("locale.region", "CH");
  EXPECT_EQ(sys::currentRegionCode(), "CH");
  tp.setSetting("locale.region", "");
  tp.setSetting("locale.languages", "");
  EXPECT_EQ(sys::currentRegionCode(), std::nullopt);
  EXPECT_TRUE(sys::preferredLanguages().empty());
}

TEST(SessionTest, SettingOverridesTheSessionAndProcess) {
  TestPlatform tp;
  auto real = sys::currentSessionUUID();
  EXPECT_EQ(sys::currentSessionUUID(), real) << "stable between calls";
  tp.setSetting("session.id", "ABC");
  EXPECT_EQ(sys::currentSessionUUID(), "ABC");
  tp.setSetting("session.id", "");
  EXPECT_EQ(sys::currentSessionUUID(), std::nullopt);

  EXPECT_FALSE(sys::processName().empty());
  tp.setSetting("process.name", "qximporter");
  tp.setSetting("process.uid", "501");
  EXPECT_EQ(sys::processName(), "qximporter");
  EXPECT_EQ(sys::realUID(), 501u);
}

TEST(URLTest, FileURLsAndTheirPaths) {
  const std::pair<const char*, std::optional<std::string>> paths[] = {
      {"file:///Users/me/My%20Station.wx", "/Users/me/My Station.wx"},
      {"FILE://localhost/tmp/a.wx", "/tmp/a.wx"},
      {"file:///", "/"},
      {"file://other/tmp/a.wx", std::nullopt},
      {"https://example.com/a", std::nullopt},
      {"file:relative", std::nullopt},
      {"/tmp/a.wx", std::nullopt},
      {"file:///a b", std::nullopt},  // not a URL
      {"", std::nullopt},
  };
  for (const auto& [url, path] : paths) EXPECT_EQ(sys::filePathFromURL(url), path) << url;

  EXPECT_EQ(sys::fileURL("/Library/X.prefPane", sys::PathKind::Directory), "file:///Library/X.prefPane/");
  EXPECT_EQ(sys::fileURL("/a/", sys::PathKind::Directory), "file:///a/");
  std::string escaped = sys::fileURL("/My Panes/100%#?.wx", sys::PathKind::File);
  EXPECT_EQ(escaped, "file:///My%20Panes/100%25%23%3F.wx");
  EXPECT_EQ(sys::filePathFromURL(escaped), "/My Panes/100%#?.wx");

  auto parts = sys::parseURL("X-Velmora-Mendrel://pane.id/anchor");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->scheme, "x-velmora-mendrel");
  EXPECT_EQ(parts->host, "pane.id");
  EXPECT_FALSE(sys::parseURL("no scheme"));
}

TEST(URLTest, ComponentsAsWrittenAndTheRecomposedReference) {
  struct Case {
    const char* text;
    std::string scheme;
    std::optional<std::string> host;
    std::string path;
    std::optional<std::string> query, fragment;
  };
  const Case cases[] = {
      {"x-velmora.mendrel:com.example.a", "x-velmora.mendrel", std::nullopt, "com.example.a", std::nullopt,
       std::nullopt},
      {"X-Velmora.Mendrel:a?b?c#f", "X-Velmora.Mendrel", std::nullopt, "a", "b?c", "f"},
      {"x-velmora.mendrel://com.example.a", "x-velmora.mendrel", "com.example.a", "", std::nullopt, std::nullopt},
      {"file:///Library/Panes/My%20Pane.prefpane/", "file", "", "/Library/Panes/My%20Pane.prefpane/",
       std::nullopt, std::nullopt},
      {"relative/path?q", "", std::nullopt, "relative/path", "q", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parts = sys::parseURLComponents(c.text);
    ASSERT_TRUE(parts) << c.text;
    EXPECT_EQ(parts->scheme, c.scheme) << c.text;
    EXPECT_EQ(parts->host, c.host) << c.text;
    EXPECT_EQ(parts->path, c.path) << c.text;
    EXPECT_EQ(parts->query, c.query) << c.text;
    EXPECT_EQ(parts->fragment, c.fragment) << c.text;
    EXPECT_EQ(parts->string, c.text);
  }
  EXPECT_FALSE(sys::parseURLComponents("x-velmora.mendrel:a b"));
  EXPECT_FALSE(sys::parseURLComponents(std::string("a\0b", 3)));

  EXPECT_EQ(sys::percentDecoded("My%20Pane%2a"), "My Pane*");
  EXPECT_EQ(sys::percentDecoded("plain"), "plain");
  EXPECT_EQ(sys::percentDecoded("a%00b"), std::nullopt);
}

TEST(SessionTest, RoleAccountsComeFromTheConfiguration) {
  TestPlatform tp;
  using Uids = std::vector<uint32_t>;
  EXPECT_EQ(sys::roleAccountUIDs(), (Uids{248, 92}));
  struct Case {
    const char* setting;
    Uids expected;
  } cases[] = {
      {"300", {300}},
      {"300, 301 302", {300, 301, 302}},
      {"", {}},
      {"x, 92, -1, 4294967296, 7y", {92}},
  };
  for (const Case& c : cases) {
    tp.setSetting("system.roleAccountUIDs", c.setting);
    EXPECT_EQ(sys::roleAccountUIDs(), c.expected) << c.setting;
  }
}

}  // namespace
