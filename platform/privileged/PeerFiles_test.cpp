/*
 * Runs the peer file operations on real files below a TestPlatform root, acting as the user the
 * test process runs as. The first test feeds judgeSource a table of paths and expected verdicts.
 * The second walks one item through the whole hand-over: judge it, make a removal folder, have
 * moveToPeer refuse three times, then let it succeed. The last covers the home folder given by a
 * test switch.
 */
#include "platform/privileged/PeerFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/FileError.h"
#include "platform/testing/TestPlatform.h"

namespace platform::privileged {
namespace {

namespace fs = std::filesystem;
using platform::testing::TestPlatform;

const std::vector<std::string> kPanes = {"prefPane"};

TEST(PeerFilesTest, OnlyABundleDirectlyInsideASharedFolderIsTaken) {
  TestPlatform tp;
  fs::path shared = tp.root() / "Library/PreferencePanes";
  tp.writeFile("/Library/PreferencePanes/A.prefPane/Info.plist", "");
  tp.writeFile("/Library/PreferencePanes/Upper.PREFPANE/Info.plist", "");
  tp.writeFile("/Library/PreferencePanes/Tool.app/Info.plist", "");
  tp.writeFile("/Library/PreferencePanes/Flat.prefPane", "");
  tp.writeFile("/etc/x/Info.plist", "");
  // The link's target is a real folder and its name has the right extension, so nothing but being
  // a link can produce the verdict `link`.
  fs::create_directory_symlink(tp.root() / "etc/x", shared / "Link.prefPane");
  // Makes "Dir/x" lead to an existing folder. The verdict is still `outside`, because the parent
  // text ends in "/Dir" and is not the shared folder.
  fs::create_directory_symlink(tp.root() / "etc", shared / "Dir");
  struct Case {
    std::string path;
    SourceVerdict verdict;
  };
  const Case cases[] = {
      {"/Library/PreferencePanes/A.prefPane", SourceVerdict::inside},
      {"/Library/PreferencePanes/A.prefPane/", SourceVerdict::inside},
      {"/Library/PreferencePanes/Upper.PREFPANE", SourceVerdict::inside},
      {"/Library/PreferencePanes/None.prefPane", SourceVerdict::missing},
      {"/Library/PreferencePanes/Link.prefPane", SourceVerdict::link},
      {"/Library/PreferencePanes/Tool.app", SourceVerdict::notBundle},
      {"/Library/PreferencePanes/Flat.prefPane", SourceVerdict::notBundle},
      {"/Library/PreferencePanes/A.prefPane/Info.plist", SourceVerdict::outside},
      {"/Library/PreferencePanes/../../etc/x", SourceVerdict::outside},
      {"/Library/PreferencePanes/Dir/x", SourceVerdict::outside},
      {"/Library/PreferencePanes/./A.prefPane", SourceVerdict::outside},
      {"/Library/PreferencePanes", SourceVerdict::outside},
  };
  for (const Case& c : cases) {
    SharedItem item;
    EXPECT_EQ(judgeSource(tp.root().string() + c.path, {shared}, kPanes, &item), c.verdict) << c.path;
    if (c.verdict == SourceVerdict::inside) {
      EXPECT_TRUE(item.folder && item.item) << c.path;
      // With a trailing slash, filename() is empty and parent_path() ends in the bundle's name.
      // The expected name therefore comes from the parent for "A.prefPane/" and from the path
      // itself for "A.prefPane".
      EXPECT_EQ(item.name, fs::path(c.path).parent_path().filename() == "PreferencePanes"
                               ? fs::path(c.path).filename().string()
                               : fs::path(c.path).parent_path().filename().string());
    }
  }
}

TEST(PeerFilesTest, AnItemMovesOnlyIntoThePeersOwnFolderAndBecomesTheirs) {
  TestPlatform tp;
  fs::path shared = tp.root() / "Library/PreferencePanes";
  tp.writeFile("/Library/PreferencePanes/A.prefPane/Info.plist", "");
  // Judges afresh and returns the SharedItem, whose descriptors move out with it.
  auto judged = [&] {
    SharedItem item;
    EXPECT_EQ(judgeSource(shared / "A.prefPane", {shared}, kPanes, &item), SourceVerdict::inside);
    return item;
  };
  auto replacement = userReplacementDirectory(::geteuid());
  ASSERT_TRUE(replacement);
  EXPECT_EQ(*replacement, tp.paths().dataHome / "mendrel/Replacement");
  fs::create_directories(*replacement);
  fs::path folder;
  ASSERT_FALSE(makeRemovalDirectory(*replacement, folder));
  fs::path another;
  // Two removals must not share a folder, even when they start from the same `replacement`.
  ASSERT_FALSE(makeRemovalDirectory(*replacement, another));
  EXPECT_NE(folder, another);
  EXPECT_EQ(folder.parent_path(), *replacement);
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  files::UniqueFd into(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

  // A folder others may use, or one of another user, is not the peer's own.
  ::chmod(folder.c_str(), 0777);
  // One judged item serves all the attempts below, since each refusal happens before or at the
  // rename and leaves the source in place.
  SharedItem item = judged();
  EXPECT_EQ(moveToPeer(item, into.get(), ::geteuid(), ::getegid()), files::FileError::notPrivate);
  ::chmod(folder.c_str(), 0700);
  // The mode is right again here, so the refusal can come from the owner alone.
  EXPECT_EQ(moveToPeer(item, into.get(), ::geteuid() + 1, ::getegid()), files::FileError::notPrivate);
  // Something of that name there already stays.
  fs::create_directory(folder / "A.prefPane");
  // The folder in the way is empty, and a plain rename would replace an empty folder. This shows
  // that RENAME_NOREPLACE is in effect.
  EXPECT_EQ(moveToPeer(item, into.get(), ::geteuid(), ::getegid()), std::errc::file_exists);
  fs::remove(folder / "A.prefPane");
  ASSERT_FALSE(moveToPeer(item, into.get(), ::geteuid(), ::getegid()));
  EXPECT_TRUE(fs::exists(folder / "A.prefPane/Info.plist"));
  EXPECT_FALSE(fs::exists(shared / "A.prefPane"));
}

TEST(PeerFilesTest, ATestBuildMayGiveAUidAHome) {
  TestPlatform tp;
  EXPECT_EQ(userDataHome(::geteuid()), tp.paths().dataHome);
  tp.setSetting("privileged.testing.home.4242", "/srv/u4242");
  EXPECT_EQ(userReplacementDirectory(4242), fs::path("/srv/u4242/.local/share/mendrel/Replacement"));
  // The switch supplies a home but no account, so the group falls back to the 77 passed in.
  EXPECT_EQ(userGroup(4242, 77), 77u);
}

}  // namespace
}  // namespace platform::privileged
