/*
 * Exercises openUserDirectory and copyUserTree against real files in a temporary folder, with the
 * child program built for tests doing the work. The fixture first points a setting at that
 * program, and each test then acts as the account that is already running it. Both tests start
 * with a call that must succeed and then walk a table of inputs that must be refused, checking the
 * exact error. The refusals reuse what the successful call left on disk, so the order within a
 * test matters.
 */
#include "platform/privileged/UserRights.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/files/FileError.h"
#include "platform/testing/TestPlatform.h"

namespace platform::privileged {
namespace {

namespace fs = std::filesystem;
using platform::testing::TestPlatform;

constexpr auto kDeadline = std::chrono::seconds(30);

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  // A failed lstat gives 01000000, a bit outside the 07777 mask, so a missing path can never match
  // an expected mode. lstat also reports on a link itself, not on its target.
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000000;
}

struct UserRightsTest : ::testing::Test {
  UserRightsTest() {
    tp.setSetting("privileged.testing.userRightsExecutable",
                  (platform::testing::binDir() / "testing/qxuserrights").string());
  }
  UserIdentity self{::geteuid(), ::getegid()};
  TestPlatform tp;
};

TEST_F(UserRightsTest, AFolderIsOpenedOnlyWhenItIsTheUsersOwn) {
  fs::path base = tp.tempDir() / "home";
  files::UniqueFd fd;
  // Missing folders are made, each 0700.
  ASSERT_FALSE(openUserDirectory(self, base / "a/b/c", kDeadline, fd));
  ASSERT_TRUE(fd);
  for (const fs::path& p : {base / "a", base / "a/b", base / "a/b/c"}) EXPECT_EQ(modeOf(p), 0700u) << p;
  struct stat opened {}, there {};
  ASSERT_EQ(::fstat(fd.get(), &opened), 0);
  ASSERT_EQ(::stat((base / "a/b/c").c_str(), &there), 0);
  // Equal inode numbers show that the descriptor refers to the folder now at that path, not merely
  // to some open folder.
  EXPECT_EQ(opened.st_ino, there.st_ino);

  fs::create_directories(base / "wide");
  ::chmod((base / "wide").c_str(), 0755);
  // The target was accepted above with mode 0700, so the link itself is the only reason left to
  // refuse this path.
  fs::create_directory_symlink(base / "a/b/c", base / "link");
  struct Case {
    const char* what;
    fs::path path;
    std::error_code error;
  };
  const Case cases[] = {
      {"a folder others may read", base / "wide", files::FileError::notPrivate},
      {"a link as the folder", base / "link", files::FileError::notPrivate},
      {"a relative path", "a/b", std::make_error_code(std::errc::invalid_argument)},
  };
  for (const Case& c : cases) {
    files::UniqueFd refused;
    EXPECT_EQ(openUserDirectory(self, c.path, kDeadline, refused), c.error) << c.what;
    EXPECT_FALSE(refused) << c.what;
  }
}

TEST_F(UserRightsTest, ATreeIsCopiedWithoutWhatACopyMustNotCarry) {
  fs::path source = tp.tempDir() / "Mine.prefPane";
  fs::create_directories(source / "bin");
  std::ofstream(source / "Info.plist") << "info";
  std::ofstream(source / "bin/tool") << std::string(200 * 1024, 'x');
  ::chmod((source / "bin/tool").c_str(), 06777);
  ::chmod((source / "bin").c_str(), 0777);
  fs::create_symlink("/etc/passwd", source / "bin/outside");
  fs::path into = tp.tempDir() / "shared";
  fs::create_directories(into);
  // This descriptor stays open for the whole test, since the refused copies below go into the same
  // folder.
  files::UniqueFd intoFd(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_FALSE(copyUserTree(self, source, intoFd.get(), "Mine.prefPane", kDeadline));
  fs::path copy = into / "Mine.prefPane";
  // The source has 06777; masked with 0755 that leaves 0755, so the set-user-ID and set-group-ID
  // bits and write access for group and others are gone.
  EXPECT_EQ(modeOf(copy / "bin/tool"), 0755u);
  EXPECT_EQ(modeOf(copy / "bin"), 0755u);
  // The umask decides the source's mode here, so the expected value is computed: 0664 would become
  // 0644, while 0644 would stay as it is.
  EXPECT_EQ(modeOf(copy / "Info.plist"), modeOf(source / "Info.plist") & 0755);
  EXPECT_EQ(fs::file_size(copy / "bin/tool"), 200u * 1024);
  EXPECT_EQ(fs::read_symlink(copy / "bin/outside"), "/etc/passwd");

  // What the source must not be, and the copy that it must not replace.
  fs::path piped = tp.tempDir() / "Piped.prefPane";
  fs::create_directories(piped);
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // copy that simply opened it would stall instead of reporting an error.
  ASSERT_EQ(::mkfifo((piped / "fifo").c_str(), 0644), 0);
  fs::create_directory_symlink(source, tp.tempDir() / "Linked.prefPane");
  struct Case {
    const char* what;
    fs::path source;
    std::string name;
    CopyFault fault;
    std::error_code error;
  };
  // The "taken" case relies on the successful copy above having created Mine.prefPane in the
  // destination.
  const Case cases[] = {
      {"a FIFO inside", piped, "Piped", CopyFault::source, std::make_error_code(std::errc::invalid_argument)},
      {"a link as the top", tp.tempDir() / "Linked.prefPane", "Linked", CopyFault::source,
       std::make_error_code(std::errc::too_many_symbolic_link_levels)},
      {"no such folder", tp.tempDir() / "None", "None", CopyFault::source,
       std::make_error_code(std::errc::no_such_file_or_directory)},
      {"a name that is taken", source, "Mine.prefPane", CopyFault::copy,
       std::make_error_code(std::errc::file_exists)},
      {"a name that climbs", source, "..", CopyFault::copy, std::make_error_code(std::errc::invalid_argument)},
  };
  for (const Case& c : cases) {
    CopyResult result = copyUserTree(self, c.source, intoFd.get(), c.name, kDeadline);
    EXPECT_EQ(result.fault, c.fault) << c.what;
    EXPECT_EQ(result.code, c.error) << c.what << ": " << result.code.message();
  }
}

}  // namespace
}  // namespace platform::privileged
