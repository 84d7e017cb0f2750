// The built settings-shell with hostile panes staged next to the sample system: a pane
// that floods, one that forks and one that writes lines that look like the shell's own.
// The shell runs as a process; the test talks to it through pipes and reads its memory
// from /proc.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/TestPlatform.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using platform::testing::TestPlatform;

#ifdef QX_SANITIZE_BUILD
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

const char* const kBacklight = "com.velmora.Backlight-Settings.extension";

std::string readAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A hostile pane "com.example.hostile.<behaviour>" in a folder of system extensions,
// for scripts/stage-root.sh to copy over the root (with the hostile executable in it).
void writeHostilePane(const fs::path& overlay, const std::string& behaviour) {
  const std::string bundle = "System/Library/Addonry/Extensions/Hostile-" + behaviour + ".appex";
  fs::create_directories(overlay / bundle);
  std::ofstream(overlay / bundle / "Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "  <key>ExtensionAttributes</key>\n  <dict>\n"
         "    <key>ExtensionPointIdentifier</key>\n    <string>com.velmora.settings.extension</string>\n"
         "  </dict>\n"
         "  <key>JbBundleDisplayName</key>\n  <string>Hostile "
      << behaviour
      << "</string>\n"
         "  <key>JbBundleExecutable</key>\n  <string>hostile</string>\n"
         "  <key>JbBundleIdentifier</key>\n  <string>com.example.hostile."
      << behaviour << "</string>\n</dict>\n</plist>\n";
  std::ofstream(overlay / "extension.txt", std::ios::app) << "qxhostileextension " << bundle << " hostile\n";
}

// A process as /proc shows it; the start time tells a later process of the same id apart.
struct ProcessID {
  pid_t pid;
  std::string startTime;
};

// The start time of a running process (field 22 of /proc/<pid>/stat); none when it is
// gone or a zombie.
std::optional<std::string> startTimeOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  size_t nameEnd = text.rfind(')');
  if (nameEnd == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(nameEnd + 1));
  std::string state, field;
  fields >> state;
  if (state == "Z" || state == "X") return std::nullopt;
  for (int i = 4; i <= 22; ++i) fields >> field;
  return field;
}

bool isRunning(const ProcessID& p) { return startTimeOf(p.pid) == p.startTime; }

// The shell as a process: commands go to its standard input, its standard output is
// read line by line, its standard error goes to a file.
class ShellProcess {
 public:
  ShellProcess(TestPlatform& tp, const fs::path& root, const fs::path& errPath) {
    std::vector<std::string> env = tp.childEnvironment();
    for (std::string& entry : env)
      if (entry.rfind("PLATFORM_ROOT=", 0) == 0) entry = "PLATFORM_ROOT=" + root.string();
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    const std::string exe = (platform::testing::binDir() / "settings-shell").string();
    std::vector<char*> argv{const_cast<char*>(exe.c_str()), nullptr};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~ShellProcess() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    ::close(stdout_);
  }

  pid_t pid() const { return pid_; }

  void send(const std::string& command) {
    std::string line = command + "\n";
    EXPECT_EQ(::write(stdin_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  void closeInput() {
    ::close(stdin_);
    stdin_ = -1;
  }

  // Reads lines until one satisfies `matches` (true) or `limit` passes or the output ends
  // (false); `meanwhile` runs at least every 50 ms.
  bool readUntil(const std::function<bool(const std::string&)>& matches, std::chrono::milliseconds limit,
                 const std::function<void()>& meanwhile = nullptr) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      size_t newline;
      while ((newline = pending_.find('\n')) != std::string::npos) {
        std::string line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        lines_.push_back(line);
        if (matches(line)) return true;
      }
      if (ended_ || Clock::now() >= deadline) return false;
      pollfd fd{stdout_, POLLIN, 0};
      if (::poll(&fd, 1, 50) > 0) {
        char buffer[65536];
        ssize_t n = ::read(stdout_, buffer, sizeof buffer);
        if (n <= 0) ended_ = true;
        else pending_.append(buffer, static_cast<size_t>(n));
      }
      if (meanwhile) meanwhile();
    }
  }
  // Waits until the shell has run every command sent so far: it answers an unknown one.
  bool sync(std::chrono::milliseconds limit, const std::function<void()>& meanwhile = nullptr) {
    const std::string marker = "mark-" + std::to_string(++marks_);
    send(marker);
    return readUntil([&](const std::string& l) { return l.find("\"" + marker + "\"") != std::string::npos; },
                     limit, meanwhile);
  }
  // Whether the output ended within `limit`.
  bool outputEnds(std::chrono::milliseconds limit) {
    readUntil([](const std::string&) { return false; }, limit);
    return ended_;
  }
  int wait() {
    status_ = platform::testing::waitChild(pid_);
    return status_;
  }
  const std::vector<std::string>& lines() const { return lines_; }

  // The shell's resident set.
  size_t residentBytes() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/statm");
    size_t pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int status_ = -1;
  bool ended_ = false;
  int marks_ = 0;
  std::string pending_;
  std::vector<std::string> lines_;
};

class ShellHostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path overlay = tp.tempDir() / "hostile";
    for (const char* behaviour : {"flood", "floodreads", "forks", "mimic"}) writeHostilePane(overlay, behaviour);
    root = tp.tempDir() / "staged";
    auto staged = platform::testing::runProcess(
        tp, "/bin/bash",
        {fs::path(QX_SOURCE_DIR) / "scripts/stage-root.sh", fs::path(QX_SOURCE_DIR) / "examples/system",
         QX_BINARY_DIR, root, fs::path(QX_SOURCE_DIR) / "examples/launch", overlay});
    ASSERT_EQ(staged.status, 0) << staged.err;
  }

  void floodThenSelectAnother(const std::string& behaviour);

  TestPlatform tp;
  fs::path root;
  fs::path errPath = tp.tempDir() / "err.txt";
};

