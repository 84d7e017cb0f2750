/*
 * Pins the shared helpers at their edges: malformed and oversized version texts, bundles without a
 * usable version, missing power sources, undecodable icons and absent optionals. Tests that touch
 * files do so inside a TestPlatform, and some change a file between two calls to show that the
 * answer is read afresh. Version cases come largely in pairs of equal numbers, so an odd text can
 * be read through its plain equivalent.
 */
#include "app/Shared/Utilities.h"

#include <gtest/gtest.h>

#include "platform/testing/TestPlatform.h"

namespace mendrel {

namespace {

using platform::testing::TestPlatform;
using platform::ui::StyledText;

// In "1.256" the second part carries, 256 + 256 = 512, the same as "2.0". In "1.-1.0" it is
// subtracted, 256 - 1 = 255, the same as "0.255.0". The leading space in " 1.2" spoils only the
// first part, which leaves "0.2".
TEST(VersionNumberTest, PacksPartsIntoBytes) {
  struct Case {
    const char* version;
    int64_t number;
  } cases[] = {
      {"26.4", 1704960},
      {"26.4.0", 1704960},
      {"26.4.1", 1704961},
      {"10.15", 659200},
      {"", 0},
      {"abc", 0},
      {"1.x.3", 65539},
      {"1.0.3", 65539},
      {" 1.2", 512},
      {"0.2", 512},
      {"+1.2", 66048},
      {"1.2", 66048},
      {"1.256", 131072},
      {"2.0", 131072},
      {"1.-1.0", 65280},
      {"0.255.0", 65280},
      {"1..3", 65539},
      {"1.2.", 66048},
      {"1.+.3", 65539},
      {"1.2 .3", 65539},
      {"1.99999999999999999999.3", 65539},  // beyond 64 bits counts as 0
      {"1.2.3.4", 0x01020304},
      {"27", 27 << 16},  // one part sits on the three-part scale: 27.0.0
  };
  for (const auto& c : cases) EXPECT_EQ(versionNumber(c.version), c.number) << c.version;

  EXPECT_TRUE(versionIsLower("10.15", "26.4"));
  EXPECT_FALSE(versionIsLower("26.4", "26.4.0"));
  EXPECT_TRUE(versionIsHigher("26.4.1", "26.4"));
  EXPECT_TRUE(versionIsHigher("27", "26.4"));
  EXPECT_FALSE(versionIsHigher("26.4", "26.4.0"));
}

TEST(VersionNumberTest, HugeVersionsWrapWithoutUndefinedBehaviour) {
  // Nine parts shift the first ones out; negative extremes subtract.
  EXPECT_EQ(versionNumber("255.255.255.255.255.255.255.255.255"), -1);
  // The first part has left the 64 bits after eight shifts, so the bytes 2 to 9 remain.
  EXPECT_EQ(versionNumber("1.2.3.4.5.6.7.8.9"), 0x0203040506070809);
  EXPECT_EQ(versionNumber("-9223372036854775808"), 0);  // shifted twice more: all bits out
  // The low 48 one-bits move up by 16, giving a negative number although the part was positive.
  EXPECT_EQ(versionNumber("9223372036854775807.0.0"), int64_t(0xFFFFFFFFFFFF0000ULL));
}

TEST(BundleVersionTest, OnlyATextVersionCounts) {
  TestPlatform tp;
  auto plistWith = [](const std::string& body) {
    return "<plist version=\"1.0\"><dict>" + body + "</dict></plist>";
  };
  tp.writeFile("/B/Text.bundle/Info.plist", plistWith("<key>JbBundleVersion</key><string>26.4 b</string>"));
  tp.writeFile("/B/Number.bundle/Info.plist", plistWith("<key>JbBundleVersion</key><integer>26</integer>"));
  tp.writeFile("/B/NoKey.bundle/Info.plist", plistWith(""));
  // A folder without Info.plist still opens as a bundle; it is the info dictionary that is absent.
  std::filesystem::create_directories(tp.paths().resolve("/B/NoInfo.bundle"));
  auto open = [&](const char* p) { return platform::bundle::Bundle::open(tp.paths().resolve(p)); };

  // The text is returned untouched, with no check that it looks like a version.
  EXPECT_EQ(bundleVersion(*open("/B/Text.bundle")), "26.4 b");
  EXPECT_EQ(bundleVersion(*open("/B/Number.bundle")), std::nullopt);
  EXPECT_EQ(bundleVersion(*open("/B/NoKey.bundle")), std::nullopt);
  EXPECT_EQ(bundleVersion(*open("/B/NoInfo.bundle")), std::nullopt);
}

TEST(HasBatteryTest, AsksThePowerSourcesEveryTime) {
  TestPlatform tp;
  EXPECT_FALSE(hasBattery()) << "no power-source folder";
  tp.writeFile("/sys/class/power_supply/AC/type", "Mains\n");
  EXPECT_FALSE(hasBattery()) << "mains only";
  // Added after two negative answers on the same platform, so a remembered result would fail the
  // next check.
  tp.writeFile("/sys/class/power_supply/BAT0/type", "Battery\n");
  EXPECT_TRUE(hasBattery());
}

TEST(IconImageTest, DecodesTheCachedIconBytes) {
  TestPlatform tp;
  platform::ui::Image icon(2, 2);
  // A single distinct pixel is enough, since PNG is lossless and must return exactly these values.
  icon.setPixel(1, 1, {9, 8, 7, 255});
  auto png = icon.encodePNG();
  ASSERT_TRUE(png);

  auto decoded = image(CachedSidebarItem{.iconData = *png});
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->pixel(1, 1), (platform::ui::RGBA{9, 8, 7, 255}));
  EXPECT_FALSE(image(CachedSidebarItem{}));
  // Bytes that are present but hold no image give the same empty result as no bytes.
  EXPECT_FALSE(image(CachedSidebarItem{.iconData = std::vector<uint8_t>{'n', 'o', 'p', 'e'}}));
}

TEST(FeatureFlagStatesTest, OnePairPerGateWithTheCurrentAnswer) {
  TestPlatform tp;
  EXPECT_TRUE(featureFlagStates({}).empty());
  using State = std::pair<std::string, bool>;
  // The expected order is that of std::map, sorted by identifier, so "LoginItems" comes before
  // "Passwords".
  EXPECT_EQ(
      featureFlagStates(FFManager::shared().map),
      (std::vector<State>{{"com.velmora.LoginItems-Settings.extension:Addonry/extensible_enablement", false},
                          {"com.velmora.Passwords-Settings.extension:VudividuzivazeZedezovaro/"
                           "UplevelPasswordManagement",
                           false}}));
  // Enables one gate only, so the second must keep its false answer.
  tp.writeFile("/etc/featureflags.plist",
               "<plist version=\"1.0\"><dict><key>Addonry</key><dict>"
               "<key>extensible_enablement</key><true/></dict></dict></plist>");
  auto states = featureFlagStates(FFManager::shared().map);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_TRUE(states[0].second);
  EXPECT_FALSE(states[1].second);
}

TEST(SmallOperationsTest, ListsAndJoinedText) {
  EXPECT_EQ(secondElement(std::vector<int>{}), std::nullopt);
  EXPECT_EQ(secondElement(std::vector<int>{1}), std::nullopt);
  EXPECT_EQ(secondElement(std::vector<int>{1, 2, 3}), 2);

  std::vector<std::string> list;
  appendIfPresent(list, std::optional<std::string>());
  appendIfPresent(list, std::optional<std::string>("x"));
  EXPECT_EQ(list, std::vector<std::string>{"x"});

  StyledText a("a"), b("b");
  EXPECT_EQ(joinedText(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(joinedText(std::nullopt, b), b);
  EXPECT_EQ(joinedText(a, std::nullopt), a);
  // Fatal checks are not needed here: with both texts given, the result is always present.
  EXPECT_EQ(joinedText(a, b)->plainText(), "ab");
}

}  // namespace

}  // namespace mendrel
