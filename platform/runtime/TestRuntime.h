#pragma once
// A runtime for tests: every executor (main, concurrent, serial) runs its jobs on the
// test's thread, in the order they were posted, and timers follow a virtual clock that
// moves only when the test says so.
//
//   TestRuntime rt;                 // usually owned by TestPlatform
//   thing.start();                  // posts jobs, arms a 300 ms debounce
//   rt.runUntilIdle();              // runs everything that is ready now
//   rt.advance(299ms);              // nothing fired yet
//   rt.advance(1ms);                // the debounce fires
//
// Jobs posted from other threads (a backend's I/O thread, say) are accepted at any
// time; `runUntil` waits for them in real time.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "platform/runtime/Executor.h"
#include "platform/runtime/Mutex.h"

namespace platform::runtime {

class TestRuntime final : public Runtime {
 public:
  // The virtual wall clock starts at 2026-01-01 00:00:00 UTC unless given.
  explicit TestRuntime(WallTime wallStart = defaultWallStart());
  ~TestRuntime() override;

  static WallTime defaultWallStart();

  // Runs every job that is ready, including the ones those jobs post, and every timer
  // due at or before the current virtual time. Returns the number of jobs run.
  size_t runUntilIdle();

  // Moves the virtual clock forward by `d`, running jobs and timers as they fall due,
  // in deadline order; ends with runUntilIdle at the new time.
  void advance(Duration d);

  // Runs ready work until `done()` holds, waiting up to `realTimeout` of real time for
  // work that other threads post. Does not move the virtual clock. Returns done().
  bool runUntil(const std::function<bool()>& done,
                std::chrono::milliseconds realTimeout = std::chrono::seconds(10));

  size_t pendingJobs() const;
  size_t pendingTimers() const;

  // Runtime
  Executor& mainExecutor() override;
  Executor& concurrentExecutor() override;
  std::shared_ptr<Executor> makeSerialExecutor(std::string label) override;
  void runSync(Executor& executor, Job job) override;
  MonotonicTime monotonicNow() override;
  WallTime wallNow() override;
  std::shared_ptr<ScheduledJob> schedule(MonotonicTime deadline, Executor& executor, Job job) override;
  // Runs work, jumping the virtual clock to the next timer whenever nothing is ready,
  // until stopMainLoop. Aborts when nothing is left to run for 30 s of real time.
  void runMainLoop() override;
  void stopMainLoop() override;
  bool isMainThread() override;
  bool isIdle(MonotonicTime horizon) override;

 private:
  class TestExecutor;
  struct Entry {
    Executor* executor;
    std::shared_ptr<Executor> keepAlive;
    Job job;
  };
  struct TimerItem;

  void enqueue(Executor* executor, std::shared_ptr<Executor> keepAlive, Job job);
  bool runOne();
  bool moveDueTimers();
  bool onTestThread() const { return std::this_thread::get_id() == thread_; }

  std::thread::id thread_;
  mutable Mutex mutex_;
  std::condition_variable cv_;
  std::deque<Entry> ready_ QX_GUARDED_BY(mutex_);
  std::multimap<std::pair<MonotonicTime, uint64_t>, std::shared_ptr<TimerItem>> timers_ QX_GUARDED_BY(mutex_);
  uint64_t seq_ QX_GUARDED_BY(mutex_) = 0;
  MonotonicTime monoNow_ QX_GUARDED_BY(mutex_);
  WallTime wallStart_;
  bool stopRequested_ QX_GUARDED_BY(mutex_) = false;
  std::unique_ptr<TestExecutor> main_;
  std::unique_ptr<TestExecutor> concurrent_;
};

}  // namespace platform::runtime
