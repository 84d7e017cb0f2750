#pragma once
// A labelled serial queue: jobs run one at a time, in the order they were submitted,
// on a thread of the runtime's pool (on the test thread under TestRuntime).

#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/runtime/Executor.h"

namespace platform::runtime {

class SerialQueue {
 public:
  explicit SerialQueue(std::string label) : executor_(current().makeSerialExecutor(std::move(label))) {}

  const std::string& label() const { return executor_->label(); }
  Executor& executor() { return *executor_; }
  bool isCurrent() const { return executor_->isCurrent(); }

  void async(Job job) { executor_->post(std::move(job)); }

  // Runs `f` on the queue and returns its result once it has run. Calling it from a
  // job of this queue is a bug (it asserts).
  template <class F>
  auto sync(F&& f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      current().runSync(*executor_, [&f] { f(); });
    } else {
      std::optional<R> out;
      current().runSync(*executor_, [&f, &out] { out.emplace(f()); });
      return std::move(*out);
    }
  }

 private:
  std::shared_ptr<Executor> executor_;
};

}  // namespace platform::runtime
