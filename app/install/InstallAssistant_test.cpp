/*
 * Drives InstallAssistant::insert against bundles written below a test root and checks which
 * ending each one gets: a decline, a hand-off, an alert or a dialog with its fields. Most tests
 * build their own world, place an installed copy if the case needs one, open a bundle from the
 * downloads folder and then read the assistant, the recorded hand-offs and the shared
 * AlertManager. As a dialog left up holds the slot, tests that go on in the same world dismiss it
 * first. The removal side is not exercised here.
 */
#include "app/install/InstallAssistant.h"

#include <gtest/gtest.h>

#include "app/alerts/AlertManager.h"
#include "app/testing/TestInstallFixtures.h"
#include "platform/codesign/CodeSign.h"
#include "platform/codesign/SigningKey.h"

namespace mendrel {
namespace {

namespace fs = std::filesystem;
using fixtures::Dictionary;
using fixtures::InstallWorld;
using platform::ui::Text;

// These are paths as the system names them. The world's helpers place them below the test root,
// and pane returns the real path.
constexpr const char* kLocal = "/home/tester/Library/PreferencePanes";
constexpr const char* kShared = "/Library/PreferencePanes";
constexpr const char* kSystem = "/System/Library/PreferencePanes";
constexpr const char* kDownloads = "/home/tester/Downloads";

struct AlertSeen {
  bool presented;
  Text title;
  std::optional<Text> description;
};

// Copies the state of the shared AlertManager, so it has to be called after the insert whose alert
// is to be checked.
AlertSeen alert() {
  auto& a = AlertManager::shared();
  return {a.isPresented(), a.title(), a.description()};
}

TEST(InstallAssistantTest, ANewBundleOffersTheInstallDialog) {
  InstallWorld w;
  // No name is passed, and the dialog text below shows that the fixture's bundle is called "Quiet
  // Pane".
  auto opened = w.pane(std::string(kDownloads) + "/Quiet.prefPane", "com.example.quiet");
  EXPECT_TRUE(w.insert(opened));
  EXPECT_TRUE(w.assistant.showInstallDialog.get());
  EXPECT_FALSE(w.assistant.showReplaceDialog.get());
  EXPECT_EQ(w.assistant.installMessage, "Install \"Quiet Pane\"?");
  EXPECT_TRUE(w.assistant.installShowShared);
  EXPECT_FALSE(w.assistant.installShared.get());
  EXPECT_EQ(w.assistant.bundleID, "com.example.quiet");
  // The path is kept as the folder's URL names it, with a trailing "/".
  EXPECT_EQ(w.assistant.installPath, opened.string() + "/");
  ASSERT_TRUE(w.assistant.installConfiguration);
  EXPECT_EQ(w.assistant.installConfiguration->moduleName, "PreferencePanes");
  ASSERT_TRUE(w.assistant.finishInstall);
  // finishInstall is called by hand to prove that it is the hand-off given to the assistant and
  // that the dialog alone has not called it.
  w.assistant.finishInstall("/p", "id");
  EXPECT_EQ(*w.handOffs, (InstallWorld::HandOffs{{"/p", "id"}}));
  EXPECT_EQ(describeInstallDialogs(),
            (std::vector<std::string>{"install dialog: \"Install \"Quiet Pane\"?\" path=" +
                                      w.assistant.installPath + " showShared=1 shared=0"}));
  EXPECT_FALSE(AlertManager::shared().isPresented());
}

TEST(InstallAssistantTest, FilesThatAreNoPaneBundlesAreDeclined) {
  InstallWorld w;
  struct Case {
    const char* what;
    std::string url;
  };
  // The ".station" extension has an entry without a module name, ".bundle" has no entry, and the
  // name 5 is a number, which does not count as a string.
  auto noModule = w.pane(std::string(kDownloads) + "/Den.station", "com.example.den");
  auto unmapped = w.pane(std::string(kDownloads) + "/Quiet.bundle", "com.example.quiet");
  auto noName = w.pane(std::string(kDownloads) + "/NoName.prefPane", "com.example.n", {{"JbBundleName", 5}});
  w.tp.writeFile(std::string(kDownloads) + "/NoID.prefPane/Info.plist", fixtures::xml(Dictionary{}));
  // The name ".." has an empty extension, because its last "." ends the name. "Flat.prefPane" has
  // the right extension but is a plain file, so no bundle opens.
  const Case cases[] = {
      {"no entry for the extension", w.url(unmapped)},
      {"no module name", w.url(noModule)},
      {"no bundle name", w.url(noName)},
      {"no identifier", w.url(w.tp.paths().resolve(std::string(kDownloads) + "/NoID.prefPane"))},
      {"not a folder", w.url(w.tp.writeFile(std::string(kDownloads) + "/Flat.prefPane", "x"))},
      {"the name \"..\"", "file://" + w.tp.root().string() + kDownloads + "/Quiet.prefPane/.."},
      {"not a file URL", "x-velmora.mendrel:Quiet.prefPane"},
  };
  // All cases share one world, so this also shows that a decline frees the slot: had the first one
  // kept it, the next, which has a configuration, would be answered true with an alert.
  for (const Case& c : cases) {
    EXPECT_FALSE(w.insertURL(c.url)) << c.what;
    EXPECT_FALSE(w.assistant.showInstallDialog.get()) << c.what;
  }
  EXPECT_FALSE(AlertManager::shared().isPresented());
}

TEST(InstallAssistantTest, TheLocalizedNameWinsAndTheSystemVersionIsCompared) {
  // A minimum of 10.13 is not above the world's system version, so the bundle passes the check and
  // reaches the dialog.
  InstallWorld w;
  auto opened = w.pane(std::string(kDownloads) + "/Quiet.prefPane", "com.example.quiet",
                       {{"WbMinimumSystemVersion", "10.13"}});
  // The localized string replaces "Quiet Pane" from the Info dictionary in the message.
  w.tp.writeFile(std::string(kDownloads) + "/Quiet.prefPane/Localizations/en/InfoPlist.strings",
                 fixtures::xml(Dictionary{{"JbBundleName", "Stille"}}));
  EXPECT_TRUE(w.insert(opened));
  EXPECT_EQ(w.assistant.installMessage, "Install \"Stille\"?");
  EXPECT_FALSE(AlertManager::shared().isPresented());

  InstallWorld tooOld;
  // A minimum of 27.0 is above the system version, so the alert takes the place of the dialog and
  // insert still answers true.
  auto newer = tooOld.pane(std::string(kDownloads) + "/Quiet.prefPane", "com.example.quiet",
                           {{"WbMinimumSystemVersion", "27.0"}});
  EXPECT_TRUE(tooOld.insert(newer));
  EXPECT_FALSE(tooOld.assistant.showInstallDialog.get());
  auto seen = alert();
  EXPECT_TRUE(seen.presented);
  EXPECT_EQ(seen.title, Text::localized("PreferencePanes_INSTALL_ASSISTANT_MIN_VERS_TITLE"));
  // The key built from the bundle's version has no translation: the fixed one stands in.
  EXPECT_EQ(seen.description, Text::localized("PreferencePanes_INSTALL_ASSISTANT_MIN_VERS_DESC"));
}

TEST(InstallAssistantTest, AnInstalledCopyDecidesBetweenReplacingOpeningAndConflict) {
  // Each row places one installed copy and opens another with the same file name, so only the
  // place and the versions decide the message.
  struct Case {
    const char* what;
    const char* installedAt;  // folder of the installed copy
    std::string installedVersion;
    std::string newVersion;
    std::string message;  // of the replace dialog; empty: no dialog
    bool shared = false;
  };
  // 1.0 and 1.0.0 differ as text but are equal as version numbers. The shared row also expects the
  // shared option to be on.
  const Case cases[] = {
      {"older local copy", kLocal, "1.0", "2.0", "An older copy is installed."},
      {"newer shared copy", kShared, "3.1", "3.0.9", "A newer copy is installed.", true},
      {"equal versions", kLocal, "1.0", "1.0.0", "This copy is installed."},
      {"installed copy without a version", kLocal, "", "1.0", "An older copy is installed."},
  };
  for (const Case& c : cases) {
    InstallWorld w;
    Dictionary installedInfo, newInfo;
    // An empty version leaves the key out altogether, so the row covers a copy with no version,
    // not one with an empty string.
    if (!c.installedVersion.empty()) installedInfo["JbBundleVersion"] = c.installedVersion;
    newInfo["JbBundleVersion"] = c.newVersion;
    w.pane(std::string(c.installedAt) + "/Quiet.prefPane", "com.example.quiet", installedInfo);
    auto opened = w.pane(std::string(kDownloads) + "/Quiet.prefPane", "com.example.quiet", newInfo);
    // Set to true, which is not its initial value, so a replace dialog that reset it would be
    // noticed.
    w.assistant.installShowShared = true;
    EXPECT_TRUE(w.insert(opened)) << c.what;
    EXPECT_TRUE(w.assistant.showReplaceDialog.get()) << c.what;
    EXPECT_EQ(w.assistant.installMessage, c.message) << c.what;
    EXPECT_EQ(w.assistant.installShared.get(), c.shared) << c.what;
    EXPECT_TRUE(w.assistant.installShowShared) << c.what;  // untouched by the replace dialog
    EXPECT_EQ(w.assistant.installPath, opened.string() + "/") << c.what;
  }
}

TEST(InstallAssistantTest, TheInstalledFileItselfOpensAlsoThroughAnotherPath) {
  InstallWorld w;
  auto installed = w.pane(std::string(kLocal) + "/Quiet.prefPane", "com.example.quiet");
  EXPECT_TRUE(w.insert(installed));
  // The same folder reached through a linked folder is the same file, not a copy to
  // replace with itself.
  fs::path linkedFolder = w.tp.root() / "home/tester/Panes";
  // The link is the folder on the way to the opened bundle, not the item in the install folder, so
  // the candidate is no link and the two paths compare as the same object.
  fs::create_directory_symlink(installed.parent_path(), linkedFolder);
  EXPECT_TRUE(w.insert(linkedFolder / "Quiet.prefPane"));
  ASSERT_EQ(w.handOffs->size(), 2u);
  // Both hand-offs carry the path in the install folder, although the second open came through the
  // link.
  EXPECT_EQ((*w.handOffs)[0], std::make_pair(installed.string(), std::string("com.example.quiet")));
  EXPECT_EQ((*w.handOffs)[1], std::make_pair(installed.string(), std::string("com.example.quiet")));
  EXPECT_FALSE(w.assistant.showReplaceDialog.get());
  EXPECT_FALSE(w.assistant.showInstallDialog.get());
}

TEST(InstallAssistantTest, ASystemCopyConflictsWhateverElseIsInstalled) {
  InstallWorld w;
  // The local copy alone would bring up the replace dialog; the system copy is found first and
  // turns the open into a conflict.
  w.pane(std::string(kSystem) + "/Quiet.prefPane", "com.example.quiet");
  w.pane(std::string(kLocal) + "/Quiet.prefPane", "com.example.quiet");
  auto opened = w.pane(std::string(kDownloads) + "/Quiet.prefPane", "com.example.quiet");
  // Only the title has a translation for "Quiet Pane"; the description has none, so one open
  // covers both ways keyedText can go.
  w.tp.writeFile(
      "/System/Applications/Corvane.app/Contents/Localizations/en/Localizable.strings",
      fixtures::xml(Dictionary{{"PreferencePanes_INSTALL_ASSISTANT_VELMORA_CONFLICT_TITLE_Quiet Pane",
                                "Quiet Pane is built in."}}));
  EXPECT_TRUE(w.insert(opened));
  auto seen = alert();
  EXPECT_TRUE(seen.presented);
  // A translated key is shown as it is; one without translation gives way to the fixed key.
  EXPECT_EQ(seen.title,
            Text::localized("PreferencePanes_INSTALL_ASSISTANT_VELMORA_CONFLICT_TITLE_Quiet Pane"));
  EXPECT_EQ(seen.description, Text::localized("PreferencePanes_INSTALL_ASSISTANT_VELMORA_CONFLICT_DESC"));
  EXPECT_FALSE(w.assistant.showReplaceDialog.get());
}

TEST(InstallAssistantTest, OnlyTheMakersSignatureMakesABundleTheMakers) {
  InstallWorld w;
  auto maker = platform::codesign::SigningKey::generate();
  // Makes the generated key's fingerprint the maker's requirement, so signing with that key is
  // what makes a bundle the maker's in this world.
  w.tp.setSetting("codesign.extensionRequirement", platform::codesign::hexEncode(maker->fingerprint()));
  // Claims the maker's prefix, unsigned: another developer's bundle.
  auto claiming = w.pane(std::string(kDownloads) + "/Claim.prefPane", "com.velmora.claim");
  EXPECT_TRUE(w.insert(claiming));
  EXPECT_EQ(w.assistant.installMessage, "Install \"Quiet Pane\"?");
  EXPECT_TRUE(w.assistant.installShowShared);
  // Frees the slot; without it the next insert would only raise the alert that a dialog is open.
  w.assistant.dismissDialogs();
  // With a local copy it is offered for replacing, not refused as the maker's.
  w.pane(std::string(kLocal) + "/Claim.prefPane", "com.velmora.claim");
  EXPECT_TRUE(w.insert(claiming));
  EXPECT_TRUE(w.assistant.showReplaceDialog.get());
  EXPECT_FALSE(AlertManager::shared().isPresented());
  w.assistant.dismissDialogs();

  auto signedOne = w.pane(std::string(kDownloads) + "/Signed.prefPane", "com.example.signed");
  // An identifier of another developer with the maker's signature: the signature decides, not the
  // identifier.
  ASSERT_EQ(platform::codesign::signBundle(signedOne, *maker), platform::codesign::kSuccess);
  EXPECT_TRUE(w.insert(signedOne));
  EXPECT_EQ(w.assistant.installMessage, "Install the maker's \"Quiet Pane\"?");
  // The maker's bundle gives no choice of place, and the shared option is already on.
  EXPECT_FALSE(w.assistant.installShowShared);
  EXPECT_TRUE(w.assistant.installShared.get());
  w.assistant.dismissDialogs();
  // This installed copy is not signed. The conflict still follows, since only the opened bundle's
  // signature is checked.
  w.pane(std::string(kLocal) + "/Signed.prefPane", "com.example.signed");
  EXPECT_TRUE(w.insert(signedOne));
  EXPECT_FALSE(w.assistant.showReplaceDialog.get());
  EXPECT_EQ(alert().title, Text::localized("PreferencePanes_INSTALL_ASSISTANT_VELMORA_CONFLICT_TITLE"));
}

TEST(InstallAssistantTest, AnInstalledCopyThatCannotBeOpenedIsShown) {
  struct Case {
    const char* what;
    std::function<void(InstallWorld&)> install;
  };
  // Both rows put an item where the copy would be that cannot be opened as the installed bundle,
  // and expect the same alert and no hand-off.
  const Case cases[] = {
      {"a file in its place",
       [](InstallWorld& w) { w.tp.writeFile(std::string(kLocal) + "/Quiet.prefPane", "x"); }},
      {"a link in its place",
       [](InstallWorld& w) {
         // The link leads to a bundle that would open, so the alert proves that the link itself is
         // refused and not followed.
         auto elsewhere = w.pane("/home/tester/Elsewhere/Quiet.prefPane", "com.example.quiet");
         // The install folder has to exist before a link can be created in it.
         fs::create_directories(w.tp.paths().resolve(kLocal));
         fs::create_directory_symlink(elsewhere,
                                      w.tp.paths().resolve(std::string(kLocal) + "/Quiet.prefPane"));
       }},
  };
  for (const Case& c : cases) {
    InstallWorld w;
    c.install(w);
    auto opened = w.pane(std::string(kDownloads) + "/Quiet.prefPane", "com.example.quiet");
    EXPECT_TRUE(w.insert(opened)) << c.what;
    EXPECT_FALSE(w.assistant.showReplaceDialog.get()) << c.what;
    EXPECT_TRUE(w.handOffs->empty()) << c.what;
    auto seen = alert();
    EXPECT_EQ(seen.title, Text::localized("INSTALL_ASSISTANT_OPEN_FAILED_TITLE")) << c.what;
    // The alert names the path with "~", as the configuration writes it, and not the real path
    // below the test root.
    EXPECT_EQ(seen.description, Text::localized("INSTALL_ASSISTANT_OPEN_FAILED_DESC %@",
                                                {"~/Library/PreferencePanes/Quiet.prefPane"}))
        << c.what;
  }
}

// out stays empty until insert has ended, so a test can tell an unfinished open from one answered
// false. The caller must keep assistant and out alive until then.
platform::runtime::Task<void> recordInsert(InstallAssistant& assistant, std::string url,
                                           std::optional<bool>& out) {
  out = co_await assistant.insert(std::move(url));
}

TEST(InstallAssistantTest, OneDecisionAtATime) {
  InstallWorld w;
  auto first = w.pane(std::string(kDownloads) + "/First.prefPane", "com.example.first");
  auto second = w.pane(std::string(kDownloads) + "/Second.prefPane", "com.example.second");
  auto other = w.pane(std::string(kDownloads) + "/Other.bundle", "com.example.other");
  // Opened together: the first takes the slot, the second is told a dialog is open.
  std::optional<bool> a, b;
  // Both opens are started before the runtime is driven, so the second meets the slot while the
  // first is still deciding and no dialog flag is up yet. This covers dialogClaimed_ and not just
  // the flags.
  platform::runtime::detach(recordInsert(w.assistant, w.url(first), a), platform::runtime::mainExecutor());
  platform::runtime::detach(recordInsert(w.assistant, w.url(second), b), platform::runtime::mainExecutor());
  w.tp.runtime().runUntilIdle();
  EXPECT_EQ(a, true);
  EXPECT_EQ(b, true);
  // The fields still describe the first bundle, so the second open has not overwritten the dialog.
  EXPECT_EQ(w.assistant.installPath, first.string() + "/");
  EXPECT_EQ(w.assistant.bundleID, "com.example.first");
  EXPECT_EQ(alert().title, Text::localized("INSTALL_ASSISTANT_DIALOG_OPEN_TITLE"));
  EXPECT_EQ(alert().description,
            Text::localized("INSTALL_ASSISTANT_DIALOG_OPEN_DESC %@", {"Second.prefPane"}));

  // While the dialog is up: a pane file is answered, anything else goes back to the centre.
  AlertManager::shared().setIsPresented(false);
  // The alert was cleared just before, so the one seen next comes from this open. This time the
  // slot is held by the dialog's flag.
  EXPECT_TRUE(w.insert(second));
  EXPECT_TRUE(AlertManager::shared().isPresented());
  // ".bundle" has no configuration, so it is declined even while the slot is taken.
  EXPECT_FALSE(w.insert(other));
  EXPECT_EQ(w.assistant.installPath, first.string() + "/");

  w.assistant.dismissDialogs();
  // Once the dialog is dismissed, the same bundle that was turned away gets its own dialog.
  EXPECT_TRUE(w.insert(second));
  EXPECT_EQ(w.assistant.installPath, second.string() + "/");
}

}  // namespace
}  // namespace mendrel
