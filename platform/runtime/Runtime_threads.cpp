// The production runtime: a run loop on the main thread, a thread pool for the
// concurrent and serial executors, and one timer thread.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <queue>
#include <thread>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

#include "platform/runtime/Assert.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Mutex.h"

namespace platform::runtime {
namespace {

// Jobs posted and not yet finished, over every executor of one runtime (isIdle).
using Outstanding = std::atomic<long>;

// Counts one job as outstanding for as long as it lives.
class Counted {
 public:
  explicit Counted(Outstanding& n) : n_(&n) { n_->fetch_add(1); }
  Counted(Counted&& o) noexcept : n_(std::exchange(o.n_, nullptr)) {}
  Counted& operator=(Counted&&) = delete;
  ~Counted() {
    if (n_) n_->fetch_sub(1);
  }

 private:
  Outstanding* n_;
};

// Idle workers wait each on a condition variable of its own, and a post wakes one of
// them for each queued job that no woken worker is on its way to: a burst of jobs reaches
// as many workers at once, and a worker that finishes a job takes the next one itself.
// A woken thread tends to be placed on the CPU of the thread that woke it, where it
// either takes the CPU from the waker for a time slice or waits until the waker sleeps,
// so that a burst meant to run side by side runs on one CPU: a worker is woken with
// every CPU of the process allowed but the waker's.
class Pool final : public Executor {
 public:
  Pool(unsigned threads, Outstanding& outstanding)
      : Executor("com.velmora.runtime.concurrent"), outstanding_(outstanding), slots_(threads) {
#if defined(__linux__)
    CPU_ZERO(&allowed_);
    if (sched_getaffinity(0, sizeof allowed_, &allowed_) != 0) CPU_ZERO(&allowed_);
#endif
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this, i] { work(slots_[i]); });
  }
  ~Pool() override { stop(); }

  void stop() {
    {
      MutexLock lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    for (Slot& slot : slots_) slot.wake.notify_one();
    for (auto& t : workers_) t.join();
  }

  void post(Job job) override { postRaw(std::move(job), this); }

  // Runs `job` on a worker with `as` as the current executor (serial executors drain
  // on the pool's threads but are current while their jobs run).
  void postRaw(Job job, Executor* as) {
    Slot* woken;
    {
      MutexLock lock(mutex_);
      jobs_.push_back({std::move(job), as, Counted(outstanding_)});
      woken = wakeOneLocked();
    }
    if (woken) wake(*woken);
  }

 private:
  struct Entry {
    Job job;
    Executor* as;
    Counted counted;
  };
  struct Slot {
    std::condition_variable wake;
    bool woken = false;  // guarded by the pool's mutex
#if defined(__linux__)
    pthread_t thread{};  // set by the worker before it first waits
    // The CPU its allowed set leaves out, -1 for none yet: a wake from the same CPU
    // leaves the set as it is.
    std::atomic<int> excluded{-1};
#endif
  };

  // Picks an idle worker to wake for the queued jobs, unless as many are on their way as
  // there are jobs.
  Slot* wakeOneLocked() QX_REQUIRES(mutex_) {
    if (waking_ >= jobs_.size() || idle_.empty()) return nullptr;
    Slot* slot = idle_.back();
    idle_.pop_back();
    slot->woken = true;
    ++waking_;
    return slot;
  }

  // Wakes a worker picked by wakeOneLocked, away from the CPU this thread runs on.
  void wake(Slot& slot) {
#if defined(__linux__)
    const int here = sched_getcpu();
    if (CPU_COUNT(&allowed_) > 1 && here >= 0 && here < CPU_SETSIZE && CPU_ISSET(here, &allowed_) &&
        slot.excluded.exchange(here, std::memory_order_relaxed) != here) {
      cpu_set_t elsewhere = allowed_;
      CPU_CLR(here, &elsewhere);
      (void)pthread_setaffinity_np(slot.thread, sizeof elsewhere, &elsewhere);
    }
#endif
    slot.wake.notify_one();
  }

  void work(Slot& me) {
#if defined(__linux__)
    me.thread = pthread_self();
#endif
    MutexLock lock(mutex_);
    for (;;) {
      if (stopping_) return;
      if (jobs_.empty()) {
        idle_.push_back(&me);
        lock.wait(me.wake, [&]() QX_REQUIRES(mutex_) { return stopping_ || me.woken; });
        if (me.woken) {
          me.woken = false;
          --waking_;
        } else {
          idle_.erase(std::find(idle_.begin(), idle_.end(), &me));
        }
        continue;
      }
      std::optional<Entry> e(std::move(jobs_.front()));
      jobs_.pop_front();
      // Jobs left over: one more worker comes for them.
      Slot* next = wakeOneLocked();
      lock.unlock();
      if (next) wake(*next);
      {
        CurrentScope scope(e->as);
        e->job();
      }
      e.reset();
      lock.lock();
    }
  }

  Outstanding& outstanding_;
#if defined(__linux__)
  cpu_set_t allowed_;  // the CPUs the process may run on, when the pool was made
#endif
  Mutex mutex_;
  std::vector<Slot> slots_;
  std::vector<Slot*> idle_ QX_GUARDED_BY(mutex_);  // most recently idle last
  size_t waking_ QX_GUARDED_BY(mutex_) = 0;        // woken and not yet at the queue
  std::deque<Entry> jobs_ QX_GUARDED_BY(mutex_);
  bool stopping_ QX_GUARDED_BY(mutex_) = false;
  std::vector<std::thread> workers_;
};

class Serial final : public Executor, public std::enable_shared_from_this<Serial> {
 public:
  Serial(std::string label, Pool& pool, Outstanding& outstanding)
      : Executor(std::move(label)), pool_(pool), outstanding_(outstanding) {}

