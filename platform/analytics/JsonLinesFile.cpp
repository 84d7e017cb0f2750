#include "platform/analytics/JsonLinesFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/files/FileError.h"
#include "platform/files/FileLock.h"
#include "platform/files/FileSystem.h"
#include "platform/files/ReadFile.h"
#include "platform/files/UniqueFd.h"

namespace platform::analytics {

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

// A file of ours is never read whole past this.
constexpr uint64_t kMaxReadBytes = 64ull << 20;

}  // namespace

JsonLinesFile::JsonLinesFile(std::filesystem::path path, uint64_t maxBytes)
    : path_(std::move(path)), maxBytes_(maxBytes) {}

std::filesystem::path JsonLinesFile::rotatedPath() const {
  std::filesystem::path rotated = path_;
  rotated += ".1";
  return rotated;
}

std::error_code JsonLinesFile::append(std::string_view line) {
  std::string bytes(line);
  bytes.push_back('\n');
  runtime::MutexLock lock(mutex_);
  if (std::error_code e = files::createPrivateDirectories(path_.parent_path())) return e;
  // Another process may rotate the file between our open and our lock: then the
  // descriptor names the rotated file, and we open the new one.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Never waits: a FIFO at the name opens at once and is refused below. Read as well,
    // for the last byte.
    files::UniqueFd fd(
        ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) return lastError();
    struct stat held {};
    if (::fstat(fd.get(), &held) != 0) return lastError();
    if (!S_ISREG(held.st_mode)) return files::FileError::notRegularFile;
    if (std::error_code e = files::lockFile(fd.get(), files::LockKind::Exclusive, files::LockWait::Block))
      return e;
    struct stat named {};
    if (::fstat(fd.get(), &held) != 0) return lastError();
    if (::lstat(path_.c_str(), &named) != 0 || named.st_ino != held.st_ino || named.st_dev != held.st_dev)
      continue;
    if (held.st_size > 0 && static_cast<uint64_t>(held.st_size) + bytes.size() > maxBytes_) {
      if (::rename(path_.c_str(), rotatedPath().c_str()) != 0) return lastError();
      continue;  // the lock goes with the rotated file; the next round starts the new one
    }
    // A line cut by a killed writer ends here, so that the next one starts on a line of
    // its own.
    char last = '\n';
    if (held.st_size > 0 && ::pread(fd.get(), &last, 1, held.st_size - 1) != 1) return lastError();
    if (last != '\n') bytes.insert(bytes.begin(), '\n');
    size_t written = 0;
    while (written < bytes.size()) {
      ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        return lastError();
      }
      written += static_cast<size_t>(n);
    }
    return {};
  }
  return std::make_error_code(std::errc::resource_unavailable_try_again);
}

std::vector<std::string> readJsonLines(const std::filesystem::path& path) {
  std::string text;
  if (files::readFile(path, kMaxReadBytes, text, files::Links::DontFollow)) return {};
  return jsonLinesOf(text);
}

std::vector<std::string> jsonLinesOf(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', start)) {
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace platform::analytics
