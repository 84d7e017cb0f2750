#pragma once
// Coroutine tasks.
//
// A `Task<T>` is a lazily started coroutine that produces a T. It starts when it is
// awaited (`T v = co_await makeThing();`) or detached (`detach(run(), executor)`).
//
// Where code runs:
//  - A task runs on the executor that resumed it last. `co_await someExecutor` (or
//    `co_await MainActor{}`) hops onto another executor.
//  - After any other await (a child task, a continuation, a sleep) the task goes on on
//    the executor it was on when it suspended, like an actor-bound function: a main-actor
//    task that awaits work of the pool comes back to the main executor. A task suspended
//    outside any executor (a plain thread) goes on on whatever thread resumed it.
//
// Callback APIs become awaitable through `withContinuation<T>`; the continuation must be
// resumed exactly once (a second resume aborts the process; one that is dropped without
// resuming is reported on stderr and leaves the task suspended).
//
// Compiler note: g++ 12 destroys twice a closure with by-copy captures, or a
// brace-initialised aggregate, that is made inside a co_await expression. Make such an
// object in a statement of its own and await on the named object (references-only
// closures are fine). scripts/check-coawait.py, run by the tests, finds the pattern.
//
// Cancellation is cooperative. A detached task's handle can cancel it; the tasks it
// awaits share its cancellation state. `co_await isCancelled()` reads it, and `sleep`
// returns early (with false) when the task is cancelled.

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/runtime/Assert.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Mutex.h"

namespace platform::runtime {

// Cancellation state shared by a detached task and everything it awaits.
class TaskContext {
 public:
  bool isCancelled() const { return cancelled_.load(); }

  // Marks the task cancelled and runs the cancellation handlers, each once.
  void cancel() {
    std::map<uint64_t, std::function<void()>> handlers;
    {
      MutexLock lock(mutex_);
      if (cancelled_.exchange(true)) return;
      handlers.swap(handlers_);
    }
    for (auto& [id, h] : handlers) h();
  }

  // Runs `handler` once when the task is cancelled (at once when it already is).
  // Returns an id for removeOnCancel, or 0 when the handler already ran.
  uint64_t onCancel(std::function<void()> handler) {
    {
      MutexLock lock(mutex_);
      if (!cancelled_.load()) {
        uint64_t id = ++nextId_;
        handlers_.emplace(id, std::move(handler));
        return id;
      }
    }
    handler();
    return 0;
  }

  void removeOnCancel(uint64_t id) {
    MutexLock lock(mutex_);
    handlers_.erase(id);
  }

 private:
  std::atomic<bool> cancelled_{false};
  Mutex mutex_;
  uint64_t nextId_ QX_GUARDED_BY(mutex_) = 0;
  std::map<uint64_t, std::function<void()>> handlers_ QX_GUARDED_BY(mutex_);
};

namespace internal {

struct PromiseBase;

struct FinalAwaiter {
  bool await_ready() noexcept { return false; }
  template <class P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept;
  void await_resume() noexcept {}
};

struct PromiseBase {
  std::coroutine_handle<> continuation;
  Executor* resumeOn = nullptr;  // where the awaiting task was when it suspended
  std::shared_ptr<TaskContext> context;
  bool detached = false;

