/*
 * Checks what callers can observe of the runtime: executors, queues, permits, actors, tasks,
 * timers, cancellation and idleness. RuntimeTest cases run once on TestRuntime and once on a
 * thread runtime with four workers. On the first, the test's own thread drives the work through
 * calls such as runUntilIdle or advance; on the second, work proceeds by itself and the test
 * joins, syncs or polls. VirtualTimeTest cases use TestRuntime alone and move its clock by hand or
 * through the main loop. A runtime must be installed before a test makes queues, timers or tasks,
 * which the fixtures or an Installed local see to.
 */
#include <gtest/gtest.h>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/runtime/Actor.h"
#include "platform/runtime/AsyncPermit.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/SerialQueue.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/TestRuntime.h"
#include "platform/runtime/Timer.h"

using namespace platform::runtime;
using namespace std::chrono_literals;

namespace {

// Installs a runtime for one test and removes it afterwards.
struct Installed {
  // Installs the member, because r has already been moved from.
  explicit Installed(std::shared_ptr<Runtime> r) : rt(std::move(r)) { install(rt); }
  // The body runs before rt is destroyed, so the runtime is uninstalled while this reference still
  // keeps it alive.
  ~Installed() { install(nullptr); }
  std::shared_ptr<Runtime> rt;
};

enum class Kind { Test, Threaded };

class RuntimeTest : public ::testing::TestWithParam<Kind> {
 protected:
  RuntimeTest()
      : installed_(GetParam() == Kind::Test ? std::shared_ptr<Runtime>(std::make_shared<TestRuntime>())
                                            : makeThreadRuntime(4)) {}

  // Drives work to completion the same way for both runtimes.
  template <class T>
  T run(Task<T> t) {
    return syncWait(std::move(t));
  }

  Installed installed_;
};

Task<int> answer() { co_return 42; }

Task<std::vector<std::string>> hopAround() {
  std::vector<std::string> where;
  co_await MainActor{};
  where.push_back(isMainThread() ? "main" : "other");
  co_await concurrentExecutor();
  where.push_back(isMainThread() ? "main" : "other");
  // A child task awaited between two hops must hand its value back without disturbing where this
  // one continues.
  int v = co_await answer();
  where.push_back(std::to_string(v));
  co_await MainActor{};
  where.push_back(isMainThread() ? "main" : "other");
  co_return where;
}

TEST_P(RuntimeTest, TaskHopsMainPoolMain) {
  auto where = run(hopAround());
  EXPECT_EQ(where, (std::vector<std::string>{"main", "other", "42", "main"}));
}

Task<bool> awaitCallbackFromAnotherThread() {
  co_await MainActor{};
  // The thread takes its own copy of c: the callback returns at once, and its parameter may be
  // gone before resume is called.
  int v =
      co_await withContinuation<int>([](Continuation<int> c) { std::thread([c] { c.resume(7); }).detach(); });
  // Back on the executor the task suspended on, not on the callback's thread.
  co_return v == 7 && mainExecutor().isCurrent();
}

TEST_P(RuntimeTest, ContinuationResumesOnTheSuspendingExecutor) {
  if (GetParam() == Kind::Test) {
    auto& rt = static_cast<TestRuntime&>(current());
    std::optional<bool> ok;
    // The lambda gets ok as a parameter, not a capture. Parameters are kept in the coroutine
    // frame, while captures stay in the closure, a temporary that dies with this statement and
    // before the task resumes. The other coroutine lambdas here follow the same rule.
    detach(
        [](std::optional<bool>& out) -> Task<void> { out = co_await awaitCallbackFromAnotherThread(); }(ok),
        mainExecutor());
    ASSERT_TRUE(rt.runUntil([&] { return ok.has_value(); }));
    EXPECT_TRUE(*ok);
  } else {
    EXPECT_TRUE(run(awaitCallbackFromAnotherThread()));
  }
}

TEST_P(RuntimeTest, SerialQueueRunsOneAtATimeInSubmissionOrder) {
  SerialQueue queue("test.serial");
  constexpr int kThreads = 4, kJobs = 500;
  std::mutex m;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> running{0}, maxRunning{0}, done{0};
  auto submit = [&](int t) {
    for (int i = 0; i < kJobs; ++i) {
      // t and i are copied because a job can run after its loop iteration, and even after submit,
      // has ended.
      queue.async([&, t, i] {
        int now = ++running;
        int prev = maxRunning.load();
        // Raises maxRunning to now if that is higher. A failed exchange reloads prev, so the loop
        // also ends once another job has stored as much. Two overlapping jobs would leave a 2
        // behind, and the check for 1 would fail.
        while (now > prev && !maxRunning.compare_exchange_weak(prev, now)) {
        }
        {
          // Without the lock, jobs that overlapped by mistake would race on the vectors instead of
          // failing the check on maxRunning.
          std::lock_guard lock(m);
          seen[t].push_back(i);
        }
        --running;
        ++done;
      });
    }
  };
  if (GetParam() == Kind::Threaded) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(submit, t);
    for (auto& th : threads) th.join();
    queue.sync([] {});  // everything submitted before has run
  } else {
    for (int t = 0; t < kThreads; ++t) submit(t);
    static_cast<TestRuntime&>(current()).runUntilIdle();
  }
  EXPECT_EQ(done.load(), kThreads * kJobs);
  EXPECT_EQ(maxRunning.load(), 1);
  // Order is checked per submitter, since jobs from different threads may interleave in any way.
  for (auto& s : seen) {
    ASSERT_EQ(s.size(), size_t(kJobs));
    for (int i = 0; i < kJobs; ++i) EXPECT_EQ(s[i], i);
  }
  EXPECT_EQ(queue.sync([] { return 5; }), 5);
}

