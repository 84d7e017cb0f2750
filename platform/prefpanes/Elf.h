#pragma once
// A reader for the few facts of an ELF object that the pane loader's preflight needs:
// its class, byte order, machine and type, and the dynamic section's needed libraries
// and search paths.
//
// The input is untrusted (a pane bundle is anybody's). Every offset and size is checked
// against the file before it is read, counts are bounded, and a truncated, garbage or
// inconsistent file is an Error (domain "platform.prefpanes", kNotELF or kMalformed),
// never a crash. Nothing of the object is mapped or run. Only what is read is read: the
// header, the program headers, the dynamic segment and its string table.
//
// Thread-safe (no shared state).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/core/Error.h"

namespace platform::prefpanes {

// Random access to the bytes of an object.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t size() const = 0;
  // Fills `out` from `offset`; false when the range is not inside the source or the
  // read fails.
  virtual bool read(uint64_t offset, std::span<uint8_t> out) const = 0;
};

class SpanSource final : public ByteSource {
 public:
  explicit SpanSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  bool read(uint64_t offset, std::span<uint8_t> out) const override;

 private:
  std::span<const uint8_t> bytes_;
};

// The identity of an object's code: what the loader compares with the running process.
struct ElfIdentity {
  uint8_t elfClass = 0;   // 1: 32-bit, 2: 64-bit
  uint8_t byteOrder = 0;  // 1: little-endian, 2: big-endian
  uint16_t machine = 0;   // e_machine
  bool operator==(const ElfIdentity&) const = default;
};

struct ElfInfo {
  ElfIdentity identity;
  uint16_t type = 0;                   // e_type: 2 executable, 3 shared object
  std::vector<std::string> needed;     // DT_NEEDED, in order
  std::optional<std::string> rpath;    // DT_RPATH
  std::optional<std::string> runpath;  // DT_RUNPATH
  std::optional<std::string> soname;   // DT_SONAME
};

inline constexpr uint16_t kElfTypeExecutable = 2;
inline constexpr uint16_t kElfTypeShared = 3;

// `name` appears in the error texts ("not an ELF object: <name>").
Expected<ElfInfo> readElf(const ByteSource& source, const std::string& name);
Expected<ElfInfo> readElfFile(const std::filesystem::path& path);

// "x86_64", "aarch64", "i386", ... with " (32-bit)" / " (big-endian)" where the class or
// byte order is not the machine's usual one; "machine 1234" for machines we do not name.
std::string architectureName(const ElfIdentity& identity);

// The identity of the running process's own code (read once from /proc/self/exe); none
// when it cannot be read.
std::optional<ElfIdentity> processIdentity();

}  // namespace platform::prefpanes
