/*
 * Lowers an atomic counter by compare-and-swap, so that concurrent calls cannot take it below
 * zero, and hands out the platform's shared instance.
 */
#include "platform/prefpanes/ProcessInfo.h"

#include "platform/core/Platform.h"

namespace platform::prefpanes {

ProcessInfo& ProcessInfo::shared() {
  return *Platform::current().shared<ProcessInfo>([] { return new ProcessInfo(); });
}

void ProcessInfo::enableSuddenTermination() {
  int64_t current = disabled_.load();
  while (current > 0 && !disabled_.compare_exchange_weak(current, current - 1)) {
  }
}

}  // namespace platform::prefpanes
