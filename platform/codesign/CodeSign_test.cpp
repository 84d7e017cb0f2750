/*
 * Tests signing and checking against real files, with a fresh platform root and a freshly
 * generated key for each fixture test. Most bundle tests follow one path: sign the bundle, confirm
 * that it passes, change something on disk, then compare the status and often the detail text with
 * the expected ones. The remaining tests cover the making of requirement and static code objects,
 * the key file's round trip and its refusals, and where the configured extension requirement comes
 * from. Signing has to come before the change in each case, because the manifest records the files
 * as they are at that moment.
 */
#include "platform/codesign/CodeSign.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "platform/codesign/SigningKey.h"
#include "platform/plist/Value.h"
#include "platform/testing/TestPlatform.h"

using platform::testing::TestPlatform;
namespace codesign = platform::codesign;
namespace fs = std::filesystem;
using namespace codesign;

namespace {

// Creates missing parent folders and replaces an existing file. Binary mode keeps the bytes
// exactly as given, which matters because the manifest hashes them.
void write(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// The compiled form of a requirement is just the key's fingerprint bytes, without header or
// length.
std::vector<uint8_t> compiled(const SigningKey& key) {
  Fingerprint f = key.fingerprint();
  return {f.begin(), f.end()};
}

// A small extension bundle, with names that need escaping in the manifest.
void writeFixtureBundle(const fs::path& bundle) {
  // Removes an earlier _Signature folder and whatever a previous case changed, so that each call
  // starts from the same unsigned bundle.
  fs::remove_all(bundle);
  write(bundle / "Info.plist", "<plist><dict/></plist>");
  write(bundle / "Resources/Fixture.png", "png bytes");
  write(bundle / "Resources/with space.txt", "spaced");
  // The two escapes are the UTF-8 bytes of an accented e. The second one ends before the g because
  // g is not a hex digit.
  write(bundle / "Localizations/fr/R\xC3\xA9glages.strings", "accents");
  write(bundle / "Resources/line\nbreak", "newline in the name");
}

class CodeSignTest : public ::testing::Test {
 protected:
  CodeSignTest() : bundle(tp.root() / "System/Library/Addonry/Extensions/Fixture.appex") {
    writeFixtureBundle(bundle);
  }

  // Makes a new object for each check, as a caller would. The -1 is none of the status constants,
  // so a missing object cannot be mistaken for an expected result.
  Status check(const Requirement* requirement, Flags flags = kBasicValidation,
               std::string* detail = nullptr) {
    StaticCodeResult code = makeStaticCode(bundle);
    EXPECT_EQ(code.status, kSuccess);
    if (!code.code) return -1;
    return checkValidity(*code.code, flags, requirement, detail);
  }

  std::shared_ptr<const Requirement> requirementFor(const SigningKey& key) {
    std::vector<uint8_t> bytes = compiled(key);
    // The requirement copies the bytes, so it outlives the local vector.
    return makeRequirement(bytes).requirement;
  }

  // Has to be declared before bundle: members are initialised in order of declaration, and the
  // bundle's path is built from tp.root().
  TestPlatform tp;
  fs::path bundle;
  std::unique_ptr<SigningKey> key = SigningKey::generate();
};

TEST_F(CodeSignTest, SignedBundleSatisfiesItsKeysRequirement) {
  ASSERT_EQ(signBundle(bundle, *key), kSuccess);
  auto requirement = requirementFor(*key);
  ASSERT_TRUE(requirement);
  EXPECT_EQ(check(requirement.get()), kSuccess);
  EXPECT_EQ(check(nullptr), kSuccess);

  // Signing again over an existing signature file leaves it out of the new manifest.
  write(bundle / "Resources/Fixture.png", "new png bytes");
  ASSERT_EQ(signBundle(bundle, *key), kSuccess);
  EXPECT_EQ(check(requirement.get()), kSuccess);
}

TEST_F(CodeSignTest, UnsignedBundleMakesAnObjectAndChecksAsUnsigned) {
  EXPECT_EQ(check(nullptr), kUnsigned);
  fs::create_directories(bundle / "_Signature");
  // An empty _Signature folder still means unsigned, not a malformed signature.
  EXPECT_EQ(check(nullptr), kUnsigned);
}

TEST_F(CodeSignTest, AnotherKeyFailsTheRequirement) {
  auto other = SigningKey::generate();
  ASSERT_EQ(signBundle(bundle, *other), kSuccess);
  std::string detail;
  // The temporary shared pointer lives until the end of the whole expression, so the raw pointer
  // stays valid during the check. The detail has to name the key that did sign, not the one that
  // was wanted.
  EXPECT_EQ(check(requirementFor(*key).get(), kBasicValidation, &detail), kRequirementFailed);
  EXPECT_NE(detail.find(hexEncode(other->fingerprint())), std::string::npos) << detail;
  EXPECT_EQ(check(nullptr), kSuccess);
}

TEST_F(CodeSignTest, ChangesAfterSigningAreFoundWhateverTheFlags) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::string detail;
  } cases[] = {
      {"same-size edit", [](const fs::path& b) { write(b / "Resources/Fixture.png", "PNG bytes"); },
       "modified Resources/Fixture.png"},
      {"file added", [](const fs::path& b) { write(b / "Resources/extra.txt", ""); },
       "added Resources/extra.txt"},
      {"file added beside the signature", [](const fs::path& b) { write(b / "_Signature/Extra.plist", "x"); },
       "added _Signature/Extra.plist"},
      {"file removed", [](const fs::path& b) { fs::remove(b / "Info.plist"); }, "removed Info.plist"},
      {"escaped-looking rename",
       [](const fs::path& b) {
         // The new name is the percent-escaped spelling of the old one. The two must stay
         // different names in the manifest, or the rename would go unnoticed.
         fs::rename(b / "Resources/with space.txt", b / "Resources/with%20space.txt");
       },
       "removed Resources/with space.txt"},
      {"file replaced by a link to itself",
       [](const fs::path& b) {
         // Reading through the link would give the very bytes that were signed, so only the change
         // from file to link can reveal this case.
         fs::rename(b / "Info.plist", b / "Info.real");
         fs::create_symlink("Info.real", b / "Info.plist");
       },
       "modified Info.plist"},
  };
  // The last value sets all 32 bits, so a flag that skipped the file comparison would show up here
  // whichever bit it used.
  for (const Flags flags : {kDefaultFlags, kBasicValidation, Flags(0xFFFFFFFF)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", flags " + std::to_string(flags));
      writeFixtureBundle(bundle);
      ASSERT_EQ(signBundle(bundle, *key), kSuccess);
      auto requirement = requirementFor(*key);
      // Shows that the bundle was valid just before the change, so the failure below can come only
      // from the change.
      ASSERT_EQ(check(requirement.get(), flags), kSuccess);
      c.change(bundle);
      std::string detail;
      EXPECT_EQ(check(requirement.get(), flags, &detail), kResourcesModified);
      EXPECT_EQ(detail, c.detail);
    }
  }
}