// Updates behind the permit keep call order even though each completion comes from a
// thread of its own after a random delay.
TEST_P(RuntimeTest, AsyncPermitKeepsOrderWithCompletionsFromOtherThreads) {
  SerialQueue queue("test.permit");
  AsyncPermit permit(queue.executor());
  constexpr int kUpdates = 40;
  std::mutex m;
  std::vector<std::string> events;
  std::atomic<int> finished{0};
  for (int i = 0; i < kUpdates; ++i) {
    permit.enter([&, i](AsyncPermit::Release release) {
      {
        std::lock_guard lock(m);
        events.push_back("start " + std::to_string(i));
      }
      // The callback returns while its update is still under way; the copied release ends the
      // update later, from this thread.
      std::thread([&, i, release] {
        // The delay cycles through 0, 50, 100, 150 and 200 microseconds. Update 5 sleeps 0 and
        // update 4 sleeps 200, so if they overlapped, 5 could well end first.
        std::this_thread::sleep_for(std::chrono::microseconds(50 * (i % 5)));
        {
          std::lock_guard lock(m);
          events.push_back("end " + std::to_string(i));
        }
        // The end event is recorded before release() lets the next update start, so that start
        // cannot get ahead of it. As finished is raised before release() too, a count of 40 does
        // not mean the last release has happened; the loop on isTaken() at the end waits for that
        // before the permit is destroyed.
        ++finished;
        release();
      }).detach();
    });
  }
  if (GetParam() == Kind::Test) {
    ASSERT_TRUE(static_cast<TestRuntime&>(current()).runUntil([&] { return finished == kUpdates; }));
  } else {
    while (finished != kUpdates) std::this_thread::sleep_for(1ms);
  }
  std::lock_guard lock(m);
  ASSERT_EQ(events.size(), size_t(2 * kUpdates));
  // Strict alternation puts update i at 2i and 2i + 1: update 3 must fill events 6 and 7.
  for (int i = 0; i < kUpdates; ++i) {
    EXPECT_EQ(events[2 * i], "start " + std::to_string(i));
    EXPECT_EQ(events[2 * i + 1], "end " + std::to_string(i));
  }
  while (permit.isTaken()) std::this_thread::sleep_for(1ms);
}

