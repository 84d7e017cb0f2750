#pragma once
// Timers on the runtime's clock. A Timer is an RAII handle: destroying it (or calling
// cancel) stops it. Cancelling on the timer's own executor guarantees the handler does
// not run afterwards.

#include <functional>
#include <memory>

#include "platform/runtime/Executor.h"

namespace platform::runtime {

class Timer {
 public:
  Timer() = default;
  ~Timer() { cancel(); }
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& o) noexcept {
    if (this != &o) {
      cancel();
      state_ = std::move(o.state_);
    }
    return *this;
  }

  // Runs `handler` once on `executor` after `delay`.
  static Timer oneShot(Duration delay, Executor& executor, std::function<void()> handler);

  // Runs `handler` on `executor` every `interval`, first after one interval.
  static Timer repeating(Duration interval, Executor& executor, std::function<void()> handler);

  void cancel();
  // True until a one-shot timer has fired or any timer has been cancelled.
  bool isActive() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform::runtime
