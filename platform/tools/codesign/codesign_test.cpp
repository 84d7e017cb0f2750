// Runs the built `codesign` tool: keys, signing and verifying as processes.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "platform/codesign/CodeSign.h"
#include "platform/testing/TestPlatform.h"

using platform::testing::TestPlatform;
namespace fs = std::filesystem;

namespace {

using Result = platform::testing::ProcessOutput;

// Reads the bytes unchanged. A file that cannot be opened gives an empty string rather than an
// error, so the comparisons made by the callers have to catch it.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates missing parent folders and replaces old content. The stream is a temporary, closed at
// the end of the statement, so the bytes are in the file before a tool is started on it.
void write(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

Result run(TestPlatform& tp, const fs::path& executable, const std::vector<std::string>& args) {
  return platform::testing::runProcess(tp, executable, args);
}

Result runTool(TestPlatform& tp, const std::vector<std::string>& args) {
  return run(tp, platform::testing::binDir() / "codesign", args);
}

// Walks one bundle through its states: unsigned, signed, changed after signing, then signed again
// with another key. Each step runs the tool as its own process, so key file and bundle folder are
// all that carries over between them.
TEST(CodesignToolTest, KeygenSignVerifyRoundTrip) {
  TestPlatform tp;
  const std::string key = (tp.tempDir() / "maker.key").string();
  const std::string otherKey = (tp.tempDir() / "other.key").string();
  const fs::path bundle = tp.root() / "System/Library/Addonry/Extensions/Tool.appex";
  write(bundle / "Info.plist", "<plist><dict/></plist>");
  write(bundle / "Resources/Tool.png", "png");

  Result made = runTool(tp, {"keygen", key});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_TRUE(std::regex_match(made.out, std::regex("[0-9a-f]{32}\n"))) << made.out;
  // Drops the newline, since the fingerprint is also passed as an argument to --requirement.
  const std::string fingerprint = made.out.substr(0, 32);
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(runTool(tp, {"keygen", otherKey}).status, 0);

  // The secret (the key file's hex line) shows up in no output.
  std::string keyText = slurp(key);
  // Takes 64 characters after the first newline. substr cuts short at the end of the text, so the
  // size check below makes sure that the output searches look for the whole secret and not a
  // fragment.
  std::string secretHex = keyText.substr(keyText.find('\n') + 1, 64);
  ASSERT_EQ(secretHex.size(), 64u);

  // The steps depend on their order. The first verify needs the bundle still unsigned, and
  // `before` changes Tool.png once the earlier verifies have passed. Signing with the other key
  // then covers the changed file, so the next verify fails on the signer (5) and no longer on the
  // resources (4). Of the two bad requirements, 32 zeros are well formed but name another key,
  // while "abcd" is too short to be a requirement at all.
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out;  // exact, when not empty
    std::string err;  // contained, when not empty
    std::function<void()> before;
  } steps[] = {
      {{"fingerprint", key}, 0, fingerprint + "\n", "", nullptr},
      {{"verify", bundle.string()}, 1, "", "Unsigned (2)", nullptr},
      {{"sign", "--key", key, bundle.string()}, 0, "", "", nullptr},
      {{"verify", bundle.string()}, 0, bundle.string() + ": valid\n", "", nullptr},
      {{"verify", "--requirement", fingerprint, bundle.string()},
       0,
       bundle.string() + ": valid\n",
       "",
       nullptr},
      {{"verify", "--requirement", std::string(32, '0'), bundle.string()},
       1,
       "",
       "RequirementFailed (5)",
       nullptr},
      {{"verify", "--requirement", "abcd", bundle.string()}, 1, "", "InvalidRequirement (6)", nullptr},
      {{"verify", "--requirement", fingerprint, bundle.string()},
       1,
       "",
       "ResourcesModified (4): The bundle's files were changed after it was signed. (modified "
       "Resources/Tool.png)",
       [&] { write(bundle / "Resources/Tool.png", "PNG"); }},
      {{"sign", "--key", otherKey, bundle.string()}, 0, "", "", nullptr},
      {{"verify", "--requirement", fingerprint, bundle.string()}, 1, "", "RequirementFailed (5)", nullptr},
      {{"keygen", key}, 1, "", "already exists", nullptr},
      {{"sign", "--key", (tp.tempDir() / "missing.key").string(), bundle.string()},
       1,
       "",
       "Cannot open the key file",
       nullptr},
      {{"verify", (tp.tempDir() / "missing.appex").string()}, 1, "", "NotABundle (1)", nullptr},
      {{"sign", bundle.string()}, 2, "", "usage:", nullptr},
      {{}, 2, "", "usage:", nullptr},
  };
  for (const Step& step : steps) {
    std::string line;
    for (const auto& a : step.args) line += a + " ";
    SCOPED_TRACE(line);
    if (step.before) step.before();
    Result r = runTool(tp, step.args);
    EXPECT_EQ(r.status, step.status) << r.err;
    // An empty expectation means that the stream is not compared, so the sign steps check the
    // status and the absence of the secret.
    if (!step.out.empty()) {
      EXPECT_EQ(r.out, step.out);
    }
    if (!step.err.empty()) {
      EXPECT_NE(r.err.find(step.err), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.out.find(secretHex), std::string::npos);
    EXPECT_EQ(r.err.find(secretHex), std::string::npos);
  }
  // The keygen step above was given this same path and had to fail, so the file must still hold
  // its first bytes.
  EXPECT_EQ(slurp(key), keyText) << "keygen replaced an existing key";
}

// The staged demo root: the maker's extensions signed with the build folder's key, one
// sample left unsigned, and the requirement that trusts the key in the root's etc/.
TEST(CodesignToolTest, StagedRootTrustsTheBuildKeysSignatures) {
  namespace codesign = platform::codesign;
  TestPlatform tp;
  // A build folder of our own, with a fresh key; the tool and the panes are the real build's.
  const fs::path build = tp.tempDir() / "build";
  fs::create_directories(build / "bin");
  fs::create_directories(build / "codesign");
  fs::create_directories(build / "examples");
  // Links let the script find the real tool and panes below the temporary build folder, while the
  // key beside them is new for this test.
  fs::create_symlink(platform::testing::binDir() / "codesign", build / "bin/codesign");
  fs::create_symlink(fs::path(QX_BINARY_DIR) / "examples/panes", build / "examples/panes");
  Result key = runTool(tp, {"keygen", (build / "codesign/maker.key").string()});
  ASSERT_EQ(key.status, 0) << key.err;

  const fs::path dest = tp.tempDir() / "staged";
  Result staged = run(tp, "/bin/bash",
                      {fs::path(QX_SOURCE_DIR) / "scripts/stage-root.sh",
                       fs::path(QX_SOURCE_DIR) / "examples/system", build.string(), dest.string()});
  ASSERT_EQ(staged.status, 0) << staged.err;

  const fs::path requirementFile = dest / "etc/codesign/extension-requirement";
  // Compared with the whole keygen output, so the file must hold the 32 digits and the newline,
  // nothing more.
  EXPECT_EQ(slurp(requirementFile), key.out);
  // 32 hex digits decode to 16 bytes, from which the requirement is built in the same way as
  // `codesign verify --requirement` does it.
  auto data = codesign::hexDecode(key.out.substr(0, 32));
  ASSERT_TRUE(data);
  auto requirement = codesign::makeRequirement(*data).requirement;
  ASSERT_TRUE(requirement);

  int signedCount = 0;
  for (const auto& entry : fs::directory_iterator(dest / "System/Library/Addonry/Extensions")) {
    SCOPED_TRACE(entry.path());
    auto code = codesign::makeStaticCode(entry.path());
    ASSERT_TRUE(code.code);
    // Passing the requirement makes success mean more than an intact signature: the signer must
    // also be the key generated above.
    codesign::Status status =
        codesign::checkValidity(*code.code, codesign::kBasicValidation, requirement.get());
    if (entry.path().filename() == "PowerBudget.appex") {
      EXPECT_EQ(status, codesign::kUnsigned);
    } else {
      EXPECT_EQ(status, codesign::kSuccess);
      ++signedCount;
    }
  }
  // Without this, a folder that is empty or holds just the unsigned sample would pass the loop
  // with no signature checked.
  EXPECT_GT(signedCount, 0);
  // Another developer's extension is not the maker's to sign.
  auto local = codesign::makeStaticCode(dest / "Library/Addonry/Extensions/Keyclick.appex");
  ASSERT_TRUE(local.code);
  EXPECT_EQ(codesign::checkValidity(*local.code, codesign::kBasicValidation, requirement.get()),
            codesign::kUnsigned);
  // An ordinary user cannot give files to root, so owner and mode are checked when the test itself
  // runs as root.
  if (::geteuid() == 0) {
    struct stat st {};
    ASSERT_EQ(::stat(requirementFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
}

}  // namespace