// Carries a value across a suspension: add reads value_ on the actor, leaves for the concurrent
// executor, and writes only after hopping back. Calls have to be awaited one by one, since two
// adds in flight could read the same value_ and one of the sums would be lost.
class Counter : public Actor {
 public:
  Counter() : Actor("test.counter") {}
  Task<int> add(int n) {
    co_await hop();
    int before = value_;
    co_await concurrentExecutor();  // leave and come back: state is still ours
    co_await hop();
    value_ = before + n;
    co_return value_;
  }

 private:
  int value_ = 0;
};

TEST_P(RuntimeTest, ActorOperationsAreIsolated) {
  Counter counter;
  auto total = run([](Counter& c) -> Task<int> {
    int last = 0;
    // Each add finishes before the next begins, so last goes 1, 3, 6 and so on up to 55.
    for (int i = 1; i <= 10; ++i) last = co_await c.add(i);
    co_return last;
  }(counter));
  EXPECT_EQ(total, 55);
}

TEST_P(RuntimeTest, MainLoopStopsFromAnotherThreadAndStopBeforeRunIsKept) {
  // The early stop is used up by the first run, so the second one needs a stop of its own.
  RunLoop::main().stop();
  RunLoop::main().run();  // returns at once
  std::atomic<bool> ran{false};
  std::thread stopper;
  mainExecutor().post([&] {
    ran = true;
    // The job runs on the thread that is inside run(), and a stop takes effect only between jobs.
    // However early the stop arrives, stopper is therefore assigned before the join below.
    stopper = std::thread([] { RunLoop::main().stop(); });
  });
  // The test runtime, too, waits in real time for the stop from the other thread.
  RunLoop::main().run();
  stopper.join();
  EXPECT_TRUE(ran);
}

// The name function ends test names in Test or Threaded instead of 0 or 1.
INSTANTIATE_TEST_SUITE_P(Runtimes, RuntimeTest, ::testing::Values(Kind::Test, Kind::Threaded),
                         [](const auto& info) { return info.param == Kind::Test ? "Test" : "Threaded"; });

// A detached task whose start is still queued when its runtime goes away is freed with
// the queue, not leaked.
TEST(DetachedTaskTest, ATaskNeverStartedIsFreedWithItsRuntime) {
  auto state = std::make_shared<int>(1);
  std::weak_ptr<int> watch = state;
  bool ran = false;
  {
    Installed installed(std::make_shared<TestRuntime>());
    // held is a by-value parameter, so after the move the coroutine frame has the only strong
    // reference, and watch expires just when that frame is freed.
    auto task = [](std::shared_ptr<int> held, bool& ranFlag) -> Task<void> {
      ranFlag = *held == 1;
      co_return;
    }(std::move(state), ran);
    // Nothing drives the runtime between here and the end of the block, so the start stays queued.
    detach(std::move(task), mainExecutor());
  }
  EXPECT_FALSE(ran);
  EXPECT_TRUE(watch.expired());
}

// --- Virtual time ---------------------------------------------------------------------

class VirtualTimeTest : public ::testing::Test {
 protected:
  VirtualTimeTest() : rt(std::make_shared<TestRuntime>()), installed(rt) {}
  // Members are initialized in declaration order, so rt must stay above installed, which copies
  // it.
  std::shared_ptr<TestRuntime> rt;
  Installed installed;
};

TEST_F(VirtualTimeTest, OneShotFiresAtItsDeadlineAndNotBefore) {
  int fired = 0;
  Timer t = Timer::oneShot(300ms, mainExecutor(), [&] { ++fired; });
  rt->advance(299ms);
  EXPECT_EQ(fired, 0);
  EXPECT_TRUE(t.isActive());
  // 299 + 1 ms lands exactly on the deadline, which counts as reached.
  rt->advance(1ms);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(t.isActive());
  rt->advance(10s);
  EXPECT_EQ(fired, 1);
}

