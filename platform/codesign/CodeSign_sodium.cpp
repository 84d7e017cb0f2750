// Signatures and hashes with libsodium: Ed25519 over the manifest text, BLAKE2b for key
// fingerprints.

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/codesign/CodeSign.h"
#include "platform/codesign/SigningKey.h"
#include "platform/codesign/internal/Manifest.h"
#include "platform/files/AtomicFileWriter.h"
#include "platform/files/ReadFile.h"
#include "platform/plist/Value.h"
#include "platform/runtime/Assert.h"

namespace platform::codesign {
namespace {

using internal::Entry;
using Fd = files::UniqueFd;

// readSignatureFile accepts this number only, so changing it makes bundles signed before report
// kSignatureInvalid until they are signed again.
constexpr int64_t kSignatureFormat = 1;
constexpr const char* kFormatKey = "Format";
constexpr const char* kManifestKey = "Manifest";
constexpr const char* kPublicKeyKey = "PublicKey";
constexpr const char* kSignatureKey = "Signature";
// Far above any bundle of ours; keeps a hostile signature file from filling memory.
constexpr off_t kMaxSignatureFileSize = 16 * 1024 * 1024;

// The newline belongs to the header. A whole key file is these 36 bytes, 64 hex digits of the seed
// and one more newline, 101 bytes in all; readFile accepts no other length.
constexpr std::string_view kKeyFileHeader = "codesign-signing-key 1 ed25519-seed\n";

// The static is initialised once, even when several threads arrive together, so callers need no
// order among themselves. sodium_init answers 0 the first time, 1 when the library was already set
// up and -1 on failure, hence the test for >= 0.
void ensureSodium() {
  static const int initialized = sodium_init();
  QX_ASSERT(initialized >= 0, "libsodium could not be initialized");
}

// Reads errno at the moment of the call, so nothing that may set errno can come between the failed
// system call and this.
std::string errnoText() { return std::generic_category().message(errno); }

// Hands the status back so that a caller can record the reason and return in one statement. With a
// null detail the reason is dropped.
Status fail(std::string* detail, Status status, std::string reason) {
  if (detail != nullptr) *detail = std::move(reason);
  return status;
}

// The bundle folder as a descriptor; kNotABundle when it is no directory.
Status openBundle(const std::filesystem::path& location, int& fd, std::string* detail) {
  // O_DIRECTORY lets the open itself reject a plain file with ENOTDIR, so no separate test can be
  // outdated by the time of the open. A link as the last part of the location is followed. The
  // caller owns fd and has to close it; both callers wrap it in an Fd at once.
  fd = ::open(location.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) return kSuccess;
  if (errno == ENOENT || errno == ENOTDIR) return fail(detail, kNotABundle, "not a bundle folder");
  return fail(detail, kFileError, "cannot open the bundle: " + errnoText());
}

// Holds what readSignatureFile found well formed but did not verify. The manifest is kept as the
// exact text from the file, because the signature is over its bytes and not over the decoded
// entries.
struct SignatureFile {
  std::string manifest;
  PublicKey publicKey{};
  Signature signature{};
};

// Checks the form only; checkValidity verifies the signature. The folder is opened relative to the
// bundle's descriptor and the file relative to the folder's, so the check stays with the bundle
// opened at the start even if its path is renamed meanwhile. out is filled after the last check,
// so a failure leaves it untouched.
Status readSignatureFile(int bundle, SignatureFile& out, std::string* detail) {
  // O_NOFOLLOW keeps a link named _Signature from lending this bundle another folder's signature.
  // The open then fails with ENOTDIR or ELOOP, depending on the system, which is why both count as
  // an invalid signature.
  Fd folder(::openat(bundle, internal::kSignatureFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    if (errno == ENOENT) return fail(detail, kUnsigned, "no _Signature folder");
    if (errno == ENOTDIR || errno == ELOOP)
      return fail(detail, kSignatureInvalid, "_Signature is not a folder");
    return fail(detail, kFileError, "cannot open _Signature: " + errnoText());
  }
  std::error_code error;
  Fd file = files::openForReading(folder.get(), internal::kSignatureFile, files::Links::DontFollow, error);
  const std::string implausible = "the signature file is not a plausible file";
  if (!file) {
    if (error == std::errc::no_such_file_or_directory)
      return fail(detail, kUnsigned, "no _Signature/Manifest.plist");
    if (error == std::errc::too_many_symbolic_link_levels)
      return fail(detail, kSignatureInvalid, "the signature file is a link");
    if (error == files::FileError::notRegularFile) return fail(detail, kSignatureInvalid, implausible);
    return fail(detail, kFileError, "cannot open the signature file: " + error.message());
  }
  std::string bytes;
  // A file over the limit counts as a bad signature file, not as a failed read, so it gives
  // kSignatureInvalid; other read errors give kFileError.
  if ((error = files::readAll(file.get(), kMaxSignatureFileSize, bytes))) {
    if (error == files::FileError::tooLarge) return fail(detail, kSignatureInvalid, implausible);
    return fail(detail, kFileError, "cannot read the signature file: " + error.message());
  }

  Expected<plist::Value> parsed = plist::parse(std::string_view(bytes));
  const std::string malformed = "the signature file is malformed";
  if (!parsed) return fail(detail, kSignatureInvalid, malformed + ": " + parsed.error().localizedDescription);
  const plist::Value* format = parsed->find(kFormatKey);
  const plist::Value* manifest = parsed->find(kManifestKey);
  const plist::Value* publicKey = parsed->find(kPublicKeyKey);
  const plist::Value* signature = parsed->find(kSignatureKey);
  // Each pointer is tested before it is used, as a key may be missing or hold a value of another
  // type. The exact sizes matter for the copies below, which take a fixed number of bytes: a
  // public key of 31 bytes has to stop here.
  if (format == nullptr || format->integer() == nullptr || *format->integer() != kSignatureFormat ||
      manifest == nullptr || manifest->string() == nullptr || publicKey == nullptr ||
      publicKey->data() == nullptr || publicKey->data()->size() != kPublicKeySize || signature == nullptr ||
      signature->data() == nullptr || signature->data()->size() != kSignatureSize)
    return fail(detail, kSignatureInvalid, malformed);
  out.manifest = *manifest->string();
  std::memcpy(out.publicKey.data(), publicKey->data()->data(), kPublicKeySize);
  std::memcpy(out.signature.data(), signature->data()->data(), kSignatureSize);
  return kSuccess;
}

}  // namespace

// There is no default case: a number that is none of the constants leaves the switch and is
// spelled out, so 42 gives "Status 42".
std::string statusName(Status status) {
  switch (status) {
    case kSuccess: return "Success";
    case kNotABundle: return "NotABundle";
    case kUnsigned: return "Unsigned";
    case kSignatureInvalid: return "SignatureInvalid";
    case kResourcesModified: return "ResourcesModified";
    case kRequirementFailed: return "RequirementFailed";
    case kInvalidRequirement: return "InvalidRequirement";
    case kUnsupportedFile: return "UnsupportedFile";
    case kFileError: return "FileError";
  }
  return "Status " + std::to_string(status);
}

std::string statusDescription(Status status) {
  switch (status) {
    case kSuccess: return "The bundle is validly signed.";
    case kNotABundle: return "The location is not a bundle folder.";
    case kUnsigned: return "The bundle is not signed.";
    case kSignatureInvalid: return "The bundle's signature is malformed or does not verify.";
    case kResourcesModified: return "The bundle's files were changed after it was signed.";
    case kRequirementFailed: return "The bundle is signed by a key the requirement does not trust.";
    case kInvalidRequirement: return "The requirement data is not a compiled requirement.";
    case kUnsupportedFile: return "The bundle holds an entry that cannot be signed.";
    case kFileError: return "A file of the bundle could not be read or written.";
  }
  return "Unknown code-signing status " + std::to_string(status) + ".";
}

Fingerprint fingerprintOf(const PublicKey& key) {
  ensureSodium();
  // BLAKE2b mixes the output length into the hash, so asking for 16 bytes directly would give
  // other bytes than the first 16 of this 32-byte digest, and requirements already handed out
  // would stop matching.
  unsigned char digest[32];
  crypto_generichash(digest, sizeof digest, key.data(), key.size(), nullptr, 0);
  Fingerprint out{};
  std::memcpy(out.data(), digest, out.size());
  return out;
}

RequirementResult makeRequirement(std::span<const uint8_t> compiled, Flags) {
  // The length is the whole test: any 16 bytes make a requirement, even if they belong to no key.
  // It also keeps the copy below in range.
  if (compiled.size() != kFingerprintSize) return {kInvalidRequirement, nullptr};
  Fingerprint f{};
  std::memcpy(f.data(), compiled.data(), f.size());
  return {kSuccess, std::make_shared<const Requirement>(f)};
}

StaticCodeResult makeStaticCode(const std::filesystem::path& location, Flags) {
  std::error_code ec;
  // Made absolute now, so a later change of the working directory does not move the object to
  // another folder. The empty path is refused on its own below, so that it cannot come to stand
  // for the current directory.
  std::filesystem::path absolute = std::filesystem::absolute(location, ec);
  if (ec || location.empty() || !std::filesystem::is_directory(absolute, ec)) return {kNotABundle, nullptr};
  return {kSuccess, std::make_shared<const StaticCode>(absolute)};
}

// The steps run from signature to files, and the first failure decides the status: a bundle with
// both a foreign key and changed files gives kRequirementFailed. Hashing the files comes last, so
// it is spent only on bundles that passed the rest.
Status checkValidity(const StaticCode& code, Flags, const Requirement* requirement, std::string* detail) {
  ensureSodium();
  int raw = -1;
  if (Status s = openBundle(code.location(), raw, detail); s != kSuccess) return s;
  Fd bundle(raw);

  SignatureFile file;
  if (Status s = readSignatureFile(bundle.get(), file, detail); s != kSuccess) return s;
  // Uses the public key from the same file, so success shows only that the holder of that key
  // signed this text. Whether the key is the wanted one is settled by the requirement below.
  // Decoding waits until the text has verified.
  if (crypto_sign_verify_detached(file.signature.data(),
                                  reinterpret_cast<const unsigned char*>(file.manifest.data()),
                                  file.manifest.size(), file.publicKey.data()) != 0)
    return fail(detail, kSignatureInvalid, "the signature does not verify");
  std::optional<std::vector<Entry>> signedEntries = internal::decode(file.manifest);
  if (!signedEntries) return fail(detail, kSignatureInvalid, "the signed manifest is malformed");
  if (requirement != nullptr && !requirement->isSatisfiedBy(file.publicKey))
    return fail(detail, kRequirementFailed,
                "signed by " + hexEncode(fingerprintOf(file.publicKey)) + ", the requirement names " +
                    hexEncode(requirement->fingerprint()));

  // Always, whatever the flags: a bundle changed after signing is not the signed bundle.
  std::vector<Entry> onDisk;
  // Entries of kind Other are not refused here as they are in signBundle. Signing never records
  // one, so a pipe that appears later shows up as an added entry.
  if (Status s = internal::collect(bundle.get(), onDisk, detail); s != kSuccess) return s;
  if (std::optional<std::string> difference = internal::firstDifference(*signedEntries, onDisk))
    return fail(detail, kResourcesModified, *difference);
  return kSuccess;
}

// Everything that can refuse the bundle runs before the first write, so a bundle with a pipe in it
// is turned down without a new _Signature folder being left behind.
Status signBundle(const std::filesystem::path& location, const SigningKey& key, std::string* detail) {
  ensureSodium();
  int raw = -1;
  if (Status s = openBundle(location, raw, detail); s != kSuccess) return s;
  Fd bundle(raw);

  // The signature file is written through a real folder only, and replaces a real file only.
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW describes a link itself, so a link to a folder fails S_ISDIR and is
  // refused. No _Signature at all (ENOENT) is the normal state before the first signing.
  if (::fstatat(bundle.get(), internal::kSignatureFolder, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISDIR(st.st_mode)) return fail(detail, kUnsupportedFile, "_Signature is not a folder");
    std::string file = std::string(internal::kSignatureFolder) + "/" + internal::kSignatureFile;
    if (::fstatat(bundle.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
      return fail(detail, kUnsupportedFile, file + " is not a file");
  } else if (errno != ENOENT) {
    return fail(detail, kFileError, "cannot read _Signature: " + errnoText());
  }

  std::vector<Entry> entries;
  if (Status s = internal::collect(bundle.get(), entries, detail); s != kSuccess) return s;
  for (const Entry& e : entries)
    if (e.kind == Entry::Kind::Other)
      return fail(detail, kUnsupportedFile, "not a file, folder or link: " + e.path);

  // The same string is signed here and stored below, and checkValidity verifies the stored text
  // without encoding it again. Any change to the text between these two uses would make the
  // signature fail.
  std::string manifest = internal::encode(entries);
  Signature signature = key.sign(manifest);

  // EEXIST is the usual case when signing again; the test above has already turned down a
  // _Signature that is not a folder.
  if (::mkdirat(bundle.get(), internal::kSignatureFolder, 0755) != 0 && errno != EEXIST)
    return fail(detail, kFileError, "cannot create _Signature: " + errnoText());
  plist::Dictionary dict{
      {kFormatKey, plist::Value(kSignatureFormat)},
      {kManifestKey, plist::Value(manifest)},
      {kPublicKeyKey, plist::Value(plist::Data(key.publicKey().begin(), key.publicKey().end()))},
      {kSignatureKey, plist::Value(plist::Data(signature.begin(), signature.end()))},
  };
  std::filesystem::path target = location / internal::kSignatureFolder / internal::kSignatureFile;
  if (OptionalError e = plist::writeFile(target, plist::Value(std::move(dict)), plist::Format::XML))
    return fail(detail, kFileError, "cannot write the signature file: " + e->localizedDescription);
  return kSuccess;
}

// SigningKey

SigningKey::SigningKey() = default;

// secret_ comes from sodium_malloc, so it has to go back through sodium_free and not free or
// delete. It is null when setSeed found no memory.
SigningKey::~SigningKey() {
  if (secret_ != nullptr) sodium_free(secret_);  // wipes
}

// Derives both halves of the pair from the seed, and the same seed gives the same pair, which is
// why a key file needs the seed alone. The seed stays the caller's to free. Call it once per
// object: a second call would lose the first secret_ buffer.
bool SigningKey::setSeed(const unsigned char* seed) {
  secret_ = static_cast<unsigned char*>(sodium_malloc(crypto_sign_SECRETKEYBYTES));
  if (secret_ == nullptr) return false;
  crypto_sign_seed_keypair(publicKey_.data(), secret_, seed);
  return true;
}

std::unique_ptr<SigningKey> SigningKey::generate() {
  ensureSodium();
  auto* seed = static_cast<unsigned char*>(sodium_malloc(crypto_sign_SEEDBYTES));
  QX_ASSERT(seed != nullptr, "out of guarded memory for a signing key");
  randombytes_buf(seed, crypto_sign_SEEDBYTES);
  std::unique_ptr<SigningKey> key(new SigningKey());
  bool made = key->setSeed(seed);
  // The seed is no longer needed once the pair exists. sodium_free wipes it, and it runs before
  // the result is tested so that the buffer goes back either way.
  sodium_free(seed);
  QX_ASSERT(made, "out of guarded memory for a signing key");
  return key;
}

Expected<std::unique_ptr<SigningKey>> SigningKey::readFile(const std::filesystem::path& path) {
  ensureSodium();
  std::error_code opened;
  Fd fd = files::openForReading(path, files::Links::Follow, opened);
  if (opened == files::FileError::notRegularFile)
    return Error(kErrorDomain, kKeyFileUnreadable, "The key file is not a regular file.");
  if (!fd) return Error(kErrorDomain, kKeyFileUnreadable, "Cannot open the key file: " + opened.message());

  // The text holds the seed: it stays in buffers that are wiped before they are freed.
  constexpr size_t kTextSize = kKeyFileHeader.size() + 2 * crypto_sign_SEEDBYTES + 1;
  // One byte more than a key file has, so that a file of 102 bytes cannot pass for one of 101.
  char text[kTextSize + 1];
  size_t n = 0;
  std::error_code readError = files::readInto(fd.get(), text, n);
  std::unique_ptr<SigningKey> key;
  bool wellFormed = false;
  if (!readError) {
    std::string_view view(text, n);
    // The exact size comes first: it guarantees the whole header, the 64 digits read below and a
    // last character to look at.
    if (view.size() == kTextSize && view.substr(0, kKeyFileHeader.size()) == kKeyFileHeader &&
        view.back() == '\n') {
      auto* seed = static_cast<unsigned char*>(sodium_malloc(crypto_sign_SEEDBYTES));
      size_t decoded = 0;
      const char* hex = text + kKeyFileHeader.size();
      const char* hexEnd = nullptr;
      // Given an end pointer, sodium_hex2bin may stop at a character that is not hex and still
      // return 0. The decoded length and the end position therefore have to show that all 64
      // digits were used.
      if (seed != nullptr &&
          sodium_hex2bin(seed, crypto_sign_SEEDBYTES, hex, 2 * crypto_sign_SEEDBYTES, nullptr, &decoded,
                         &hexEnd) == 0 &&
          decoded == crypto_sign_SEEDBYTES && hexEnd == hex + 2 * crypto_sign_SEEDBYTES) {
        key.reset(new SigningKey());
        wellFormed = key->setSeed(seed);
      }
      if (seed != nullptr) sodium_free(seed);
    }
  }
  // Stands before the returns below so that each of them leaves a wiped buffer. A plain memset
  // could be optimised away, since the text is not read again.
  sodium_memzero(text, sizeof text);
  // A file too large for the buffer was readable but cannot be a key, so it passes on to the
  // malformed error below.
  if (readError && readError != files::FileError::tooLarge)
    return Error(kErrorDomain, kKeyFileUnreadable, "Cannot read the key file: " + readError.message());
  if (!wellFormed) return Error(kErrorDomain, kKeyFileMalformed, "The file is not a signing key file.");
  return key;
}

OptionalError SigningKey::writeFile(const std::filesystem::path& path) const {
  // Never replaces anything at `path`: an existing key stays.
  std::error_code error;
  files::AtomicFileWriter writer = files::AtomicFileWriter::create(
      path, {.mode = 0600, .existing = files::AtomicWriteOptions::Existing::Keep}, error);
  if (error) return Error(kErrorDomain, kKeyFileUnwritable, "Cannot create the key file: " + error.message());

  constexpr size_t kTextSize = kKeyFileHeader.size() + 2 * crypto_sign_SEEDBYTES + 1;
  char text[kTextSize + 1];
  std::memcpy(text, kKeyFileHeader.data(), kKeyFileHeader.size());
  // libsodium's Ed25519 secret key is the seed followed by the public key, so its first 32 bytes
  // are the seed. The call writes 64 digits and a terminating zero at index 100; the newline then
  // takes the place of that zero.
  sodium_bin2hex(text + kKeyFileHeader.size(), 2 * crypto_sign_SEEDBYTES + 1, secret_, crypto_sign_SEEDBYTES);
  text[kTextSize - 1] = '\n';
  error = writer.write(std::string_view(text, kTextSize));
  sodium_memzero(text, sizeof text);
  if (error) return Error(kErrorDomain, kKeyFileUnwritable, "Cannot write the key file: " + error.message());
  // An existing file at the path is reported by the commit, and gets its own code so that a caller
  // can tell it from a failed write.
  if ((error = writer.commit())) {
    if (error == std::errc::file_exists)
      return Error(kErrorDomain, kKeyFileExists, "A file already exists at " + path.string() + ".");
    return Error(kErrorDomain, kKeyFileUnwritable, "Cannot create the key file: " + error.message());
  }
  return std::nullopt;
}

// The length pointer is null because an Ed25519 signature has a fixed size. Signing is
// deterministic: the same key and text give the same bytes.
Signature SigningKey::sign(std::string_view message) const {
  Signature out{};
  crypto_sign_detached(out.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), secret_);
  return out;
}

}  // namespace platform::codesign
