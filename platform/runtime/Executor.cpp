/*
 * Keeps the process-wide installed runtime and each thread's record of the executor it is running.
 * Installing swaps the owning pointer under a mutex and publishes a raw copy, which the shorthands
 * at the end read without locking.
 */
#include "platform/runtime/Executor.h"

#include <atomic>

#include "platform/runtime/Assert.h"
#include "platform/runtime/Mutex.h"

namespace platform::runtime {
namespace {

thread_local Executor* tCurrent = nullptr;

Mutex gMutex;
std::shared_ptr<Runtime> gRuntime QX_GUARDED_BY(gMutex);  // owner
std::atomic<Runtime*> gFast{nullptr};                     // lock-free reads

}  // namespace

Executor* Executor::current() { return tCurrent; }

// Saving the previous value lets scopes nest: when an inner job ends, the outer job's executor is
// current again.
Executor::CurrentScope::CurrentScope(Executor* e) : previous_(tCurrent) { tCurrent = e; }
Executor::CurrentScope::~CurrentScope() { tCurrent = previous_; }

void install(std::shared_ptr<Runtime> runtime) {
  std::shared_ptr<Runtime> old;
  {
    MutexLock lock(gMutex);
    old = std::move(gRuntime);
    gRuntime = std::move(runtime);
    gFast.store(gRuntime.get(), std::memory_order_release);
  }
  // `old` is released outside the lock: its destructor may join threads.
}

void installLeakingPrevious(std::shared_ptr<Runtime> runtime) {
  MutexLock lock(gMutex);
  // This heap copy is never deleted, so its reference keeps the old runtime's destructor from ever
  // running.
  new std::shared_ptr<Runtime>(std::move(gRuntime));
  gRuntime = std::move(runtime);
  gFast.store(gRuntime.get(), std::memory_order_release);
}

Runtime& current() {
  // The acquire load pairs with the release store, so a reader sees a fully built runtime. It
  // takes no ownership: the returned reference is valid only while something else keeps the
  // runtime alive.
  Runtime* r = gFast.load(std::memory_order_acquire);
  QX_ASSERT(r != nullptr, "no runtime installed");
  return *r;
}

bool isInstalled() { return gFast.load(std::memory_order_acquire) != nullptr; }

Executor& mainExecutor() { return current().mainExecutor(); }
Executor& concurrentExecutor() { return current().concurrentExecutor(); }
WallTime wallNow() { return current().wallNow(); }
MonotonicTime monotonicNow() { return current().monotonicNow(); }
bool isMainThread() { return current().isMainThread(); }

}  // namespace platform::runtime