TEST_F(CodeSignTest, TamperedSignatureFilesAreInvalid) {
  const fs::path file = bundle / "_Signature/Manifest.plist";
  auto other = SigningKey::generate();
  // Rewrites the file as a well-formed property list, so these cases get past the parser and fail
  // on their content. writeFile returns an error or nothing, hence ASSERT_FALSE for success.
  auto edit = [&](const std::function<void(platform::plist::Dictionary&)>& change) {
    auto value = platform::plist::readFile(file);
    ASSERT_TRUE(value);
    change(*value->dictionary());
    ASSERT_FALSE(platform::plist::writeFile(file, *value));
  };
  struct Case {
    const char* name;
    std::function<void()> tamper;
  } cases[] = {
      {"manifest edited to match an edited file",
       [&] {
         edit([&](platform::plist::Dictionary& d) {
           std::string m = *d["Manifest"].string();
           // In the manifest an entry's hash of 64 hex digits and one separator stand before its
           // path. With the path at position 100, the hash fills 35 to 98, so the start is 65 back
           // and 64 characters are replaced.
           m.replace(m.find("Info.plist") - 65, 64, std::string(64, '0'));
           d["Manifest"] = m;
         });
       }},
      {"public key swapped",
       [&] {
         // The signature was made by key, so it does not verify with the other public key. That is
         // found before the requirement is looked at, which is why the result is kSignatureInvalid
         // and not kRequirementFailed.
         edit([&](platform::plist::Dictionary& d) {
           d["PublicKey"] = platform::plist::Data(other->publicKey().begin(), other->publicKey().end());
         });
       }},
      {"signature missing", [&] { edit([](platform::plist::Dictionary& d) { d.erase("Signature"); }); }},
      {"short public key",
       [&] { edit([](platform::plist::Dictionary& d) { d["PublicKey"] = platform::plist::Data(31); }); }},
      {"not a property list", [&] { write(file, "garbage"); }},
      {"truncated", [&] { fs::resize_file(file, 100); }},
  };
  auto requirement = requirementFor(*key);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Signing replaces the signature file without reading the old one, so it undoes the tampering
    // of the previous case, even garbage or a truncated file.
    ASSERT_EQ(signBundle(bundle, *key), kSuccess);
    c.tamper();
    EXPECT_EQ(check(requirement.get()), kSignatureInvalid);
  }
}

