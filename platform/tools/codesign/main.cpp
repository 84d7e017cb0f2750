// codesign: makes signing keys, signs bundles and checks their signatures.
//
//   codesign keygen KEYFILE                    writes a new key (mode 0600, never over an
//                                              existing file); prints its fingerprint
//   codesign fingerprint KEYFILE               prints the key's fingerprint
//   codesign sign --key KEYFILE BUNDLE         signs the bundle folder
//   codesign verify [--requirement HEX] BUNDLE checks the bundle (and that its signer is the
//                                              key with that fingerprint)
//
// Fingerprints are 32 hex digits: the compiled requirement that trusts the key. The secret
// key is never printed. Exit status 0 on success; 1 with a message on stderr when a step
// fails (verify: the status name and what it means); 2 for bad usage
// (platform/tools/CommandLine.h). See README.md.

#include <cstdio>
#include <string>
#include <vector>

#include "platform/codesign/CodeSign.h"
#include "platform/codesign/SigningKey.h"
#include "platform/core/Platform.h"
#include "platform/tools/CommandLine.h"

namespace {

namespace codesign = platform::codesign;

namespace tools = platform::tools;

const tools::Tool kTool = {
    "codesign",
    "usage: codesign keygen [--] KEYFILE\n"
    "       codesign fingerprint [--] KEYFILE\n"
    "       codesign sign --key KEYFILE [--] BUNDLE\n"
    "       codesign verify [--requirement HEX] [--] BUNDLE\n",
    "Makes signing keys, signs bundles and checks their signatures.\n"
    "\n"
    "  keygen         writes a new key (mode 0600, never over an existing file) and\n"
    "                 prints its fingerprint\n"
    "  fingerprint    prints the key's fingerprint (32 hex digits)\n"
    "  sign           signs the bundle folder with the key\n"
    "  verify         checks the bundle's signature\n"
    "\n"
    "  --key KEYFILE      the key to sign with\n"
    "  --requirement HEX  verify also that the signer is the key with this fingerprint\n"
    "  --                 ends the options\n"
    "  --help             prints this text\n"
    "  --version          prints the version\n"
    "\n"
    "Exit status: 0 on success, 1 when a step fails, 2 for wrong usage.\n"};

int fail(const std::string& message) { return tools::failure(kTool, message); }

// Builds one line from the subject, the status name and number, its meaning and the detail, if
// there is one. A changed file gives "Tool.appex: ResourcesModified (4): ... (modified
// Resources/Tool.png)", and `fail` puts "codesign: " in front.
int failStatus(const std::string& subject, codesign::Status status, const std::string& detail) {
  std::string message = subject + ": " + codesign::statusName(status) + " (" + std::to_string(status) +
                        "): " + codesign::statusDescription(status);
  if (!detail.empty()) message += " (" + detail + ")";
  return fail(message);
}

// The key exists in memory until writeFile succeeds, and the fingerprint is printed after that, so
// a fingerprint on standard output means that the key file was written. An existing file comes
// back as an error from writeFile and ends in status 1.
int keygen(const std::string& keyFile) {
  std::unique_ptr<codesign::SigningKey> key = codesign::SigningKey::generate();
  if (platform::OptionalError e = key->writeFile(keyFile))
    return fail(keyFile + ": " + e->localizedDescription);
  std::printf("%s\n", codesign::hexEncode(key->fingerprint()).c_str());
  return 0;
}

// Prints in the same form as `keygen`, so the two outputs for one key are equal byte for byte.
int fingerprint(const std::string& keyFile) {
  auto key = codesign::SigningKey::readFile(keyFile);
  if (!key) return fail(keyFile + ": " + key.error().localizedDescription);
  std::printf("%s\n", codesign::hexEncode((*key)->fingerprint()).c_str());
  return 0;
}

// The key is read first, so an unreadable key file ends the command before the bundle is touched.
// Success prints nothing.
int sign(const std::string& keyFile, const std::string& bundle) {
  auto key = codesign::SigningKey::readFile(keyFile);
  if (!key) return fail(keyFile + ": " + key.error().localizedDescription);
  std::string detail;
  codesign::Status status = codesign::signBundle(bundle, **key, &detail);
  if (status != codesign::kSuccess) return failStatus(bundle, status, detail);
  return 0;
}

// The requirement is settled before the bundle is opened, so a malformed one is reported even when
// the bundle is missing too. Without --requirement the pointer stays null and the signature is
// checked without asking who signed.
int verify(const std::optional<std::string>& requirementHex, const std::string& bundle) {
  std::shared_ptr<const codesign::Requirement> requirement;
  if (requirementHex) {
    std::optional<std::vector<uint8_t>> data = codesign::hexDecode(*requirementHex);
    // Text that is not hex gets the same status as bytes that makeRequirement refuses, so both
    // leave through the one error branch below.
    codesign::RequirementResult made =
        data ? codesign::makeRequirement(*data)
             : codesign::RequirementResult{codesign::kInvalidRequirement, nullptr};
    if (made.status != codesign::kSuccess)
      return failStatus("--requirement " + *requirementHex, made.status, "expected 32 hex digits");
    requirement = made.requirement;
  }
  codesign::StaticCodeResult code = codesign::makeStaticCode(bundle);
  // code.code is dereferenced further down, so a failed status has to return here. A path with no
  // bundle ends at this point as NotABundle (1).
  if (code.status != codesign::kSuccess) return failStatus(bundle, code.status, "");
  std::string detail;
  codesign::Status status =
      codesign::checkValidity(*code.code, codesign::kBasicValidation, requirement.get(), &detail);
  if (status != codesign::kSuccess) return failStatus(bundle, status, detail);
  std::printf("%s: valid\n", bundle.c_str());
  return 0;
}

// Parses twice. The first pass knows no options and stops at the verb; the second reads the
// remaining words with the options of that verb. For `sign --key k b.appex` the first pass yields
// four operands, the second the option --key with "k" and the operand "b.appex". An option placed
// before the verb is therefore a usage error.
int run(const std::vector<std::string>& words) {
  tools::CommandLine command = tools::parseCommandLine(kTool, words);
  if (command.exitStatus) return *command.exitStatus;
  if (command.operands.empty()) return tools::usageError(kTool);
  const std::string verb = command.operands[0];
  const std::vector<std::string> rest(command.operands.begin() + 1, command.operands.end());
  tools::CommandLine line;
  if (verb == "sign") {
    line = tools::parseCommandLine(kTool, rest, {{"--key", true}});
  } else if (verb == "verify") {
    line = tools::parseCommandLine(kTool, rest, {{"--requirement", true}});
  } else if (verb == "keygen" || verb == "fingerprint") {
    line = tools::parseCommandLine(kTool, rest);
  } else {
    return tools::usageError(kTool);
  }
  if (line.exitStatus) return *line.exitStatus;
  // Requiring --key here is what allows its value to be dereferenced without a check in the call
  // to `sign` below.
  if (line.operands.size() != 1 || (verb == "sign" && !line.has("--key"))) return tools::usageError(kTool);
  const std::string& operand = line.operands[0];

  // Installed once the words are known to be good, so help, version and usage errors return
  // without a platform.
  platform::Platform::installDefault();
  if (verb == "keygen") return keygen(operand);
  if (verb == "fingerprint") return fingerprint(operand);
  if (verb == "sign") return sign(*line.value("--key"), operand);
  return verify(line.value("--requirement"), operand);
}

}  // namespace

// `run` returns its status instead of exiting, so every outcome passes through the flush and the
// teardown here. The isInstalled test is needed because `run` can return before it installs the
// platform.
int main(int argc, char** argv) {
  int status = run(std::vector<std::string>(argv + 1, argv + argc));
  std::fflush(stdout);
  if (platform::Platform::isInstalled()) platform::Platform::uninstall();
  return status;
}
