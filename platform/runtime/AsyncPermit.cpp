/*
 * Serialises asynchronous bodies by passing one permit along a queue. Entering appends a body and
 * posts a job only if the permit was free; each release then either posts the next body's job or
 * frees the permit. The shared state is owned jointly by the permit, the posted job and the
 * Release, so a late release works even after the AsyncPermit is destroyed.
 */
#include "platform/runtime/AsyncPermit.h"

#include <atomic>

#include "platform/runtime/Assert.h"
#include "platform/runtime/Mutex.h"

namespace platform::runtime {

struct AsyncPermit::Shared {
  Executor* executor;
  mutable Mutex mutex;
  bool taken QX_GUARDED_BY(mutex) = false;
  std::deque<std::function<void(Release)>> waiting QX_GUARDED_BY(mutex);
};

struct AsyncPermit::Release::Once {
  std::shared_ptr<AsyncPermit::Shared> shared;
  std::atomic<bool> used{false};
};

void AsyncPermit::Release::operator()() const {
  QX_ASSERT(once_ != nullptr, "empty permit release");
  // The atomic exchange lets exactly one caller through, even when two threads release copies of
  // the same Release.
  QX_ASSERT(!once_->used.exchange(true), "permit released twice");
  auto shared = once_->shared;
  bool next = false;
  {
    MutexLock lock(shared->mutex);
    // While bodies wait, taken stays true, so an enter arriving before the next body runs cannot
    // start a second one.
    if (shared->waiting.empty()) shared->taken = false;
    else next = true;  // the permit passes straight to the next body
  }
  if (next) AsyncPermit::runNext(shared);
}

AsyncPermit::AsyncPermit(Executor& executor) : shared_(std::make_shared<Shared>()) {
  shared_->executor = &executor;
}

void AsyncPermit::enter(std::function<void(Release)> body) {
  bool start = false;
  {
    MutexLock lock(shared_->mutex);
    shared_->waiting.push_back(std::move(body));
    if (!shared_->taken) shared_->taken = start = true;
  }
  if (start) runNext(shared_);
}

void AsyncPermit::runNext(const std::shared_ptr<Shared>& shared) {
  shared->executor->post([shared] {
    std::function<void(Release)> body;
    {
      MutexLock lock(shared->mutex);
      // The body is moved out under the lock but called after it is dropped, because it may
      // release or enter again at once.
      body = std::move(shared->waiting.front());
      shared->waiting.pop_front();
    }
    auto once = std::make_shared<Release::Once>();
    once->shared = shared;
    body(Release(std::move(once)));
  });
}

size_t AsyncPermit::waiting() const {
  MutexLock lock(shared_->mutex);
  // The head of the queue is either running or about to run when taken.
  return shared_->waiting.size();
}

bool AsyncPermit::isTaken() const {
  MutexLock lock(shared_->mutex);
  return shared_->taken;
}

}  // namespace platform::runtime