  std::suspend_always initial_suspend() noexcept { return {}; }
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept {
    std::fprintf(stderr, "uncaught exception in a task\n");
    std::terminate();
  }
};

template <class P>
std::coroutine_handle<> FinalAwaiter::await_suspend(std::coroutine_handle<P> h) noexcept {
  PromiseBase& p = h.promise();
  if (p.detached) {
    h.destroy();
    return std::noop_coroutine();
  }
  std::coroutine_handle<> cont = p.continuation;
  if (!cont) return std::noop_coroutine();
  if (p.resumeOn != nullptr && Executor::current() != p.resumeOn) {
    p.resumeOn->post([cont] { cont.resume(); });
    return std::noop_coroutine();
  }
  return cont;
}

// Resumes `h` on `ex`, or right here when `ex` is null.
inline void resumeOnExecutor(Executor* ex, std::coroutine_handle<> h) {
  if (ex != nullptr) ex->post([h] { h.resume(); });
  else h.resume();
}

template <class P>
std::shared_ptr<TaskContext> contextOf(std::coroutine_handle<P> h) {
  if constexpr (std::is_base_of_v<PromiseBase, P>) {
    return h.promise().context;
  } else {
    return nullptr;
  }
}

}  // namespace internal

template <class T = void>
class [[nodiscard]] Task;

namespace internal {

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
};

}  // namespace internal

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = internal::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  explicit Task(Handle h) : h_(h) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  ~Task() { reset(); }

  bool valid() const { return static_cast<bool>(h_); }

  struct Awaiter {
    Handle child;
    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
      auto& cp = child.promise();
      cp.continuation = parent;
      cp.resumeOn = Executor::current();
      auto ctx = internal::contextOf(parent);
      cp.context = ctx ? ctx : std::make_shared<TaskContext>();
      return child;
    }
    T await_resume() {
      if constexpr (!std::is_void_v<T>) {
        QX_ASSERT(child.promise().value.has_value(), "task finished without a value");
        return std::move(*child.promise().value);
      }
    }
  };

  Awaiter operator co_await() && noexcept {
    QX_ASSERT(h_, "awaiting an empty task");
    return Awaiter{h_};
  }

  // Hands the frame over (used by detach).
  Handle release() { return std::exchange(h_, {}); }

 private:
  void reset() {
    if (h_) h_.destroy();
    h_ = {};
  }
  Handle h_;
};

namespace internal {
template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace internal

// --- Executor hops -------------------------------------------------------------------

struct ResumeOn {
  Executor& executor;
  bool await_ready() const noexcept { return executor.isCurrent(); }
  void await_suspend(std::coroutine_handle<> h) const {
    executor.post([h] { h.resume(); });
  }
  void await_resume() const noexcept {}
};

// `co_await executor;` moves the task onto that executor.
inline ResumeOn operator co_await(Executor& executor) { return ResumeOn{executor}; }

// `co_await MainActor{};` moves the task onto the main executor.
struct MainActor {};
inline ResumeOn operator co_await(MainActor) { return ResumeOn{mainExecutor()}; }

// --- Detached tasks ------------------------------------------------------------------

class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<TaskContext> c) : context_(std::move(c)) {}
  void cancel() const {
    if (context_) context_->cancel();
  }
  bool isCancelled() const { return context_ && context_->isCancelled(); }

 private:
  std::shared_ptr<TaskContext> context_;
};

namespace internal {

// The job that starts a detached task. Dropped without running (an executor torn down
// with work still queued), it destroys the frame, which has not started and which
// nothing else refers to, so that the task's state is freed instead of leaked.
template <class Handle>
class DetachedStart {
 public:
  explicit DetachedStart(Handle h) : h_(h) {}
  DetachedStart(DetachedStart&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  DetachedStart& operator=(DetachedStart&&) = delete;
  ~DetachedStart() {
    if (h_) h_.destroy();
  }
  void operator()() { std::exchange(h_, nullptr).resume(); }

 private:
  Handle h_;
};

}  // namespace internal

// Starts `task` on `executor` (by posting to it); the task owns itself and is
// destroyed when it finishes. Its result, if any, is dropped.
template <class T>
TaskHandle detach(Task<T> task, Executor& executor) {
  auto h = task.release();
  QX_ASSERT(h, "detaching an empty task");
  auto& p = h.promise();
  p.detached = true;
  p.context = std::make_shared<TaskContext>();
  TaskHandle handle(p.context);
  executor.post(internal::DetachedStart<decltype(h)>(h));
  return handle;
}

template <class T>
TaskHandle detach(Task<T> task) {
  return detach(std::move(task), concurrentExecutor());
}

// --- Continuations -------------------------------------------------------------------

namespace internal {

template <class T>
struct ContinuationState {
  std::atomic<bool> resumed{false};
  std::coroutine_handle<> handle;
  Executor* executor = nullptr;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
};

// Held only by Continuation copies, so it dies when the last copy is dropped.
template <class T>
struct ContinuationToken {
  std::shared_ptr<ContinuationState<T>> state;
  ~ContinuationToken() {
    if (state && !state->resumed.load())
      std::fprintf(stderr, "runtime: a continuation was dropped without being resumed\n");
  }
};

}  // namespace internal

template <class T>
class Continuation {
 public:
  explicit Continuation(std::shared_ptr<internal::ContinuationToken<T>> t) : token_(std::move(t)) {}

