/*
 * Puts encoded requests straight to handle() in the test process, with peer credentials built by
 * hand instead of taken from a socket. A HelperInProcess must exist first, as it supplies the
 * temporary root and the scripted authority. The tests compare the decoded status, then look at
 * the disk or at the authority's record of checks.
 */
#include "app/install/helper/InstallHelper.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/authorization/Authorization.h"
#include "platform/testing/TestPlatform.h"

namespace mendrel::installhelper {
namespace {

namespace fs = std::filesystem;
namespace auth = platform::authorization;
using platform::testing::TestPlatform;

// This process as the helper's peer, as the listener names it when it accepts.
platform::ipc::PeerCredentials self() {
  // An unreadable start time becomes 0, which handle() refuses with kNotAuthorized.
  return {::getpid(), ::getuid(), ::getgid(), platform::ipc::processStartTime(::getpid()).value_or(0)};
}

struct HelperInProcess {
  TestPlatform tp;
  // Shared with the platform, so that a test can still read the recorded checks after handle() has
  // returned.
  std::shared_ptr<auth::ScriptedAuthorizationService> authority;

  // With an empty script a check is granted, as the install ending in kSuccess relies on.
  explicit HelperInProcess(std::vector<auth::Status> script = {})
      : authority(std::make_shared<auth::ScriptedAuthorizationService>(std::move(script))) {
    tp.platform().provide<auth::AuthorizationService>(authority);
    // The user's files are read by a child process even when handle() runs in this one, so its
    // executable has to be named.
    tp.setSetting("privileged.testing.userRightsExecutable",
                  (platform::testing::binDir() / "testing/qxinstallhelper").string());
  }
};

// The helper's install operation, asked in-process as this process's peer.
TEST(InstallHelperTest, InstallCopiesAPeersBundleIntoASharedFolderOnly) {
  HelperInProcess h;
  auto& tp = h.tp;
  fs::path source = tp.writeFile("/home/tester/Downloads/Quiet.prefPane/Info.plist", "info").parent_path();
  fs::create_symlink("Info.plist", source / "Current");
  fs::create_directories(tp.root() / "Library/PreferencePanes");
  fs::create_directory_symlink(source, tp.root() / "home/tester/Linked.prefPane");
  const std::string shared = (tp.root() / "Library/PreferencePanes").string();
  const std::string data(auth::kExternalFormSize, 'a');
  struct Case {
    const char* what;
    InstallRequest request;
    Status status;
  };
  // The order matters: the last two requests are identical, and the copy made by the first of them
  // is what turns the second into kDestinationRefused.
  const Case cases[] = {
      {"outside the shared folder",
       {source.string(), (tp.root() / "Library/Quiet.prefPane").string(), data, ""},
       kDestinationRefused},
      {"a name that climbs", {source.string(), shared + "/..", data, ""}, kDestinationRefused},
      {"a linked source",
       {(tp.root() / "home/tester/Linked.prefPane").string(), shared + "/Quiet.prefPane", data, ""},
       kSourceIsLink},
      {"no authorization data", {source.string(), shared + "/Quiet.prefPane", "", ""}, kNotAuthorized},
      {"installed", {source.string(), shared + "/Quiet.prefPane", data, ""}, kSuccess},
      {"already there", {source.string(), shared + "/Quiet.prefPane", data, ""}, kDestinationRefused},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeStatus(handle(encode(c.request), self())), c.status) << c.what;
  EXPECT_TRUE(fs::exists(fs::path(shared) / "Quiet.prefPane/Info.plist"));
  EXPECT_TRUE(fs::is_symlink(fs::path(shared) / "Quiet.prefPane/Current"));
  // The copy is built under this hidden name, so a successful rename leaves nothing there.
  EXPECT_FALSE(fs::exists(fs::path(shared) / ".Quiet.prefPane.installing"));
}

TEST(InstallHelperTest, MalformedAndUnauthorizedRequestsAreRefused) {
  HelperInProcess h({auth::kDenied});
  fs::path pane = h.tp.writeFile("/Library/PreferencePanes/A.prefPane/Info.plist", "").parent_path();
  // This destination is outside the replacement folder too, so kNotAuthorized shows that rights
  // are settled before paths.
  UninstallRequest request{pane.string(), "/x/A.prefPane", std::string(32, 'a'), ::getuid()};
  EXPECT_EQ(decodeStatus(handle(encode(request), self())), kNotAuthorized);
  EXPECT_EQ(decodeStatus(handle({kUninstallSelector, "too few"}, self())), kMalformedRequest);
  // An empty message has no selector to look up, so it is malformed, while "rm:" is a selector
  // that is not served.
  EXPECT_EQ(decodeStatus(handle({}, self())), kMalformedRequest);
  EXPECT_EQ(decodeStatus(handle({"rm:", pane.string()}, self())), kUnknownOperation);
  EXPECT_TRUE(fs::exists(pane));
}

// The start time the listener recorded at accept is the one that counts: a peer whose
// process has gone, or whose pid now names a process started at another time, is
// refused before the authority is asked.
TEST(InstallHelperTest, APeerIsTheProcessThatConnected) {
  HelperInProcess h;
  // The child only lends a pid that was once real. It must be reaped below, because a zombie keeps
  // its pid and start time. _exit skips the exit handlers inherited from the test.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  auto recorded = self();
  // With 0 here, `recorded` and `unknown` would be the same peer with two different expected
  // answers.
  ASSERT_NE(recorded.startTime, 0u);
  // None.prefPane is never created, so a peer that passes the identity and rights checks is told
  // by kSourceRefused.
  UninstallRequest request{(h.tp.root() / "Library/PreferencePanes/None.prefPane").string(), "/x/None.prefPane",
                           std::string(32, 'a'), ::getuid()};
  struct Case {
    const char* what;
    platform::ipc::PeerCredentials peer;
    Status status;
  };
  auto restarted = recorded;
  // One unit is enough, since the start times must be equal.
  restarted.startTime += 1;
  auto unknown = recorded;
  unknown.startTime = 0;
  auto departed = recorded;
  departed.pid = gone;
  const Case cases[] = {
      {"a start time that differs", restarted, kNotAuthorized},
      {"no start time recorded", unknown, kNotAuthorized},
      {"a process that has gone", departed, kNotAuthorized},
      {"the process that connected", recorded, kSourceRefused},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeStatus(handle(encode(request), c.peer)), c.status) << c.what;
  auto checks = h.authority->checks();
  // Four requests leave one check: the three refused peers never reached the authority.
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].subject, (auth::Subject{recorded.pid, recorded.startTime, recorded.uid}));
}

}  // namespace
}  // namespace mendrel::installhelper
