#pragma once
// Advisory whole-file locks (flock(2)) between processes.
//
// A lock belongs to the open file description: every descriptor of one open() shares
// it, and it goes when the last of them is closed, however the process ends. Two
// FileLocks on the same path in one process exclude each other like two processes do.
//
// `lockFile`/`unlockFile` lock a descriptor the caller keeps (a state file locked around
// each read or write); `FileLock` owns a lock file and holds its lock for its life.
// A wait interrupted by a signal is taken up again. Thread-safe.

#include <filesystem>
#include <system_error>

#include "platform/files/UniqueFd.h"

namespace platform::files {

enum class LockKind { Shared, Exclusive };
enum class LockWait { Block, DontBlock };

// With DontBlock a lock that someone else holds gives std::errc::operation_would_block.
std::error_code lockFile(int fd, LockKind kind, LockWait wait);
void unlockFile(int fd);

class FileLock {
 public:
  // Opens `path` (created with mode 0600 when missing; never through a link) and locks
  // it. An object that holds nothing when `error` is set.
  static FileLock acquire(const std::filesystem::path& path, LockKind kind, LockWait wait,
                          std::error_code& error);

  FileLock() = default;
  FileLock(FileLock&&) = default;
  FileLock& operator=(FileLock&&) = default;

  bool held() const { return fd_.valid(); }
  // Releases the lock (closing its only descriptor).
  void release() { fd_.reset(); }

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace platform::files
