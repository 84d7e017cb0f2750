#pragma once
// Executors and the runtime they come from.
//
// An Executor runs Jobs. The main executor runs them on the main thread's run loop in
// the order they were posted; a serial executor runs them one at a time in the order
// they were posted, on some thread of the pool; the concurrent executor runs them on a
// thread pool in no particular order.
//
// The Runtime is the backend behind all executors, timers and clocks of a process. The
// production backend (`makeThreadRuntime`) uses real threads and clocks; `TestRuntime`
// runs every executor on the calling thread against a virtual clock. A process installs
// one runtime (normally through the platform's composition root) before anything posts
// work. System code reads time only through `wallNow()` and `monotonicNow()`.

#include <chrono>
#include <memory>
#include <string>

#include "platform/runtime/Job.h"

namespace platform::runtime {

using Duration = std::chrono::nanoseconds;
using MonotonicTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Executor {
 public:
  explicit Executor(std::string label) : label_(std::move(label)) {}
  virtual ~Executor() = default;
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues the job. Never runs it before returning.
  virtual void post(Job job) = 0;

  const std::string& label() const { return label_; }

  // The executor whose job the calling thread is running right now, or null when the
  // thread is not inside any executor's job (a plain thread, or the main thread
  // outside its run loop).
  static Executor* current();

  // True while the calling thread runs a job of this executor.
  bool isCurrent() const { return current() == this; }

 protected:
  // Backends wrap every job they run in one of these.
  class CurrentScope {
   public:
    explicit CurrentScope(Executor* e);
    ~CurrentScope();
    CurrentScope(const CurrentScope&) = delete;
    CurrentScope& operator=(const CurrentScope&) = delete;

   private:
    Executor* previous_;
  };

 private:
  std::string label_;
};

// A scheduled job of a timer. Cancelling it guarantees the job does not start
// afterwards when the cancel runs on the job's own executor; from another thread, a job
// that has already started keeps running.
class ScheduledJob {
 public:
  virtual ~ScheduledJob() = default;
  virtual void cancel() = 0;
  virtual bool isCancelled() const = 0;
};

class Runtime {
 public:
  virtual ~Runtime() = default;

  virtual Executor& mainExecutor() = 0;
  virtual Executor& concurrentExecutor() = 0;
  virtual std::shared_ptr<Executor> makeSerialExecutor(std::string label) = 0;

  // Runs `job` on `executor` and returns when it has run. Must not be called from a job
  // of that executor (it asserts).
  virtual void runSync(Executor& executor, Job job) = 0;

  virtual MonotonicTime monotonicNow() = 0;
  virtual WallTime wallNow() = 0;

  // Posts `job` to `executor` once the monotonic clock reaches `deadline`.
  virtual std::shared_ptr<ScheduledJob> schedule(MonotonicTime deadline, Executor& executor, Job job) = 0;

  // The main thread's run loop: runs main-executor jobs (and, in tests, everything)
  // until `stopMainLoop()`, which may be called from any thread, even before `run`.
  virtual void runMainLoop() = 0;
  virtual void stopMainLoop() = 0;

  // Whether the caller is on the main thread: the production runtime compares thread
  // identities; the test runtime treats the test thread as main except while it runs a
  // job of another executor.
  virtual bool isMainThread() = 0;

  // Whether no job is queued or running on any executor and no live timer is due at or
  // before `horizon`. A snapshot for a program's shell that waits for its work to settle:
  // work that a thread outside the runtime (a backend's I/O thread) has not posted yet
  // is not seen. False for a runtime that cannot tell.
  virtual bool isIdle(MonotonicTime horizon) {
    (void)horizon;
    return false;
  }

  // Stops the runtime's own threads: jobs that are running finish, queued ones are
  // dropped, later posts are never run. Called while the runtime is still installed, so
  // that a finishing job can still reach it. Does nothing for a runtime without threads.
  virtual void shutdown() {}
};

// The installed runtime. `install` replaces it (tests install a fresh one per test).
void install(std::shared_ptr<Runtime> runtime);
// The same, but the previous runtime is never destroyed (a forked child must not join
// or run the parent's threads).
void installLeakingPrevious(std::shared_ptr<Runtime> runtime);
Runtime& current();
bool isInstalled();

// Shorthands over the installed runtime.
Executor& mainExecutor();
Executor& concurrentExecutor();
WallTime wallNow();
MonotonicTime monotonicNow();
bool isMainThread();

// The production backend: a run loop on the thread that calls runMainLoop (the main
// thread), a thread pool for the concurrent and serial executors, and a timer thread.
std::shared_ptr<Runtime> makeThreadRuntime(unsigned poolThreads = 0);

}  // namespace platform::runtime
