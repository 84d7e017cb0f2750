// The helper as a hostile local user meets it: the test build runs as root with a
// scripted "allow", and its clients are child processes of users that are not root.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "app/install/helper/InstallHelperProtocol.h"
#include "app/install/helper/TestHelperProcess.h"
#include "platform/ipc/Service.h"
#include "platform/testing/TestPlatform.h"

namespace mendrel::installhelper {
namespace {

namespace fs = std::filesystem;
using platform::testing::TestPlatform;
using testing::TestHelperProcess;

constexpr uid_t kUser = 4242;   // accounts that do not exist: only the test build knows
constexpr uid_t kOther = 4343;  // their homes, through a test switch
const std::string kData(32, 'a');

void own(const fs::path& path, uid_t uid, mode_t mode) {
  ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
  if (!fs::is_symlink(fs::symlink_status(path))) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }
}

// Runs `body` in a child process that has become the user `uid` (group `uid` alone);
// returns its exit status.
int asUser(TestPlatform& tp, uid_t uid, const std::function<int()>& body) {
  return platform::testing::waitChild(platform::testing::forkChild(tp, [&] {
    gid_t gid = uid;
    if (::setgroups(1, &gid) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) return 99;
    return body();
  }));
}

// One request on its own connection: the status, or 100 when no answer came.
int call(const platform::ipc::Message& request, std::chrono::seconds timeout = std::chrono::seconds(20)) {
  auto connection = platform::ipc::ServiceConnection::connect(kServiceName, timeout);
  if (!connection) return 100;
  auto reply = (*connection)->call(request);
  if (!reply) return 100;
  auto status = decodeStatus(*reply);
  return status ? *status : 100;
}

class InstallHelperPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root: the helper runs as root here and its clients as other users";
    // The users reach the socket and their homes through the test's folders.
    ::chmod(tp.tempDir().c_str(), 0755);
    ::chmod(tp.root().c_str(), 0755);
    for (uid_t uid : {kUser, kOther}) {
      fs::path home = this->home(uid);
      fs::create_directories(home / ".local/share");
      for (const fs::path& p : {home, home / ".local", home / ".local/share"}) own(p, uid, 0755);
      tp.setSetting("privileged.testing.home." + std::to_string(uid), home.string());
    }
    tp.setSetting("privileged.testing.userRightsExecutable",
                  (platform::testing::binDir() / "testing/qxinstallhelper").string());
    tp.setSetting("installHelper.sharedInstallPaths", "/Library/PreferencePanes:/Library/Other");
    fs::create_directories(shared);
    fs::create_directories(other);
  }

  fs::path home(uid_t uid) const { return tp.root() / ("home/u" + std::to_string(uid)); }
  fs::path replacement(uid_t uid) const { return home(uid) / ".local/share/mendrel/Replacement"; }
  fs::path pane(const fs::path& folder, const std::string& name) {
    fs::path p = folder / name;
    fs::create_directories(p);
    std::ofstream(p / "Info.plist") << "info";
    return p;
  }
  UninstallRequest removal(const fs::path& source, const fs::path& destination, uid_t user = kUser) {
    return {source.string(), destination.string(), kData, user};
  }

  TestPlatform tp;
  fs::path shared = tp.root() / "Library/PreferencePanes";
  fs::path other = tp.root() / "Library/Other";
};

// A user who points their data folder at a root-owned folder gets nothing made there:
// the folder is opened with the user's rights, which cannot write there.
TEST_F(InstallHelperPeersTest, TheReplacementFolderIsMadeWithTheUsersRights) {
  fs::path victim = pane(shared, "Victim.prefPane");
  fs::path rootOwned = tp.root() / "var/lib/system";
  fs::create_directories(rootOwned);
  fs::remove(home(kUser) / ".local/share");
  fs::create_directory_symlink(rootOwned, home(kUser) / ".local/share");
  own(home(kUser) / ".local/share", kUser, 0);
  TestHelperProcess helper(tp, "allow");
  const UninstallRequest requests[] = {
      removal(victim, replacement(kUser) / "Victim.prefPane"),
      removal(victim, replacement(kUser) / "Removal-1" / "Victim.prefPane"),
  };
  for (const auto& request : requests)
    EXPECT_EQ(asUser(tp, kUser, [&] { return call(encode(request)); }), kDestinationRefused) << request.destination;
  EXPECT_FALSE(fs::exists(rootOwned / "mendrel"));
  EXPECT_TRUE(fs::exists(victim / "Info.plist"));
}

