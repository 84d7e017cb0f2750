/*
 * Checks when the internal build file is believed, using real files with real owners and modes
 * under a test platform root. The tests first write a file that is accepted, then change its
 * content, owner, mode or type and ask again. A last test sets look-alike settings, preferences
 * and environment variables and expects no effect. Changing owners needs root, so the fixture
 * skips every test otherwise.
 */
#include "platform/codesign/InternalBuild.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "platform/prefs/Store.h"
#include "platform/testing/TestPlatform.h"

using platform::codesign::kInternalBuildPath;
using platform::codesign::os_variant_has_internal_ui;
using platform::testing::TestPlatform;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSubsystem = "com.velmora.mendrel";
constexpr uid_t kUserUid = 65534;  // a user's file, as far as ownership goes

// Writes the platform file as the administrator would: owned by root, mode 0644, in a
// root-owned folder of mode 0755. Needs to run as root (tests here do).
fs::path writeInternalBuild(TestPlatform& tp, std::string_view content) {
  fs::path file = tp.writeFile(kInternalBuildPath, content);
  EXPECT_EQ(::chown(file.parent_path().c_str(), 0, 0), 0);
  // The modes are set outright because the umask could have left other bits on the new folder and
  // file.
  EXPECT_EQ(::chmod(file.parent_path().c_str(), 0755), 0);
  EXPECT_EQ(::chown(file.c_str(), 0, 0), 0);
  EXPECT_EQ(::chmod(file.c_str(), 0644), 0);
  return file;
}

class InternalBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no chown is tried without the
    // rights for it.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make root-owned and user-owned files";
  }
  TestPlatform tp;
};

TEST_F(InternalBuildTest, TheAdministratorsFileListsSubsystems) {
  // No file has been written yet, and a missing file means false.
  EXPECT_FALSE(os_variant_has_internal_ui(kSubsystem));

  writeInternalBuild(tp, "# development machines\n\n  com.velmora.mendrel  \ncom.velmora.other\n");
  EXPECT_TRUE(os_variant_has_internal_ui(kSubsystem));
  EXPECT_TRUE(os_variant_has_internal_ui("com.velmora.other"));
  // A whole line has to match: "com.velmora" is only the start of two listed names. The next check
  // shows that a comment line cannot be matched even by its exact text.
  EXPECT_FALSE(os_variant_has_internal_ui("com.velmora"));
  EXPECT_FALSE(os_variant_has_internal_ui("# development machines"));
  EXPECT_FALSE(os_variant_has_internal_ui(""));

  writeInternalBuild(tp, "*\n");
  EXPECT_TRUE(os_variant_has_internal_ui(kSubsystem));
  EXPECT_TRUE(os_variant_has_internal_ui("anything.else"));
}

TEST_F(InternalBuildTest, AFileAUserCouldHaveWrittenIsNotBelieved) {
  struct Case {
    const char* name;
    // Gets the path of the file, from which a case can also reach the folder. A failed ASSERT
    // inside leaves only the lambda, so the loop still goes on to its own check.
    std::function<void(const fs::path& file)> spoil;
  } cases[] = {
      {"file owned by a user",
       [](const fs::path& f) { ASSERT_EQ(::chown(f.c_str(), kUserUid, kUserUid), 0); }},
      {"folder owned by a user",
       [](const fs::path& f) { ASSERT_EQ(::chown(f.parent_path().c_str(), kUserUid, kUserUid), 0); }},
      {"file writable by others", [](const fs::path& f) { ASSERT_EQ(::chmod(f.c_str(), 0646), 0); }},
      {"file writable by the group", [](const fs::path& f) { ASSERT_EQ(::chmod(f.c_str(), 0664), 0); }},
      {"folder writable by others",
       [](const fs::path& f) { ASSERT_EQ(::chmod(f.parent_path().c_str(), 0757), 0); }},
      {"folder writable by the group",
       [](const fs::path& f) { ASSERT_EQ(::chmod(f.parent_path().c_str(), 0775), 0); }},
      {"file is a link to a root-owned file",
       [](const fs::path& f) {
         fs::path real = f.parent_path() / "real-internal-build";
         // Renaming keeps owner and mode, so the target would still pass and only the link can be
         // the reason for refusal.
         fs::rename(f, real);
         fs::create_symlink(real, f);
       }},
      {"folder is a link to a root-owned folder",
       [](const fs::path& f) {
         fs::path real = f.parent_path().parent_path() / "real-etc";
         // The folder has to move away first to free its name for the link. The file inside stays
         // reachable through that link.
         fs::rename(f.parent_path(), real);
         fs::create_symlink(real, f.parent_path());
       }},
      {"file is a folder",
       [](const fs::path& f) {
         // The name must be free before a folder can take it. Root makes the folder, so its owner
         // is right and its type is wrong.
         fs::remove(f);
         fs::create_directory(f);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts clean. After the folder link case "etc" is itself a link, and remove_all
    // deletes just the link, so "real-etc" has to be removed separately.
    fs::remove_all(tp.root() / "etc");
    fs::remove_all(tp.root() / "real-etc");
    fs::path file = writeInternalBuild(tp, "*\n");
    // Proves the file is accepted before it is spoiled; otherwise the false below could have some
    // other cause.
    ASSERT_TRUE(os_variant_has_internal_ui(kSubsystem));
    c.spoil(file);
    EXPECT_FALSE(os_variant_has_internal_ui(kSubsystem));
  }
}

TEST_F(InternalBuildTest, SettingsPreferencesAndEnvironmentCannotSwitchItOn) {
  for (const char* key : {"os_variant_has_internal_ui", "internal-build", "internal_ui", kSubsystem}) {
    tp.setSetting(key, "1");
    auto& store = platform::prefs::store();
    for (std::string_view domain : {std::string_view(kSubsystem), platform::prefs::kGlobalDomain}) {
      // Both store calls return an error value, so false means success.
      ASSERT_FALSE(store.set(key, platform::plist::Value(true), domain));
      ASSERT_FALSE(store.synchronize(domain));
    }
  }
  ::setenv("OS_VARIANT_HAS_INTERNAL_UI", "1", 1);
  ::setenv("INTERNAL_BUILD", "*", 1);
  EXPECT_FALSE(os_variant_has_internal_ui(kSubsystem));
  ::unsetenv("OS_VARIANT_HAS_INTERNAL_UI");
  ::unsetenv("INTERNAL_BUILD");

  // A user's own file at the same path counts for nothing either.
  fs::path file = tp.writeFile(kInternalBuildPath, "*\n");
  ASSERT_EQ(::chown(file.c_str(), kUserUid, kUserUid), 0);
  EXPECT_FALSE(os_variant_has_internal_ui(kSubsystem));
}

}  // namespace
