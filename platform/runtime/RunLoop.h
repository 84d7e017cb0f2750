#pragma once
// The main thread's run loop, as a program's entry point keeps it: run until stopped.
// `stop()` may be called from any thread, also before `run()`; a stop that comes first
// makes the next run return at once.

#include "platform/runtime/Executor.h"

namespace platform::runtime {

class RunLoop {
 public:
  static RunLoop& main() {
    static RunLoop loop;
    return loop;
  }
  void run() { current().runMainLoop(); }
  void stop() { current().stopMainLoop(); }

 private:
  RunLoop() = default;
};

}  // namespace platform::runtime
