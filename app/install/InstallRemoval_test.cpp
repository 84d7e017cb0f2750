/*
 * Drives bundle removals from the assistant's call to their visible results: the Trash, the alert,
 * the sound, the completion callback and the replacement folder. Removal adds a scripted
 * authorization service and a recording sound to the world it inherits, and its remove() queues
 * one removal and runs the runtime until nothing is left to do. A bundle under "/Library/" is
 * first moved by the helper into a folder of its own and trashed from there; the others go
 * straight to the Trash. Where a HelperProcess takes part, it is started after the world and
 * before the removal. The alert is process-wide state behind AlertManager::shared().
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "app/alerts/AlertManager.h"
#include "app/install/InstallAssistant.h"
#include "app/install/helper/InstallHelperProtocol.h"
#include "app/install/helper/TestHelperProcess.h"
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

using HelperProcess = installhelper::testing::TestHelperProcess;

// Each completion callback adds its tag to `finished`, so a removal that ends in a failure shows
// up as a missing tag.
struct Removal : InstallWorld {
  std::shared_ptr<auth::ScriptedAuthorizationService> authority;
  std::shared_ptr<platform::sound::RecordingSystemSound> sounds =
      std::make_shared<platform::sound::RecordingSystemSound>();
  std::vector<std::string> finished;

  // The default empty script serves the tests in which authorization is meant to go through;
  // {kCanceled} makes the check end as cancelled. The services are members as well as being
  // provided to the platform, so a test reads the checks and sounds from the same objects the
  // assistant used.
  explicit Removal(std::vector<auth::Status> script = {}) {
    authority = std::make_shared<auth::ScriptedAuthorizationService>(std::move(script));
    tp.platform().provide<auth::AuthorizationService>(authority);
    tp.platform().provide<platform::sound::SystemSound>(sounds);
  }

  // The result says only whether the assistant took the removal on: a bundle that does not exist
  // gives false, but a cancelled, refused or failed removal still gives true. The outcome has to
  // be read from `finished`, the alert and the file system once runUntilIdle has let the queued
  // work end.
  bool remove(const fs::path& path, const std::string& tag) {
    bool queued = platform::runtime::syncWait(
        assistant.uninstallBundle(url(path), [this, tag] { finished.push_back(tag); }));
    tp.runtime().runUntilIdle();
    return queued;
  }
  fs::path trashed(const std::string& name) const { return tp.paths().dataHome / "Trash/files" / name; }
  // No value means that no alert is up; an empty string means that one is up without a
  // description. Checks written as EXPECT_FALSE(r.alertText()) << *r.alertText() rely on this: the
  // streamed part is evaluated only after the check has failed, when there is a text to
  // dereference.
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
  // Only one of the two bundles made above is loaded, so an empty cache after the first removal
  // shows that this one has left it.
  ASSERT_EQ(platform::prefpanes::KwPrefPanesCenter::shared().preferencePanes().size(), 1u);

  EXPECT_TRUE(r.remove(pane, "quiet"));
  EXPECT_TRUE(fs::exists(r.trashed("Quiet.PREFPANE/Info.plist")));
  EXPECT_TRUE(fs::exists(r.tp.paths().dataHome / "Trash/info/Quiet.PREFPANE.trashinfo"));
  EXPECT_FALSE(fs::exists(pane));
  // A legacy pane in any letter case leaves the loader's cache.
  EXPECT_TRUE(platform::prefpanes::KwPrefPanesCenter::shared().preferencePanes().empty());
  // The assistant still holds the removed bundle's ID afterwards, while its completion callback
  // has been cleared.
  EXPECT_EQ(r.assistant.bundleID, "com.example.quiet");
  EXPECT_FALSE(r.assistant.finishUninstall);

  // Under /System/Library: not "/Library/", so no helper either; another kind still
  // plays the sound and finishes.
  EXPECT_TRUE(r.remove(system, "sys"));
  EXPECT_TRUE(fs::exists(r.trashed("Sys.bundle")));
  EXPECT_EQ(r.finished, (std::vector<std::string>{"quiet", "sys"}));
  EXPECT_EQ(r.sounds->played(), (std::vector<int>{16, 16}));
  // Neither path begins with "/Library/", so the authorization service was not asked once in the
  // two removals.
  EXPECT_TRUE(r.authority->checks().empty());
  EXPECT_FALSE(r.alertText());

  // This bundle was never created, and it is the one case here in which the removal is not even
  // queued.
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
  // It went through a folder of its own inside the replacement folder, which is gone again.
  fs::path replacement = r.tp.paths().dataHome / "mendrel/Replacement";
  // Only the beginning of the log line can be known: the rest of the folder's name after
  // "Removal-" differs from one removal to the next. Hence the search below for a message with
  // this text at position 0.
  const std::string logged = "Uninstalled '" + r.url(pane) + "' to '" + r.url(inTrash) + "' via '" +
                             platform::system::fileURL(replacement, platform::system::PathKind::Directory) +
                             "Removal-";
  auto messages = r.tp.log().messages();
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                          [&](const std::string& m) { return m.rfind(logged, 0) == 0; }))
      << logged;
  // is_empty throws for a path that does not exist, so this also requires the replacement folder
  // itself to stay; just the removal's own folder inside it goes.
  EXPECT_TRUE(fs::is_empty(replacement));
  auto checks = r.authority->checks();
  // The app asks once and allows interaction. The helper makes a check of its own in authorize(),
  // which is not among those recorded here.
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].right, "mendrel.install");
  EXPECT_TRUE(checks[0].allowInteraction);
}

TEST(InstallRemovalTest, FailuresAreShownExceptACancelledAuthorization) {
  {
    Removal r({auth::kCanceled});
    auto pane = r.pane("/Library/PreferencePanes/Shared.prefPane", "com.example.shared");
    ASSERT_TRUE(r.remove(pane, "shared"));
    // The user has cancelled and knows it, so nothing is shown; the missing tag and the bundle
    // still in its place are the only signs.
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
    // The path begins with "/Library/", so the app turns to the helper, but with no setting made
    // sharedInstallDirectories() yields only /Library/PreferencePanes. The helper answers
    // kSourceRefused, and its number ends up in the alert.
    auto pane = r.pane("/Library/Other/Odd.prefPane", "com.example.odd");
    ASSERT_TRUE(r.remove(pane, "odd"));
    EXPECT_EQ(r.alertText(), "The operation could not be completed. (install assistant error 5.)");
    EXPECT_EQ(AlertManager::shared().title(), platform::ui::Text::localized("Preferences Error"));
    EXPECT_TRUE(fs::exists(pane));
    // The removal's own folder does not outlive it.
    EXPECT_TRUE(fs::is_empty(r.tp.paths().dataHome / "mendrel/Replacement"));
    EXPECT_TRUE(r.finished.empty());
    EXPECT_TRUE(r.sounds->played().empty());
  }
}

// A Trash that refuses every item.
class RefusingTrash final : public platform::trash::Trash {
 public:
  platform::Expected<fs::path> trashItem(const fs::path& path) override {
    // The refusal comes after the helper has done its part, so the bundle has already left the
    // shared folder and is not in the Trash either. The alert is then the user's only way to find
    // it.
    return platform::Error(platform::trash::kErrorDomain, EXDEV, "Could not move " + path.string());
  }
};

TEST(InstallRemovalTest, ABundleTheHelperMovedOutButTheTrashRefusedIsNamed) {
  Removal r;
  r.tp.platform().provide<platform::trash::Trash>(std::make_shared<RefusingTrash>());
  HelperProcess helper(r.tp, "allow");
  auto pane = r.pane("/Library/PreferencePanes/A.prefPane", "com.example.a");
  ASSERT_TRUE(r.remove(pane, "a"));
  ASSERT_TRUE(r.alertText());
  const std::string at = "it is at " + (r.tp.paths().dataHome / "mendrel/Replacement/Removal-").string();
  size_t found = r.alertText()->find(at);
  ASSERT_NE(found, std::string::npos) << *r.alertText();
  // "it is at " has 9 characters, so the text from found + 9 begins with the path itself. The next
  // ": " ends it, which leaves ".../Removal-<something>/A.prefPane" to be checked on disk.
  std::string where = r.alertText()->substr(found + 9);
  where = where.substr(0, where.find(": "));
  EXPECT_EQ(fs::path(where).filename(), "A.prefPane");
  EXPECT_TRUE(fs::exists(fs::path(where) / "Info.plist"));
  EXPECT_TRUE(r.finished.empty());
}

// Refuses the first item it is given, and moves the others to the real Trash.
class RefusingFirstTrash final : public platform::trash::Trash {
 public:
  explicit RefusingFirstTrash(fs::path directory) : real_(std::move(directory)) {}
  platform::Expected<fs::path> trashItem(const fs::path& path) override {
    // The first call sees 0 and refuses; the second sees 1 and goes to real_, as do those after
    // it.
    if (refused_++ == 0) return platform::Error(platform::trash::kErrorDomain, EXDEV, "Could not move " + path.string());
    return real_.trashItem(path);
  }

 private:
  // Counts every item offered, not only the refused one, because the increment happens on each
  // call.
  int refused_ = 0;
  platform::trash::FreedesktopTrash real_;
};

// Every removal gets a folder of its own inside "Replacement": a bundle left there by an
// earlier removal does not stand in the way of a later one of the same name.
TEST(InstallRemovalTest, RemovalsOfBundlesOfOneNameDoNotMeet) {
  Removal r;
  // The colon separates two folders. Without the second one the helper would refuse the bundle in
  // /Library/Other, and the two bundles of one name could not both get as far as the replacement
  // folder.
  r.tp.setSetting("installHelper.sharedInstallPaths", "/Library/PreferencePanes:/Library/Other");
  // The real Trash gets the same directory that trashed() looks in, so the second removal can be
  // checked in the usual way.
  r.tp.platform().provide<platform::trash::Trash>(std::make_shared<RefusingFirstTrash>(r.tp.paths().dataHome / "Trash"));
  HelperProcess helper(r.tp, "allow");
  auto first = r.pane("/Library/PreferencePanes/Same.prefPane", "com.example.same");
  auto second = r.pane("/Library/Other/Same.prefPane", "com.example.same2");
  ASSERT_TRUE(r.remove(first, "first"));
  ASSERT_TRUE(r.alertText());
  EXPECT_NE(r.alertText()->find("could not be moved to the Trash"), std::string::npos) << *r.alertText();
  // The alert outlives the removal that raised it. Taking it down here makes the check after the
  // second removal speak of that removal alone.
  AlertManager::shared().setIsPresented(false);
  ASSERT_TRUE(r.remove(second, "second"));
  EXPECT_FALSE(r.alertText()) << *r.alertText();
  EXPECT_EQ(r.finished, (std::vector<std::string>{"second"}));
  EXPECT_TRUE(fs::exists(r.trashed("Same.prefPane/Info.plist")));
  EXPECT_FALSE(fs::exists(second));
  // The first is still where the alert said, in a folder of its own.
  fs::path replacement = r.tp.paths().dataHome / "mendrel/Replacement";
  size_t left = 0;
  for (const auto& entry : fs::directory_iterator(replacement)) {
    EXPECT_TRUE(fs::exists(entry.path() / "Same.prefPane/Info.plist")) << entry.path();
    ++left;
  }
  // One folder left means that the second removal took its own away and did not touch the first
  // one's.
  EXPECT_EQ(left, 1u);
}

TEST(InstallRemovalTest, AServiceThatDoesNotSpeakTheProtocolEndsTheRemoval) {
  Removal r;
  // Listens under the helper's service name before the removal starts, so the app connects to this
  // listener as if it were the helper.
  auto listener =
      platform::ipc::ServiceListener::listen(platform::ipc::servicePath(installhelper::kServiceName));
  ASSERT_TRUE(listener);
  // Serves a single connection: it takes one request and answers with a message that does not
  // decode to a status. The thread uses the listener by reference, so it is joined before the test
  // ends.
  std::thread impostor([&] {
    auto peer = (*listener)->accept();
    if (!peer) return;
    auto request = peer->receive();
    (void)peer->send({"not", "a status"});  // the client's verdict is the test's concern
  });
  auto pane = r.pane("/Library/PreferencePanes/A.prefPane", "com.example.a");
  ASSERT_TRUE(r.remove(pane, "a"));
  impostor.join();
  // An answer that cannot be read gets a text of its own instead of an install assistant error
  // number, and the bundle stays where it was.
  EXPECT_EQ(r.alertText(), "The install helper does not serve the install protocol.");
  EXPECT_TRUE(fs::exists(pane));
}

TEST(InstallRemovalTest, TwoRemovalsAtOnceEachFinishWithTheirOwnBundle) {
  Removal r;
  HelperProcess helper(r.tp, "allow");
  auto shared = r.pane("/Library/PreferencePanes/A.prefPane", "com.example.a");
  auto own = r.pane("/home/tester/Library/PreferencePanes/B.prefPane", "com.example.b");
  // Calls the assistant directly, because remove() would run the first removal to its end before
  // the second was queued. Here runUntilIdle comes once, after both.
  ASSERT_TRUE(platform::runtime::syncWait(
      r.assistant.uninstallBundle(r.url(shared), [&r] { r.finished.push_back("a"); })));
  ASSERT_TRUE(platform::runtime::syncWait(
      r.assistant.uninstallBundle(r.url(own), [&r] { r.finished.push_back("b"); })));
  r.tp.runtime().runUntilIdle();
  // The order in which the two finish is not part of the contract, so the tags are sorted before
  // they are compared.
  std::sort(r.finished.begin(), r.finished.end());
  EXPECT_EQ(r.finished, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(fs::exists(r.trashed("A.prefPane")));
  EXPECT_TRUE(fs::exists(r.trashed("B.prefPane")));
  EXPECT_EQ(r.sounds->played().size(), 2u);
  // Two callbacks were pending on one assistant; each ran once, and none is left behind.
  EXPECT_FALSE(r.assistant.finishUninstall);
}

// Requests sent to the helper process as any peer could send them.
TEST(InstallRemovalTest, TheHelperChecksWhatItIsToldItself) {
  Removal r;
  HelperProcess helper(r.tp, "allow");
  auto pane = r.pane("/Library/PreferencePanes/A.prefPane", "com.example.a");
  r.tp.writeFile("/etc/x/Info.plist", "secret");
  // The link itself lies in the shared folder and has the right extension, but leads to a folder
  // outside. Judging by the name alone would let it through.
  fs::create_directory_symlink(r.tp.root() / "etc/x", r.tp.root() / "Library/PreferencePanes/Link.prefPane");
  fs::path replacement = r.tp.paths().dataHome / "mendrel/Replacement";
  // Of the right length but otherwise arbitrary: authorize() looks only at the size, and the
  // helper was started with "allow", so the cases below get past authorization unless they mean to
  // fail there.
  const std::string data(auth::kExternalFormSize, 'a');
  const std::string lib = r.tp.root().string() + "/Library/PreferencePanes";
  struct Case {
    const char* what;
    installhelper::UninstallRequest request;
    installhelper::Status status;
  };
  // Each case spoils one thing in an otherwise acceptable request, so the status shows which check
  // stopped it. In the first, "/Library/PreferencePanes/../../etc/x" climbs two levels and lands
  // in "/etc/x" under the test's root, outside the shared folder. Where a destination is not the
  // point, it carries the source's own name, so that the destination check cannot be what refuses
  // it.
  const Case cases[] = {
      {"a way out through \"..\"",
       {lib + "/../../etc/x", (replacement / "Removal-x/x").string(), data, ::getuid()},
       installhelper::kSourceRefused},
      {"a link",
       {lib + "/Link.prefPane", (replacement / "Removal-x/Link.prefPane").string(), data, ::getuid()},
       installhelper::kSourceIsLink},
      {"another user",
       {lib + "/A.prefPane", (replacement / "Removal-x/A.prefPane").string(), data, ::getuid() + 1},
       installhelper::kUserMismatch},
      {"short authorization data",
       {lib + "/A.prefPane", (replacement / "Removal-x/A.prefPane").string(), "ab", ::getuid()},
       installhelper::kNotAuthorized},
      {"a destination elsewhere",
       {lib + "/A.prefPane", (r.tp.root() / "tmp/x/A.prefPane").string(), data, ::getuid()},
       installhelper::kDestinationRefused},
      {"no folder of its own",
       {lib + "/A.prefPane", (replacement / "A.prefPane").string(), data, ::getuid()},
       installhelper::kDestinationRefused},
      {"another name than the source's",
       {lib + "/A.prefPane", (replacement / "Removal-x/B.prefPane").string(), data, ::getuid()},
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
  // "delete:" matches neither selector, so handleRequest keeps the status it began with. The path
  // is that of a real bundle, to show that nothing is done to it.
  auto unknown = (*connection)->call({"delete:", lib + "/A.prefPane"});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(installhelper::decodeStatus(*unknown), installhelper::kUnknownOperation);
  // After all the refusals, both the real bundle and the folder that two of the cases aimed at are
  // untouched.
  EXPECT_TRUE(fs::exists(pane / "Info.plist"));
  EXPECT_TRUE(fs::exists(r.tp.root() / "etc/x/Info.plist"));
}

TEST(InstallRemovalTest, TheHelperActsOnlyForAnAuthorizedPeer) {
  Removal r;
  // The app's own check goes through and only the helper says no, so this is an error with an
  // alert, unlike a cancelled authorization.
  HelperProcess helper(r.tp, "deny");
  auto pane = r.pane("/Library/PreferencePanes/A.prefPane", "com.example.a");
  ASSERT_TRUE(r.remove(pane, "a"));
  EXPECT_EQ(r.alertText(), "The operation could not be completed. (install assistant error 3.)");
  EXPECT_TRUE(fs::exists(pane));
}

}  // namespace
}  // namespace mendrel
