/*
 * Every executor here feeds one first-in, first-out queue, which the test thread drains one job at
 * a time. Timers wait in a map ordered by deadline and enter that queue only once the virtual
 * clock has reached them. The driving calls (runUntilIdle, advance, runUntil, runMainLoop) all
 * build on the same two steps: run the front job, then move due timers into the queue. One mutex
 * guards the queue, the timers and the clock, and it is released before a job runs because jobs
 * post and schedule work themselves.
 */
#include "platform/runtime/TestRuntime.h"

#include <atomic>

#include "platform/runtime/Assert.h"

namespace platform::runtime {

class TestRuntime::TestExecutor final : public Executor, public std::enable_shared_from_this<TestExecutor> {
 public:
  TestExecutor(std::string label, TestRuntime& rt, bool owned)
      : Executor(std::move(label)), rt_(rt), owned_(owned) {}

  // Main and concurrent live in a unique_ptr, where shared_from_this would throw, so they pass
  // null. A serial executor puts a reference to itself in the queue entry, so its jobs still run
  // after its last outside owner is gone.
  void post(Job job) override { rt_.enqueue(this, owned_ ? nullptr : shared_from_this(), std::move(job)); }

  void runJob(Job& job) {
    CurrentScope scope(this);
    job();
  }

 private:
  TestRuntime& rt_;
  bool owned_;  // main and concurrent are owned by the runtime; serial ones are shared
};

struct TestRuntime::TimerItem final : ScheduledJob {
  TimerItem(Executor& e, Job j) : executor(&e), job(std::move(j)) {}
  void cancel() override { cancelled.store(true); }
  bool isCancelled() const override { return cancelled.load(); }
  // A bare pointer: the executor must still exist when the deadline is reached, unless the timer
  // was cancelled by then.
  Executor* executor;
  Job job;
  std::atomic<bool> cancelled{false};
};

WallTime TestRuntime::defaultWallStart() {
  // 2026-01-01T00:00:00Z
  return WallTime(std::chrono::seconds(1767225600));
}

TestRuntime::TestRuntime(WallTime wallStart)
    : thread_(std::this_thread::get_id()),
      monoNow_(MonotonicTime(std::chrono::hours(1))),
      wallStart_(wallStart),
      main_(std::make_unique<TestExecutor>("com.velmora.runtime.main", *this, true)),
      concurrent_(std::make_unique<TestExecutor>("com.velmora.runtime.concurrent", *this, true)) {}

TestRuntime::~TestRuntime() {
  // Drop queued work before the executors it names go away.
  std::deque<Entry> ready;
  // Swapped out under the lock but destroyed after it is released, since destroying a job can run
  // destructors of captured objects that call back into the runtime.
  decltype(timers_) timers;
  {
    MutexLock lock(mutex_);
    ready.swap(ready_);
    timers.swap(timers_);
  }
}

Executor& TestRuntime::mainExecutor() { return *main_; }
Executor& TestRuntime::concurrentExecutor() { return *concurrent_; }

std::shared_ptr<Executor> TestRuntime::makeSerialExecutor(std::string label) {
  return std::make_shared<TestExecutor>(std::move(label), *this, false);
}

void TestRuntime::enqueue(Executor* executor, std::shared_ptr<Executor> keepAlive, Job job) {
  // Told while the lock is held: a thread that posts from outside the runtime may
  // otherwise still be notifying when the job has run and the runtime is gone.
  MutexLock lock(mutex_);
  ready_.push_back({executor, std::move(keepAlive), std::move(job)});
  cv_.notify_all();
}

bool TestRuntime::runOne() {
  Entry e;
  {
    MutexLock lock(mutex_);
    if (ready_.empty()) return false;
    e = std::move(ready_.front());
    ready_.pop_front();
  }
  static_cast<TestExecutor*>(e.executor)->runJob(e.job);
  return true;
}

bool TestRuntime::moveDueTimers() {
  bool moved = false;
  std::vector<std::shared_ptr<TimerItem>> due;
  {
    MutexLock lock(mutex_);
    while (!timers_.empty() && timers_.begin()->first.first <= monoNow_) {
      due.push_back(timers_.begin()->second);
      timers_.erase(timers_.begin());
    }
  }
  // Posting takes mutex_ through enqueue, so the due timers are collected first and posted
  // unlocked.
  for (auto& t : due) {
    if (t->isCancelled()) continue;
    moved = true;
    t->executor->post([t] {
      // Checked again because a job ahead of this one in the queue may cancel the timer after it
      // was moved.
      if (!t->isCancelled()) t->job();
    });
  }
  return moved;
}

size_t TestRuntime::runUntilIdle() {
  QX_ASSERT(onTestThread(), "TestRuntime driven from another thread");
  size_t n = 0;
  for (;;) {
    while (runOne()) ++n;
    if (!moveDueTimers()) {
      // Another thread may have posted since runOne found the queue empty.
      MutexLock lock(mutex_);
      if (ready_.empty()) return n;
    }
  }
}

void TestRuntime::advance(Duration d) {
  QX_ASSERT(d.count() >= 0, "TestRuntime::advance with a negative duration");
  MonotonicTime target;
  {
    MutexLock lock(mutex_);
    target = monoNow_ + d;
  }
  // Jobs that are already ready run at the old time, so the delays of timers they arm count from
  // there and not from the target.
  runUntilIdle();
  // The first deadline is read afresh on each pass, so timers armed on the way count too. With a
  // 100 ms repeating timer, advance(300ms) stops at 100, 200 and 300, and the one re-armed for 400
  // stays pending.
  for (;;) {
    MonotonicTime next;
    {
      MutexLock lock(mutex_);
      if (timers_.empty() || timers_.begin()->first.first > target) break;
      next = timers_.begin()->first.first;
      if (next > monoNow_) monoNow_ = next;
    }
    runUntilIdle();
  }
  {
    MutexLock lock(mutex_);
    monoNow_ = target;
  }
  runUntilIdle();
}

bool TestRuntime::runUntil(const std::function<bool()>& done, std::chrono::milliseconds realTimeout) {
  auto deadline = std::chrono::steady_clock::now() + realTimeout;
  for (;;) {
    runUntilIdle();
    // Tested before the timeout, so even a zero timeout gets one full pass of ready work.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Poll briefly as well: another thread may change what `done` reads without
    // posting anything.
    MutexLock lock(mutex_);
    lock.waitFor(cv_, std::chrono::milliseconds(2), [&]() QX_REQUIRES(mutex_) { return !ready_.empty(); });
  }
}

size_t TestRuntime::pendingJobs() const {
  MutexLock lock(mutex_);
  return ready_.size();
}

size_t TestRuntime::pendingTimers() const {
  MutexLock lock(mutex_);
  size_t n = 0;
  // Cancelling only sets a flag and leaves the item in the map, so cancelled ones are skipped
  // here.
  for (auto& [k, t] : timers_)
    if (!t->isCancelled()) ++n;
  return n;
}

bool TestRuntime::isIdle(MonotonicTime horizon) {
  MutexLock lock(mutex_);
  if (!ready_.empty()) return false;
  for (auto& [key, timer] : timers_) {
    if (key.first > horizon) break;
    if (!timer->isCancelled()) return false;
  }
  return true;
}

void TestRuntime::runSync(Executor& executor, Job job) {
  QX_ASSERT(!executor.isCurrent(), "runSync onto the executor that is running the caller");
  auto done = std::make_shared<std::atomic<bool>>(false);
  executor.post([job = std::move(job), done]() mutable {
    job();
    done->store(true);
  });
  // Jobs ahead in the queue run inside this call, whatever their executor, so the caller's state
  // may change meanwhile. Timers are not looked at and the clock stands still.
  if (onTestThread()) {
    // Run queued work (in order) until the job has run.
    while (!done->load()) {
      if (!runOne()) {
        QX_ASSERT(false, "TestRuntime::runSync: job did not run");
      }
    }
  } else {
    MutexLock lock(mutex_);
    lock.wait(cv_, [&] { return done->load(); });
  }
}

MonotonicTime TestRuntime::monotonicNow() {
  MutexLock lock(mutex_);
  return monoNow_;
}

WallTime TestRuntime::wallNow() {
  MutexLock lock(mutex_);
  return wallStart_ +
         std::chrono::duration_cast<WallTime::duration>(monoNow_ - MonotonicTime(std::chrono::hours(1)));
}

std::shared_ptr<ScheduledJob> TestRuntime::schedule(MonotonicTime deadline, Executor& executor, Job job) {
  auto item = std::make_shared<TimerItem>(executor, std::move(job));
  {
    MutexLock lock(mutex_);
    // The sequence number makes timers with equal deadlines fire in the order they were scheduled.
    timers_.emplace(std::make_pair(deadline, seq_++), item);
  }
  cv_.notify_all();
  return item;
}

void TestRuntime::runMainLoop() {
  QX_ASSERT(onTestThread(), "TestRuntime main loop run from another thread");
  for (;;) {
    runUntilIdle();
    {
      MutexLock lock(mutex_);
      if (stopRequested_) {
        // Cleared so that the loop can be run again. A stop requested before the loop starts is
        // kept, and ends it after one pass of ready work.
        stopRequested_ = false;
        return;
      }
    }
    MonotonicTime next{};
    bool haveTimer = false;
    {
      MutexLock lock(mutex_);
      for (auto it = timers_.begin(); it != timers_.end();) {
        // Cancelled timers at the front are dropped so that the clock does not jump to a deadline
        // nobody waits for.
        if (it->second->isCancelled()) {
          it = timers_.erase(it);
          continue;
        }
        next = it->first.first;
        haveTimer = true;
        break;
      }
    }
    if (haveTimer) {
      auto now = monotonicNow();
      advance(next > now ? next - now : Duration(0));
      continue;
    }
    MutexLock lock(mutex_);
    bool woke = lock.waitFor(cv_, std::chrono::seconds(30), [&]() QX_REQUIRES(mutex_) {
      return stopRequested_ || !ready_.empty() || !timers_.empty();
    });
    QX_ASSERT(woke, "TestRuntime::runMainLoop: nothing left to run and nobody stopped the loop");
  }
}

void TestRuntime::stopMainLoop() {
  {
    MutexLock lock(mutex_);
    stopRequested_ = true;
  }
  cv_.notify_all();
}

bool TestRuntime::isMainThread() {
  if (!onTestThread()) return false;
  Executor* cur = Executor::current();
  // The thread alone cannot decide this, as all executors share it: inside a concurrent or serial
  // job the answer is false, and outside any job it is true.
  return cur == nullptr || cur == main_.get();
}

}  // namespace platform::runtime