// Only a pane bundle directly inside a shared folder may leave it; the refusals that
// held before keep holding. Every destination here is one the helper used to accept.
TEST_F(InstallHelperPeersTest, OnlyAPaneBundleDirectlyInASharedFolderLeavesIt) {
  fs::path victim = pane(shared, "Victim.prefPane");
  std::ofstream(shared / "notes.txt") << "notes";
  pane(shared, "Tool.app");
  std::ofstream(shared / "Flat.prefPane") << "a file";
  tp.writeFile("/etc/x/Info.plist", "secret");
  fs::create_directory_symlink(tp.root() / "etc/x", shared / "Link.prefPane");
  fs::create_directory_symlink(tp.root() / "etc", shared / "Dir");
  TestHelperProcess helper(tp, "allow");
  struct Case {
    const char* what;
    fs::path source;
    uid_t user;
    Status status;
  };
  const Case cases[] = {
      {"an item inside a bundle", victim / "Info.plist", kUser, kSourceRefused},
      {"a file that is no bundle", shared / "notes.txt", kUser, kSourceRefused},
      {"a folder of another kind", shared / "Tool.app", kUser, kSourceRefused},
      {"a file with a bundle's name", shared / "Flat.prefPane", kUser, kSourceRefused},
      {"a path with \"..\"", shared.string() + "/../../etc/x", kUser, kSourceRefused},
      {"a link as the source", shared / "Link.prefPane", kUser, kSourceIsLink},
      {"a path through a link", shared / "Dir/x", kUser, kSourceRefused},
      {"another user's id", victim, kOther, kUserMismatch},
  };
  for (const Case& c : cases) {
    auto request = removal(c.source, replacement(kUser) / c.source.filename());
    request.userID = c.user;
    EXPECT_EQ(asUser(tp, kUser, [&] { return call(encode(request)); }), c.status) << c.what;
  }
  EXPECT_TRUE(fs::exists(victim / "Info.plist"));
  EXPECT_TRUE(fs::exists(shared / "notes.txt"));
  EXPECT_TRUE(fs::exists(shared / "Tool.app/Info.plist"));
  EXPECT_TRUE(fs::exists(shared / "Flat.prefPane"));
  EXPECT_TRUE(fs::exists(tp.root() / "etc/x/Info.plist"));
}

