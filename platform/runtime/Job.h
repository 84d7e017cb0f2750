/*
 * Wraps a callable in a heap-allocated Impl behind one virtual call, so lambdas with move-only
 * captures fit and moving a Job just passes a pointer on.
 */
#pragma once
// A move-only, type-erased `void()` callable: the unit of work every executor runs.

#include <memory>
#include <type_traits>
#include <utility>

namespace platform::runtime {

class Job {
 public:
  Job() = default;
  // Excluding Job itself keeps this greedy template from wrapping one Job inside another.
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Job>>>
  Job(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}  // NOLINT
  Job(Job&&) noexcept = default;
  Job& operator=(Job&&) noexcept = default;

  explicit operator bool() const { return impl_ != nullptr; }
  // Needs a callable: impl_ is null when default-constructed or moved from.
  void operator()() { impl_->call(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F&& f) : fn(std::move(f)) {}
    explicit Impl(const F& f) : fn(f) {}
    void call() override { fn(); }
    F fn;
  };
  std::unique_ptr<Base> impl_;
};

}  // namespace platform::runtime
