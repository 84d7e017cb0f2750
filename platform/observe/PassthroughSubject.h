#pragma once
// A subject that passes each sent value on to its current subscribers.
//
// send() delivers synchronously on the calling thread to the subscribers present when
// it starts, in subscription order, and returns when they have run. During a delivery
// a subscriber may cancel itself or others (a cancelled subscriber that has not been
// reached yet is skipped) and may subscribe new ones (they receive the next value, not
// this one). A subject keeps no value: a new subscriber receives only later sends.
//
// Thread-safe: send, subscribe and cancel may run on any threads. Sends from different
// threads are delivered concurrently, each in subscription order. The subject is tied
// to its identity (not copyable or movable); publishers taken from it stay valid after
// it is gone and then deliver nothing.
//
// The subscriber list is made when the first publisher is taken: a subject nobody
// subscribes to (most rows' objectWillChange) costs no allocation, and sending on it does
// nothing, as sending to an empty list would.

#include <atomic>
#include <memory>
#include <type_traits>
#include <utility>

#include "platform/observe/Cancellable.h"
#include "platform/observe/Publisher.h"
#include "platform/observe/internal/Channel.h"

namespace platform::observe {

template <class T>
class PassthroughSubject {
 public:
  PassthroughSubject() = default;
  PassthroughSubject(const PassthroughSubject&) = delete;
  PassthroughSubject& operator=(const PassthroughSubject&) = delete;

  void send(const T& value) {
    // No list yet: nobody has subscribed, so nobody is to receive it.
    if (auto* channel = channel_.load(std::memory_order_acquire))
      internal::Channel<T>::deliver(channel->snapshot(), value);
  }

  // For signals that carry nothing (PassthroughSubject<Unit>).
  void send() requires std::is_same_v<T, Unit> { send(Unit{}); }

  Publisher<T> publisher() const {
    return Publisher<T>([channel = channel()](internal::SinkFunction<T> fn) {
      auto entry = channel->add(std::move(fn));
      return channel->handle(entry);
    });
  }

  template <class F>
  [[nodiscard]] Cancellable sink(F f) const {
    return publisher().sink(std::move(f));
  }

 private:
  // The list, made on first use; threads that race to make it agree on the first one.
  std::shared_ptr<internal::Channel<T>> channel() const {
    if (auto* existing = channel_.load(std::memory_order_acquire)) return existing->shared_from_this();
    auto made = std::make_shared<internal::Channel<T>>();
    internal::Channel<T>* expected = nullptr;
    if (!channel_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel,
                                          std::memory_order_acquire))
      return expected->shared_from_this();
    // Only the thread that made the list writes the owner; the list stays owned by `made`
    // until then, so a racing shared_from_this() always finds it alive.
    owner_ = made;
    return made;
  }

  mutable std::atomic<internal::Channel<T>*> channel_{nullptr};
  mutable std::shared_ptr<internal::Channel<T>> owner_;
};

}  // namespace platform::observe
