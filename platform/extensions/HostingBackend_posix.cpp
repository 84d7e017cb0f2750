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
// Each connection has one I/O thread that reads and writes its socket (writes queue, up
// to a limit, and never block the caller), ends and reaps the process at the end, and is
// joined by the backend: the finished ones when it starts the next process, the rest
// when it goes away (which comes before the runtime its handlers post to). Closing a
// connection never waits for its process.

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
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
#include <mutex>
#include <thread>

#include "platform/core/Platform.h"
#include "platform/extensions/BoundedJson.h"
#include "platform/extensions/HostingBackend.h"
#include "platform/extensions/HostingTypes.h"
#include "platform/extensions/HostingWire.h"
#include "platform/extensions/SettingsExtension.h"
#include "platform/log/Log.h"

namespace Settings {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::log::Level;

constexpr const char* kExecutableKey = "JbBundleExecutable";
constexpr const char* kCodeFolder = "Code";
// The child's descriptors: the connection, then (until exec) its executable and the pipe
// that reports a failed exec.
constexpr int kExtensionFD = 3;
constexpr int kChildExecutableFD = 4;
constexpr int kChildErrorFD = 5;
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

// Starts the executable with `connection` as descriptor 3, /dev/null as standard input,
// standard output and error shared with the host, no other descriptor, default signal
// handling and an empty signal mask.
platform::Expected<pid_t> spawn(const Executable& executable, const Fd& connection,
                                const std::vector<std::string>& environment) {
  Fd devNull = raised(Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
  if (!devNull.valid()) return systemError(kYpAddonryLaunchFailed, "/dev/null");
  int pipeFDs[2];
  if (::pipe2(pipeFDs, O_CLOEXEC) != 0) return systemError(kYpAddonryLaunchFailed, "pipe");
  Fd errorRead(pipeFDs[0]);
  Fd errorWrite = raised(Fd(pipeFDs[1]));
  if (!errorWrite.valid()) return systemError(kYpAddonryLaunchFailed, "fcntl");

  // Everything the child touches is made before the fork: it only makes system calls.
  std::vector<std::string> argvStrings = {executable.path};
  std::vector<char*> argv, envp;
  for (auto& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = environment;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const long maxFD = ::sysconf(_SC_OPEN_MAX);

  pid_t pid = ::fork();
  if (pid < 0) return systemError(kYpAddonryLaunchFailed, "fork");
  if (pid == 0) {
    // A script's interpreter opens the script through the descriptor, so it stays open
    // across exec; a program's closes.
    bool ok = ::dup2(connection.get(), kExtensionFD) == kExtensionFD &&
              (executable.script
                   ? ::dup2(executable.fd.get(), kChildExecutableFD)
                   : ::dup3(executable.fd.get(), kChildExecutableFD, O_CLOEXEC)) == kChildExecutableFD &&
              ::dup3(errorWrite.get(), kChildErrorFD, O_CLOEXEC) == kChildErrorFD &&
              ::dup2(devNull.get(), STDIN_FILENO) == STDIN_FILENO;
    if (ok && ::close_range(kChildErrorFD + 1, ~0U, 0) != 0) {
      for (long fd = kChildErrorFD + 1; fd < maxFD; ++fd) ::close(static_cast<int>(fd));
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &defaults, nullptr);
    if (ok) ::fexecve(kChildExecutableFD, argv.data(), envp.data());
    int error = errno;
    [[maybe_unused]] ssize_t n = ::write(kChildErrorFD, &error, sizeof error);
    ::_exit(127);
  }
  errorWrite.reset();
  int childErrno = 0;
  ssize_t n;
  while ((n = ::read(errorRead.get(), &childErrno, sizeof childErrno)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof childErrno)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return hostingError(kYpAddonryLaunchFailed,
                        "Cannot start " + executable.path + ": " + std::strerror(childErrno));
  }
  return pid;
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  return "ended";
}

class Threads;

// One connection: everything its I/O thread shares with the connection's owner.
struct Channel : std::enable_shared_from_this<Channel> {
  std::string extensionIdentifier;
  ProcessHostingOptions options;
  Fd socket;
  Fd wake;  // eventfd: new output, the host closes, or the backend is in a hurry
  pid_t pid = -1;
  std::weak_ptr<Threads> threads;

  std::mutex mutex;
  std::condition_variable idle;  // no handler runs
  std::deque<std::string> outbox;
  size_t sentOfFront = 0;  // bytes of outbox.front() already sent
  size_t queuedBytes = 0;
  bool started = false;
  bool closing = false;      // the host closes
  bool misbehaving = false;  // the extension left too much unread
  bool delivering = false;   // a handler runs on the I/O thread
  ExtensionConnection::Handlers handlers;
  std::thread thread;
  std::thread::id ioThread;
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
      std::lock_guard lock(mutex);
      if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) t = std::move(thread);
    }
    if (t.joinable()) t.join();
  }

