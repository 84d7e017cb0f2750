#include "platform/runtime/Timer.h"

#include <atomic>
#include "platform/runtime/Mutex.h"
#include "platform/runtime/Task.h"

namespace platform::runtime {

struct Timer::State : std::enable_shared_from_this<State> {
  Executor* executor = nullptr;
  std::function<void()> handler;
  Duration interval{};
  bool repeats = false;
  std::atomic<bool> active{true};
  Mutex mutex;
  std::shared_ptr<ScheduledJob> scheduled QX_GUARDED_BY(mutex);
  MonotonicTime nextDeadline;

  void arm() {
    std::weak_ptr<State> weak = weak_from_this();
    auto job = current().schedule(nextDeadline, *executor, [weak] {
      if (auto self = weak.lock()) self->fire();
    });
    MutexLock lock(mutex);
    scheduled = std::move(job);
  }

  void fire() {
    if (!active.load()) return;
    if (!repeats) active.store(false);
    // Keep the handler alive while it runs, even if it destroys the Timer.
    auto self = shared_from_this();
    auto h = handler;
    if (repeats) {
      // Fixed-rate: the next deadline follows the previous one, not the handler's end.
      nextDeadline += interval;
      auto now = current().monotonicNow();
      if (nextDeadline <= now) nextDeadline = now + interval;
      arm();
    }
    h();
  }

  void cancel() {
    active.store(false);
    std::shared_ptr<ScheduledJob> job;
    {
      MutexLock lock(mutex);
      job = std::move(scheduled);
    }
    if (job) job->cancel();
  }
};

Timer Timer::oneShot(Duration delay, Executor& executor, std::function<void()> handler) {
  Timer t;
  t.state_ = std::make_shared<State>();
  t.state_->executor = &executor;
  t.state_->handler = std::move(handler);
  t.state_->nextDeadline = current().monotonicNow() + delay;
  t.state_->arm();
  return t;
}

Timer Timer::repeating(Duration interval, Executor& executor, std::function<void()> handler) {
  QX_ASSERT(interval.count() > 0, "repeating timer needs a positive interval");
  Timer t;
  t.state_ = std::make_shared<State>();
  t.state_->executor = &executor;
  t.state_->handler = std::move(handler);
  t.state_->interval = interval;
  t.state_->repeats = true;
  t.state_->nextDeadline = current().monotonicNow() + interval;
  t.state_->arm();
  return t;
}

void Timer::cancel() {
  if (state_) state_->cancel();
  state_.reset();
}

bool Timer::isActive() const { return state_ && state_->active.load(); }

namespace {
struct SleepState {
  std::atomic<bool> done{false};
  Mutex mutex;
  std::shared_ptr<ScheduledJob> job QX_GUARDED_BY(mutex);
  uint64_t cancelId QX_GUARDED_BY(mutex) = 0;
};
}  // namespace

Task<bool> sleep(Duration d) {
  auto ctx = co_await currentTaskContext();
  if (ctx && ctx->isCancelled()) co_return false;
  auto state = std::make_shared<SleepState>();
  // The start function is named, not written inside the co_await: g++ 12 destroys a
  // temporary closure's by-copy captures twice when it is made in a co_await expression.
  auto start = [ctx, d, state](Continuation<bool> c) {
    auto deadline = current().monotonicNow() + d;
    auto job = current().schedule(deadline, concurrentExecutor(), [state, c] {
      if (state->done.exchange(true)) return;
      {
        // The state holds the job and the job holds the state: break the cycle.
        MutexLock lock(state->mutex);
        state->job.reset();
      }
      c.resume(true);
    });
    {
      MutexLock lock(state->mutex);
      if (!state->done.load()) state->job = job;
    }
    if (ctx) {
      // The task may already be running again elsewhere, so the id goes into the
      // shared state, not into the frame.
      uint64_t id = ctx->onCancel([state, c] {
        if (!state->done.exchange(true)) {
          std::shared_ptr<ScheduledJob> j;
          {
            MutexLock lock(state->mutex);
            j = std::move(state->job);
          }
          if (j) j->cancel();
          c.resume(false);
        }
      });
      MutexLock lock(state->mutex);
      state->cancelId = id;
    }
  };
  bool elapsed = co_await withContinuation<bool>(start);
  if (ctx) {
    uint64_t id;
    {
      MutexLock lock(state->mutex);
      id = state->cancelId;
    }
    if (id != 0) ctx->removeOnCancel(id);
  }
  co_return elapsed;
}

}  // namespace platform::runtime