TEST_F(CodeSignTest, LinksAreRecordedByTargetAndNeverFollowed) {
  const fs::path outside = tp.tempDir() / "outside";
  write(outside / "data.txt", "outside");
  fs::create_symlink("Fixture.png", bundle / "Resources/Current.png");
  fs::create_symlink(outside / "data.txt", bundle / "Resources/OutsideFile");
  fs::create_symlink(outside, bundle / "Resources/OutsideFolder");
  ASSERT_EQ(signBundle(bundle, *key), kSuccess);
  auto requirement = requirementFor(*key);
  ASSERT_EQ(check(requirement.get()), kSuccess);

  // What lies outside is neither hashed nor listed.
  write(outside / "data.txt", "changed outside");
  write(outside / "new.txt", "new outside");
  EXPECT_EQ(check(requirement.get()), kSuccess);

  // A link pointing elsewhere is a change, even to a file of equal content.
  write(bundle / "Resources/Copy.png", "png bytes");
  // Signed again so that Copy.png is in the manifest. Otherwise the new file would itself be a
  // difference, and the test could not tell that the link was noticed.
  ASSERT_EQ(signBundle(bundle, *key), kSuccess);
  fs::remove(bundle / "Resources/Current.png");
  fs::create_symlink("Copy.png", bundle / "Resources/Current.png");
  std::string detail;
  EXPECT_EQ(check(requirement.get(), kBasicValidation, &detail), kResourcesModified);
  EXPECT_EQ(detail, "modified Resources/Current.png");

  // A link in place of the signature folder (to another bundle's valid signature) is
  // not followed, and signing refuses to write through it.
  const fs::path donor = tp.tempDir() / "Donor.appex";
  write(donor / "Info.plist", "donor");
  ASSERT_EQ(signBundle(donor, *key), kSuccess);
  fs::remove_all(bundle / "_Signature");
  // The donor is signed by the same key, so its signature would verify and satisfy the requirement
  // if the link were followed. kSignatureInvalid shows that it was stopped at the link.
  fs::create_symlink(donor / "_Signature", bundle / "_Signature");
  EXPECT_EQ(check(requirement.get()), kSignatureInvalid);
  EXPECT_EQ(signBundle(bundle, *key), kUnsupportedFile);
  EXPECT_TRUE(fs::exists(donor / "_Signature/Manifest.plist"));
}

TEST_F(CodeSignTest, PipesAreNotSignedAndDoNotHangACheck) {
  ASSERT_EQ(::mkfifo((bundle / "Resources/pipe").c_str(), 0644), 0);
  std::string detail;
  EXPECT_EQ(signBundle(bundle, *key, &detail), kUnsupportedFile);
  EXPECT_EQ(detail, "not a file, folder or link: Resources/pipe");

  fs::remove(bundle / "Resources/pipe");
  ASSERT_EQ(signBundle(bundle, *key), kSuccess);
  // Opening a pipe for reading normally blocks until a writer appears, and there is none here. A
  // check that tried to read the pipe's content would never return.
  ASSERT_EQ(::mkfifo((bundle / "Resources/pipe").c_str(), 0644), 0);
  EXPECT_EQ(check(nullptr, kBasicValidation, &detail), kResourcesModified);
  EXPECT_EQ(detail, "added Resources/pipe");
}

TEST(CodeSignObjectsTest, RequirementNeedsSixteenBytes) {
  // Takes the empty input, both neighbours of 16 and the length of a full public key, which is not
  // accepted in place of a fingerprint.
  for (size_t size : {0, 1, 15, 17, 32}) {
    std::vector<uint8_t> data(size, 0xAB);
    RequirementResult made = makeRequirement(data);
    EXPECT_EQ(made.status, kInvalidRequirement) << size;
    EXPECT_FALSE(made.requirement) << size;
  }
  std::vector<uint8_t> data(16, 0xAB);
  RequirementResult made = makeRequirement(data, kBasicValidation);
  ASSERT_EQ(made.status, kSuccess);
  ASSERT_TRUE(made.requirement);
  std::string hex;
  for (int i = 0; i < 16; ++i) hex += "ab";
  EXPECT_EQ(hexEncode(made.requirement->fingerprint()), hex);
}

