#include "platform/privileged/PeerFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/testing/TestPlatform.h"

namespace platform::privileged {
namespace {

namespace fs = std::filesystem;
using platform::testing::TestPlatform;

TEST(PeerFilesTest, SourcesAreJudgedByWhatTheyAre) {
  TestPlatform tp;
  fs::path shared = tp.root() / "Library/PreferencePanes";
  tp.writeFile("/Library/PreferencePanes/A.prefPane/Info.plist", "");
  tp.writeFile("/etc/x/Info.plist", "");
  fs::create_directory_symlink(tp.root() / "etc/x", shared / "Link.prefPane");
  fs::create_directory_symlink(tp.root() / "etc", shared / "Dir");
  struct Case {
    std::string path;
    SourceVerdict verdict;
  };
  const Case cases[] = {
      {"/Library/PreferencePanes/A.prefPane", SourceVerdict::inside},
      {"/Library/PreferencePanes/A.prefPane/", SourceVerdict::inside},
      {"/Library/PreferencePanes/None.prefPane", SourceVerdict::missing},
      {"/Library/PreferencePanes/Link.prefPane", SourceVerdict::link},
      {"/Library/PreferencePanes/../../etc/x", SourceVerdict::outside},
      {"/Library/PreferencePanes/Dir/x", SourceVerdict::outside},
      {"/Library/PreferencePanes", SourceVerdict::outside},
  };
  for (const Case& c : cases) {
    fs::path resolved;
    EXPECT_EQ(judgeSource(tp.root().string() + c.path, {shared}, &resolved), c.verdict) << c.path;
    if (c.verdict == SourceVerdict::inside) EXPECT_EQ(resolved, shared / "A.prefPane");
  }
}

TEST(PeerFilesTest, ItemsMoveOnlyIntoThePeersOwnFolder) {
  TestPlatform tp;
  fs::path source = tp.writeFile("/Library/PreferencePanes/A.prefPane/Info.plist", "").parent_path();
  auto directory = userReplacementDirectory(::geteuid());
  ASSERT_TRUE(directory);
  EXPECT_EQ(*directory, tp.paths().dataHome / "mendrel/Replacement");
  ASSERT_FALSE(preparePeerDirectory(*directory, ::geteuid(), ::getegid()));
  EXPECT_EQ(fs::status(*directory).permissions() & fs::perms::all, fs::perms::owner_all);

  EXPECT_TRUE(moveToPeer(source, *directory, "..", ::geteuid(), ::getegid()));
  EXPECT_TRUE(moveToPeer(source, *directory, "a/b", ::geteuid(), ::getegid()));
  // A folder others may write to is not the peer's own.
  ::chmod(directory->c_str(), 0777);
  EXPECT_TRUE(moveToPeer(source, *directory, "A.prefPane", ::geteuid(), ::getegid()));
  EXPECT_TRUE(preparePeerDirectory(*directory, ::geteuid(), ::getegid()));
  ::chmod(directory->c_str(), 0700);
  ASSERT_FALSE(moveToPeer(source, *directory, "A.prefPane", ::geteuid(), ::getegid()));
  EXPECT_TRUE(fs::exists(*directory / "A.prefPane/Info.plist"));
  EXPECT_FALSE(fs::exists(source));

  // A parent that is a link out is not followed.
  fs::path victim = tp.root() / "victim";
  fs::create_directories(victim);
  fs::path elsewhereHome = tp.root() / "data2";
  fs::create_directories(elsewhereHome);
  fs::create_directory_symlink(victim, elsewhereHome / "mendrel");
  EXPECT_TRUE(preparePeerDirectory(elsewhereHome / "mendrel/Replacement", ::geteuid(), ::getegid()));
  EXPECT_FALSE(fs::exists(victim / "Replacement"));

  // The replacement folder swapped for a link is refused.
  fs::path other = tp.root() / "elsewhere";
  fs::create_directories(other);
  fs::rename(*directory, tp.paths().dataHome / "mendrel/Moved");
  fs::create_directory_symlink(other, *directory);
  fs::path next = tp.writeFile("/Library/PreferencePanes/B.prefPane/Info.plist", "").parent_path();
  EXPECT_TRUE(moveToPeer(next, *directory, "B.prefPane", ::geteuid(), ::getegid()));
  EXPECT_TRUE(fs::exists(next));
}

}  // namespace
}  // namespace platform::privileged
