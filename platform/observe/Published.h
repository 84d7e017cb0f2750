#pragma once
// A published property: a value whose changes are announced to subscribers.
//
// set() delivers the new value to the current subscribers synchronously on the calling
// thread, in subscription order, *before* storing it: a subscriber that reads the
// property during the delivery still sees the old value. Every set is delivered, also
// when the new value equals the old one (removeDuplicates filters). A new subscriber
// receives the current value at once, inside sink(), then every later set.
//
// A property constructed with its owner first fires the owner's objectWillChange, then
// delivers to its own subscribers, then stores.
//
// A set made while another set is still delivering (from a subscriber, or from another
// thread) supersedes it: its value is the one that ends up stored, and the older value
// is no longer delivered to subscribers that already received the newer one. A
// subscriber that joins during a delivery receives the value being set as its current
// value, so it misses nothing.
//
// Thread-safe: get, set, subscribe and cancel may run on any threads. Values set on one
// thread reach a subscriber on that thread in order. Deliveries from different threads
// may overlap and then arrive in either order, so an owner keeps its sets and the
// subscribing on one thread (the main actor for window-side state).
//
// get() and operator* return a copy. The property is tied to its owner (not copyable or
// movable); publishers taken from it stay valid after it is gone.

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "platform/observe/Cancellable.h"
#include "platform/observe/ObservableObject.h"
#include "platform/observe/Publisher.h"
#include "platform/observe/internal/Channel.h"

namespace platform::observe {

template <class T>
class Published {
 public:
  Published() requires std::default_initializable<T> : Published(T{}) {}
  explicit Published(T initial) : core_(std::make_shared<Core>(std::move(initial))) {}
  // Fires `owner.objectWillChange` before each set.
  explicit Published(ObservableObject& owner, T initial = T{})
      : core_(std::make_shared<Core>(std::move(initial))), willChange_(&owner.objectWillChange) {}

  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  T get() const {
    return core_->channel->locked([&] { return core_->stored; });
  }
  T operator*() const { return get(); }

  void set(T value) {
    if (willChange_) willChange_->send();
    uint64_t version = 0;
    auto entries = core_->channel->snapshot([&] {
      version = ++core_->version;
      core_->latest = value;
    });
    internal::Channel<T>::deliver(entries, value, version);
    core_->channel->locked([&] {
      // A newer set that began meanwhile stores its own value.
      if (core_->version == version) core_->stored = std::move(value);
    });
  }

  Published& operator=(T value) {
    set(std::move(value));
    return *this;
  }

  Publisher<T> publisher() const {
    return Publisher<T>([core = core_](internal::SinkFunction<T> fn) {
      std::optional<T> current;
      uint64_t version = 0;
      auto entry = core->channel->add(std::move(fn), [&] {
        current = core->latest;
        version = core->version;
      });
      entry->deliver(*current, version);
      return core->channel->handle(entry);
    });
  }

  template <class F>
  [[nodiscard]] Cancellable sink(F f) const {
    return publisher().sink(std::move(f));
  }

 private:
  // Every field is guarded by the channel's lock.
  struct Core {
    explicit Core(T initial)
        : channel(std::make_shared<internal::Channel<T>>()), stored(initial), latest(std::move(initial)) {}
    std::shared_ptr<internal::Channel<T>> channel;
    T stored;  // what get() returns
    T latest;  // the value of the newest set, delivered or being delivered
    uint64_t version = 1;
  };

  std::shared_ptr<Core> core_;
  PassthroughSubject<Unit>* willChange_ = nullptr;
};

}  // namespace platform::observe
