/*
 * Checks how the locale code is put together, that it is refreshed by notifications only during
 * the object's life, and that the model name is read once. Settings and firmware files are faked
 * through a TestPlatform, which must exist before the object under test.
 */
#include "app/Shared/HalvixVariantInfo.h"

#include <gtest/gtest.h>

#include "platform/notify/NotificationCenter.h"
#include "platform/testing/TestPlatform.h"

namespace mendrel {

namespace {

using platform::notify::kCurrentLocaleDidChangeNotification;
using platform::notify::NotificationCenter;

TEST(HalvixVariantInfoTest, LocaleCodeFollowsLanguageAndRegion) {
  struct Case {
    const char* languages;
    const char* region;
    const char* code;
  } cases[] = {
      {"", "", "en_US"},
      {"de-CH,fr", "CH", "de-CH_CH"},
      {"zh-Hans-CN", "", "zh-Hans-CN_US"},
      {"", "FR", "en_FR"},
  };
  for (const auto& c : cases) {
    platform::testing::TestPlatform tp;
    tp.setSetting("locale.languages", c.languages);
    tp.setSetting("locale.region", c.region);
    // Built after the settings are in place, because the code is computed during construction.
    HalvixVariantInfo info;
    EXPECT_EQ(info.localeCode, c.code) << c.languages << " / " << c.region;
  }
}

TEST(HalvixVariantInfoTest, ObservesLocaleChangesWhileItLives) {
  platform::testing::TestPlatform tp;
  tp.setSetting("locale.languages", "");
  tp.setSetting("locale.region", "");
  auto info = std::make_unique<HalvixVariantInfo>();
  EXPECT_EQ(info->localeCode, "en_US");

  tp.setSetting("locale.languages", "de-CH");
  tp.setSetting("locale.region", "CH");
  int sender = 0;
  // Posted with an arbitrary sender: the object registered with a null sender and must still be
  // reached.
  NotificationCenter::defaultCenter().post(kCurrentLocaleDidChangeNotification, &sender);
  EXPECT_EQ(info->localeCode, "de-CH_CH");

  int others = 0;
  // This second observer proves that the later post is really delivered, so the test does not pass
  // merely because nothing was sent.
  auto other = NotificationCenter::defaultCenter().observe(std::string(kCurrentLocaleDidChangeNotification),
                                                           nullptr, [&](const auto&) { ++others; });
  info.reset();
  // Posting after the release must reach only the remaining observer.
  NotificationCenter::defaultCenter().post(kCurrentLocaleDidChangeNotification);
  EXPECT_EQ(others, 1);
}

TEST(HalvixVariantInfoTest, ModelComesFromTheFirmwareOnce) {
  platform::testing::TestPlatform tp;
  // Reads the model before the file exists and gets none. A new instance is needed afterwards,
  // since this one keeps its first answer.
  HalvixVariantInfo none;
  EXPECT_EQ(none.halvixModel(), std::nullopt);
  tp.writeFile("/sys/class/dmi/id/product_name", "Halvix 14\n");
  HalvixVariantInfo info;
  // The newline at the end of the file is not part of the name.
  EXPECT_EQ(info.halvixModel(), "Halvix 14");
  tp.writeFile("/sys/class/dmi/id/product_name", "Other\n");
  EXPECT_EQ(info.halvixModel(), "Halvix 14") << "kept after the first read";
}

}  // namespace

}  // namespace mendrel
