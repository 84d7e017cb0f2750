#pragma once
// A one-permit guard for asynchronous work that never blocks a thread.
//
// `enter(body)` runs `body` on the permit's executor as soon as the permit is free and
// hands it a Release; the permit stays taken until that Release is called (once, from
// any thread, typically in the completion of the work the body started). Bodies run in
// the order they entered. This is the non-blocking form of "wait on a semaphore on a
// serial queue, signal it in the completion".

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/runtime/Executor.h"

namespace platform::runtime {

class AsyncPermit {
 public:
  class Release {
   public:
    Release() = default;
    // Hands the permit on. A second call on the same Release asserts.
    void operator()() const;

   private:
    friend class AsyncPermit;
    struct Once;
    explicit Release(std::shared_ptr<Once> once) : once_(std::move(once)) {}
    std::shared_ptr<Once> once_;
  };

  explicit AsyncPermit(Executor& executor);

  void enter(std::function<void(Release)> body);

  // Bodies waiting for the permit (not counting the one that holds it).
  size_t waiting() const;
  bool isTaken() const;

 private:
  struct Shared;
  static void runNext(const std::shared_ptr<Shared>& shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace platform::runtime
