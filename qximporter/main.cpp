// qximporter: the settings search importer. Runs one full index of the settings
// extensions and the legacy panes into the index "QxSearchableIndexExtension", records
// its status values and exits with status 0, also when the run was skipped or its batch
// failed. Takes no arguments; the platform reads its own configuration.
//
// Threads: main keeps the main run loop and runs it; the full index starts on the main
// actor and goes on in a task on the concurrent executor, whose acknowledgement stops
// the loop from whatever thread it runs on. The process then ends at once.

#include <unistd.h>

#include <cstdio>

#include "platform/core/Platform.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Task.h"
#include "qximporter/ImportExtension.h"
#ifdef QX_TEST_BUILD
#include "platform/testing/TestPlatform.h"
#endif

namespace {

namespace runtime = platform::runtime;

// Set once by main before the run loop runs; never replaced or destroyed.
runtime::RunLoop* keptRunLoop = nullptr;
platform::search::QxSearchableIndex* importerIndex = nullptr;
ImportExtension* importer = nullptr;

// The full index's acknowledgement handler. Any thread.
void stopMainRunLoop() { keptRunLoop->stop(); }

runtime::Task<void> startFullIndex() {
  co_await runtime::MainActor{};
  importer->searchableIndex(*importerIndex, std::nullopt, stopMainRunLoop);
}

}  // namespace

int main() {
  platform::Platform::installDefault();
#ifdef QX_TEST_BUILD
  // The test build alone takes the test switches of the test that started it.
  platform::testing::installSwitchesFromParent();
#endif

  keptRunLoop = &runtime::RunLoop::main();
  importerIndex = new platform::search::QxSearchableIndex("QxSearchableIndexExtension");
  importer = new ImportExtension();

  runtime::detach(startFullIndex(), runtime::concurrentExecutor());
  keptRunLoop->run();

  // Everything the run must leave behind (index, status values, the cleared flag) is
  // stored before the acknowledgement; what the run's task still releases afterwards
  // need not finish.
  std::fflush(nullptr);
  ::_exit(0);
}