TEST_F(VirtualTimeTest, RepeatingTimerAndCancelAndRaii) {
  std::vector<int64_t> at;
  auto start = monotonicNow();
  {
    Timer t = Timer::repeating(100ms, mainExecutor(), [&] {
      at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(monotonicNow() - start).count());
    });
    // The callback reads the clock itself, so advance must stop at 100, 200 and 300 on the way; a
    // single jump to 350 would record other times.
    rt->advance(350ms);
    EXPECT_EQ(at, (std::vector<int64_t>{100, 200, 300}));
  }  // destroyed: cancelled
  rt->advance(1s);
  EXPECT_EQ(at.size(), 3u);

  int fired = 0;
  Timer c = Timer::oneShot(10ms, mainExecutor(), [&] { ++fired; });
  c.cancel();
  rt->advance(1s);
  EXPECT_EQ(fired, 0);

  // A timer replaced by assignment is cancelled.
  Timer r = Timer::oneShot(10ms, mainExecutor(), [&] { fired += 10; });
  // fired is 0 before this pair. A final 1 means only the replacement ran; with both it would be
  // 11.
  r = Timer::oneShot(20ms, mainExecutor(), [&] { fired += 1; });
  rt->advance(1s);
  EXPECT_EQ(fired, 1);
}

TEST_F(VirtualTimeTest, WallClockMovesWithVirtualTime) {
  auto w0 = wallNow();
  EXPECT_EQ(w0, TestRuntime::defaultWallStart());
  rt->advance(90s);
  EXPECT_EQ(wallNow() - w0, std::chrono::seconds(90));
}

TEST_F(VirtualTimeTest, SleepElapsesOrEndsEarlyOnCancel) {
  std::optional<bool> slept, cancelled;
  detach([](std::optional<bool>& out) -> Task<void> { out = co_await sleep(5s); }(slept), mainExecutor());
  auto handle = detach([](std::optional<bool>& out) -> Task<void> { out = co_await sleep(1h); }(cancelled),
                       mainExecutor());
  // Brings both tasks to their sleeps without moving the clock.
  rt->runUntilIdle();
  // Tests for an empty optional, not for a false result: sleep gives true when it elapsed and
  // false when cancelled, and until then nothing is stored.
  EXPECT_FALSE(slept);
  handle.cancel();
  // The cancelled sleep must end here although no virtual time has passed.
  rt->runUntilIdle();
  EXPECT_EQ(cancelled, false);
  rt->advance(5s);
  EXPECT_EQ(slept, true);

  // A task that is already cancelled does not sleep at all.
  std::optional<bool> early;
  auto h2 = detach(
      [](std::optional<bool>& out) -> Task<void> {
        co_await MainActor{};
        out = co_await sleep(1s);
      }(early),
      mainExecutor());
  // The task has not started yet, so its sleep begins with the cancellation already in place.
  h2.cancel();
  rt->runUntilIdle();
  EXPECT_EQ(early, false);
}

TEST_F(VirtualTimeTest, CancellationReachesAwaitedChildren) {
  std::vector<bool> seen;
  auto child = [](std::vector<bool>& s) -> Task<void> {
    co_await sleep(1s);
    s.push_back(co_await isCancelled());
  };
  auto h = detach([](auto child, std::vector<bool>& s) -> Task<void> { co_await child(s); }(child, seen),
                  mainExecutor());
  rt->runUntilIdle();
  // The handle belongs to the outer task, which does nothing but await. The cancel has to pass to
  // the child, both to end its sleep with the clock standing still and to show in isCancelled().
  h.cancel();
  rt->runUntilIdle();
  EXPECT_EQ(seen, std::vector<bool>{true});
}

