#pragma once
// The handle of one subscription.
//
// A Cancellable is move-only and owns its subscription: destroying it, assigning over it
// or calling cancel() ends the subscription and releases the subscriber (and whatever
// the subscriber captured). Cancelling twice does nothing. When cancel() runs on the
// thread that delivers the values (the sending thread, or the executor of receiveOn or
// debounce), no value reaches the subscriber after it returns. From another thread, a
// delivery that has already started runs to its end.
//
// A handle is not itself thread-safe: one thread at a time uses a given handle.
//
// CancellableBag keeps the subscriptions of one owner (typically a member of an
// observable object) and cancels them all when it is cleared or destroyed.

#include <functional>
#include <vector>

namespace platform::observe {

class CancellableBag;

class Cancellable {
 public:
  Cancellable() = default;
  // `onCancel` runs once, on the first cancel (or destruction).
  explicit Cancellable(std::function<void()> onCancel) : onCancel_(std::move(onCancel)) {}
  ~Cancellable() { cancel(); }

  Cancellable(Cancellable&& other) noexcept : onCancel_(std::move(other.onCancel_)) {
    other.onCancel_ = nullptr;
  }
  Cancellable& operator=(Cancellable&& other) noexcept;
  Cancellable(const Cancellable&) = delete;
  Cancellable& operator=(const Cancellable&) = delete;

  void cancel();

  // True until cancelled (a default-constructed handle is never active).
  bool isActive() const { return static_cast<bool>(onCancel_); }

  // Moves the handle into `bag`, which then owns the subscription.
  void store(CancellableBag& bag) &&;

 private:
  std::function<void()> onCancel_;
};

class CancellableBag {
 public:
  CancellableBag() = default;
  ~CancellableBag() { cancelAll(); }
  CancellableBag(CancellableBag&&) noexcept = default;
  CancellableBag& operator=(CancellableBag&& other) noexcept;
  CancellableBag(const CancellableBag&) = delete;
  CancellableBag& operator=(const CancellableBag&) = delete;

  void insert(Cancellable handle) { handles_.push_back(std::move(handle)); }

  // Cancels every subscription, in the order they were inserted, and empties the bag.
  void cancelAll();

  size_t size() const { return handles_.size(); }
  bool empty() const { return handles_.empty(); }

 private:
  std::vector<Cancellable> handles_;
};

}  // namespace platform::observe
