// The process backend: every connection is a process of the extension's own executable,
// with its end of a socketpair as file descriptor 3, speaking the line protocol of
// README.md.
//
// The executable is the Info key "JbBundleExecutable", a plain file name in the bundle's
// Code/ folder. It is opened beneath the bundle folder (a name with "/" or "..", or a
// link that leads out of the bundle, is refused), checked through that descriptor, and
// the process runs what the descriptor holds, so the file cannot be swapped between the
// check and the start. The child keeps only descriptors 0 to 3 and gets a small
// environment of its own (README.md).
//
// The extension runs as the first process of a PID namespace of its own (inside a user
// namespace of its own when the host may not make a PID namespace directly), a child of
// the host with SIGKILL as its parent-death signal: when it ends, or the host does, the
// kernel ends every process it left in its namespace, also those that left its session.
// A host that can make neither namespace falls back to a process group per extension.
// Its standard output and error are a pipe into the host's log.
//
// Each connection has one I/O thread that reads and writes its socket (writes queue, up
// to a limit, and never block the caller), reads the extension's output, ends and reaps
// the process at the end, and is joined by the backend: the finished ones when it starts
// the next process, the rest when it goes away (which comes before the runtime its
// handlers post to). Messages are delivered through the connection's inbox
// (ExtensionInbox.h); while it is full the thread reads no more of the socket. Closing a
// connection never waits for its process.

#include <fcntl.h>
#include <linux/openat2.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <thread>

#include "platform/core/Platform.h"
#include "platform/extensions/BoundedJson.h"
#include "platform/extensions/ExtensionInbox.h"
#include "platform/extensions/HostingBackend.h"
#include "platform/extensions/HostingTypes.h"
#include "platform/extensions/HostingWire.h"
#include "platform/extensions/SettingsExtension.h"
#include "platform/log/Log.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Mutex.h"

namespace Settings {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::log::Level;

constexpr const char* kExecutableKey = "JbBundleExecutable";
constexpr const char* kCodeFolder = "Code";
// The child's descriptors: the connection, then (until exec) its executable, the pipe
// that reports a failed exec, the pipe on which the host lets a namespace's first
// process go on, and the pipe on which the child tells the host what it started.
constexpr int kExtensionFD = 3;
constexpr int kChildExecutableFD = 4;
constexpr int kChildErrorFD = 5;
constexpr int kChildGoFD = 6;
constexpr int kChildReportFD = 7;
// Descriptors that the child moves into place are kept above these.
constexpr int kFirstFreeFD = 10;

platform::Error hostingError(int64_t code, std::string text) {
  return platform::Error(YpAddonryErrorDomain, code, std::move(text));
}

platform::Error systemError(int64_t code, const std::string& what) {
  return hostingError(code, what + ": " + std::strerror(errno));
}

// An owned descriptor. (Kept here: the backend needs nothing more than this.)
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The same descriptor moved to kFirstFreeFD or above, close-on-exec.
Fd raised(Fd fd) {
  if (!fd.valid()) return fd;
  return Fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, kFirstFreeFD));
}

bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

struct Executable {
  Fd fd;
  std::string path;     // what the process gets as its argv[0]
  bool script = false;  // "#!": its interpreter reads it through the descriptor
};

