// The production runtime: a run loop on the main thread, a thread pool for the
// concurrent and serial executors, and one timer thread.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "platform/runtime/Assert.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Mutex.h"

namespace platform::runtime {
namespace {

class Pool final : public Executor {
 public:
  explicit Pool(unsigned threads) : Executor("com.velmora.runtime.concurrent") {
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }
  ~Pool() override { stop(); }

  void stop() {
    {
      MutexLock lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
  }

  void post(Job job) override { postRaw(std::move(job), this); }

  // Runs `job` on a worker with `as` as the current executor (serial executors drain
  // on the pool's threads but are current while their jobs run).
  void postRaw(Job job, Executor* as) {
    {
      MutexLock lock(mutex_);
      jobs_.push_back({std::move(job), as});
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    Job job;
    Executor* as;
  };

  void work() {
    for (;;) {
      Entry e;
      {
        MutexLock lock(mutex_);
        lock.wait(cv_, [&]() QX_REQUIRES(mutex_) { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        e = std::move(jobs_.front());
        jobs_.pop_front();
      }
      CurrentScope scope(e.as);
      e.job();
    }
  }

  Mutex mutex_;
  std::condition_variable cv_;
  std::deque<Entry> jobs_ QX_GUARDED_BY(mutex_);
  bool stopping_ QX_GUARDED_BY(mutex_) = false;
  std::vector<std::thread> workers_;
};

class Serial final : public Executor, public std::enable_shared_from_this<Serial> {
 public:
  Serial(std::string label, Pool& pool) : Executor(std::move(label)), pool_(pool) {}

  void post(Job job) override {
    bool schedule = false;
    {
      MutexLock lock(mutex_);
      jobs_.push_back(std::move(job));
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
      Job job;
      {
        MutexLock lock(mutex_);
        if (jobs_.empty()) {
          scheduled_ = false;
          return;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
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
  Mutex mutex_;
  std::deque<Job> jobs_ QX_GUARDED_BY(mutex_);
  bool scheduled_ QX_GUARDED_BY(mutex_) = false;
};

class MainLoop final : public Executor {
 public:
  MainLoop() : Executor("com.velmora.runtime.main") {}

  void post(Job job) override {
    {
      MutexLock lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
  }

  void run() {
    for (;;) {
      Job job;
      {
        MutexLock lock(mutex_);
        lock.wait(cv_, [&]() QX_REQUIRES(mutex_) { return stopRequested_ || !jobs_.empty(); });
        if (stopRequested_) {
          stopRequested_ = false;
          return;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      CurrentScope scope(this);
      job();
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
  Mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> jobs_ QX_GUARDED_BY(mutex_);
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
  TimerThread() : thread_([this] { work(); }) {}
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
      heap_.push({deadline, seq_++, std::move(entry)});
    }
    cv_.notify_all();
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
      auto deadline = heap_.top().deadline;
      if (std::chrono::steady_clock::now() < deadline) {
        lock.waitUntil(cv_, deadline);
        continue;
      }
      auto entry = heap_.top().entry;
      heap_.pop();
      if (entry->isCancelled()) continue;
      lock.unlock();
      // The job checks the cancel flag again when it runs, so a cancel on the target
      // executor before that point still wins.
      entry->executor.post([entry] {
        if (!entry->isCancelled()) entry->job();
      });
      lock.lock();
    }
  }

  Mutex mutex_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> heap_ QX_GUARDED_BY(mutex_);
  uint64_t seq_ QX_GUARDED_BY(mutex_) = 0;
  bool stopping_ QX_GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

class ThreadRuntime final : public Runtime {
 public:
  explicit ThreadRuntime(unsigned threads) : mainThread_(std::this_thread::get_id()), pool_(threads) {}

  Executor& mainExecutor() override { return main_; }
  Executor& concurrentExecutor() override { return pool_; }
  std::shared_ptr<Executor> makeSerialExecutor(std::string label) override {
    return std::make_shared<Serial>(std::move(label), pool_);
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

 private:
  std::thread::id mainThread_;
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
