/*
 * Extracts identity, type and dynamic-linking strings from an ELF object, working only through a
 * ByteSource so that files and memory buffers take the same path. readElf goes from the
 * identification bytes to the header, the program headers, the dynamic segment and finally the
 * string table, and each stage supplies the offsets and sizes for the next. Every such range is
 * checked before a buffer is allocated for it. A failed check ends the read with an Error, so
 * callers do not receive a partly filled result. The remaining functions open a path, name an
 * architecture and remember the identity of the running process.
 */
#include "platform/prefpanes/Elf.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/files/ReadFile.h"
#include "platform/prefpanes/Errors.h"

namespace platform::prefpanes {
namespace {

// Segment types are unsigned 32-bit values in both classes. The dynamic tags are signed, as ELF
// defines them, and match the widened tag that readElf computes for either class.
constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kPtDynamic = 2;
constexpr int64_t kDtNull = 0;
constexpr int64_t kDtNeeded = 1;
constexpr int64_t kDtStrtab = 5;
constexpr int64_t kDtStrsz = 10;
constexpr int64_t kDtSoname = 14;
constexpr int64_t kDtRpath = 15;
constexpr int64_t kDtRunpath = 29;

// Bounds that no real object comes near; they keep hostile headers from making us read
// or allocate much.
constexpr uint64_t kMaxProgramHeaders = 4096;
// One mebibyte holds 65536 entries of a 64-bit object, at 16 bytes each.
constexpr uint64_t kMaxDynamicBytes = 1u << 20;
constexpr uint64_t kMaxStringTableBytes = 16u << 20;

// Owns the descriptor and serves reads from it. The size is taken once at opening and later range
// checks rely on it, even if the file changes meanwhile.
class FileSource final : public ByteSource {
 public:
  // Never waits on a FIFO or device put in the object's place.
  explicit FileSource(const std::filesystem::path& path) {
    std::error_code error;
    fd_ = files::openForReading(path, files::Links::Follow, error);
    struct stat st {};
    // A descriptor whose size cannot be learned is dropped, so isOpen() being true means that
    // size_ is valid too.
    if (fd_ && ::fstat(fd_.get(), &st) == 0) size_ = static_cast<uint64_t>(st.st_size);
    else fd_.reset();
  }
  bool isOpen() const { return fd_.valid(); }
  uint64_t size() const override { return size_; }
  bool read(uint64_t offset, std::span<uint8_t> out) const override {
    // The subtraction is reached only when offset is at most size_, so it cannot wrap. With a size
    // of 100, an offset of 90 and 20 bytes wanted, 20 exceeds the remaining 10 and the read is
    // refused.
    if (offset > size_ || out.size() > size_ - offset) return false;
    size_t done = 0;
    while (done < out.size()) {
      // pread may return fewer bytes than asked for, hence the loop. It does not move the file
      // position, so reads are independent of each other.
      ssize_t n = ::pread(fd_.get(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      // Zero means the file ended early, for example because it was shortened after its size was
      // taken; treating that as failure also keeps the loop from spinning.
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  files::UniqueFd fd_;
  uint64_t size_ = 0;
};

// Reads fixed-width fields of one byte order out of a buffer.
struct Fields {
  // Only borrowed: the buffer must outlive this view. The accessors do not check offsets, so the
  // caller must already have made sure that the field lies within the buffer.
  std::span<const uint8_t> bytes;
  bool littleEndian;

  uint64_t unsignedAt(size_t offset, size_t width) const {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) {
      // Takes the most significant byte first, which in little-endian data is the last one. The
      // bytes 3e 00 read as a two-byte little-endian field give 00, then 3e, which is 62.
      uint8_t b = bytes[offset + (littleEndian ? width - 1 - i : i)];
      v = (v << 8) | b;
    }
    return v;
  }
  uint16_t u16(size_t offset) const { return static_cast<uint16_t>(unsignedAt(offset, 2)); }
  uint32_t u32(size_t offset) const { return static_cast<uint32_t>(unsignedAt(offset, 4)); }
  uint64_t u64(size_t offset) const { return unsignedAt(offset, 8); }
};

// Fields of 32-bit objects are widened, so later code handles both classes alike. The size is the
// one in the file, because memory beyond it has no bytes to read.
struct Segment {
  uint64_t offset;
  uint64_t vaddr;
  uint64_t filesz;
};

Error malformed(const std::string& name, const std::string& why) {
  return Error(kErrorDomain, kMalformed, "malformed ELF object: " + name + " (" + why + ")");
}

// Compares without adding, since offset + length could wrap: an offset of 2^64 - 1 and a length of
// 2 would sum to 1 and seem to fit. An empty range at the very end counts as inside.
bool rangeInside(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

}  // namespace

bool SpanSource::read(uint64_t offset, std::span<uint8_t> out) const {
  if (!rangeInside(offset, out.size(), bytes_.size())) return false;
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
  return true;
}

Expected<ElfInfo> readElf(const ByteSource& source, const std::string& name) {
  uint8_t ident[16] = {};
  // Anything shorter than the 16 identification bytes is reported as not being ELF rather than as
  // malformed.
  if (source.size() < sizeof ident || !source.read(0, ident) || ident[0] != 0x7f || ident[1] != 'E' ||
      ident[2] != 'L' || ident[3] != 'F') {
    return Error(kErrorDomain, kNotELF, "not an ELF object: " + name);
  }
  ElfInfo info;
  info.identity.elfClass = ident[4];
  info.identity.byteOrder = ident[5];
  // Class and byte order are settled first because every later offset and field width depends on
  // them.
  if (ident[4] != 1 && ident[4] != 2) return malformed(name, "unknown class");
  if (ident[5] != 1 && ident[5] != 2) return malformed(name, "unknown byte order");
  if (ident[6] != 1) return malformed(name, "unknown version");
  const bool is64 = ident[4] == 2;
  const bool le = ident[5] == 1;

  const size_t headerSize = is64 ? 64 : 52;
  std::vector<uint8_t> header(headerSize);
  if (!source.read(0, header)) return malformed(name, "truncated header");
  Fields h{header, le};
  info.type = h.u16(16);
  info.identity.machine = h.u16(18);
  // Addresses and file offsets take 8 bytes instead of 4 in the 64-bit layout, which shifts the
  // fields behind them.
  const uint64_t phoff = is64 ? h.u64(32) : h.u32(28);
  const uint16_t phentsize = h.u16(is64 ? 54 : 42);
  const uint16_t phnum = h.u16(is64 ? 56 : 44);

  const size_t phdrSize = is64 ? 56 : 32;
  // ELF uses 0xffff to say that the real count is stored elsewhere; such objects are refused. The
  // bound keeps the table at no more than 4096 * 56 = 229376 bytes.
  if (phnum == 0xffff || phnum > kMaxProgramHeaders) return malformed(name, "too many program headers");
  // The entry size matters only when there are entries, so it is ignored for an object with none.
  if (phnum > 0 && phentsize != phdrSize) return malformed(name, "unexpected program header size");
  const uint64_t tableBytes = uint64_t(phnum) * phdrSize;
  if (!rangeInside(phoff, tableBytes, source.size()))
    return malformed(name, "program headers outside the file");
  std::vector<uint8_t> table(tableBytes);
  if (!source.read(phoff, table)) return malformed(name, "truncated program headers");

  std::vector<Segment> loads;
  std::optional<Segment> dynamic;
  Fields t{table, le};
  for (size_t i = 0; i < phnum; ++i) {
    size_t base = i * phdrSize;
    uint32_t type = t.u32(base);
    Segment s;
    if (is64) {
      // The 64-bit entry keeps its flags right after the type, so the fields follow a different
      // order and not just a wider spacing.
      s = {t.u64(base + 8), t.u64(base + 16), t.u64(base + 32)};
    } else {
      s = {t.u32(base + 4), t.u32(base + 8), t.u32(base + 16)};
    }
    if (type == kPtLoad) loads.push_back(s);
    // The first dynamic segment counts; later ones are ignored.
    if (type == kPtDynamic && !dynamic) dynamic = s;
  }
  if (!dynamic) return info;  // statically linked: it needs nothing

  // Checked before the range and the allocation, so that a huge file cannot justify a huge buffer.
  if (dynamic->filesz > kMaxDynamicBytes) return malformed(name, "dynamic section too large");
  if (!rangeInside(dynamic->offset, dynamic->filesz, source.size()))
    return malformed(name, "dynamic section outside the file");
  std::vector<uint8_t> dyn(dynamic->filesz);
  if (!source.read(dynamic->offset, dyn)) return malformed(name, "truncated dynamic section");

  const size_t entrySize = is64 ? 16 : 8;
  std::vector<uint64_t> neededOffsets;
  std::optional<uint64_t> strtab, strsz, sonameAt, rpathAt, runpathAt;
  Fields d{dyn, le};
  // Stops at the null tag or where no whole entry is left, so a missing terminator is tolerated
  // and a partial entry at the end is ignored.
  for (size_t at = 0; at + entrySize <= dyn.size(); at += entrySize) {
    // The 32-bit tag goes through int32_t to keep its sign when widened.
    int64_t tag = is64 ? static_cast<int64_t>(d.u64(at)) : static_cast<int32_t>(d.u32(at));
    uint64_t value = is64 ? d.u64(at + 8) : d.u32(at + 4);
    if (tag == kDtNull) break;
    // Only offsets are gathered here, because the entry that locates the string table may come
    // after those that use it. Needed libraries accumulate in order; for the other tags the last
    // entry wins.
    switch (tag) {
      case kDtNeeded: neededOffsets.push_back(value); break;
      case kDtStrtab: strtab = value; break;
      case kDtStrsz: strsz = value; break;
      case kDtSoname: sonameAt = value; break;
      case kDtRpath: rpathAt = value; break;
      case kDtRunpath: runpathAt = value; break;
      default: break;
    }
  }
  // With no string to look up, an object without a string table is acceptable.
  if (neededOffsets.empty() && !sonameAt && !rpathAt && !runpathAt) return info;
  if (!strtab || !strsz) return malformed(name, "no string table");
  if (*strsz > kMaxStringTableBytes) return malformed(name, "string table too large");

  // The string table is named by its address; find the loaded segment that holds it.
  std::optional<uint64_t> strOffset;
  for (const Segment& s : loads) {
    // Turns the address into a file offset. With a segment at address 0x400000 and file offset
    // 0x1000, a table at 0x400300 lies 0x300 within it and so at 0x1300 in the file.
    if (*strtab >= s.vaddr && *strtab - s.vaddr < s.filesz) {
      uint64_t within = *strtab - s.vaddr;
      if (s.offset > std::numeric_limits<uint64_t>::max() - within) continue;
      // The whole table must fit in the segment's file bytes; otherwise the search goes on, as
      // another segment may hold it.
      if (*strsz > s.filesz - within) continue;
      strOffset = s.offset + within;
      break;
    }
  }
  if (!strOffset || !rangeInside(*strOffset, *strsz, source.size()))
    return malformed(name, "string table outside the file");
  std::vector<uint8_t> strings(*strsz);
  if (!source.read(*strOffset, strings)) return malformed(name, "truncated string table");

  // Gives a string only if its terminating NUL lies within the table, so the search cannot run
  // past the buffer.
  auto stringAt = [&](uint64_t offset) -> std::optional<std::string> {
    if (offset >= strings.size()) return std::nullopt;
    const uint8_t* begin = strings.data() + offset;
    const void* nul = std::memchr(begin, 0, strings.size() - offset);
    if (nul == nullptr) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(begin), static_cast<const uint8_t*>(nul) - begin);
  };
  for (uint64_t offset : neededOffsets) {
    auto s = stringAt(offset);
    if (!s || s->empty()) return malformed(name, "bad needed library name");
    info.needed.push_back(std::move(*s));
  }
  // An absent entry is fine and leaves the field unset. An entry that is present but points to no
  // proper string fails, while an empty string is accepted, unlike for needed libraries.
  auto optionalString = [&](const std::optional<uint64_t>& at, std::optional<std::string>& out) {
    if (!at) return true;
    out = stringAt(*at);
    return out.has_value();
  };
  if (!optionalString(sonameAt, info.soname) || !optionalString(rpathAt, info.rpath) ||
      !optionalString(runpathAt, info.runpath)) {
    return malformed(name, "bad string in the dynamic section");
  }
  return info;
}

Expected<ElfInfo> readElfFile(const std::filesystem::path& path) {
  std::error_code ec;
  // Follows symbolic links, which /proc/self/exe needs, and turns away directories and devices
  // before anything is opened.
  if (!std::filesystem::is_regular_file(path, ec)) {
    return Error(kErrorDomain, kFileNotFound, "image not found: " + path.string());
  }
  FileSource source(path);
  if (!source.isOpen()) {
    return Error(kErrorDomain, kFileNotFound, "cannot read " + path.string());
  }
  return readElf(source, path.string());
}

// Each case records the class and byte order that the chosen name already implies, and a suffix is
// added only where the object differs. Machine 62 with class 1 becomes "x86_64 (32-bit)".
std::string architectureName(const ElfIdentity& identity) {
  const bool is64 = identity.elfClass == 2;
  const bool le = identity.byteOrder == 1;
  std::string base;
  bool usual64 = false;
  bool usualLE = true;
  switch (identity.machine) {
    case 3: base = "i386"; break;
    case 62:
      base = "x86_64";
      usual64 = true;
      break;
    case 183:
      base = "aarch64";
      usual64 = true;
      break;
    case 40: base = "arm"; break;
    case 243:
      base = is64 ? "riscv64" : "riscv32";
      usual64 = is64;
      break;
    case 21:
      base = le ? "ppc64le" : "ppc64";
      usual64 = true;
      usualLE = le;
      break;
    case 20:
      base = "ppc";
      usualLE = false;
      break;
    case 22:
      base = is64 ? "s390x" : "s390";
      usual64 = is64;
      usualLE = false;
      break;
    case 8:
      base = le ? "mipsel" : "mips";
      usual64 = is64;
      usualLE = le;
      break;
    case 258:
      base = "loongarch64";
      usual64 = true;
      break;
    default:
      base = "machine " + std::to_string(identity.machine);
      // A bare number implies nothing, so the object's own values count as usual and no suffix is
      // added.
      usual64 = is64;
      usualLE = le;
      break;
  }
  if (usual64 && !is64) base += " (32-bit)";
  if (!usual64 && is64) base += " (64-bit)";
  if (usualLE && !le) base += " (big-endian)";
  if (!usualLE && le) base += " (little-endian)";
  return base;
}

std::optional<ElfIdentity> processIdentity() {
  // Initialized once, even with concurrent callers. A failure is kept as well, so the file is not
  // tried again.
  static const std::optional<ElfIdentity> identity = []() -> std::optional<ElfIdentity> {
    auto info = readElfFile("/proc/self/exe");
    if (!info) return std::nullopt;
    return info->identity;
  }();
  return identity;
}

}  // namespace platform::prefpanes
