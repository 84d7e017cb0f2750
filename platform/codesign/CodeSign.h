#pragma once
// Code signing of bundles.
//
// A bundle is signed by a signing key (platform/codesign/SigningKey.h): the signature file
// "_Signature/Manifest.plist" inside the bundle holds a manifest of every file of the
// bundle (SHA-256 of each regular file, the target text of each symbolic link), the
// signer's Ed25519 public key and the signature over the manifest. The format is
// described in platform/codesign/README.md.
//
// A requirement names the one signing key it trusts by the key's fingerprint. Its
// compiled form is the 16 fingerprint bytes. The requirement that the maker's extensions
// satisfy is platform configuration (`extensionRequirementData`), never a constant in code.
//
// Checking a bundle reads it afresh every time: the signature file, the signature, the
// requirement and then every file on disk against the manifest. A bundle whose files
// were changed, added or removed after signing is not valid, whatever flags the caller
// passes. Symbolic links are compared by their target text and never followed.
//
// Statuses are 32-bit signed integers; 0 is success. Every function is thread-safe;
// Requirement and StaticCode objects are immutable and may be shared between threads.
// Callers that keep one process-wide requirement make it once (under a run-once guard).

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/Encoding.h"

namespace platform::codesign {

using Status = int32_t;

inline constexpr Status kSuccess = 0;
inline constexpr Status kNotABundle = 1;          // the location is not a directory
inline constexpr Status kUnsigned = 2;            // the bundle has no signature file
inline constexpr Status kSignatureInvalid = 3;    // the signature file is malformed or its
                                                  // signature does not verify
inline constexpr Status kResourcesModified = 4;   // a file was changed, added or removed
inline constexpr Status kRequirementFailed = 5;   // signed by a key the requirement does not name
inline constexpr Status kInvalidRequirement = 6;  // compiled requirement data of a wrong length
inline constexpr Status kUnsupportedFile = 7;     // signing: an entry that is not a regular
                                                  // file, folder or symbolic link
inline constexpr Status kFileError = 8;           // a file or folder could not be read or written

// The status's constant name without the "k" ("Unsigned"), or "Status <n>".
std::string statusName(Status status);
// One sentence about the status for people.
std::string statusDescription(Status status);

// Flags of the operations. Every value is accepted. No flag skips a part of the check:
// the pane centre asks with kBasicValidation, and its bundles are still compared file by
// file with their manifest, because a bundle changed after signing must never pass.
using Flags = uint32_t;
inline constexpr Flags kDefaultFlags = 0;
inline constexpr Flags kBasicValidation = 6;

inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kFingerprintSize = 16;
using PublicKey = std::array<uint8_t, kPublicKeySize>;
using Fingerprint = std::array<uint8_t, kFingerprintSize>;

// The first 16 bytes of BLAKE2b-256 of the public key.
Fingerprint fingerprintOf(const PublicKey& key);

// Lower-case hex, and back (platform/files/Encoding.h).
using files::hexDecode;
using files::hexEncode;

// Trusts the bundles signed by the key whose fingerprint it holds.
class Requirement final {
 public:
  explicit Requirement(const Fingerprint& fingerprint) : fingerprint_(fingerprint) {}
  const Fingerprint& fingerprint() const { return fingerprint_; }
  bool isSatisfiedBy(const PublicKey& signer) const { return fingerprintOf(signer) == fingerprint_; }

 private:
  Fingerprint fingerprint_;
};

// A bundle on disk, to be checked. Holds only its location: every check reads the
// bundle anew, so a bundle replaced on disk is judged by what is there now.
class StaticCode final {
 public:
  explicit StaticCode(std::filesystem::path location) : location_(std::move(location)) {}
  // Absolute.
  const std::filesystem::path& location() const { return location_; }

 private:
  std::filesystem::path location_;
};

struct [[nodiscard]] RequirementResult {
  Status status = kInvalidRequirement;
  std::shared_ptr<const Requirement> requirement;  // set exactly when status is kSuccess
};

struct [[nodiscard]] StaticCodeResult {
  Status status = kNotABundle;
  std::shared_ptr<const StaticCode> code;  // set exactly when status is kSuccess
};

// A requirement from its compiled form (16 bytes); kInvalidRequirement and no object for
// any other length.
RequirementResult makeRequirement(std::span<const uint8_t> compiled, Flags flags = kDefaultFlags);

// A static code object for the bundle folder at `location` (a file-system path, already
// resolved under the platform root). kNotABundle and no object when it is not a directory.
// An unsigned bundle still gives an object; its check answers kUnsigned.
StaticCodeResult makeStaticCode(const std::filesystem::path& location, Flags flags = kDefaultFlags);

// Checks the bundle: kSuccess when its signature file is well formed, the signature
// verifies with the public key it carries, that key satisfies `requirement` (none: any
// key) and the files on disk are exactly those of the manifest. Otherwise, in that order
// of checks: kUnsigned, kSignatureInvalid, kRequirementFailed, kResourcesModified (or
// kFileError when a file could not be read). `detail`, when given, receives a short
// reason for a failure ("modified Resources/Icon.png").
[[nodiscard]] Status checkValidity(const StaticCode& code, Flags flags, const Requirement* requirement,
                                   std::string* detail = nullptr);

class SigningKey;

// Signs the bundle folder at `location` with `key`: writes (or replaces)
// "_Signature/Manifest.plist" atomically. Fails with kNotABundle, kUnsupportedFile (a
// device, socket or pipe inside the bundle, or a "_Signature" that is not a folder) or
// kFileError; `detail` then names the cause.
[[nodiscard]] Status signBundle(const std::filesystem::path& location, const SigningKey& key,
                                std::string* detail = nullptr);

// The compiled requirement for the maker's extensions, as the platform is configured:
// the hex text of "<root>/etc/codesign/extension-requirement" when that file exists,
// otherwise the platform setting "codesign.extensionRequirement" (hex). None when neither
// is there, or when the text is not hex (logged as an error). The length is not checked
// here: makeRequirement refuses a wrong one.
std::optional<std::vector<uint8_t>> extensionRequirementData();

inline constexpr const char* kExtensionRequirementPath = "/etc/codesign/extension-requirement";
inline constexpr const char* kExtensionRequirementSetting = "codesign.extensionRequirement";

}  // namespace platform::codesign