TEST_F(VirtualTimeTest, MainLoopJumpsToTimersUntilStopped) {
  int fired = 0;
  Timer t = Timer::oneShot(2s, mainExecutor(), [&] {
    ++fired;
    RunLoop::main().stop();
  });
  // Nobody calls advance here: the loop itself has to bring the clock to the 2 s deadline, and the
  // callback's stop is what lets run() return.
  RunLoop::main().run();
  EXPECT_EQ(fired, 1);
}

using RuntimeDeathTest = VirtualTimeTest;

// GoogleTest runs suites whose names end in DeathTest ahead of the others. The statement executes
// in a child process, so the abort leaves this one intact, and the text is matched against the
// child's error output.
TEST_F(RuntimeDeathTest, ContinuationResumedTwiceAsserts) {
  EXPECT_DEATH(
      {
        std::optional<Continuation<int>> kept;
        detach(
            [](std::optional<Continuation<int>>& k) -> Task<void> {
              // Storing c lets it outlive the callback, so that it can be resumed from outside,
              // once validly and once more.
              co_await withContinuation<int>([&](Continuation<int> c) { k = c; });
            }(kept),
            mainExecutor());
        rt->runUntilIdle();
        kept->resume(1);
        kept->resume(2);
      },
      "continuation resumed twice");
}

// The inner sync would wait for a queue that is busy with the very job making the call, a
// deadlock, hence an assertion instead of a wait.
TEST_F(RuntimeDeathTest, SyncOntoTheRunningQueueAsserts) {
  EXPECT_DEATH(
      {
        SerialQueue q("test.self");
        q.async([&] { q.sync([] {}); });
        rt->runUntilIdle();
      },
      "runSync onto the executor");
}

// --- Idleness --------------------------------------------------------------------------

TEST_P(RuntimeTest, IdleOnlyWithoutQueuedOrRunningJobsAndWithoutTimersDueByTheHorizon) {
  Runtime& rt = current();
  EXPECT_TRUE(rt.isIdle(rt.monotonicNow()));

  // A job waiting for the main loop is work until the loop has run it.
  mainExecutor().post([] {});
  EXPECT_FALSE(rt.isIdle(rt.monotonicNow()));
  // Queued behind the empty job, so when the stop takes effect both have run and nothing is left
  // to count.
  mainExecutor().post([] { RunLoop::main().stop(); });
  RunLoop::main().run();
  EXPECT_TRUE(rt.isIdle(rt.monotonicNow()));

  // A timer counts only when it is due by the horizon and not cancelled.
  auto timer = Timer::oneShot(10s, mainExecutor(), [] {});
  // Only the horizon changes, not the clock: a timer due in 10 s lies beyond 1 s but within 11 s.
  EXPECT_TRUE(rt.isIdle(rt.monotonicNow() + 1s));
  EXPECT_FALSE(rt.isIdle(rt.monotonicNow() + 11s));
  timer.cancel();
  EXPECT_TRUE(rt.isIdle(rt.monotonicNow() + 11s));
}

TEST(ThreadRuntimeIdleTest, AJobRunningOnThePoolIsWork) {
  Installed installed(makeThreadRuntime(2));
  Runtime& rt = current();
  std::mutex m;
  std::condition_variable cv;
  bool started = false, release = false;
  auto queue = rt.makeSerialExecutor("idle-test");
  // Holds a worker inside the job until release is set, so isIdle is asked while the job is off
  // the queue but unfinished.
  queue->post([&] {
    std::unique_lock lock(m);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return started; });
  }
  EXPECT_FALSE(rt.isIdle(rt.monotonicNow()));
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  bool idle = false;
  // The runtime stops counting a job only after it has returned, a moment this thread cannot wait
  // for directly. So it polls, for about 5 s at most (500 times 10 ms).
  for (int i = 0; i < 500 && !idle; ++i) {
    idle = rt.isIdle(rt.monotonicNow());
    if (!idle) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(idle);
}

