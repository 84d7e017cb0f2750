#pragma once
// An Ed25519 signing key.
//
// The secret half lives in guarded memory that is wiped when the key goes away, and no
// operation returns it or prints it: a key leaves the process only through `writeFile`,
// which creates a new file readable by its owner alone (mode 0600). The key file holds
// the 32-byte seed in hex after a header line (see platform/codesign/README.md).
//
// Thread-safe: a key is immutable once made.

#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/codesign/CodeSign.h"
#include "platform/core/Error.h"

namespace platform::codesign {

inline constexpr const char* kErrorDomain = "platform.codesign";
enum KeyFileError : int64_t {
  kKeyFileUnreadable = 1,  // cannot be opened or read
  kKeyFileMalformed = 2,   // not a signing key file
  kKeyFileExists = 3,      // writeFile: something is already at the path
  kKeyFileUnwritable = 4,  // writeFile: creating or writing the file failed
};
inline constexpr size_t kSignatureSize = 64;
using Signature = std::array<uint8_t, kSignatureSize>;

class SigningKey final {
 public:
  // A new random key.
  static std::unique_ptr<SigningKey> generate();
  // The key in a file written by writeFile. An Error (kErrorDomain, a KeyFileError) when
  // the file cannot be read or is not a key file.
  static Expected<std::unique_ptr<SigningKey>> readFile(const std::filesystem::path& path);

  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // Writes the key to a new file, mode 0600. Never replaces an existing file
  // (kKeyFileExists); the file appears complete or not at all.
  OptionalError writeFile(const std::filesystem::path& path) const;

  const PublicKey& publicKey() const { return publicKey_; }
  Fingerprint fingerprint() const { return fingerprintOf(publicKey_); }

  Signature sign(std::string_view message) const;

 private:
  SigningKey();
  // Sets the key from its seed; false when the guarded memory could not be had.
  bool setSeed(const unsigned char* seed);

  unsigned char* secret_ = nullptr;  // seed and public key, 64 bytes of guarded memory
  PublicKey publicKey_{};
};

}  // namespace platform::codesign
