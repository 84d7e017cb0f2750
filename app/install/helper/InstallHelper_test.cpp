#include "app/install/helper/InstallHelper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/authorization/Authorization.h"
#include "platform/testing/TestPlatform.h"

namespace mendrel::installhelper {
namespace {

namespace fs = std::filesystem;
using platform::testing::TestPlatform;

// The helper's install operation, asked in-process as this process's peer.
TEST(InstallHelperTest, InstallCopiesAPeersBundleIntoASharedFolderOnly) {
  TestPlatform tp;
  tp.platform().provide<platform::authorization::AuthorizationService>(
      std::make_shared<platform::authorization::ScriptedAuthorizationService>());
  platform::ipc::PeerCredentials self{::getpid(), ::getuid(), ::getgid()};
  fs::path source = tp.writeFile("/home/tester/Downloads/Quiet.prefPane/Info.plist", "info").parent_path();
  fs::create_symlink("Info.plist", source / "Current");
  fs::create_directories(tp.root() / "Library/PreferencePanes");
  fs::create_directory_symlink(source, tp.root() / "home/tester/Linked.prefPane");
  const std::string shared = (tp.root() / "Library/PreferencePanes").string();
  const std::string data(platform::authorization::kExternalFormSize, 'a');
  struct Case {
    const char* what;
    InstallRequest request;
    Status status;
  };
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
  for (const Case& c : cases) EXPECT_EQ(decodeStatus(handle(encode(c.request), self)), c.status) << c.what;
  EXPECT_TRUE(fs::exists(fs::path(shared) / "Quiet.prefPane/Info.plist"));
  EXPECT_TRUE(fs::is_symlink(fs::path(shared) / "Quiet.prefPane/Current"));
  EXPECT_FALSE(fs::exists(fs::path(shared) / ".Quiet.prefPane.installing"));
}

TEST(InstallHelperTest, MalformedAndUnauthorizedRequestsAreRefused) {
  TestPlatform tp;
  tp.platform().provide<platform::authorization::AuthorizationService>(
      std::make_shared<platform::authorization::ScriptedAuthorizationService>(
          std::vector<platform::authorization::Status>{platform::authorization::kDenied}));
  platform::ipc::PeerCredentials self{::getpid(), ::getuid(), ::getgid()};
  fs::path pane = tp.writeFile("/Library/PreferencePanes/A.prefPane/Info.plist", "").parent_path();
  UninstallRequest request{pane.string(), "/x/A.prefPane", std::string(32, 'a'), ::getuid()};
  EXPECT_EQ(decodeStatus(handle(encode(request), self)), kNotAuthorized);
  EXPECT_EQ(decodeStatus(handle({kUninstallSelector, "too few"}, self)), kMalformedRequest);
  EXPECT_EQ(decodeStatus(handle({}, self)), kMalformedRequest);
  EXPECT_EQ(decodeStatus(handle({"rm:", pane.string()}, self)), kUnknownOperation);
  EXPECT_TRUE(fs::exists(pane));
}

}  // namespace
}  // namespace mendrel::installhelper