// Each removal names a folder of its own inside "Replacement", so bundles of one name
// from two shared folders do not meet; each arrives as the user's.
TEST_F(InstallHelperPeersTest, EachRemovalHasAFolderOfItsOwn) {
  fs::path first = pane(shared, "Same.prefPane");
  fs::path second = pane(other, "Same.prefPane");
  TestHelperProcess helper(tp, "allow");
  fs::path one = replacement(kUser) / "Removal-one/Same.prefPane";
  fs::path two = replacement(kUser) / "Removal-two/Same.prefPane";
  EXPECT_EQ(asUser(tp, kUser, [&] { return call(encode(removal(first, one))); }), kSuccess);
  EXPECT_EQ(asUser(tp, kUser, [&] { return call(encode(removal(second, two))); }), kSuccess);
  for (const fs::path& moved : {one, two}) {
    struct stat st {};
    ASSERT_EQ(::lstat(moved.c_str(), &st), 0) << moved;
    EXPECT_EQ(st.st_uid, kUser) << moved;
    EXPECT_TRUE(fs::exists(moved / "Info.plist"));
    ASSERT_EQ(::lstat(moved.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
  // The user cannot have it moved into a folder of someone else.
  fs::path third = pane(shared, "Third.prefPane");
  fs::create_directories(replacement(kOther) / "Removal-x");
  own(replacement(kOther) / "Removal-x", kOther, 0700);
  EXPECT_EQ(asUser(tp, kUser, [&] {
              return call(encode(removal(third, replacement(kOther) / "Removal-x/Third.prefPane")));
            }),
            kDestinationRefused);
  EXPECT_TRUE(fs::exists(third));
}

// The install copy is read with the user's rights and written by root without what a
// root-owned copy must not carry.
TEST_F(InstallHelperPeersTest, AnInstallReadsTheBundleWithTheUsersRights) {
  fs::path downloads = home(kUser) / "Downloads";
  fs::path mine = pane(downloads, "Mine.prefPane");
  fs::create_directories(mine / "bin");
  std::ofstream(mine / "bin/tool") << "#!/bin/sh\n";
  fs::create_symlink("Info.plist", mine / "Current");
  fs::path piped = pane(downloads, "Piped.prefPane");
  ASSERT_EQ(::mkfifo((piped / "fifo").c_str(), 0644), 0);
  fs::create_directory_symlink(mine, downloads / "Linked.prefPane");
  for (const fs::path& p : {downloads, mine, mine / "Info.plist", mine / "bin", mine / "Current", piped,
                            piped / "Info.plist", piped / "fifo", downloads / "Linked.prefPane"})
    own(p, kUser, fs::is_directory(fs::symlink_status(p)) ? 0755 : 0644);
  own(mine / "bin/tool", kUser, 06777);
  // A bundle of the user's inside a folder the user cannot enter.
  fs::path locked = tp.root() / "locked";
  fs::path theirs = pane(locked, "Theirs.prefPane");
  own(theirs, kUser, 0755);
  ::chmod(locked.c_str(), 0700);
  TestHelperProcess helper(tp, "allow");
  struct Case {
    const char* what;
    fs::path source;
    std::string name;
    Status status;
  };
  const Case cases[] = {
      {"a bundle the user cannot read", theirs, "Theirs.prefPane", kSourceRefused},
      {"a FIFO inside", piped, "Piped.prefPane", kSourceRefused},
      {"a linked source", downloads / "Linked.prefPane", "Linked.prefPane", kSourceIsLink},
      {"installed", mine, "Mine.prefPane", kSuccess},
      {"already there", mine, "Mine.prefPane", kDestinationRefused},
  };
  for (const Case& c : cases) {
    InstallRequest request{c.source.string(), (shared / c.name).string(), kData, ""};
    EXPECT_EQ(asUser(tp, kUser, [&] { return call(encode(request)); }), c.status) << c.what;
  }
  EXPECT_FALSE(fs::exists(shared / "Theirs.prefPane"));
  EXPECT_FALSE(fs::exists(shared / "Piped.prefPane"));
  fs::path copy = shared / "Mine.prefPane";
  struct Expected {
    fs::path path;
    mode_t mode;
  };
  for (const Expected& e : {Expected{copy, 0755u}, Expected{copy / "Info.plist", 0644u},
                            Expected{copy / "bin", 0755u}, Expected{copy / "bin/tool", 0755u}}) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path.c_str(), &st), 0) << e.path;
    EXPECT_EQ(st.st_uid, 0u) << e.path;
    EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
  }
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(copy / "Current")));
  EXPECT_EQ(fs::read_symlink(copy / "Current"), "Info.plist");
}