// Opens the executable beneath the bundle folder. Without openat2 (older kernels) the
// path is resolved and checked first, then opened without following a last link.
platform::Expected<Executable> openExecutable(const SettingsExtension& extension) {
  auto bundle = extension.bundle();
  if (!bundle) return hostingError(kYpAddonryNoExecutable, extension.id() + " has no bundle");
  auto info = bundle->infoDictionary();
  const platform::plist::Value* name = nullptr;
  if (info) {
    auto it = info->find(kExecutableKey);
    if (it != info->end()) name = &it->second;
  }
  if (name == nullptr || name->string() == nullptr)
    return hostingError(kYpAddonryNoExecutable, extension.id() + " names no executable");
  if (!isPlainName(*name->string()))
    return hostingError(kYpAddonryNoExecutable,
                        extension.id() + " names an executable outside its bundle: " + *name->string());

  const fs::path root = bundle->location();
  const fs::path candidate = bundle->contentsDirectory() / kCodeFolder / *name->string();
  const auto missing = [&] {
    return hostingError(kYpAddonryNoExecutable, extension.id() + " has no executable " + candidate.string());
  };
  const auto outside = [&] {
    return hostingError(kYpAddonryNoExecutable, extension.id() + "'s executable resolves outside its bundle");
  };

  Fd fd;
  Fd rootFD(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!rootFD.valid()) return missing();
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const std::string relative = candidate.lexically_relative(root).string();
  fd.reset(static_cast<int>(::syscall(SYS_openat2, rootFD.get(), relative.c_str(), &how, sizeof how)));
  if (!fd.valid() && errno == ENOSYS) {
    std::error_code ec;
    fs::path resolved = fs::canonical(candidate, ec);
    fs::path canonicalRoot = fs::canonical(root, ec);
    if (resolved.empty() || canonicalRoot.empty()) return missing();
    auto [r, p] = std::mismatch(canonicalRoot.begin(), canonicalRoot.end(), resolved.begin(), resolved.end());
    if (r != canonicalRoot.end()) return outside();
    fd.reset(::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  }
  if (!fd.valid()) return errno == EXDEV ? outside() : missing();

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return missing();
  char magic[2] = {};
  bool script = ::pread(fd.get(), magic, sizeof magic, 0) == 2 && magic[0] == '#' && magic[1] == '!';
  return Executable{raised(std::move(fd)), candidate.string(), script};
}

// What the extension's process gets as its environment: a fixed search path, where the
// platform's root and the user's folders are (so an extension built on this platform
// sees the same ones as its host), and the host's locale.
std::vector<std::string> childEnvironment() {
  const platform::Paths& paths = platform::Platform::current().paths();
  std::vector<std::string> env = {
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "PLATFORM_ROOT=" + paths.root.string(),
      "HOME=" + paths.home.string(),
      "XDG_CONFIG_HOME=" + paths.configHome.string(),
      "XDG_DATA_HOME=" + paths.dataHome.string(),
      "XDG_CACHE_HOME=" + paths.cacheHome.string(),
      "XDG_STATE_HOME=" + paths.stateHome.string(),
      "XDG_RUNTIME_DIR=" + paths.runtimeDir.string(),
  };
  for (const char* name : {"LANG", "LC_ALL", "LC_MESSAGES"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

// Reads `size` bytes unless the other end closes first; the number read.
size_t readFull(int fd, void* data, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, static_cast<char*>(data) + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// Writes a short text into a file of /proc; safe in a forked child.
bool writeProcFile(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// A started extension: the process the host waits for and signals, and the read end of
// its standard output and error.
struct Spawned {
  pid_t pid = -1;
  // The process is the first of a PID namespace of its own; otherwise the leader of a
  // process group of its own.
  bool ownNamespace = false;
  // Why no namespace could be made (an errno), when none was.
  int withoutNamespace = 0;
  Fd output;
};

// Starts the executable with `connection` as descriptor 3, /dev/null as standard input,
// a pipe to the host as standard output and error, no other descriptor, default signal
// handling and an empty signal mask.
//
// The forked child first tries to make the PID namespace: it unshares one (inside a user
// namespace that maps only the host's own user and group, when the host may not make a
// PID namespace itself) and starts the namespace's first process as a child of the host
// (CLONE_PARENT), which sets SIGKILL as its parent-death signal, waits for the host's go
// and runs the executable; the forked child reports that process and exits. Without a
// namespace the forked child makes a process group of its own, sets the same
// parent-death signal and runs the executable itself. The parent-death signal follows
// the host's thread that started the process: the main thread or one of the runtime's
// pool, which live as long as the host's runtime.
platform::Expected<Spawned> spawn(const Executable& executable, const Fd& connection,
                                  const std::vector<std::string>& environment, ExtensionContainment containment) {
  Fd devNull = raised(Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
  if (!devNull.valid()) return systemError(kYpAddonryLaunchFailed, "/dev/null");
  struct Pipe {
    Fd read, write;
  };
  auto makePipe = [](Pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    p.read = raised(Fd(fds[0]));
    p.write = raised(Fd(fds[1]));
    return p.read.valid() && p.write.valid();
  };
  Pipe error, go, report, output;
  if (!makePipe(error) || !makePipe(go) || !makePipe(report) || !makePipe(output))
    return systemError(kYpAddonryLaunchFailed, "pipe");

  // Everything the child touches is made before the fork: it only makes system calls.
  std::vector<std::string> argvStrings = {executable.path};
  std::vector<char*> argv, envp;
  for (auto& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = environment;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const long maxFD = ::sysconf(_SC_OPEN_MAX);
  const std::string uidMap = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1\n";
  const std::string gidMap = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1\n";
  const pid_t host = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) return systemError(kYpAddonryLaunchFailed, "fork");
  if (pid == 0) {
    auto fail = [](int code) {
      [[maybe_unused]] ssize_t n = ::write(kChildErrorFD, &code, sizeof code);
      ::_exit(127);
    };
    // A script's interpreter opens the script through the descriptor, so it stays open
    // across exec; a program's closes.
    bool ok = ::dup2(connection.get(), kExtensionFD) == kExtensionFD &&
              (executable.script
                   ? ::dup2(executable.fd.get(), kChildExecutableFD)
                   : ::dup3(executable.fd.get(), kChildExecutableFD, O_CLOEXEC)) == kChildExecutableFD &&
              ::dup3(error.write.get(), kChildErrorFD, O_CLOEXEC) == kChildErrorFD &&
              ::dup3(go.read.get(), kChildGoFD, O_CLOEXEC) == kChildGoFD &&
              ::dup3(report.write.get(), kChildReportFD, O_CLOEXEC) == kChildReportFD &&
              ::dup2(devNull.get(), STDIN_FILENO) == STDIN_FILENO &&
              ::dup2(output.write.get(), STDOUT_FILENO) == STDOUT_FILENO &&
              ::dup2(output.write.get(), STDERR_FILENO) == STDERR_FILENO;
    if (!ok) fail(errno);
    if (::close_range(kChildReportFD + 1, ~0U, 0) != 0) {
      for (long fd = kChildReportFD + 1; fd < maxFD; ++fd) ::close(static_cast<int>(fd));
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &defaults, nullptr);

    int32_t started[2] = {0, 0};  // the namespace's first process; why there is none
    bool own = false;
    if (containment != ExtensionContainment::processGroup) {
      if (containment == ExtensionContainment::automatic && ::unshare(CLONE_NEWPID) == 0) {
        own = true;
      } else if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) == 0) {
        if (!writeProcFile("/proc/self/setgroups", "deny") || !writeProcFile("/proc/self/uid_map", uidMap) ||
            !writeProcFile("/proc/self/gid_map", gidMap)) {
          fail(errno);
        }
        own = true;
      } else {
        started[1] = errno;
      }
    }
    if (own) {
      long first = ::syscall(SYS_clone, CLONE_PARENT | SIGCHLD, 0, 0, 0, 0);
      if (first < 0) fail(errno);
      if (first == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The host may have ended before the line above: then the go never comes.
        char goByte = 0;
        if (::read(kChildGoFD, &goByte, 1) != 1) ::_exit(127);
        ::fexecve(kChildExecutableFD, argv.data(), envp.data());
        fail(errno);
      }
      started[0] = static_cast<int32_t>(first);
      [[maybe_unused]] ssize_t n = ::write(kChildReportFD, started, sizeof started);
      ::_exit(0);
    }
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != host) ::_exit(127);
    [[maybe_unused]] ssize_t n = ::write(kChildReportFD, started, sizeof started);
    ::fexecve(kChildExecutableFD, argv.data(), envp.data());
    fail(errno);
  }
  error.write.reset();
  go.read.reset();
  report.write.reset();
  output.write.reset();

  auto reap = [](pid_t p) {
    int status;
    while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
    }
  };
  Spawned spawned;
  int32_t started[2] = {0, 0};
  const bool reported = readFull(report.read.get(), started, sizeof started) == sizeof started;
  if (reported && started[0] > 0) {
    // The forked child has done its part.
    reap(pid);
    spawned.pid = started[0];
    spawned.ownNamespace = true;
    char goByte = 'g';
    [[maybe_unused]] ssize_t n = ::write(go.write.get(), &goByte, 1);
  } else {
    spawned.pid = pid;
    spawned.withoutNamespace = started[1];
  }
  go.write.reset();

  int childErrno = 0;
  const bool failed = readFull(error.read.get(), &childErrno, sizeof childErrno) == sizeof childErrno;
  if (failed || !reported) {
    reap(spawned.pid);
    return hostingError(kYpAddonryLaunchFailed, "Cannot start " + executable.path + ": " +
                                                    (failed ? std::strerror(childErrno) : "it ended at once"));
  }
  ::fcntl(output.read.get(), F_SETFL, ::fcntl(output.read.get(), F_GETFL) | O_NONBLOCK);
  spawned.output = std::move(output.read);
  return spawned;
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  return "ended";
}

// Gives the memory that the host has freed back to the system.
void giveBackFreedMemory() { ::malloc_trim(0); }

// An extension's standard output and error on their way into the host's log: line by
// line at debug level, each line cut at limits::kLoggedBytes, at most
// limits::kOutputLinesPerSecond lines a second (the rest are counted and dropped) and at
// most limits::kOutputBytesPerSecond bytes read a second (then nothing until the next
// second, and the extension waits on its full pipe). I/O thread only.
class OutputLog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit OutputLog(const std::string& extensionIdentifier) : extensionIdentifier_(extensionIdentifier) {}

  // Whether this second's budget allows reading now.
  bool mayRead(Clock::time_point now) {
    roll(now);
    return bytes_ < limits::kOutputBytesPerSecond;
  }
  // How long until the next second, in milliseconds, while the budget is spent; else -1.
  int pauseMillis(Clock::time_point now) const {
    if (bytes_ < limits::kOutputBytesPerSecond) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(windowStart_ + kWindow - now).count();
    return static_cast<int>(std::max<int64_t>(left, 0) + 1);
  }

  // Reads what the pipe holds, within the budget. False once the pipe has ended.
  bool read(int fd, Clock::time_point now) {
    if (!mayRead(now)) return true;
    char buffer[65536];
    size_t want = std::min(sizeof buffer, limits::kOutputBytesPerSecond - bytes_);
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) return false;
    bytes_ += static_cast<size_t>(n);
    std::string_view bytes(buffer, static_cast<size_t>(n));
    while (!bytes.empty()) {
      size_t newline = bytes.find('\n');
      std::string_view piece = bytes.substr(0, newline);
      // Enough of a line to cut it at a character boundary, and no more.
      line_.append(piece.substr(0, std::min(piece.size(), kKept - std::min(kKept, line_.size()))));
      if (newline == std::string_view::npos) break;
      emit();
      bytes.remove_prefix(newline + 1);
    }
    return true;
  }

  // The connection is over: the last line without its line feed, and what was dropped.
  void finish() {
    if (!line_.empty()) emit();
    reportDrops();
  }

 private:
  static constexpr auto kWindow = std::chrono::seconds(1);
  static constexpr size_t kKept = limits::kLoggedBytes + 4;

  void roll(Clock::time_point now) {
    if (now - windowStart_ < kWindow) return;
    reportDrops();
    windowStart_ = now;
    lines_ = 0;
    bytes_ = 0;
  }

  void emit() {
    if (lines_ < limits::kOutputLinesPerSecond) {
      ++lines_;
      platform::log::defaultLog().log(Level::Debug, "Output of %{public}s: %{private}s",
                                      {extensionIdentifier_, excerptText(line_)});
    } else {
      ++dropped_;
    }
    line_.clear();
  }

  void reportDrops() {
    if (dropped_ == 0) return;
    platform::log::defaultLog().log(Level::Debug, "Dropped %{public}lu lines of output of %{public}s",
                                    {static_cast<uint64_t>(dropped_), extensionIdentifier_});
    dropped_ = 0;
  }

  const std::string& extensionIdentifier_;
  std::string line_;
  Clock::time_point windowStart_{};
  size_t lines_ = 0;
  size_t bytes_ = 0;
  size_t dropped_ = 0;
};

class Threads;

// One connection: everything its I/O thread shares with the connection's owner.
struct Channel : std::enable_shared_from_this<Channel> {
  std::string extensionIdentifier;
  ProcessHostingOptions options;
  Fd socket;
  Fd wake;  // eventfd: new output, the host closes, room in the inbox, or the backend is in a hurry
  pid_t pid = -1;
  bool ownNamespace = false;  // pid is its namespace's first process; else a process group's leader
  Fd output;                  // the extension's standard output and error
  std::shared_ptr<ExtensionInbox> inbox;
  // Bytes read and queued since memory was last given back, and whether there ever were
  // enough of them for that.
  std::atomic<size_t> traffic{0};
  std::atomic<bool> busy{false};
  std::atomic<bool> over{false};  // the connection has ended
  std::weak_ptr<Threads> threads;

  platform::runtime::Mutex mutex;
  std::condition_variable idle;  // no handler runs
  std::deque<std::string> outbox QX_GUARDED_BY(mutex);
  size_t sentOfFront QX_GUARDED_BY(mutex) = 0;  // bytes of outbox.front() already sent
  size_t queuedBytes QX_GUARDED_BY(mutex) = 0;
  bool started QX_GUARDED_BY(mutex) = false;
  bool closing QX_GUARDED_BY(mutex) = false;      // the host closes
  bool misbehaving QX_GUARDED_BY(mutex) = false;  // the extension left too much unread
  bool delivering QX_GUARDED_BY(mutex) = false;   // a handler runs on the I/O thread
  ExtensionConnection::Handlers handlers QX_GUARDED_BY(mutex);
  std::thread thread QX_GUARDED_BY(mutex);
  std::thread::id ioThread QX_GUARDED_BY(mutex);
  std::atomic<bool> done{false};   // run() has returned
  std::atomic<bool> hurry{false};  // the backend goes away: no grace period

  ~Channel() {
    // Only a thread that nobody could join ends up here with its handle.
    if (thread.joinable()) thread.detach();
  }

  void poke() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof one);
  }

  void drainWake() {
    uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(wake.get(), &count, sizeof count);
  }

  void launch();

  void join() {
    std::thread t;
    {
      platform::runtime::MutexLock lock(mutex);
      if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) t = std::move(thread);
    }
    if (t.joinable()) t.join();
  }

  // Ends the connection from the host's side, without waiting for the process.
  void stop() {
    bool launchNow = false;
    {
      platform::runtime::MutexLock lock(mutex);
      if (!closing) {
        closing = true;
        handlers = {};
        outbox.clear();
        queuedBytes = 0;
      }
      if (!started) {
        // Never started: its thread still ends the process.
        started = true;
        launchNow = true;
      } else if (std::this_thread::get_id() != ioThread) {
        lock.wait(idle, [&]() QX_REQUIRES(mutex) { return !delivering; });
      }
    }
    if (launchNow) launch();
    poke();
  }

  void send(const json& message) {
    {
      platform::runtime::MutexLock lock(mutex);
      if (closing || misbehaving) return;
    }
    std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    {
      platform::runtime::MutexLock lock(mutex);
      if (closing || misbehaving) return;
      if (queuedBytes + line.size() > options.maxQueuedBytes) {
        misbehaving = true;
        outbox.clear();
        queuedBytes = 0;
      } else {
        queuedBytes += line.size();
        traffic += line.size();
        outbox.push_back(std::move(line));
      }
    }
    poke();
  }

  // The main thread has taken the last of the inbox: after a flood, the memory it took
  // goes back to the system, off the main thread; once more when the connection is over.
  void inboxEmptied() {
    if (traffic.load() >= limits::kTrimAfterBytes) busy = true;
    if (!(traffic.load() >= limits::kTrimAfterBytes || (over.load() && busy.exchange(false)))) return;
    traffic = 0;
    platform::runtime::concurrentExecutor().post(giveBackFreedMemory);
  }

  // Runs a handler unless the connection ended; close() waits for it.
  template <class F>
  void deliver(F&& call) {
    {
      platform::runtime::MutexLock lock(mutex);
      if (closing) return;
      delivering = true;
    }
    call();
    {
      platform::runtime::MutexLock lock(mutex);
      delivering = false;
    }
    idle.notify_all();
  }

  void deliverLine(std::optional<json> message, wire::LineDecoder::Failure failure, std::string_view line) {
    using Failure = wire::LineDecoder::Failure;
    auto& log = platform::log::defaultLog();
    switch (failure) {
      case Failure::none: break;
      case Failure::tooLong:
        log.log(Level::Error, "Dropping an overlong line from %{public}s", {extensionIdentifier});
        return;
      case Failure::tooDeep:
        log.log(Level::Error,
                "Dropping a line nested deeper than %{public}d levels from %{public}s: %{private}s",
                {static_cast<int64_t>(limits::kMaxDepth), extensionIdentifier, excerptText(line)});
        return;
      case Failure::notJSON:
      case Failure::notObject:
        log.log(Level::Error, "Dropping a malformed line from %{public}s: %{private}s",
                {extensionIdentifier, excerptText(line)});
        return;
    }
    std::function<void(const json&)> handler;
    {
      platform::runtime::MutexLock lock(mutex);
      if (misbehaving) return;
      handler = handlers.message;
    }
    if (handler) {
      deliver([&] {
        ExtensionInbox::Delivery delivery(inbox, line.size());
        handler(*message);
      });
    }
  }

  void deliverClosed(const platform::Error& error) {
    std::function<void(const platform::Error&)> closed;
    {
      platform::runtime::MutexLock lock(mutex);
      closed = std::move(handlers.closed);
      handlers = {};
    }
    platform::log::defaultLog().log(Level::Default, "%{public}s", {error.localizedDescription});
    if (closed) {
      deliver([&] {
        ExtensionInbox::Delivery delivery(inbox, 0);
        closed(error);
      });
    }
  }

  // Sends what is queued until the socket takes no more; false when the peer is gone.
  bool flush() {
    platform::runtime::MutexLock lock(mutex);
    while (!outbox.empty()) {
      const std::string& front = outbox.front();
      ssize_t n = ::send(socket.get(), front.data() + sentOfFront, front.size() - sentOfFront,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) {
        outbox.clear();
        queuedBytes = 0;
        return false;
      }
      sentOfFront += static_cast<size_t>(n);
      queuedBytes -= static_cast<size_t>(n);
      if (sentOfFront == front.size()) {
        outbox.pop_front();
        sentOfFront = 0;
      }
    }
    return true;
  }

  // Sends a signal to the extension: to its namespace's first process, whose end takes
  // every other process of the namespace with it, or to its process group.
  void signalExtension(int signal) const { ::kill(ownNamespace ? pid : -pid, signal); }

  // Reads the extension's output while there is some and the budget allows it.
  void readOutput(OutputLog& log, bool readable) {
    if (readable && output.valid() && !log.read(output.get(), std::chrono::steady_clock::now())) output.reset();
  }

  // Waits for the process to exit, up to the grace period (after SIGTERM when asked);
  // then SIGKILL. What is left of a process group goes with it. Runs on the I/O thread
  // only.
  int reap(bool askToGo, OutputLog& outputLog) {
    auto exited = [&] {
      siginfo_t info{};
      int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
      return (r == 0 && info.si_pid == pid) || (r < 0 && errno != EINTR);
    };
    if (askToGo) signalExtension(SIGTERM);
    Fd pidFD(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    const auto deadline = std::chrono::steady_clock::now() + options.terminationGrace;
    bool gone = exited();
    while (!gone && !hurry.load()) {
      const auto now = std::chrono::steady_clock::now();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      if (left.count() <= 0) break;
      // Without a pidfd, look again every 10 ms.
      int timeout = static_cast<int>(pidFD.valid() ? left.count() : std::min<int64_t>(left.count(), 10));
      if (int pause = outputLog.pauseMillis(now); pause >= 0) timeout = std::min(timeout, pause);
      const bool mayRead = output.valid() && outputLog.mayRead(now);
      pollfd fds[3] = {{wake.get(), POLLIN, 0},
                       {pidFD.valid() ? pidFD.get() : -1, POLLIN, 0},
                       {mayRead ? output.get() : -1, POLLIN, 0}};
      if (::poll(fds, 3, timeout) > 0) {
        if (fds[0].revents & POLLIN) drainWake();
        readOutput(outputLog, fds[2].revents & (POLLIN | POLLHUP | POLLERR));
      }
      gone = exited();
    }
    if (!gone) signalExtension(SIGKILL);
    // Its pid, and with it its process group, stays taken until it is reaped.
    if (!ownNamespace) ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }

  void run() {
    wire::LineDecoder decoder(options.maxLineBytes);
    auto onLine = [this](std::optional<json> m, wire::LineDecoder::Failure f, std::string_view line) {
      deliverLine(std::move(m), f, line);
    };
    OutputLog outputLog(extensionIdentifier);
    std::vector<char> buffer(65536);
    // Read from the socket but not yet delivered: what came after the inbox filled up.
    std::string unread;
    size_t unreadAt = 0;
    bool peerDone = false;  // the extension's end is closed
    for (;;) {
      bool wantWrite;
      {
        platform::runtime::MutexLock lock(mutex);
        if (closing || misbehaving) break;
        wantWrite = !outbox.empty();
      }
      // Line by line, as far as the inbox takes them.
      while (unreadAt < unread.size() && !inbox->isFull()) {
        size_t newline = unread.find('\n', unreadAt);
        size_t end = newline == std::string::npos ? unread.size() : newline + 1;
        decoder.feed(std::string_view(unread).substr(unreadAt, end - unreadAt), onLine);
        unreadAt = end;
      }
      if (unreadAt == unread.size()) {
        unread.clear();
        unreadAt = 0;
      }
      const bool waiting = !unread.empty();  // for room in the inbox
      if (peerDone && !waiting) break;
      const bool wantRead = !peerDone && !waiting;
      const auto now = std::chrono::steady_clock::now();
      const bool mayReadOutput = output.valid() && outputLog.mayRead(now);
      const bool pollSocket = wantRead || (wantWrite && !peerDone);
      pollfd fds[3] = {
          {pollSocket ? socket.get() : -1, short((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0)), 0},
          {wake.get(), POLLIN, 0},
          {mayReadOutput ? output.get() : -1, POLLIN, 0}};
      int timeout = output.valid() ? outputLog.pauseMillis(now) : -1;
      if (::poll(fds, 3, timeout) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents & POLLIN) drainWake();
      if ((fds[0].revents & POLLOUT) && !flush()) break;
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        if (!wantRead) {
          peerDone = true;  // gone while only writes were wanted
        } else {
          ssize_t n = ::recv(socket.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
          if (n > 0) {
            unread.append(buffer.data(), static_cast<size_t>(n));
            traffic += static_cast<size_t>(n);
          } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            peerDone = true;
          }
        }
      }
      readOutput(outputLog, fds[2].revents & (POLLIN | POLLHUP | POLLERR));
    }
    ::shutdown(socket.get(), SHUT_RDWR);
    bool byHost, misbehaved;
    {
      platform::runtime::MutexLock lock(mutex);
      byHost = closing;
      misbehaved = misbehaving;
    }
    if (byHost) {
      reap(/*askToGo=*/true, outputLog);
    } else if (misbehaved) {
      // Told at once; the process has its grace period after.
      platform::log::defaultLog().log(Level::Error,
                                      "Disconnecting %{public}s: it left more than %{public}lu bytes unread",
                                      {extensionIdentifier, static_cast<uint64_t>(options.maxQueuedBytes)});
      deliverClosed(hostingError(kYpAddonryMisbehaving, "The extension " + extensionIdentifier +
                                                            " stopped reading and was disconnected."));
      reap(/*askToGo=*/true, outputLog);
    } else {
      int status = reap(/*askToGo=*/false, outputLog);
      deliverClosed(hostingError(kYpAddonryExtensionExited, "The extension " + extensionIdentifier + " " +
                                                                describeStatus(status) + "."));
    }
    // Every process of it has ended: what it wrote last, then the pipe goes.
    readOutput(outputLog, true);
    outputLog.finish();
    output.reset();
    {
      platform::runtime::MutexLock lock(mutex);
      outbox.clear();
      queuedBytes = 0;
    }
    over = true;
    if (traffic.exchange(0) >= limits::kTrimAfterBytes || busy.load()) {
      busy = true;  // for what the main thread has yet to take from the inbox
      giveBackFreedMemory();
    }
  }
};

