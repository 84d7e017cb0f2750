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
  PassthroughSubject() : channel_(std::make_shared<internal::Channel<T>>()) {}
  PassthroughSubject(const PassthroughSubject&) = delete;
  PassthroughSubject& operator=(const PassthroughSubject&) = delete;

  void send(const T& value) { internal::Channel<T>::deliver(channel_->snapshot(), value); }

  // For signals that carry nothing (PassthroughSubject<Unit>).
  void send() requires std::is_same_v<T, Unit> { send(Unit{}); }

  Publisher<T> publisher() const {
    return Publisher<T>([channel = channel_](internal::SinkFunction<T> fn) {
      auto entry = channel->add(std::move(fn));
      return channel->handle(entry);
    });
  }

  template <class F>
  [[nodiscard]] Cancellable sink(F f) const {
    return publisher().sink(std::move(f));
  }

 private:
  std::shared_ptr<internal::Channel<T>> channel_;
};

}  // namespace platform::observe
