#pragma once
// An actor: an object with its own serial executor. Its operations are tasks that
// begin with `co_await hop();`; state touched only after that hop needs no lock. As with
// any task, an operation that awaits something lets other operations of the actor run
// in between.

#include <string>

#include "platform/runtime/SerialQueue.h"
#include "platform/runtime/Task.h"

namespace platform::runtime {

class Actor {
 public:
  explicit Actor(std::string label) : queue_(std::move(label)) {}
  virtual ~Actor() = default;

  Executor& executor() { return queue_.executor(); }
  bool isIsolated() const { return queue_.isCurrent(); }

 protected:
  ResumeOn hop() { return ResumeOn{queue_.executor()}; }

 private:
  SerialQueue queue_;
};

}  // namespace platform::runtime
