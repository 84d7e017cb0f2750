#pragma once
// An owned file descriptor, closed when it goes away, and a bounded read.

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace platform::codesign::internal {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Reads the rest of `fd` into `buffer` (at most `capacity` bytes). The byte count, or -1
// on a read error or when the file holds more than `capacity` bytes (errno EFBIG).
inline ssize_t readAll(int fd, char* buffer, size_t capacity) {
  size_t used = 0;
  for (;;) {
    char probe;
    char* into = used < capacity ? buffer + used : &probe;
    size_t room = used < capacity ? capacity - used : 1;
    ssize_t n = ::read(fd, into, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) return static_cast<ssize_t>(used);
    if (used >= capacity) {
      errno = EFBIG;
      return -1;
    }
    used += static_cast<size_t>(n);
  }
}

}  // namespace platform::codesign::internal