  void post(Job job) override {
    bool schedule = false;
    {
      MutexLock lock(mutex_);
      jobs_.emplace_back(std::move(job), Counted(outstanding_));
      if (!scheduled_) scheduled_ = schedule = true;
    }
    if (schedule) scheduleDrain();
  }

 private:
  void scheduleDrain() {
    auto self = shared_from_this();
    pool_.postRaw([self] { self->drain(); }, this);
  }

  // Runs a bounded number of jobs, then hands the thread back to the pool.
  void drain() {
    for (int i = 0; i < 64; ++i) {
      std::optional<std::pair<Job, Counted>> job;
      {
        MutexLock lock(mutex_);
        if (jobs_.empty()) {
          scheduled_ = false;
          return;
        }
        job.emplace(std::move(jobs_.front()));
        jobs_.pop_front();
      }
      job->first();
    }
    {
      MutexLock lock(mutex_);
      if (jobs_.empty()) {
        scheduled_ = false;
        return;
      }
    }
    scheduleDrain();
  }

  Pool& pool_;
  Outstanding& outstanding_;
  Mutex mutex_;
  std::deque<std::pair<Job, Counted>> jobs_ QX_GUARDED_BY(mutex_);
  bool scheduled_ QX_GUARDED_BY(mutex_) = false;
};

class MainLoop final : public Executor {
 public:
  explicit MainLoop(Outstanding& outstanding)
      : Executor("com.velmora.runtime.main"), outstanding_(outstanding) {}

  void post(Job job) override {
    {
      MutexLock lock(mutex_);
      jobs_.emplace_back(std::move(job), Counted(outstanding_));
    }
    cv_.notify_all();
  }

  void run() {
    for (;;) {
      std::optional<std::pair<Job, Counted>> job;
      {
        MutexLock lock(mutex_);
        lock.wait(cv_, [&]() QX_REQUIRES(mutex_) { return stopRequested_ || !jobs_.empty(); });
        if (stopRequested_) {
          stopRequested_ = false;
          return;
        }
        job.emplace(std::move(jobs_.front()));
        jobs_.pop_front();
      }
      CurrentScope scope(this);
      job->first();
    }
  }

  void runInline(Job& job) {
    CurrentScope scope(this);
    job();
  }

  void stop() {
    {
      MutexLock lock(mutex_);
      stopRequested_ = true;
    }
    cv_.notify_all();
  }

 private:
  Outstanding& outstanding_;
  Mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::pair<Job, Counted>> jobs_ QX_GUARDED_BY(mutex_);
  bool stopRequested_ QX_GUARDED_BY(mutex_) = false;
};

class TimerEntry final : public ScheduledJob {
 public:
  TimerEntry(Executor& e, Job j) : executor(e), job(std::move(j)) {}
  void cancel() override { cancelled.store(true); }
  bool isCancelled() const override { return cancelled.load(); }

  Executor& executor;
  Job job;
  std::atomic<bool> cancelled{false};
};

class TimerThread {
 public:
  explicit TimerThread(Outstanding& outstanding) : outstanding_(outstanding), thread_([this] { work(); }) {}
  ~TimerThread() { stop(); }

