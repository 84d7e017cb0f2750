#pragma once
// Internal: the downstream end of one operator subscription (map, debounce, ...).
//
// A relay holds the downstream subscriber and the handle of its own upstream
// subscription. close() releases both, then runs the operator's close hook; after it
// returns on the delivering thread, deliver() calls nothing. The subscriber never runs
// under the relay's lock.

#include <functional>
#include <memory>
#include <utility>

#include "platform/observe/Cancellable.h"
#include "platform/observe/internal/Channel.h"
#include "platform/runtime/Mutex.h"

namespace platform::observe::internal {

template <class T>
class Relay {
 public:
  explicit Relay(SinkFunction<T> fn, std::function<void()> onClose = {})
      : fn_(std::make_shared<const SinkFunction<T>>(std::move(fn))), onClose_(std::move(onClose)) {}

  void deliver(const T& value) {
    std::shared_ptr<const SinkFunction<T>> fn;
    {
      runtime::MutexLock lock(mutex_);
      fn = fn_;
    }
    if (fn) (*fn)(value);
  }

  // Keeps the upstream handle; cancels it at once if the relay is already closed.
  void setUpstream(Cancellable upstream) {
    {
      runtime::MutexLock lock(mutex_);
      if (!closed_) {
        upstream_ = std::move(upstream);
        return;
      }
    }
    upstream.cancel();
  }

  void close() {
    std::shared_ptr<const SinkFunction<T>> fn;
    Cancellable upstream;
    std::function<void()> onClose;
    {
      runtime::MutexLock lock(mutex_);
      if (closed_) return;
      closed_ = true;
      fn = std::move(fn_);
      upstream = std::move(upstream_);
      onClose = std::move(onClose_);
    }
    upstream.cancel();
    if (onClose) onClose();
  }

 private:
  runtime::Mutex mutex_;
  std::shared_ptr<const SinkFunction<T>> fn_ QX_GUARDED_BY(mutex_);
  Cancellable upstream_ QX_GUARDED_BY(mutex_);
  std::function<void()> onClose_ QX_GUARDED_BY(mutex_);
  bool closed_ QX_GUARDED_BY(mutex_) = false;
};

// The handle of a relay's subscription; it keeps the relay alive until cancelled.
template <class T>
Cancellable handleFor(std::shared_ptr<Relay<T>> relay) {
  return Cancellable([relay = std::move(relay)] { relay->close(); });
}

}  // namespace platform::observe::internal
