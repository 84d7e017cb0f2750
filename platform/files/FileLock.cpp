/*
 * Takes flock locks on a caller's descriptor, or opens a lock file and hands its descriptor to an
 * object that keeps the lock until closed.
 */
#include "platform/files/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>

#include "platform/files/FileError.h"

namespace platform::files {

std::error_code lockFile(int fd, LockKind kind, LockWait wait) {
  int op = (kind == LockKind::Shared ? LOCK_SH : LOCK_EX) | (wait == LockWait::DontBlock ? LOCK_NB : 0);
  while (::flock(fd, op) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::make_error_code(std::errc::operation_would_block);
    return lastError();
  }
  return {};
}

void unlockFile(int fd) {
  while (::flock(fd, LOCK_UN) != 0 && errno == EINTR) {
  }
}

FileLock FileLock::acquire(const std::filesystem::path& path, LockKind kind, LockWait wait,
                           std::error_code& error) {
  int raw;
  do {
    // Close-on-exec matters here: a program started with this descriptor would share the lock and
    // keep it held.
    raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (raw < 0 && errno == EINTR);
  UniqueFd fd(raw);
  if (!fd) {
    error = lastError();
    return FileLock();
  }
  error = lockFile(fd.get(), kind, wait);
  // Leaving here closes the descriptor; the lock file itself stays on disk.
  if (error) return FileLock();
  return FileLock(std::move(fd));
}

}  // namespace platform::files
