/*
 * Opens regular files and reads them within a size limit. Both ways of opening pass the raw
 * descriptor through one check, which either hands it on as an owned descriptor or closes it and
 * sets the error. The read loops then run until the end of the file, repeating calls that a signal
 * interrupted, and go one byte beyond the limit to detect a file that is too large.
 */
#include "platform/files/ReadFile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

namespace platform::files {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "platform.files"; }
  std::string message(int code) const override {
    switch (static_cast<FileError>(code)) {
      case FileError::notRegularFile: return "not a regular file";
      case FileError::tooLarge: return "larger than the size limit";
    }
    return "unknown error";
  }
};

int openFlags(Links links) {
  return O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == Links::DontFollow ? O_NOFOLLOW : 0);
}

// Takes ownership of `raw` at once, so each early return closes it. The error is recorded before
// that close, which could change errno.
UniqueFd checked(int raw, std::error_code& error) {
  UniqueFd fd(raw);
  if (!fd) {
    error = lastError();
    return fd;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    error = lastError();
    return UniqueFd();
  }
  if (!S_ISREG(st.st_mode)) {
    error = FileError::notRegularFile;
    return UniqueFd();
  }
  error.clear();
  return fd;
}

}  // namespace

const std::error_category& fileErrorCategory() {
  // One shared object, because error codes compare their categories by address.
  static const Category category;
  return category;
}

UniqueFd openForReading(const std::filesystem::path& path, Links links, std::error_code& error) {
  int raw;
  do {
    raw = ::open(path.c_str(), openFlags(links));
  } while (raw < 0 && errno == EINTR);
  return checked(raw, error);
}

UniqueFd openForReading(int directory, const char* name, Links links, std::error_code& error) {
  int raw;
  do {
    raw = ::openat(directory, name, openFlags(links));
  } while (raw < 0 && errno == EINTR);
  return checked(raw, error);
}

std::error_code readAll(int fd, uint64_t maxBytes, std::string& out) {
  // Straight into `out`, sized from what the file holds now; it may still grow or
  // shrink while it is read. One byte past the limit tells a file at the limit from a
  // larger one.
  struct stat st {};
  uint64_t now = ::fstat(fd, &st) == 0 && st.st_size > 0 ? uint64_t(st.st_size) : 0;
  // The guard keeps the +1 from wrapping to 0 at the largest limit.
  uint64_t cap = maxBytes == UINT64_MAX ? maxBytes : maxBytes + 1;
  out.assign(static_cast<size_t>(std::min(std::max<uint64_t>(now + 1, 4096), cap)), '\0');
  size_t used = 0;
  for (;;) {
    // The buffer is never empty at the read, where 0 bytes would pass for the end of the file. It
    // can still grow here, because reaching `cap` means `used` is past the limit and has already
    // returned.
    if (used == out.size()) out.resize(static_cast<size_t>(std::min<uint64_t>(uint64_t(used) * 2, cap)));
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.resize(used);
      return lastError();
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (used > maxBytes) {
      // On tooLarge, `out` keeps the first `maxBytes` bytes: with limit 4 and a five-byte file,
      // five are read and four stay.
      out.resize(static_cast<size_t>(maxBytes));
      return FileError::tooLarge;
    }
  }
  out.resize(used);
  return {};
}

std::error_code readInto(int fd, std::span<char> buffer, size_t& count) {
  count = 0;
  for (;;) {
    char probe;
    // A full buffer does not prove the end of the file, so one more byte is read into `probe`: 0
    // means an exact fit, 1 means too large.
    bool full = count == buffer.size();
    ssize_t n = ::read(fd, full ? &probe : buffer.data() + count, full ? 1 : buffer.size() - count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    if (n == 0) return {};
    if (full) return FileError::tooLarge;
    count += static_cast<size_t>(n);
  }
}

std::error_code readFile(const std::filesystem::path& path, uint64_t maxBytes, std::string& out,
                         Links links) {
  std::error_code error;
  UniqueFd fd = openForReading(path, links, error);
  // When opening fails, `out` keeps what it held.
  if (!fd) return error;
  return readAll(fd.get(), maxBytes, out);
}

}  // namespace platform::files
