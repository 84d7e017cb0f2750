#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/alerts/AlertManager.h"
#include "app/install/InstallAssistant.h"
#include "app/install/helper/InstallHelperProtocol.h"
#include "app/testing/TestInstallFixtures.h"
#include "platform/authorization/Authorization.h"
#include "platform/prefpanes/KwPrefPanesCenter.h"
#include "platform/sound/SystemSound.h"
#include "platform/trash/Trash.h"

namespace mendrel {
namespace {

namespace fs = std::filesystem;
namespace auth = platform::authorization;
using fixtures::InstallWorld;

// The helper's test build as a process of the test's platform, with the scripted
// authority that `answer` names.
class HelperProcess {
 public:
  HelperProcess(platform::testing::TestPlatform& tp, const std::string& answer) {
    tp.setSetting("authorization.testing.answer", answer);
    platform::testing::SpawnOptions options;
    options.stderrPath = tp.tempDir() / "helper.err";
    pid_ = platform::testing::spawnProcess(tp, platform::testing::binDir() / "testing/qxinstallhelper", {},
                                           options);
    for (int i = 0; i < 1000; ++i) {
      if (auto c = platform::ipc::ServiceConnection::connect(installhelper::kServiceName)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the helper does not listen";
  }
  ~HelperProcess() {
    ::kill(pid_, SIGTERM);
    platform::testing::waitChild(pid_);
  }

 private:
  int pid_ = -1;
};

struct Removal : InstallWorld {
  std::shared_ptr<auth::ScriptedAuthorizationService> authority;
  std::shared_ptr<platform::sound::RecordingSystemSound> sounds =
      std::make_shared<platform::sound::RecordingSystemSound>();
  std::vector<std::string> finished;

  explicit Removal(std::vector<auth::Status> script = {}) {
    authority = std::make_shared<auth::ScriptedAuthorizationService>(std::move(script));
    tp.platform().provide<auth::AuthorizationService>(authority);
    tp.platform().provide<platform::sound::SystemSound>(sounds);
  }

  bool remove(const fs::path& path, const std::string& tag) {
    bool queued = platform::runtime::syncWait(
        assistant.uninstallBundle(url(path), [this, tag] { finished.push_back(tag); }));
    tp.runtime().runUntilIdle();
    return queued;
  }
  fs::path trashed(const std::string& name) const { return tp.paths().dataHome / "Trash/files" / name; }
  std::optional<std::string> alertText() const {
    if (!AlertManager::shared().isPresented()) return std::nullopt;
    auto d = AlertManager::shared().description();
    return d ? d->string() : std::string();
  }
};

TEST(InstallRemovalTest, ABundleOutsideTheSharedFolderGoesStraightToTheTrash) {
  Removal r;
  auto pane = r.pane("/home/tester/Library/PreferencePanes/Quiet.PREFPANE", "com.example.quiet");
  auto system = r.pane("/System/Library/PreferencePanes/Sys.bundle", "com.example.sys");
  platform::prefpanes::KwPrefPanesCenter::shared().loadPreferencePanes({});
  r.tp.runtime().runUntilIdle();
  ASSERT_EQ(platform::prefpanes::KwPrefPanesCenter::shared().preferencePanes().size(), 1u);

  EXPECT_TRUE(r.remove(pane, "quiet"));
  EXPECT_TRUE(fs::exists(r.trashed("Quiet.PREFPANE/Info.plist")));
  EXPECT_TRUE(fs::exists(r.tp.paths().dataHome / "Trash/info/Quiet.PREFPANE.trashinfo"));
  EXPECT_FALSE(fs::exists(pane));
  // A legacy pane in any letter case leaves the loader's cache.
  EXPECT_TRUE(platform::prefpanes::KwPrefPanesCenter::shared().preferencePanes().empty());
  EXPECT_EQ(r.assistant.bundleID, "com.example.quiet");
  EXPECT_FALSE(r.assistant.finishUninstall);

  // Under /System/Library: not "/Library/", so no helper either; another kind still
  // plays the sound and finishes.
  EXPECT_TRUE(r.remove(system, "sys"));
  EXPECT_TRUE(fs::exists(r.trashed("Sys.bundle")));
  EXPECT_EQ(r.finished, (std::vector<std::string>{"quiet", "sys"}));
  EXPECT_EQ(r.sounds->played(), (std::vector<int>{16, 16}));
  EXPECT_TRUE(r.authority->checks().empty());
  EXPECT_FALSE(r.alertText());

  EXPECT_FALSE(r.remove(r.tp.root() / "home/tester/Nothing.prefPane", "none"));
}

TEST(InstallRemovalTest, ASharedBundleGoesThroughTheHelperThenToTheTrash) {
  Removal r;
  HelperProcess helper(r.tp, "allow");
  auto pane = r.pane("/Library/PreferencePanes/Shared.prefPane", "com.example.shared");
  ASSERT_TRUE(r.remove(pane, "shared"));
  EXPECT_FALSE(r.alertText()) << *r.alertText();
  EXPECT_FALSE(fs::exists(pane));
  fs::path inTrash = r.trashed("Shared.prefPane");
  EXPECT_TRUE(fs::exists(inTrash / "Info.plist"));
  EXPECT_EQ(r.finished, (std::vector<std::string>{"shared"}));
  EXPECT_EQ(r.sounds->played(), (std::vector<int>{16}));
  fs::path via = r.tp.paths().dataHome / "mendrel/Replacement/Shared.prefPane";
  EXPECT_TRUE(r.tp.log().contains("Uninstalled '" + r.url(pane) + "' to '" + r.url(inTrash) + "' via '" +
                                  platform::system::fileURL(via, platform::system::PathKind::File) + "'"));
  auto checks = r.authority->checks();
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].right, "mendrel.install");
  EXPECT_TRUE(checks[0].allowInteraction);
}

TEST(InstallRemovalTest, FailuresAreShownExceptACancelledAuthorization) {
  {
    Removal r({auth::kCanceled});
    auto pane = r.pane("/Library/PreferencePanes/Shared.prefPane", "com.example.shared");
    ASSERT_TRUE(r.remove(pane, "shared"));
    EXPECT_FALSE(r.alertText());
    EXPECT_TRUE(r.finished.empty());
    EXPECT_TRUE(r.assistant.finishUninstall);  // kept after a failure
    EXPECT_TRUE(fs::exists(pane));
  }
  {
    // Nothing listens: the removal ends with an error, not in silence.
    Removal r;
    auto pane = r.pane("/Library/PreferencePanes/Shared.prefPane", "com.example.shared");
    ASSERT_TRUE(r.remove(pane, "shared"));
    ASSERT_TRUE(r.alertText());
    EXPECT_NE(r.alertText()->find("Could not connect to com.velmora.mendrel.InstallHelper"),
              std::string::npos);
    EXPECT_TRUE(r.finished.empty());
  }
  {
    // The helper refuses a bundle outside the shared install folder: status 5.
    Removal r;
    HelperProcess helper(r.tp, "allow");
    auto pane = r.pane("/Library/Other/Odd.prefPane", "com.example.odd");
    ASSERT_TRUE(r.remove(pane, "odd"));
    EXPECT_EQ(r.alertText(), "The operation could not be completed. (install assistant error 5.)");
    EXPECT_EQ(AlertManager::shared().title(), platform::ui::Text::localized("Preferences Error"));
    EXPECT_TRUE(fs::exists(pane));
    EXPECT_TRUE(r.finished.empty());
    EXPECT_TRUE(r.sounds->played().empty());
  }
}

// A Trash that refuses every item.
class RefusingTrash final : public platform::trash::Trash {
 public:
  platform::Expected<fs::path> trashItem(const fs::path& path) override {
    return platform::Error(platform::trash::kErrorDomain, EXDEV, "Could not move " + path.string());
  }
};

TEST(InstallRemovalTest, ABundleTheHelperMovedOutButTheTrashRefusedIsNamed) {
  Removal r;
  r.tp.platform().provide<platform::trash::Trash>(std::make_shared<RefusingTrash>());
  HelperProcess helper(r.tp, "allow");
  auto pane = r.pane("/Library/PreferencePanes/A.prefPane", "com.example.a");
  ASSERT_TRUE(r.remove(pane, "a"));
  fs::path where = r.tp.paths().dataHome / "mendrel/Replacement/A.prefPane";
  ASSERT_TRUE(r.alertText());
  EXPECT_NE(r.alertText()->find("it is at " + where.string()), std::string::npos) << *r.alertText();
  EXPECT_TRUE(fs::exists(where / "Info.plist"));
  EXPECT_TRUE(r.finished.empty());
}

TEST(InstallRemovalTest, AServiceThatDoesNotSpeakTheProtocolEndsTheRemoval) {
  Removal r;
  auto listener =
      platform::ipc::ServiceListener::listen(platform::ipc::servicePath(installhelper::kServiceName));
  ASSERT_TRUE(listener);
  std::thread impostor([&] {
    auto peer = (*listener)->accept();
    if (!peer) return;
    auto request = peer->receive();
    (void)peer->send({"not", "a status"});  // the client's verdict is the test's concern
  });
  auto pane = r.pane("/Library/PreferencePanes/A.prefPane", "com.example.a");
  ASSERT_TRUE(r.remove(pane, "a"));
  impostor.join();
  EXPECT_EQ(r.alertText(), "The install helper does not serve the install protocol.");
  EXPECT_TRUE(fs::exists(pane));
}

TEST(InstallRemovalTest, TwoRemovalsAtOnceEachFinishWithTheirOwnBundle) {
  Removal r;
  HelperProcess helper(r.tp, "allow");
  auto shared = r.pane("/Library/PreferencePanes/A.prefPane", "com.example.a");
  auto own = r.pane("/home/tester/Library/PreferencePanes/B.prefPane", "com.example.b");
  ASSERT_TRUE(platform::runtime::syncWait(
      r.assistant.uninstallBundle(r.url(shared), [&r] { r.finished.push_back("a"); })));
  ASSERT_TRUE(platform::runtime::syncWait(
      r.assistant.uninstallBundle(r.url(own), [&r] { r.finished.push_back("b"); })));
  r.tp.runtime().runUntilIdle();
  std::sort(r.finished.begin(), r.finished.end());
  EXPECT_EQ(r.finished, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(fs::exists(r.trashed("A.prefPane")));
  EXPECT_TRUE(fs::exists(r.trashed("B.prefPane")));
  EXPECT_EQ(r.sounds->played().size(), 2u);
  EXPECT_FALSE(r.assistant.finishUninstall);
}

// Requests sent to the helper process as any peer could send them.
TEST(InstallRemovalTest, TheHelperChecksWhatItIsToldItself) {
  Removal r;
  HelperProcess helper(r.tp, "allow");
  auto pane = r.pane("/Library/PreferencePanes/A.prefPane", "com.example.a");
  r.tp.writeFile("/etc/x/Info.plist", "secret");
  fs::create_directory_symlink(r.tp.root() / "etc/x", r.tp.root() / "Library/PreferencePanes/Link.prefPane");
  fs::path replacement = r.tp.paths().dataHome / "mendrel/Replacement";
  const std::string data(auth::kExternalFormSize, 'a');
  const std::string lib = r.tp.root().string() + "/Library/PreferencePanes";
  struct Case {
    const char* what;
    installhelper::UninstallRequest request;
    installhelper::Status status;
  };
  const Case cases[] = {
      {"a way out through \"..\"",
       {lib + "/../../etc/x", (replacement / "x").string(), data, ::getuid()},
       installhelper::kSourceRefused},
      {"a link",
       {lib + "/Link.prefPane", (replacement / "Link.prefPane").string(), data, ::getuid()},
       installhelper::kSourceIsLink},
      {"another user",
       {lib + "/A.prefPane", (replacement / "A.prefPane").string(), data, ::getuid() + 1},
       installhelper::kUserMismatch},
      {"short authorization data",
       {lib + "/A.prefPane", (replacement / "A.prefPane").string(), "ab", ::getuid()},
       installhelper::kNotAuthorized},
      {"a destination elsewhere",
       {lib + "/A.prefPane", (r.tp.root() / "tmp/A.prefPane").string(), data, ::getuid()},
       installhelper::kDestinationRefused},
  };
  for (const Case& c : cases) {
    auto connection = platform::ipc::ServiceConnection::connect(installhelper::kServiceName);
    ASSERT_TRUE(connection);
    auto reply = (*connection)->call(installhelper::encode(c.request));
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(installhelper::decodeStatus(*reply), c.status) << c.what;
  }
  auto connection = platform::ipc::ServiceConnection::connect(installhelper::kServiceName);
  ASSERT_TRUE(connection);
  auto unknown = (*connection)->call({"delete:", lib + "/A.prefPane"});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(installhelper::decodeStatus(*unknown), installhelper::kUnknownOperation);
  EXPECT_TRUE(fs::exists(pane / "Info.plist"));
  EXPECT_TRUE(fs::exists(r.tp.root() / "etc/x/Info.plist"));
}

TEST(InstallRemovalTest, TheHelperActsOnlyForAnAuthorizedPeer) {
  Removal r;
  HelperProcess helper(r.tp, "deny");
  auto pane = r.pane("/Library/PreferencePanes/A.prefPane", "com.example.a");
  ASSERT_TRUE(r.remove(pane, "a"));
  EXPECT_EQ(r.alertText(), "The operation could not be completed. (install assistant error 3.)");
  EXPECT_TRUE(fs::exists(pane));
}

}  // namespace
}  // namespace mendrel
