/*
 * Gives a test a platform of its own in a temporary directory, and starts child processes that see
 * the same one. Settings and test switches are kept apart: settings reach a child through a config
 * file in the temporary root, switches through an environment variable or, after a fork, directly.
 * The functions that start a child return its pid, which waitChild turns into an exit status;
 * running a process does both and also collects its output. The TestPlatform must outlive its
 * children, since its destructor normally removes the directory they use.
 */
#include "platform/testing/TestPlatform.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

#include "platform/log/Sinks.h"
#include "platform/runtime/Assert.h"

extern char** environ;

namespace platform::testing {
namespace {

constexpr const char* kSwitchesVariable = "QX_TEST_SWITCHES";

// The key alone decides where a value goes, so a switch never shows up among the platform's
// settings.
bool isSwitchKey(std::string_view key) { return key.find(".testing.") != std::string_view::npos; }

std::string settingsText(const std::map<std::string, std::string>& values) {
  std::string text;
  for (const auto& [k, v] : values) text += k + " = " + v + "\n";
  return text;
}

fs::path makeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "qx-test-XXXXXX").string();
  // mkdtemp writes the final name into the template and returns a pointer into it, so the path
  // must be copied before the string goes away.
  char* made = ::mkdtemp(tmpl.data());
  QX_ASSERT(made != nullptr, "mkdtemp failed");
  return fs::path(made);
}

}  // namespace

TestPlatform::TestPlatform() : TestPlatform(Config{}) {}

TestPlatform::TestPlatform(Config config) : temp_(makeTempDir()) {
  Platform::Options o;
  o.paths.root = temp_ / "root";
  o.paths.home = "/home/tester";
  o.paths.configHome = temp_ / "xdg/config";
  o.paths.dataHome = temp_ / "xdg/data";
  o.paths.cacheHome = temp_ / "xdg/cache";
  o.paths.stateHome = temp_ / "xdg/state";
  o.paths.runtimeDir = temp_ / "xdg/run";
  // These exist before the platform is built, so code under test can write to them at once.
  for (const auto& p : {o.paths.root, o.paths.resolve("~"), o.paths.configHome, o.paths.dataHome,
                        o.paths.cacheHome, o.paths.stateHome, o.paths.runtimeDir})
    fs::create_directories(p);
  ::chmod(o.paths.runtimeDir.c_str(), 0700);
  if (config.threadedRuntime) {
    o.runtime = runtime::makeThreadRuntime();
  } else {
    // Kept as a member too, so that runtime() can hand it out. With the threaded runtime it stays
    // null and runtime() asserts.
    testRuntime_ = std::make_shared<runtime::TestRuntime>();
    o.runtime = testRuntime_;
  }
  platform_ = std::make_shared<Platform>(std::move(o));

  capture_ = std::make_shared<log::CaptureSink>();
  logService_ = std::make_shared<log::LogService>(
      log::LogService::configFromSettings(platform_->settings(), log::Level::Debug));
  logService_->addSink(capture_);
  const char* echo = std::getenv("QX_TEST_LOG");
  if (echo != nullptr && std::string(echo) == "1") logService_->addSink(std::make_shared<log::StderrSink>());
  // The services are in place before install makes the platform current, so no caller of
  // Platform::current() meets it half set up.
  platform_->provide<log::LogService>(logService_);
  platform_->provide<TestSwitches>(switches_);

  Platform::install(platform_);
}

TestPlatform::~TestPlatform() {
  // The platform is uninstalled and released before its directory is deleted. The error code keeps
  // remove_all from throwing out of the destructor.
  Platform::uninstall();
  platform_.reset();
  testRuntime_.reset();
  const char* keep = std::getenv("QX_KEEP_TEST_DIRS");
  if (keep == nullptr || std::string(keep) != "1") {
    std::error_code ec;
    fs::remove_all(temp_, ec);
  }
}

runtime::TestRuntime& TestPlatform::runtime() {
  QX_ASSERT(testRuntime_ != nullptr, "this TestPlatform runs the threaded runtime");
  return *testRuntime_;
}

fs::path TestPlatform::writeFile(std::string_view systemPath, std::string_view content) {
  fs::path p = paths().resolve(systemPath);
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return p;
}

void TestPlatform::setSetting(std::string key, std::string value) {
  if (isSwitchKey(key)) {
    switches_->set(std::move(key), std::move(value));
    return;
  }
  // Tested before the key is moved away. The log service holds a configuration built from earlier
  // settings, so a "log." key has to be applied to it again.
  bool logKey = key.rfind("log.", 0) == 0;
  platform_->setSetting(std::move(key), std::move(value));
  if (logKey)
    logService_->configure(log::LogService::configFromSettings(platform_->settings(), log::Level::Debug));
}