// While one user holds connections open and keeps sending requests, another user's
// request is answered at once; the first user's connections beyond its bound are refused.
TEST_F(InstallHelperPeersTest, OneUserCannotStallAnother) {
  TestHelperProcess helper(tp, "allow");
  int ready[2], stop[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(stop), 0);
  const auto busy = encode(removal(shared / "None.prefPane", replacement(kUser) / "x/None.prefPane", kOther));
  int holder = platform::testing::forkChild(tp, [&] {
    ::close(ready[0]);
    ::close(stop[1]);
    gid_t gid = kUser;
    if (::setgroups(1, &gid) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(kUser, kUser, kUser) != 0)
      return 99;
    std::vector<std::shared_ptr<platform::ipc::ServiceConnection>> held;
    for (int i = 0; i < 4; ++i) {
      auto c = platform::ipc::ServiceConnection::connect(kServiceName, std::chrono::seconds(3));
      if (!c) return 98;
      held.push_back(*c);
    }
    int failures = 0;
    auto round = [&] {
      for (auto& c : held) {
        auto reply = c->call(busy);
        if (!reply || decodeStatus(*reply) != kUserMismatch) ++failures;
      }
    };
    round();
    // One connection more than a user may hold is closed without an answer.
    bool fifthRefused = call(busy, std::chrono::seconds(3)) == 100;
    (void)!::write(ready[1], "r", 1);
    for (;;) {
      pollfd p{stop[0], POLLIN, 0};
      if (::poll(&p, 1, 2000) != 0) break;
      round();
    }
    return failures == 0 && fifthRefused ? 0 : 1;
  });
  ::close(ready[1]);
  ::close(stop[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // a round or more goes on

  int answered = asUser(tp, kOther, [&] {
    auto start = std::chrono::steady_clock::now();
    int status = call(encode(removal(shared / "Gone.prefPane", replacement(kOther) / "x/Gone.prefPane", kOther)),
                      std::chrono::seconds(3));
    auto took = std::chrono::steady_clock::now() - start;
    if (status != kSourceRefused) return 2;
    return took < std::chrono::seconds(1) ? 0 : 1;
  });
  ::close(stop[1]);
  EXPECT_EQ(platform::testing::waitChild(holder), 0) << "the holder's own requests were answered";
  ::close(ready[0]);
  EXPECT_EQ(answered, 0) << "0: answered within 1 s; 1: later; 2: not answered";
  EXPECT_NE(helper.log().find("refused a connection from uid 4242"), std::string::npos) << helper.log();
}

// Connected to the helper's socket by hand, to send bytes as slowly as a peer likes.
int rawConnection() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = platform::ipc::servicePath(kServiceName).string();
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -1;
  return fd;
}

// A request's deadline counts for the whole request: a peer that sends a byte every
// 300 ms loses its connection once the deadline (1 s in this test) has passed.
TEST_F(InstallHelperPeersTest, ARequestHasOneDeadlineHoweverSlowlyItArrives) {
  tp.setSetting("installHelper.testing.requestDeadlineMilliseconds", "1000");
  TestHelperProcess helper(tp, "allow");
  int closedAfter = asUser(tp, kUser, [&] {
    int fd = rawConnection();
    if (fd < 0) return 99;
    std::string wire = platform::ipc::encodeMessage(encode(removal(shared / "A.prefPane", "/x")));
    for (size_t i = 0; i < wire.size() && i < 20; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 300) > 0) {
        char b;
        if (::recv(fd, &b, 1, 0) <= 0) return static_cast<int>(i);  // closed by the helper
      }
      if (::send(fd, &wire[i], 1, MSG_NOSIGNAL) != 1) return static_cast<int>(i);
    }
    return 50;
  });
  // Closed after a few bytes (1 s at 300 ms each), not after all 20 (6 s).
  EXPECT_LT(closedAfter, 12);
  EXPECT_NE(helper.log().find("refused a connection from uid 4242"), std::string::npos) << helper.log();
  EXPECT_NE(helper.log().find("past the request deadline"), std::string::npos) << helper.log();
}

// Everything a peer gets back on a connection until the helper closes it (at most 5 s).
std::string readUntilClosed(int fd) {
  std::string got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return got + "<still open>";
    char buffer[256];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return got;
    got.append(buffer, static_cast<size_t>(n));
  }
}

// A peer that does not speak the protocol gets status 1 or 2, and its connection ends.
TEST(InstallHelperProtocolTest, AMalformedOrUnknownRequestIsAnsweredThenClosed) {
  TestPlatform tp;
  TestHelperProcess helper(tp, "allow");
  struct Case {
    const char* what;
    std::string wire;
    Status status;
  };
  const std::string badBody = platform::ipc::uint32Field(100) + "abc";
  const Case cases[] = {
      {"an unknown operation", platform::ipc::encodeMessage({"delete:", "/Library"}), kUnknownOperation},
      {"too few fields", platform::ipc::encodeMessage({kUninstallSelector, "too few"}), kMalformedRequest},
      {"fields that do not add up", platform::ipc::uint32Field(static_cast<uint32_t>(badBody.size())) + badBody,
       kMalformedRequest},
  };
  for (const Case& c : cases) {
    int fd = rawConnection();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, c.wire.data(), c.wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.wire.size()));
    EXPECT_EQ(readUntilClosed(fd), platform::ipc::encodeMessage(encodeStatus(c.status))) << c.what;
    ::close(fd);
  }
}

}  // namespace
}  // namespace mendrel::installhelper