  template <class U = T, class = std::enable_if_t<!std::is_void_v<U>>>
  void resume(U value) const {
    auto& s = *token_->state;
    QX_ASSERT(!s.resumed.exchange(true), "continuation resumed twice");
    s.value.emplace(std::move(value));
    internal::resumeOnExecutor(s.executor, s.handle);
  }

  template <class U = T, class = std::enable_if_t<std::is_void_v<U>>>
  void resume() const {
    auto& s = *token_->state;
    QX_ASSERT(!s.resumed.exchange(true), "continuation resumed twice");
    internal::resumeOnExecutor(s.executor, s.handle);
  }

 private:
  std::shared_ptr<internal::ContinuationToken<T>> token_;
};

template <class T, class Start>
class ContinuationAwaiter {
 public:
  explicit ContinuationAwaiter(Start s)
      : start_(std::move(s)), state_(std::make_shared<internal::ContinuationState<T>>()) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    state_->handle = h;
    state_->executor = Executor::current();
    // The continuation may resume (and so destroy this awaiter) before `start`
    // returns, so nothing of `this` is touched after the call.
    auto start = std::move(start_);
    auto token = std::make_shared<internal::ContinuationToken<T>>();
    token->state = state_;
    start(Continuation<T>(std::move(token)));
  }
  T await_resume() {
    if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
  }

 private:
  Start start_;
  std::shared_ptr<internal::ContinuationState<T>> state_;
};

// `T v = co_await withContinuation<T>([&](Continuation<T> c) { api(..., [c](T r) {
// c.resume(std::move(r)); }); });`
template <class T, class Start>
ContinuationAwaiter<T, std::decay_t<Start>> withContinuation(Start&& start) {
  return ContinuationAwaiter<T, std::decay_t<Start>>(std::forward<Start>(start));
}

// --- Cancellation and sleep ----------------------------------------------------------

struct CurrentContextAwaiter {
  std::shared_ptr<TaskContext> context;
  bool await_ready() const noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) noexcept {
    context = internal::contextOf(h);
    return false;  // never actually suspends
  }
  std::shared_ptr<TaskContext> await_resume() noexcept { return std::move(context); }
};

// The cancellation state of the running task (null outside a task of ours).
inline CurrentContextAwaiter currentTaskContext() { return {}; }

inline Task<bool> isCancelled() {
  auto ctx = co_await currentTaskContext();
  co_return ctx && ctx->isCancelled();
}

// Suspends for `d` on the runtime's clock. Returns true when the time passed and false
// when the task was cancelled first (at once when it already was).
Task<bool> sleep(Duration d);

// --- Blocking bridge -----------------------------------------------------------------

namespace internal {
template <class T>
Task<void> runAndSignal(Task<T> task, std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>& out,
                        std::function<void()> signal) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    out.emplace(true);
  } else {
    out.emplace(co_await std::move(task));
  }
  signal();
}
}  // namespace internal

// Runs `task` to its end from code that is not a task (a tool's main, a test body).
// On the main thread it runs the main loop until the task is done, so the task may hop
// onto the main executor; on another thread it blocks.
template <class T>
T syncWait(Task<T> task) {
  using Slot = std::conditional_t<std::is_void_v<T>, bool, T>;
  std::optional<Slot> out;
  Runtime& rt = current();
  if (rt.isMainThread() && Executor::current() == nullptr) {
    std::atomic<bool> done{false};
    detach(internal::runAndSignal(std::move(task), out,
                                  [&] {
                                    done.store(true);
                                    rt.stopMainLoop();
                                  }),
           rt.mainExecutor());
    while (!done.load()) rt.runMainLoop();
  } else {
    Mutex m;
    std::condition_variable cv;
    bool done = false;
    detach(internal::runAndSignal(std::move(task), out,
                                  [&] {
                                    MutexLock lock(m);
                                    done = true;
                                    cv.notify_all();
                                  }),
           rt.concurrentExecutor());
    MutexLock lock(m);
    lock.wait(cv, [&] { return done; });
  }
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

}  // namespace platform::runtime
