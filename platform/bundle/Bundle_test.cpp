#include "platform/bundle/Bundle.h"

#include <gtest/gtest.h>

#include "platform/testing/TestPlatform.h"

namespace {

using platform::bundle::Bundle;

TEST(BundleTest, OpensADirectoryAndReadsItsInfo) {
  platform::testing::TestPlatform tp;
  tp.writeFile("/Library/Good.bundle/Info.plist", R"(<plist version="1.0"><dict>
    <key>JbBundleIdentifier</key><string>com.example.good</string></dict></plist>)");
  tp.writeFile("/Library/NumberID.bundle/Info.plist", R"(<plist version="1.0"><dict>
    <key>JbBundleIdentifier</key><integer>7</integer></dict></plist>)");
  tp.writeFile("/Library/Array.bundle/Info.plist", "<plist><array/></plist>");
  tp.writeFile("/Library/Broken.bundle/Info.plist", "<plist><dict><key>x");
  std::filesystem::create_directories(tp.paths().resolve("/Library/Empty.bundle"));
  tp.writeFile("/Library/file.txt", "");

  auto good = Bundle::open(tp.paths().resolve("/Library/Good.bundle"));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->location(), tp.paths().resolve("/Library/Good.bundle"));
  EXPECT_EQ(good->identifier(), "com.example.good");

  EXPECT_FALSE(Bundle::open(tp.paths().resolve("/Library/file.txt")));
  EXPECT_FALSE(Bundle::open(tp.paths().resolve("/Library/Missing.bundle")));

  for (const char* path : {"/Library/Array.bundle", "/Library/Broken.bundle", "/Library/Empty.bundle"}) {
    auto b = Bundle::open(tp.paths().resolve(path));
    ASSERT_TRUE(b) << path;
    EXPECT_FALSE(b->infoDictionary()) << path;
    EXPECT_FALSE(b->identifier()) << path;
  }
  auto numberID = Bundle::open(tp.paths().resolve("/Library/NumberID.bundle"));
  EXPECT_TRUE(numberID->infoDictionary());
  EXPECT_FALSE(numberID->identifier());
}

}  // namespace
