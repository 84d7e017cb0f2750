#pragma once
// A call that its owner makes outside its lock (a client's handler, a delegate), one at
// a time, and that another thread can wait out: clearing the handler or the delegate
// returns only once no call of it runs, unless the waiter is that call itself.
//
// The owner keeps it guarded by its own mutex and holds that mutex for every member.

#include <condition_variable>
#include <thread>

#include "platform/runtime/Mutex.h"

namespace platform::search::internal {

class CallInProgress {
 public:
  // A call begins on this thread.
  void begin() {
    running_ = true;
    thread_ = std::this_thread::get_id();
  }
  // The call has ended (what it captured is gone): waiters may return.
  void end() {
    running_ = false;
    idle_.notify_all();
  }
  // Waits while a call runs on another thread; `lock` holds the owner's mutex.
  void waitOut(runtime::MutexLock& lock) {
    if (running_ && thread_ != std::this_thread::get_id()) lock.wait(idle_, [this] { return !running_; });
  }

 private:
  bool running_ = false;
  std::thread::id thread_;
  std::condition_variable idle_;
};

}  // namespace platform::search::internal
