// qximporter: the settings search importer. Runs one full index of the settings
// extensions and the legacy panes into the index "QxSearchableIndexExtension", records
// its status values and exits with status 0, also when the run was skipped or its batch
// failed. Takes no arguments (it is started without any; the platform reads its own
// configuration); `--help` and `--version` answer and exit, anything else is a usage
// error (exit status 2, platform/tools/CommandLine.h). See README.md.
//
// Threads: main keeps the main run loop and runs it; the full index starts on the main
// actor and goes on in a task on the concurrent executor, whose acknowledgement stops
// the loop from whatever thread it runs on. The process then ends at once.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/core/Platform.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Task.h"
#include "platform/system/Memory.h"
#include "platform/tools/CommandLine.h"
#include "qximporter/ImportExtension.h"
#ifdef QX_TEST_BUILD
#include "platform/testing/TestPlatform.h"
#endif

namespace {

namespace runtime = platform::runtime;
using mendrel::ImportExtension;
namespace tools = platform::tools;

const tools::Tool kTool = {
    "qximporter", "usage: qximporter\n",
    "Indexes the searchable content of every settings extension and the titles of the\n"
    "legacy preference panes into the search index \"QxSearchableIndexExtension\", records\n"
    "its status values in the preference domain \"com.velmora.corvane.extensions\" and\n"
    "exits. A second importer of the same login session skips its run. Takes no\n"
    "arguments: the platform reads its own configuration (PLATFORM_ROOT, the XDG\n"
    "directories, <root>/etc/platform.conf).\n"
    "\n"
    "  --help       prints this text\n"
    "  --version    prints the version\n"
    "\n"
    "Exit status: 0 when the run ends, also when it was skipped or its batch failed;\n"
    "2 for wrong usage.\n"};

constexpr int kAllocatorHeaps = 6;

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

int main(int argc, char** argv) {
  tools::CommandLine line = tools::parseCommandLine(kTool, std::vector<std::string>(argv + 1, argv + argc));
  if (line.exitStatus) return *line.exitStatus;
  if (!line.operands.empty()) return tools::usageError(kTool);

  // The run reads bundles on many pool threads; a heap for each would keep their freed
  // memory apart, and the peak would grow with the number of extensions.
  platform::system::limitAllocatorHeaps(kAllocatorHeaps);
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