// Captures the settings and switches as they are now. Later changes reach a child only through
// another call, which rewrites the config file.
std::vector<std::string> TestPlatform::childEnvironment() {
  // Settings travel through the config file, as a real system's would.
  writeFile("/etc/platform.conf", settingsText(platform_->settings()));

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    // Inherited values are left out because the test's own are appended below, and a name listed
    // twice could resolve to either one. An XDG variable that is not set again below is simply
    // absent in the child.
    if (kv.rfind("PLATFORM_ROOT=", 0) == 0 || kv.rfind("HOME=", 0) == 0 || kv.rfind("XDG_", 0) == 0 ||
        kv.rfind(std::string(kSwitchesVariable) + "=", 0) == 0)
      continue;
    env.emplace_back(kv);
  }
  const Paths& p = paths();
  env.push_back("PLATFORM_ROOT=" + p.root.string());
  env.push_back("HOME=" + p.home.string());
  env.push_back("XDG_CONFIG_HOME=" + p.configHome.string());
  env.push_back("XDG_DATA_HOME=" + p.dataHome.string());
  env.push_back("XDG_CACHE_HOME=" + p.cacheHome.string());
  env.push_back("XDG_STATE_HOME=" + p.stateHome.string());
  env.push_back("XDG_RUNTIME_DIR=" + p.runtimeDir.string());
  env.push_back(std::string(kSwitchesVariable) + "=" + settingsText(switches_->values()));
  return env;
}

int forkChild(TestPlatform& parent, const std::function<int()>& body) {
  // Both are gathered before the fork, so the child has its own copy of them and the config file
  // is already written.
  std::vector<std::string> env = parent.childEnvironment();
  std::map<std::string, std::string> switches = parent.switches().values();
  // Output still buffered at the fork would exist in both processes and be printed twice.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  QX_ASSERT(pid >= 0, "fork failed");
  if (pid == 0) {
    ::clearenv();
    // putenv stores the pointer and not a copy, so env must stay alive and unchanged while the
    // child runs.
    for (auto& kv : env) ::putenv(kv.data());
    Platform::installInForkedChild(std::make_shared<Platform>(Platform::defaultOptions()));
    Platform::current().provide<TestSwitches>(std::make_shared<TestSwitches>(std::move(switches)));
    // The child must not return to the caller, where the test's TestPlatform would be destroyed
    // and the parent's directory removed. It flushes by hand because _exit does not.
    int rc = body();
    std::fflush(nullptr);
    ::_exit(rc);
  }
  return pid;
}

int spawnProcess(TestPlatform& parent, const fs::path& executable, const std::vector<std::string>& args,
                 const SpawnOptions& options) {
  // With an environment supplied by the caller, childEnvironment is not called, so the config file
  // is not refreshed either.
  std::vector<std::string> env = options.environment ? *options.environment : parent.childEnvironment();
  std::vector<char*> argv;
  std::string exe = executable.string();
  argv.push_back(exe.data());
  std::vector<std::string> argsCopy = args;
  // argv and envp hold pointers into these strings, so the strings must not change or move before
  // the spawn.
  for (auto& a : argsCopy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string outPath = options.stdoutPath.string();
  std::string errPath = options.stderrPath.string();
  if (!outPath.empty())
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!errPath.empty())
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself and does not report through errno.
  QX_ASSERT(rc == 0, "posix_spawn failed");
  return pid;
}

ProcessOutput runProcess(TestPlatform& parent, const fs::path& executable,
                         const std::vector<std::string>& args) {
  static std::atomic<int> counter{0};
  // The counter gives each call its own pair of files, also when threads run processes at the same
  // time.
  std::string stem = "process-" + std::to_string(counter.fetch_add(1));
  SpawnOptions options;
  options.stdoutPath = parent.tempDir() / (stem + ".out");
  options.stderrPath = parent.tempDir() / (stem + ".err");
  ProcessOutput r;
  // The output goes to files and not pipes, so a child that writes a lot cannot block while the
  // parent waits. The files are read only after it has ended.
  r.status = waitChild(spawnProcess(parent, executable, args, options));
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  r.out = slurp(options.stdoutPath);
  r.err = slurp(options.stderrPath);
  return r;
}

int waitChild(int pid) {
  int status = 0;
  // A signal handled by the parent can interrupt the wait, which is then repeated. Any other error
  // gives -1.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell's convention: a child ended by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void installSwitchesFromParent() {
  // For a spawned child, which has to read the switches back from the text childEnvironment wrote.
  // Without the variable the set is empty.
  const char* text = std::getenv(kSwitchesVariable);
  Platform::current().provide<TestSwitches>(
      std::make_shared<TestSwitches>(parseSettings(text != nullptr ? text : "")));
}

fs::path binDir() {
  std::error_code ec;
  // If the link cannot be read, the path is empty, and so is the result.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return self.parent_path();
}

}  // namespace platform::testing