// The pool wakes one idle worker at a time and each worker that takes a job wakes the
// next while jobs are left: a burst must still reach every worker, and jobs posted from
// many threads, also from inside jobs, must all run.
TEST(ThreadPoolTest, ABurstOfJobsThatWaitForEachOtherReachesEveryWorker) {
  constexpr int kWorkers = 4;
  Installed installed(makeThreadRuntime(kWorkers));
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0, finished = 0;
  for (int i = 0; i < kWorkers; ++i)
    concurrentExecutor().post([&] {
      // The wait below gives up m, which lets the other jobs count themselves in.
      std::unique_lock lock(m);
      ++arrived;
      cv.notify_all();
      // Only returns once every job runs at the same time, each on a worker of its own.
      cv.wait_for(lock, 30s, [&] { return arrived == kWorkers; });
      ++finished;
      cv.notify_all();
    });
  // The jobs use m, cv and the counters by reference, so the test waits for all of them to finish
  // before leaving the scope.
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return finished == kWorkers; }));
  EXPECT_EQ(arrived, kWorkers);
}

TEST(ThreadPoolTest, JobsPostedFromManyThreadsAndFromJobsAllRun) {
  Installed installed(makeThreadRuntime(4));
  constexpr int kPosters = 6, kChains = 50, kLinks = 20;
  std::atomic<int> ran{0};
  // link(20) makes a chain of 20 jobs, each posting the next from inside itself until left is 1.
  // The jobs refer to link by reference, so it has to outlive the chains.
  std::function<void(int)> link = [&](int left) {
    ran.fetch_add(1);
    if (left > 1) concurrentExecutor().post([&, left] { link(left - 1); });
  };
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p)
    posters.emplace_back([&] {
      for (int c = 0; c < kChains; ++c) concurrentExecutor().post([&] { link(kLinks); });
    });
  for (auto& t : posters) t.join();
  // Expects 6 * 50 * 20 = 6000 runs. Joining the posters covers only the first job of each chain
  // being posted, so the rest is polled for.
  for (int i = 0; i < 6000 && ran.load() < kPosters * kChains * kLinks; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ran.load(), kPosters * kChains * kLinks);
}

#if defined(__linux__)
// A worker woken for a job is kept off the CPU of the thread that posted it: there it
// would take that CPU from the poster or wait for it, instead of running beside it.
TEST(ThreadPoolTest, AWorkerWokenByAPostIsKeptOffThePostersCPU) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "one CPU only";
  // Takes the first CPU in the allowed set, as CPU 0 need not be in it.
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) ++cpu;
  // Made before the poster pins itself, and on this thread: the pool reads its allowed CPUs when
  // constructed, and from a pinned thread it would see just one.
  Installed installed(makeThreadRuntime(4));
  bool keptOff = false, ran = false;
  std::thread poster([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    // Pinning fixes the CPU the posts come from. Should it fail, the ASSERT leaves only this
    // lambda, and ran stays false for the check after the join.
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
    // Each round posts to idle workers: the previous job has ended, and the workers had
    // time to go back to waiting.
    for (int round = 0; round < 5; ++round) {
      std::this_thread::sleep_for(20ms);
      // A promise can be fulfilled only once, so each round has its own.
      std::promise<bool> offHere;
      concurrentExecutor().post([&] {
        cpu_set_t mine;
        CPU_ZERO(&mine);
        (void)pthread_getaffinity_np(pthread_self(), sizeof mine, &mine);
        // Looks at the worker's allowed set, not at the CPU it is running on, which could differ
        // from the poster's by mere chance.
        offHere.set_value(!CPU_ISSET(cpu, &mine));
      });
      // Blocks until the job has reported, which also keeps offHere alive for as long as the job
      // needs it.
      const bool off = offHere.get_future().get();
      ran = true;
      // One round on the poster's CPU is enough to fail, as keptOff then stays false.
      if (!off) return;
    }
    keptOff = true;
  });
  // The flags are plain bools; the join makes the poster's writes visible here.
  poster.join();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(keptOff);
}
#endif

}  // namespace