  void stop() {
    {
      MutexLock lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void add(MonotonicTime deadline, std::shared_ptr<TimerEntry> entry) {
    {
      MutexLock lock(mutex_);
      heap_.push_back({deadline, seq_++, std::move(entry)});
      std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
    }
    cv_.notify_all();
  }

  bool anyDueBy(MonotonicTime horizon) {
    MutexLock lock(mutex_);
    for (const Item& item : heap_) {
      if (item.deadline <= horizon && !item.entry->isCancelled()) return true;
    }
    return false;
  }

 private:
  struct Item {
    MonotonicTime deadline;
    uint64_t seq;
    std::shared_ptr<TimerEntry> entry;
    bool operator>(const Item& o) const {
      return deadline != o.deadline ? deadline > o.deadline : seq > o.seq;
    }
  };

  void work() {
    MutexLock lock(mutex_);
    for (;;) {
      if (stopping_) return;
      if (heap_.empty()) {
        lock.wait(cv_);
        continue;
      }
      auto deadline = heap_.front().deadline;
      if (std::chrono::steady_clock::now() < deadline) {
        lock.waitUntil(cv_, deadline);
        continue;
      }
      std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
      auto entry = std::move(heap_.back().entry);
      heap_.pop_back();
      if (entry->isCancelled()) continue;
      // Outstanding until its executor holds it.
      Counted handingOver(outstanding_);
      lock.unlock();
      // The job checks the cancel flag again when it runs, so a cancel on the target
      // executor before that point still wins.
      entry->executor.post([entry] {
        if (!entry->isCancelled()) entry->job();
      });
      lock.lock();
    }
  }

  Outstanding& outstanding_;
  Mutex mutex_;
  std::condition_variable cv_;
  // A min-heap by deadline (std::push_heap with std::greater).
  std::vector<Item> heap_ QX_GUARDED_BY(mutex_);
  uint64_t seq_ QX_GUARDED_BY(mutex_) = 0;
  bool stopping_ QX_GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

class ThreadRuntime final : public Runtime {
 public:
  explicit ThreadRuntime(unsigned threads)
      : mainThread_(std::this_thread::get_id()),
        main_(outstanding_),
        pool_(threads, outstanding_),
        timers_(outstanding_) {}

  Executor& mainExecutor() override { return main_; }
  Executor& concurrentExecutor() override { return pool_; }
  std::shared_ptr<Executor> makeSerialExecutor(std::string label) override {
    return std::make_shared<Serial>(std::move(label), pool_, outstanding_);
  }

  void runSync(Executor& executor, Job job) override {
    QX_ASSERT(!executor.isCurrent(), "runSync onto the executor that is running the caller");
    if (&executor == &main_ && isMainThread()) {
      // The main thread outside its run loop: nothing else can run main jobs now.
      main_.runInline(job);
      return;
    }
    Mutex m;
    std::condition_variable cv;
    bool done = false;
    executor.post([&] {
      job();
      MutexLock lock(m);
      done = true;
      cv.notify_all();
    });
    MutexLock lock(m);
    lock.wait(cv, [&] { return done; });
  }

  MonotonicTime monotonicNow() override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() override { return std::chrono::system_clock::now(); }

  std::shared_ptr<ScheduledJob> schedule(MonotonicTime deadline, Executor& executor, Job job) override {
    auto entry = std::make_shared<TimerEntry>(executor, std::move(job));
    timers_.add(deadline, entry);
    return entry;
  }

  void shutdown() override {
    timers_.stop();
    pool_.stop();
  }

  void runMainLoop() override { main_.run(); }
  void stopMainLoop() override { main_.stop(); }
  bool isMainThread() override { return std::this_thread::get_id() == mainThread_; }
  bool isIdle(MonotonicTime horizon) override {
    return outstanding_.load() == 0 && !timers_.anyDueBy(horizon);
  }

 private:
  std::thread::id mainThread_;
  Outstanding outstanding_{0};
  MainLoop main_;
  Pool pool_;
  TimerThread timers_;
};

}  // namespace

std::shared_ptr<Runtime> makeThreadRuntime(unsigned poolThreads) {
  if (poolThreads == 0) poolThreads = std::max(4u, std::thread::hardware_concurrency());
  return std::make_shared<ThreadRuntime>(poolThreads);
}

}  // namespace platform::runtime