// Every I/O thread the backend started, until it is joined: the finished ones when the
// backend starts the next process, the rest when it goes away, after telling them to
// end their processes without a grace period. So no I/O thread outlives the backend.
class Threads {
 public:
  ~Threads() {
    std::vector<std::shared_ptr<Channel>> all;
    {
      platform::runtime::MutexLock lock(mutex_);
      all.swap(channels_);
    }
    for (auto& channel : all) {
      channel->hurry.store(true);
      channel->stop();
    }
    for (auto& channel : all) channel->join();
  }
  void add(std::shared_ptr<Channel> channel) {
    platform::runtime::MutexLock lock(mutex_);
    channels_.push_back(std::move(channel));
  }
  void joinFinished() {
    std::vector<std::shared_ptr<Channel>> finished;
    {
      platform::runtime::MutexLock lock(mutex_);
      for (auto it = channels_.begin(); it != channels_.end();) {
        if ((*it)->done.load()) {
          finished.push_back(std::move(*it));
          it = channels_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& channel : finished) channel->join();
  }

 private:
  platform::runtime::Mutex mutex_;
  std::vector<std::shared_ptr<Channel>> channels_ QX_GUARDED_BY(mutex_);
};

void Channel::launch() {
  std::shared_ptr<Channel> self = shared_from_this();
  {
    platform::runtime::MutexLock lock(mutex);
    thread = std::thread([self] {
      self->run();
      self->done.store(true);
    });
    ioThread = thread.get_id();
  }
  if (auto registry = threads.lock()) registry->add(self);
}

class ProcessConnection final : public ExtensionConnection {
 public:
  explicit ProcessConnection(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  ~ProcessConnection() override { close(); }

  void start(Handlers handlers) override {
    {
      platform::runtime::MutexLock lock(channel_->mutex);
      if (channel_->started || channel_->closing) return;
      channel_->started = true;
      channel_->handlers = std::move(handlers);
    }
    channel_->launch();
  }

  void send(const json& message) override { channel_->send(message); }

  void close() override { channel_->stop(); }

 private:
  std::shared_ptr<Channel> channel_;
};

class ProcessHostingBackend final : public HostingBackend {
 public:
  explicit ProcessHostingBackend(ProcessHostingOptions options) : options_(options) {}

  platform::Expected<std::shared_ptr<ExtensionConnection>> connect(
      const SettingsExtension& extension) override {
    threads_->joinFinished();
    auto executable = openExecutable(extension);
    if (!executable) return executable.error();

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
      return systemError(kYpAddonryLaunchFailed, "socketpair");
    Fd hostEnd(pair[0]);
    Fd childEnd = raised(Fd(pair[1]));
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!childEnd.valid() || !wake.valid()) return systemError(kYpAddonryLaunchFailed, "descriptors");

    auto spawned = spawn(*executable, childEnd, childEnvironment(), options_.containment);
    if (!spawned) return spawned.error();
    ::fcntl(hostEnd.get(), F_SETFL, ::fcntl(hostEnd.get(), F_GETFL) | O_NONBLOCK);

    auto channel = std::make_shared<Channel>();
    channel->extensionIdentifier = extension.id();
    channel->options = options_;
    channel->socket = std::move(hostEnd);
    channel->wake = std::move(wake);
    channel->pid = spawned->pid;
    channel->ownNamespace = spawned->ownNamespace;
    channel->output = std::move(spawned->output);
    channel->threads = threads_;
    std::weak_ptr<Channel> weak = channel;
    channel->inbox = ExtensionInbox::make({}, {
                                                  .hasRoom =
                                                      [weak] {
                                                        if (auto c = weak.lock()) c->poke();
                                                      },
                                                  .emptied =
                                                      [weak] {
                                                        if (auto c = weak.lock()) c->inboxEmptied();
                                                      },
                                              });
    platform::log::defaultLog().log(Level::Info, "Started %{public}s as process %{public}d",
                                    {extension.id(), static_cast<int64_t>(spawned->pid)});
    if (!spawned->ownNamespace && !toldOfFallback_.exchange(true)) {
      platform::log::defaultLog().log(
          Level::Default,
          "Extensions run without a PID namespace of their own (%{public}s): a process that leaves an "
          "extension's process group can outlive it",
          {spawned->withoutNamespace ? std::strerror(spawned->withoutNamespace) : "not asked for"});
    }
    return std::shared_ptr<ExtensionConnection>(std::make_shared<ProcessConnection>(std::move(channel)));
  }

 private:
  const ProcessHostingOptions options_;
  std::shared_ptr<Threads> threads_ = std::make_shared<Threads>();
  std::atomic<bool> toldOfFallback_{false};
};

}  // namespace

std::shared_ptr<HostingBackend> makeProcessHostingBackend(ProcessHostingOptions options) {
  return std::make_shared<ProcessHostingBackend>(options);
}

}  // namespace Settings