TEST(CodeSignObjectsTest, StaticCodeNeedsABundleFolder) {
  TestPlatform tp;
  fs::path file = tp.writeFile("/System/Library/Addonry/Extensions/File.appex", "not a folder");
  // An empty path, a path where nothing exists and a regular file with a bundle's name are all
  // refused when the object is made.
  for (const fs::path& p : {fs::path(), tp.root() / "missing.appex", file}) {
    StaticCodeResult made = makeStaticCode(p);
    EXPECT_EQ(made.status, kNotABundle) << p;
    EXPECT_FALSE(made.code) << p;
  }
}

TEST(SigningKeyTest, KeyFileRoundTripIsPrivateAndNeverOverwritten) {
  TestPlatform tp;
  const fs::path path = tp.tempDir() / "maker.key";
  auto key = SigningKey::generate();
  ASSERT_FALSE(key->writeFile(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask leaves the permission bits and drops the file type, which st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto read = SigningKey::readFile(path);
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)->fingerprint(), key->fingerprint());
  // The read key signs what the original's public key verifies.
  fs::path bundle = tp.tempDir() / "B.appex";
  write(bundle / "Info.plist", "b");
  ASSERT_EQ(signBundle(bundle, **read), kSuccess);
  std::vector<uint8_t> bytes = compiled(*key);
  // The bundle was signed with the key read from the file, while the requirement comes from the
  // original key. Success needs both to be the same pair.
  EXPECT_EQ(
      checkValidity(*makeStaticCode(bundle).code, kBasicValidation, makeRequirement(bytes).requirement.get()),
      kSuccess);

  auto other = SigningKey::generate();
  platform::OptionalError exists = other->writeFile(path);
  ASSERT_TRUE(exists);
  EXPECT_EQ(exists->code, kKeyFileExists);
  EXPECT_EQ((*SigningKey::readFile(path))->fingerprint(), key->fingerprint());
  // Looks for temporary files named after the key file, which neither the successful write nor the
  // refused one may leave behind.
  for (const auto& entry : fs::directory_iterator(tp.tempDir()))
    EXPECT_EQ(entry.path().filename().string().find(".maker.key."), std::string::npos) << "temp file left";

  // The second text has the right header but is 39 bytes long instead of 101, so its length
  // already rules it out. The 5000 bytes exceed the read buffer and still have to count as
  // malformed, not unreadable.
  struct Bad {
    std::string content;
    int64_t code;
  } bads[] = {{"", kKeyFileMalformed},
              {"codesign-signing-key 1 ed25519-seed\nzz\n", kKeyFileMalformed},
              {std::string(5000, 'a'), kKeyFileMalformed}};
  for (const Bad& bad : bads) {
    fs::path p = tp.tempDir() / "bad.key";
    write(p, bad.content);
    auto r = SigningKey::readFile(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, bad.code);
  }
  auto missing = SigningKey::readFile(tp.tempDir() / "missing.key");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, kKeyFileUnreadable);
}

TEST(ExtensionRequirementTest, ComesFromThePlatformFileThenTheSetting) {
  TestPlatform tp;
  EXPECT_FALSE(extensionRequirementData());

  // Upper-case digits are accepted; encoding the bytes again gives lower case.
  tp.setSetting(kExtensionRequirementSetting, "00112233445566778899AABBCCDDEEFF");
  auto fromSetting = extensionRequirementData();
  ASSERT_TRUE(fromSetting);
  EXPECT_EQ(hexEncode(*fromSetting), "00112233445566778899aabbccddeeff");

  // The setting is still in place with another value, so the result shows that the file wins. The
  // newline at the end of its text is tolerated.
  tp.writeFile(kExtensionRequirementPath, "ffeeddccbbaa99887766554433221100\n");
  auto fromFile = extensionRequirementData();
  ASSERT_TRUE(fromFile);
  EXPECT_EQ(hexEncode(*fromFile), "ffeeddccbbaa99887766554433221100");
  EXPECT_EQ(makeRequirement(*fromFile).status, kSuccess);

  // A broken file is not replaced by the setting.
  tp.writeFile(kExtensionRequirementPath, "not hex");
  // A valid setting is still there, yet the answer is none: a file that exists decides alone, and
  // an error in it is logged and not hidden by the fallback.
  EXPECT_FALSE(extensionRequirementData());
  EXPECT_TRUE(tp.log().contains("Code requirement in " +
                                tp.paths().resolve(kExtensionRequirementPath).string() + " is not hex"));
}

}  // namespace
