/*
 * Runs the shared trash service on real files under a test platform's root and checks both halves
 * of the result: the item under "files" and its record under "info". The cases cover a name clash,
 * a missing item and a symbolic link.
 */
#include "platform/trash/Trash.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/files/ReadFile.h"
#include "platform/testing/TestPlatform.h"

namespace platform::trash {
namespace {

namespace fs = std::filesystem;
using platform::testing::TestPlatform;

// A file that can't be opened gives an empty string, so a missing file shows up as a failed
// comparison.
std::string contents(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(TrashTest, MovesItemsUnderFreeNamesWithTheirInfo) {
  TestPlatform tp;
  fs::path trashDir = tp.paths().dataHome / "Trash";
  // The item is the folder around the written file. Both folders have the same name in different
  // places, which forces the clash further down.
  fs::path first = tp.writeFile("/Users/me/Old Pane.prefPane/Info.plist", "a").parent_path();
  fs::path second = tp.writeFile("/Library/Old Pane.prefPane/Info.plist", "b").parent_path();

  auto a = Trash::shared().trashItem(first);
  ASSERT_TRUE(a) << a.error().localizedDescription;
  EXPECT_EQ(*a, trashDir / "files/Old Pane.prefPane");
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(contents(*a / "Info.plist"), "a");
  std::string info = contents(trashDir / "info/Old Pane.prefPane.trashinfo");
  // Finding the text at position 0, with the search limited to 0, means that the file starts with
  // it. The space in the path has to appear as %20.
  EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + (tp.root() / "Users/me/Old%20Pane.prefPane").string() +
                           "\nDeletionDate=",
                       0),
            0u)
      << info;
  // Checks the length alone: after "DeletionDate=" come 19 characters and a line break, then the
  // file ends. The date given here is just a sample of the right length.
  EXPECT_EQ(info.size(),
            info.find("DeletionDate=") + std::string("DeletionDate=2026-01-01T00:00:00\n").size());

  // The same name again takes the next free one.
  auto b = Trash::shared().trashItem(second);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, trashDir / "files/Old Pane.2.prefPane");
  EXPECT_TRUE(fs::exists(trashDir / "info/Old Pane.2.prefPane.trashinfo"));
  // Masked to the permission bits, the folder must be open to its owner and to nobody else (0700).
  EXPECT_EQ(fs::status(trashDir / "files").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(TrashTest, AMissingItemLeavesNothingBehind) {
  TestPlatform tp;
  auto moved = Trash::shared().trashItem(tp.root() / "Users/me/Gone.prefPane");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().domain, kErrorDomain);
  EXPECT_EQ(moved.error().code, ENOENT);
  std::error_code e;
  // Either outcome is accepted: no trash at all, or an empty info folder. The error code keeps
  // is_empty from throwing when the folder doesn't exist; it then returns false and the second
  // test decides.
  EXPECT_TRUE(fs::is_empty(tp.paths().dataHome / "Trash/info", e) ||
              !fs::exists(tp.paths().dataHome / "Trash"));
}

// The link points to a folder. Following it would move the real folder, so the test checks that
// the moved item is still a link and that the target keeps its file.
TEST(TrashTest, ALinkIsTrashedAsALink) {
  TestPlatform tp;
  fs::path target = tp.writeFile("/Users/me/Real.prefPane/Info.plist", "x").parent_path();
  fs::path link = tp.root() / "Users/me/Alias.prefPane";
  fs::create_directory_symlink(target, link);
  auto moved = Trash::shared().trashItem(link);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(fs::is_symlink(*moved));
  EXPECT_TRUE(fs::exists(target / "Info.plist"));
}

}  // namespace
}  // namespace platform::trash