// Selects the flooding pane, lets it flood while the shell settles (up to its ten
// seconds), then selects another pane: the shell stays small, answers, and gives the
// memory back once the flood is over.
void ShellHostileTest::floodThenSelectAnother(const std::string& behaviour) {
  const std::string pane = "com.example.hostile." + behaviour;
  ShellProcess shell(tp, root, errPath);
  ASSERT_TRUE(shell.sync(60s));
  const size_t before = shell.residentBytes();
  size_t peak = before;
  auto sample = [&] { peak = std::max(peak, shell.residentBytes()); };

  // The shell prints the sidebar with the flooding pane selected once it has settled (at
  // most ten seconds while the flood keeps it busy); then it waits for the next command
  // with the flooding pane still connected.
  shell.send("select " + pane);
  ASSERT_TRUE(shell.readUntil([&](const std::string& l) { return l.find("* " + pane + "  ") != std::string::npos; },
                              60s, sample));
  const auto asked = Clock::now();
  shell.send(std::string("select ") + kBacklight);
  bool onScreen = false;
  ASSERT_TRUE(shell.readUntil(
      [&](const std::string& l) {
        if (l == "== on screen") onScreen = true;
        return onScreen && l == std::string("  ") + kBacklight + "  Keyboard Backlight";
      },
      120s, sample));
  const auto answered = Clock::now() - asked;
  ASSERT_TRUE(shell.sync(60s, sample));
  shell.send("wait 2");
  ASSERT_TRUE(shell.sync(60s));
  const size_t after = shell.residentBytes();
  shell.send("quit");
  EXPECT_EQ(shell.wait(), 0);

  const auto mib = [](size_t bytes) { return static_cast<double>(bytes) / (1 << 20); };
  std::cout << behaviour << ": RSS " << mib(before) << " MiB before, peak +" << mib(peak - before)
            << " MiB, after +" << mib(after - std::min(after, before)) << " MiB; another pane answered in "
            << std::chrono::duration<double>(answered).count() << " s\n";
  // Unbounded, the flood held the next command for 30 s and more; the bound leaves room
  // for a loaded machine (the answer takes well under a second on a quiet one).
  EXPECT_LT(answered, kSanitized ? 30s : 15s);
  if (!kSanitized) {
    // Sanitizers keep freed memory back on purpose; the bounds hold for plain builds.
    EXPECT_LT(peak - before, size_t(64) << 20);
    EXPECT_LT(after - std::min(after, before), size_t(16) << 20);
  }
}

// It floods until another pane replaces it.
TEST_F(ShellHostileTest, APaneThatFloodsAndReadsItsAnswersLeavesTheShellSmallAndAnswering) {
  floodThenSelectAnother("floodreads");
}

// It is disconnected once it has left its limit unread.
TEST_F(ShellHostileTest, APaneThatFloodsAndReadsNothingLeavesTheShellSmallAndAnswering) {
  floodThenSelectAnother("flood");
}

TEST_F(ShellHostileTest, WhatAPaneWritesNeverReachesTheShellsOutput) {
  ShellProcess shell(tp, root, errPath);
  shell.send("select com.example.hostile.mimic");
  shell.send("wait 3");
  shell.send("quit");
  EXPECT_TRUE(shell.outputEnds(120s));
  EXPECT_EQ(shell.wait(), 0);
  for (const std::string& line : shell.lines()) {
    EXPECT_EQ(line.find("forged"), std::string::npos) << line;
    EXPECT_EQ(line.rfind("noise", 0), std::string::npos) << line;
  }
  // Its standard error is not the shell's either: only log lines of the shell go there.
  std::istringstream err(readAll(errPath));
  for (std::string line; std::getline(err, line);) {
    EXPECT_EQ(line.rfind("settings-shell[", 0), 0u) << line.substr(0, 200);
  }
}

TEST_F(ShellHostileTest, AForkingPaneLeavesNothingBehindWhenTheShellEnds) {
  enum class End { quits, isKilled };
  for (End end : {End::quits, End::isKilled}) {
    SCOPED_TRACE(end == End::quits ? "quits" : "is killed");
    const fs::path list = root / "hostile-forks.pids";
    fs::remove(list);
    ShellProcess shell(tp, root, errPath);
    shell.send("select com.example.hostile.forks");
    ASSERT_TRUE(shell.sync(60s));
    std::vector<ProcessID> children;
    std::ifstream in(list);
    for (pid_t pid; in >> pid;) {
      if (auto start = startTimeOf(pid)) children.push_back({pid, *start});
    }
    ASSERT_EQ(children.size(), 2u);
    if (end == End::quits) {
      shell.send("quit");
      // Nothing of the pane holds the shell's output open.
      EXPECT_TRUE(shell.outputEnds(30s));
      EXPECT_EQ(shell.wait(), 0);
    } else {
      ::kill(shell.pid(), SIGKILL);
      EXPECT_EQ(shell.wait(), 128 + SIGKILL);
    }
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline && std::any_of(children.begin(), children.end(), isRunning))
      std::this_thread::sleep_for(20ms);
    for (const ProcessID& child : children) {
      EXPECT_FALSE(isRunning(child)) << child.pid;
      if (isRunning(child)) ::kill(child.pid, SIGKILL);
    }
  }
}

}  // namespace
