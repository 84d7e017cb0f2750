/*
 * Exercises icon handles against picture files written into a test platform. Solid colours tell
 * which source was used: red marks the picture a handle stands for, blue the generic icon, and
 * clear the margin around a fitted picture. The order of the writes matters, because the generic
 * icon is left out at first and added midway.
 */
#include "platform/ui/Icon.h"

#include <gtest/gtest.h>

#include "platform/testing/TestPlatform.h"

namespace {

using platform::ui::Icon;
using platform::ui::Image;
using platform::ui::RGBA;

constexpr RGBA kRed{255, 0, 0, 255};
constexpr RGBA kBlue{0, 0, 255, 255};
constexpr RGBA kClear{0, 0, 0, 0};

Image solid(int w, int h, RGBA colour) {
  Image image(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image.setPixel(x, y, colour);
  return image;
}

void writePNG(platform::testing::TestPlatform& tp, const std::string& path, const Image& image) {
  auto png = image.encodePNG();
  tp.writeFile(path, std::string(png->begin(), png->end()));
}

TEST(IconTest, LoadsWhatTheHandleStandsForOrTheGenericIcon) {
  platform::testing::TestPlatform tp;
  writePNG(tp, "/System/Library/Icons/com.example.wide.png", solid(8, 4, kRed));
  writePNG(tp, "/Library/Some.bundle/Resources/Icon.png", solid(2, 2, kRed));
  tp.writeFile("/Library/Some.bundle/Resources/Broken.png", "no image");
  // A bundle's file is opened by the path given, while themed names are resolved during loading,
  // so the test resolves these paths itself.
  auto bundleFile = tp.paths().resolve("/Library/Some.bundle/Resources/Icon.png");
  auto brokenFile = tp.paths().resolve("/Library/Some.bundle/Resources/Broken.png");

  // A wide picture keeps its aspect inside the square.
  auto wide = Icon::forContentType("com.example.wide").load(16);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->width(), 16);
  EXPECT_EQ(wide->height(), 16);
  // The 8×4 picture becomes 16×8 and fills rows 4 to 11, so rows 0 and 15 are margin and row 8 is
  // picture.
  EXPECT_EQ(wide->pixel(8, 0), kClear);
  EXPECT_EQ(wide->pixel(8, 8), kRed);
  EXPECT_EQ(wide->pixel(8, 15), kClear);

  struct Case {
    const char* what;
    Icon icon;
  };
  // The type naming a path would lead to the red picture written above if its name were accepted,
  // so getting blue later proves it was refused.
  std::vector<Case> fallsBack = {
      {"unknown type", Icon::forContentType("com.example.unknown")},
      {"type naming a path", Icon::forContentType("../Icons/com.example.wide")},
      {"bundle without icon", Icon::forBundle("com.example.some", std::nullopt)},
      {"bundle with a broken icon", Icon::forBundle("com.example.some", brokenFile)},
  };
  for (const Case& c : fallsBack) EXPECT_FALSE(c.icon.load(16)) << c.what << ": no generic icon yet";
  writePNG(tp, "/System/Library/Icons/generic.png", solid(4, 4, kBlue));
  // The same handles are loaded again: the earlier failure must not have been remembered.
  for (const Case& c : fallsBack) {
    auto image = c.icon.load(16);
    ASSERT_TRUE(image) << c.what;
    EXPECT_EQ(image->pixel(8, 8), kBlue) << c.what;
  }

  // The generic icon exists by now, so red shows that the bundle's own file was read. A square
  // source leaves no margin, hence the check at the corner.
  auto bundleIcon = Icon::forBundle("com.example.some", bundleFile).load(32);
  ASSERT_TRUE(bundleIcon);
  EXPECT_EQ(bundleIcon->width(), 32);
  EXPECT_EQ(bundleIcon->pixel(0, 0), kRed);

  // A bundle known only by its identifier takes the themed icon of that name.
  writePNG(tp, "/System/Library/Icons/com.example.named.png", solid(2, 2, kRed));
  auto named = Icon::forBundle("com.example.named", std::nullopt).load(4);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->pixel(1, 1), kRed);

  auto given = Icon::forImage(solid(3, 3, kRed)).load(6);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->pixel(5, 5), kRed);
  // generic.png is present at this point, so an empty result cannot be due to a missing fallback.
  EXPECT_FALSE(Icon::forImage(Image()).load(6));  // never the generic icon for an image
  EXPECT_FALSE(Icon::forContentType("com.example.wide").load(0));
}

TEST(IconTest, HandlesCompareByWhatTheyStandFor) {
  EXPECT_EQ(Icon::forContentType("a"), Icon::forContentType("a"));
  EXPECT_NE(Icon::forContentType("a"), Icon::forBundle("a", std::nullopt));
  EXPECT_NE(Icon::forBundle("a", std::nullopt), Icon::forBundle("a", "/x.png"));
  // The two images are built separately, so equality has to come from their pixels and not from
  // shared storage.
  EXPECT_EQ(Icon::forImage(solid(1, 1, kRed)), Icon::forImage(solid(1, 1, kRed)));
  EXPECT_NE(Icon::forImage(solid(1, 1, kRed)), Icon::forImage(solid(1, 1, kBlue)));
  EXPECT_EQ(Icon::forContentType("com.example.t").description(), "Icon(contentType: com.example.t)");
}

}  // namespace
