#pragma once
// A Platform for one test: a fresh temp directory holding the platform root and every
// XDG directory, a TestRuntime (single thread, virtual clock) and fresh shared
// instances. Construct one at the start of a test (or in a fixture); it installs itself
// and uninstalls and deletes its directory when destroyed (set QX_KEEP_TEST_DIRS=1 to
// keep it for a post-mortem).
//
// `childEnvironment()` gives the environment under which a child process (a built tool
// or the importer) sees the same root, XDG directories and settings.
//
// Test switches (platform/core/TestSwitches.h): `setSetting` takes a key with a
// ".testing." part ("search.testing.failEndIndexBatch") as a switch, not a setting. A
// switch never reaches <root>/etc/platform.conf; forked children get this platform's
// switches, and a started executable gets them in QX_TEST_SWITCHES, which only the test
// builds of executables read (`installSwitchesFromParent`).
//
// The log: the platform's log service writes to `log()`, a capture sink, at every level
// (and also to stderr when the environment has QX_TEST_LOG=1, for debugging). Setting a
// "log.*" key through `setSetting` applies it to that service at once: "log.level",
// "log.signposts" and "log.traceFile" (the level falls back to debug when unset).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Platform.h"
#include "platform/core/TestSwitches.h"
#include "platform/log/Log.h"
#include "platform/runtime/TestRuntime.h"

namespace platform::testing {

namespace fs = std::filesystem;

class TestPlatform {
 public:
  struct Config {
    // Use the real threaded runtime instead of the TestRuntime (integration tests).
    bool threadedRuntime = false;
  };

  TestPlatform();
  explicit TestPlatform(Config config);
  ~TestPlatform();
  TestPlatform(const TestPlatform&) = delete;
  TestPlatform& operator=(const TestPlatform&) = delete;

  Platform& platform() { return *platform_; }
  // Only with the default config.
  runtime::TestRuntime& runtime();

  const fs::path& tempDir() const { return temp_; }
  const Paths& paths() const { return platform_->paths(); }
  fs::path root() const { return paths().root; }

  // Writes `content` at the system path (resolved under the root), creating folders.
  fs::path writeFile(std::string_view systemPath, std::string_view content);

  // A setting, or a test switch when the key has a ".testing." part.
  void setSetting(std::string key, std::string value);
  TestSwitches& switches() { return *switches_; }

  // Every record the platform's log service wrote during this test.
  platform::log::CaptureSink& log() { return *capture_; }

  // PLATFORM_ROOT, HOME, XDG_* and QX_TEST_SWITCHES for a child process. Also writes
  // the current settings to <root>/etc/platform.conf so the child reads the same ones.
  std::vector<std::string> childEnvironment();

 private:
  fs::path temp_;
  std::shared_ptr<runtime::TestRuntime> testRuntime_;
  std::shared_ptr<Platform> platform_;
  std::shared_ptr<TestSwitches> switches_ = std::make_shared<TestSwitches>();
  std::shared_ptr<platform::log::CaptureSink> capture_;
  std::shared_ptr<platform::log::LogService> logService_;
};

// Runs `body` in a forked child process and returns its pid; the child exits with the
// value `body` returns. The child first installs a default Platform over the same paths
// and settings, with the threaded runtime and the parent's test switches.
int forkChild(TestPlatform& parent, const std::function<int()>& body);

// How `spawnProcess` starts a child: where its standard output and error go (inherited
// when empty) and its environment (the parent's child environment when none).
struct SpawnOptions {
  fs::path stdoutPath;
  fs::path stderrPath;
  std::optional<std::vector<std::string>> environment;
};

// Starts an executable (by path) with `args`. Returns the pid.
int spawnProcess(TestPlatform& parent, const fs::path& executable, const std::vector<std::string>& args,
                 const SpawnOptions& options = {});

// What a finished child wrote and how it ended.
struct ProcessOutput {
  int status = -1;  // as `waitChild` gives it
  std::string out;
  std::string err;
};

// Runs an executable to its end with the parent's child environment, its standard output
// and error captured through files in the parent's temp dir.
ProcessOutput runProcess(TestPlatform& parent, const fs::path& executable,
                         const std::vector<std::string>& args);

// Waits for a child and returns its exit status, or 128 + signal when it was killed.
int waitChild(int pid);

// For the main of an executable's test build, right after `Platform::installDefault()`:
// installs the switches of the test that started it (QX_TEST_SWITCHES).
void installSwitchesFromParent();

// The directory of the built executables (build/bin).
fs::path binDir();

}  // namespace platform::testing