  // Ends the connection from the host's side, without waiting for the process.
  void stop() {
    bool launchNow = false;
    {
      std::unique_lock lock(mutex);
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
        idle.wait(lock, [&] { return !delivering; });
      }
    }
    if (launchNow) launch();
    poke();
  }

  void send(const json& message) {
    {
      std::lock_guard lock(mutex);
      if (closing || misbehaving) return;
    }
    std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    {
      std::lock_guard lock(mutex);
      if (closing || misbehaving) return;
      if (queuedBytes + line.size() > options.maxQueuedBytes) {
        misbehaving = true;
        outbox.clear();
        queuedBytes = 0;
      } else {
        queuedBytes += line.size();
        outbox.push_back(std::move(line));
      }
    }
    poke();
  }

  // Runs a handler unless the connection ended; close() waits for it.
  template <class F>
  void deliver(F&& call) {
    {
      std::lock_guard lock(mutex);
      if (closing) return;
      delivering = true;
    }
    call();
    {
      std::lock_guard lock(mutex);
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
      std::lock_guard lock(mutex);
      if (misbehaving) return;
      handler = handlers.message;
    }
    if (handler) deliver([&] { handler(*message); });
  }

  void deliverClosed(const platform::Error& error) {
    std::function<void(const platform::Error&)> closed;
    {
      std::lock_guard lock(mutex);
      closed = std::move(handlers.closed);
      handlers = {};
    }
    platform::log::defaultLog().log(Level::Default, "%{public}s", {error.localizedDescription});
    if (closed) deliver([&] { closed(error); });
  }

  // Sends what is queued until the socket takes no more; false when the peer is gone.
  bool flush() {
    std::lock_guard lock(mutex);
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

  // Waits for the process to exit, up to the grace period (after SIGTERM when asked);
  // then SIGKILL. Runs on the I/O thread only.
  int reap(bool askToGo) {
    int status = 0;
    auto exited = [&] {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      return r == pid || (r < 0 && errno != EINTR);
    };
    if (askToGo) ::kill(pid, SIGTERM);
    Fd pidFD(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    const auto deadline = std::chrono::steady_clock::now() + options.terminationGrace;
    bool gone = exited();
    while (!gone && !hurry.load()) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      // Without a pidfd, look again every 10 ms.
      int timeout = static_cast<int>(pidFD.valid() ? left.count() : std::min<int64_t>(left.count(), 10));
      pollfd fds[2] = {{wake.get(), POLLIN, 0}, {pidFD.get(), POLLIN, 0}};
      if (::poll(fds, pidFD.valid() ? 2 : 1, timeout) > 0 && (fds[0].revents & POLLIN)) drainWake();
      gone = exited();
    }
    if (!gone) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    return status;
  }

  void run() {
    wire::LineDecoder decoder(options.maxLineBytes);
    auto onLine = [this](std::optional<json> m, wire::LineDecoder::Failure f, std::string_view line) {
      deliverLine(std::move(m), f, line);
    };
    std::vector<char> buffer(65536);
    for (;;) {
      bool wantWrite;
      {
        std::lock_guard lock(mutex);
        if (closing || misbehaving) break;
        wantWrite = !outbox.empty();
      }
      pollfd fds[2] = {{socket.get(), short(POLLIN | (wantWrite ? POLLOUT : 0)), 0}, {wake.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents & POLLIN) drainWake();
      if ((fds[0].revents & POLLOUT) && !flush()) break;
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(socket.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) break;
        decoder.feed(std::string_view(buffer.data(), static_cast<size_t>(n)), onLine);
      }
    }
    ::shutdown(socket.get(), SHUT_RDWR);
    bool byHost, misbehaved;
    {
      std::lock_guard lock(mutex);
      byHost = closing;
      misbehaved = misbehaving;
    }
    if (byHost) {
      reap(/*askToGo=*/true);
    } else if (misbehaved) {
      // Told at once; the process has its grace period after.
      platform::log::defaultLog().log(Level::Error,
                                      "Disconnecting %{public}s: it left more than %{public}lu bytes unread",
                                      {extensionIdentifier, static_cast<uint64_t>(options.maxQueuedBytes)});
      deliverClosed(hostingError(kYpAddonryMisbehaving, "The extension " + extensionIdentifier +
                                                            " stopped reading and was disconnected."));
      reap(/*askToGo=*/true);
    } else {
      int status = reap(/*askToGo=*/false);
      deliverClosed(hostingError(kYpAddonryExtensionExited, "The extension " + extensionIdentifier + " " +
                                                                describeStatus(status) + "."));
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
      std::lock_guard lock(mutex_);
      all.swap(channels_);
    }
    for (auto& channel : all) {
      channel->hurry.store(true);
      channel->stop();
    }
    for (auto& channel : all) channel->join();
  }
  void add(std::shared_ptr<Channel> channel) {
    std::lock_guard lock(mutex_);
    channels_.push_back(std::move(channel));
  }
  void joinFinished() {
    std::vector<std::shared_ptr<Channel>> finished;
    {
      std::lock_guard lock(mutex_);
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
  std::mutex mutex_;
  std::vector<std::shared_ptr<Channel>> channels_;
};

void Channel::launch() {
  std::shared_ptr<Channel> self = shared_from_this();
  {
    std::lock_guard lock(mutex);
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
      std::lock_guard lock(channel_->mutex);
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

    auto pid = spawn(*executable, childEnd, childEnvironment());
    if (!pid) return pid.error();
    ::fcntl(hostEnd.get(), F_SETFL, ::fcntl(hostEnd.get(), F_GETFL) | O_NONBLOCK);

    auto channel = std::make_shared<Channel>();
    channel->extensionIdentifier = extension.id();
    channel->options = options_;
    channel->socket = std::move(hostEnd);
    channel->wake = std::move(wake);
    channel->pid = *pid;
    channel->threads = threads_;
    platform::log::defaultLog().log(Level::Info, "Started %{public}s as process %{public}d",
                                    {extension.id(), static_cast<int64_t>(*pid)});
    return std::shared_ptr<ExtensionConnection>(std::make_shared<ProcessConnection>(std::move(channel)));
  }

 private:
  const ProcessHostingOptions options_;
  std::shared_ptr<Threads> threads_ = std::make_shared<Threads>();
};

}  // namespace

std::shared_ptr<HostingBackend> makeProcessHostingBackend(ProcessHostingOptions options) {
  return std::make_shared<ProcessHostingBackend>(options);
}

}  // namespace Settings
