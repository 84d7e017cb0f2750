#pragma once
// A mutex the thread-safety analysis can see (platform/runtime/ThreadAnnotations.h),
// and the lock that holds it for a scope. Same cost as std::mutex and std::unique_lock.
//
//   runtime::MutexLock lock(mutex_);
//   lock.wait(cv_, [&]() QX_REQUIRES(mutex_) { return stopping_ || !jobs_.empty(); });
//
// Mutex is also a standard Lockable, for std::scoped_lock and the like (which the
// analysis does not follow).

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/runtime/ThreadAnnotations.h"

namespace platform::runtime {

class QX_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() QX_ACQUIRE() { mutex_.lock(); }
  void unlock() QX_RELEASE() { mutex_.unlock(); }
  bool try_lock() QX_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex from construction to destruction. The waits give it up while they wait
// and hold it again when they return; `unlock` and `lock` do the same around a stretch
// that must run without it (a callback).
class QX_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) QX_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() QX_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() QX_RELEASE() { lock_.unlock(); }
  void lock() QX_ACQUIRE() { lock_.lock(); }

  void wait(std::condition_variable& cv) { cv.wait(lock_); }
  template <class Ready>
  void wait(std::condition_variable& cv, Ready ready) {
    cv.wait(lock_, std::move(ready));
  }
  template <class Rep, class Period, class Ready>
  bool waitFor(std::condition_variable& cv, std::chrono::duration<Rep, Period> timeout, Ready ready) {
    return cv.wait_for(lock_, timeout, std::move(ready));
  }
  template <class Clock, class Duration>
  void waitUntil(std::condition_variable& cv, std::chrono::time_point<Clock, Duration> deadline) {
    cv.wait_until(lock_, deadline);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace platform::runtime
