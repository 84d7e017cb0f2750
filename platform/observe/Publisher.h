#pragma once
// Publishers: values over time, and the operators that reshape them.
//
// A Publisher<T> is a cheap, copyable description of a source: sink(f) subscribes `f`
// and returns the subscription's Cancellable. Each sink gets its own subscription (and
// its own operator state: a removeDuplicates or debounce remembers per subscriber).
//
// Delivery is synchronous on the thread that sends, in the order of sending, unless
// receiveOn or debounce moves it onto an executor. A subscriber may be called from
// several threads at once when several threads send; a subscriber that is not
// thread-safe receives on one serial executor (receiveOn).
//
//   auto c = entry.navigationTitle.publisher()
//                .removeDuplicates()
//                .receiveOn(platform::runtime::mainExecutor())
//                .sink([weak](const std::string& t) { ... });
//
// An operator's executor must outlive the subscriptions made through it.

#include <atomic>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/observe/Cancellable.h"
#include "platform/observe/internal/Channel.h"
#include "platform/observe/internal/Relay.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Mutex.h"
#include "platform/runtime/Timer.h"

namespace platform::observe {

using Duration = runtime::Duration;

// The value of a signal that carries nothing (objectWillChange).
struct Unit {
  bool operator==(const Unit&) const = default;
};

template <class T>
class Publisher {
 public:
  using Output = T;
  using Subscriber = internal::SinkFunction<T>;
  using SubscribeFunction = std::function<Cancellable(Subscriber)>;

  explicit Publisher(SubscribeFunction subscribe) : subscribe_(std::move(subscribe)) {}

  // Subscribes `f`, which takes `const T&` or nothing. Dropping the handle ends the
  // subscription at once.
  template <class F>
  [[nodiscard]] Cancellable sink(F f) const {
    if constexpr (std::is_invocable_v<F&, const T&>) {
      return subscribe_(Subscriber(std::move(f)));
    } else {
      static_assert(std::is_invocable_v<F&>, "a sink takes const T& or no argument");
      return subscribe_(Subscriber([f = std::move(f)](const T&) mutable { f(); }));
    }
  }

  // Passes a value on only when it differs from the last one passed on (the first
  // value always passes). `same(previous, next)` says when two values count as equal;
  // it runs under the operator's lock and must not send or subscribe.
  template <class Same>
  Publisher removeDuplicates(Same same) const {
    return Publisher([up = *this, same](Subscriber down) {
      auto relay = std::make_shared<internal::Relay<T>>(std::move(down));
      struct Last {
        runtime::Mutex mutex;
        std::optional<T> value QX_GUARDED_BY(mutex);
      };
      auto last = std::make_shared<Last>();
      relay->setUpstream(up.subscribe_([relay, last, same](const T& v) mutable {
        {
          runtime::MutexLock lock(last->mutex);
          if (last->value && same(*last->value, v)) return;
          last->value = v;
        }
        relay->deliver(v);
      }));
      return internal::handleFor(relay);
    });
  }

  Publisher removeDuplicates() const requires std::equality_comparable<T> {
    return removeDuplicates([](const T& a, const T& b) { return a == b; });
  }

  // Delivers a value on `executor` once `quiet` has passed without a newer one; each
  // value restarts the wait, and only the last one is delivered. Cancelling drops a
  // value that is still waiting.
  Publisher debounce(Duration quiet, runtime::Executor& executor) const {
    return Publisher([up = *this, quiet, ex = &executor](Subscriber down) {
      struct State {
        runtime::Mutex mutex;
        std::optional<T> pending QX_GUARDED_BY(mutex);
        uint64_t generation QX_GUARDED_BY(mutex) = 0;
        runtime::Timer timer QX_GUARDED_BY(mutex);
        bool closed QX_GUARDED_BY(mutex) = false;
      };
      auto state = std::make_shared<State>();
      auto relay = std::make_shared<internal::Relay<T>>(std::move(down), [state] {
        runtime::Timer stopped;
        {
          runtime::MutexLock lock(state->mutex);
          state->closed = true;
          state->pending.reset();
          stopped = std::move(state->timer);
        }
      });
      std::weak_ptr<State> weakState = state;
      std::weak_ptr<internal::Relay<T>> weakRelay = relay;
      relay->setUpstream(up.subscribe_([state, weakState, weakRelay, quiet, ex](const T& v) {
        runtime::Timer replaced;
        runtime::MutexLock lock(state->mutex);
        if (state->closed) return;
        state->pending = v;
        uint64_t generation = ++state->generation;
        replaced = std::move(state->timer);
        // A timer that fires after a newer value arrived (on another thread) finds a
        // newer generation and does nothing.
        state->timer = runtime::Timer::oneShot(quiet, *ex, [weakState, weakRelay, generation] {
          auto s = weakState.lock();
          auto r = weakRelay.lock();
          if (!s || !r) return;
          std::optional<T> value;
          {
            runtime::MutexLock lock(s->mutex);
            if (s->closed || s->generation != generation || !s->pending) return;
            value = std::move(s->pending);
            s->pending.reset();
          }
          r->deliver(*value);
        });
      }));
      return internal::handleFor(relay);
    });
  }

  // Posts each value to `executor` and delivers it there. On a serial executor (the
  // main executor, a SerialQueue) values arrive in the order they were sent.
  Publisher receiveOn(runtime::Executor& executor) const {
    return Publisher([up = *this, ex = &executor](Subscriber down) {
      auto relay = std::make_shared<internal::Relay<T>>(std::move(down));
      relay->setUpstream(
          up.subscribe_([relay, ex](const T& v) { ex->post([relay, v] { relay->deliver(v); }); }));
      return internal::handleFor(relay);
    });
  }

  // Skips the first `count` values (for a Published, the first is its current value).
  Publisher dropFirst(size_t count = 1) const {
    return Publisher([up = *this, count](Subscriber down) {
      auto relay = std::make_shared<internal::Relay<T>>(std::move(down));
      auto remaining = std::make_shared<std::atomic<size_t>>(count);
      relay->setUpstream(up.subscribe_([relay, remaining](const T& v) {
        size_t left = remaining->load();
        while (left > 0) {
          if (remaining->compare_exchange_weak(left, left - 1)) return;
        }
        relay->deliver(v);
      }));
      return internal::handleFor(relay);
    });
  }

  // Delivers f(value).
  template <class F>
  auto map(F f) const -> Publisher<std::decay_t<std::invoke_result_t<F&, const T&>>> {
    using U = std::decay_t<std::invoke_result_t<F&, const T&>>;
    return Publisher<U>([up = *this, f](typename Publisher<U>::Subscriber down) {
      auto relay = std::make_shared<internal::Relay<U>>(std::move(down));
      relay->setUpstream(up.subscribe_([relay, f](const T& v) mutable { relay->deliver(f(v)); }));
      return internal::handleFor(relay);
    });
  }

 private:
  SubscribeFunction subscribe_;
};

}  // namespace platform::observe
