#pragma once
// What the pane loader's users need of the process itself: its sudden-termination
// switch. Sudden termination (quitting without asking the application first) is allowed
// while no one has disabled it; disabling counts, and each disable is undone by one
// enable. One instance per installed Platform; thread-safe.

#include <atomic>
#include <cstdint>

namespace platform::prefpanes {

class ProcessInfo {
 public:
  static ProcessInfo& shared();

  void disableSuddenTermination() { disabled_.fetch_add(1); }
  // Ignored when nothing is disabled.
  void enableSuddenTermination();
  bool suddenTerminationEnabled() const { return disabled_.load() == 0; }

 private:
  std::atomic<int64_t> disabled_{0};
};

}  // namespace platform::prefpanes
