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
// fails (verify: the status name and what it means); 2 for bad usage.

#include <cstdio>
#include <string>
#include <vector>

#include "platform/codesign/CodeSign.h"
#include "platform/codesign/SigningKey.h"
#include "platform/core/Platform.h"

namespace {

namespace codesign = platform::codesign;

constexpr const char* kUsage =
    "usage: codesign keygen KEYFILE | codesign fingerprint KEYFILE | codesign sign --key KEYFILE "
    "BUNDLE | codesign verify [--requirement HEX] BUNDLE";

int usage() {
  std::fprintf(stderr, "%s\n", kUsage);
  return 2;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "codesign: %s\n", message.c_str());
  return 1;
}

int failStatus(const std::string& subject, codesign::Status status, const std::string& detail) {
  std::string message = subject + ": " + codesign::statusName(status) + " (" + std::to_string(status) +
                        "): " + codesign::statusDescription(status);
  if (!detail.empty()) message += " (" + detail + ")";
  return fail(message);
}

int keygen(const std::string& keyFile) {
  std::unique_ptr<codesign::SigningKey> key = codesign::SigningKey::generate();
  if (platform::OptionalError e = key->writeFile(keyFile)) return fail(keyFile + ": " + e->localizedDescription);
  std::printf("%s\n", codesign::hexEncode(key->fingerprint()).c_str());
  return 0;
}

int fingerprint(const std::string& keyFile) {
  auto key = codesign::SigningKey::readFile(keyFile);
  if (!key) return fail(keyFile + ": " + key.error().localizedDescription);
  std::printf("%s\n", codesign::hexEncode((*key)->fingerprint()).c_str());
  return 0;
}

int sign(const std::string& keyFile, const std::string& bundle) {
  auto key = codesign::SigningKey::readFile(keyFile);
  if (!key) return fail(keyFile + ": " + key.error().localizedDescription);
  std::string detail;
  codesign::Status status = codesign::signBundle(bundle, **key, &detail);
  if (status != codesign::kSuccess) return failStatus(bundle, status, detail);
  return 0;
}

int verify(const std::optional<std::string>& requirementHex, const std::string& bundle) {
  std::shared_ptr<const codesign::Requirement> requirement;
  if (requirementHex) {
    std::optional<std::vector<uint8_t>> data = codesign::hexDecode(*requirementHex);
    codesign::RequirementResult made =
        data ? codesign::makeRequirement(*data) : codesign::RequirementResult{codesign::kInvalidRequirement, nullptr};
    if (made.status != codesign::kSuccess)
      return failStatus("--requirement " + *requirementHex, made.status, "expected 32 hex digits");
    requirement = made.requirement;
  }
  codesign::StaticCodeResult code = codesign::makeStaticCode(bundle);
  if (code.status != codesign::kSuccess) return failStatus(bundle, code.status, "");
  std::string detail;
  codesign::Status status =
      codesign::checkValidity(*code.code, codesign::kBasicValidation, requirement.get(), &detail);
  if (status != codesign::kSuccess) return failStatus(bundle, status, detail);
  std::printf("%s: valid\n", bundle.c_str());
  return 0;
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) return usage();
  const std::string& verb = args[0];
  if (verb == "keygen" && args.size() == 2) return keygen(args[1]);
  if (verb == "fingerprint" && args.size() == 2) return fingerprint(args[1]);
  if (verb == "sign" && args.size() == 4 && args[1] == "--key") return sign(args[2], args[3]);
  if (verb == "verify" && args.size() == 2) return verify(std::nullopt, args[1]);
  if (verb == "verify" && args.size() == 4 && args[1] == "--requirement") return verify(args[2], args[3]);
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  platform::Platform::installDefault();
  int status = run(std::vector<std::string>(argv + 1, argv + argc));
  std::fflush(stdout);
  platform::Platform::uninstall();
  return status;
}
