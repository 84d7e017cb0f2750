// The process backend: every connection is a process of the extension's own executable,
// started with posix_spawn (no shell) with its end of a socketpair as file descriptor 3,
// speaking the line protocol of README.md.
//
// The executable is the Info key "JbBundleExecutable", a plain file name in the bundle's
// Code/ folder; a name with "/" or "..", or a file that resolves outside the bundle, is
// refused. Each connection has one I/O thread that reads and writes its socket (writes
// queue and never block the caller), reaps the process at the end and is joined when the
// connection closes (by the backend when it was closed from the thread itself).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/extensions/HostingBackend.h"
#include "platform/extensions/HostingTypes.h"
#include "platform/extensions/SettingsExtension.h"
#include "platform/log/Log.h"

extern char** environ;

namespace Settings {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::log::Level;

constexpr const char* kExecutableKey = "JbBundleExecutable";
constexpr const char* kCodeFolder = "Code";
constexpr int kExtensionFD = 3;
// A line longer than this is dropped unread.
constexpr size_t kMaxLineBytes = 4u << 20;

platform::Error hostingError(int64_t code, std::string text) {
  return platform::Error(YpAddonryErrorDomain, code, std::move(text));
}

bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

platform::Expected<fs::path> executableOf(const SettingsExtension& extension) {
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
  std::error_code ec;
  fs::path candidate = bundle->contentsDirectory() / kCodeFolder / *name->string();
  fs::path resolved = fs::canonical(candidate, ec);
  fs::path root = fs::canonical(bundle->location(), ec);
  if (resolved.empty() || root.empty())
    return hostingError(kYpAddonryNoExecutable, extension.id() + " has no executable " + candidate.string());
  auto [r, p] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
  if (r != root.end())
    return hostingError(kYpAddonryNoExecutable, extension.id() + "'s executable resolves outside its bundle");
  if (!fs::is_regular_file(resolved, ec) || ::access(resolved.c_str(), X_OK) != 0)
    return hostingError(kYpAddonryNoExecutable, extension.id() + " has no executable " + candidate.string());
  return resolved;
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  return "ended";
}

class Threads;

// Everything the I/O thread shares with the connection's owner.
struct Channel {
  std::string extensionIdentifier;
  int fd = -1;
  int wake = -1;  // eventfd: new output, or the host closes
  pid_t pid = -1;

  std::mutex mutex;
  std::string outbox;
  bool started = false;
  bool closing = false;  // the host closes
  ExtensionConnection::Handlers handlers;
  std::thread thread;
  std::atomic<bool> done{false};  // run() has returned
  std::weak_ptr<Threads> threads;

  ~Channel() {
    // Only a thread that nobody could join ends up here with its handle.
    if (thread.joinable()) thread.detach();
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
  }

  void poke() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  }

  bool isClosing() {
    std::lock_guard lock(mutex);
    return closing;
  }

  // Waits for the process, asking it to go (SIGTERM, then SIGKILL) when it lingers.
  int reap(bool askToGo) {
    int status = 0;
    if (askToGo) ::kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid || (r < 0 && errno != EINTR)) return status;
      ::poll(nullptr, 0, 10);
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }

  void deliverLine(std::string_view line) {
    if (line.empty()) return;
    json message = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (message.is_discarded() || !message.is_object()) {
      std::string shown(line.substr(0, 200));
      platform::log::defaultLog().log(Level::Error, "Dropping a malformed line from %{public}s: %{public}s",
                                      {extensionIdentifier, shown});
      return;
    }
    std::function<void(const json&)> handler;
    {
      std::lock_guard lock(mutex);
      if (closing) return;
      handler = handlers.message;
    }
    if (handler) handler(message);
  }

  // Ends the connection from the host's side and waits for the I/O thread, unless called
  // on it. No handler starts afterwards.
  void stop() {
    std::thread t;
    bool wasStarted;
    {
      std::lock_guard lock(mutex);
      if (!closing) {
        closing = true;
        handlers = {};
      }
      wasStarted = started;
      if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) t = std::move(thread);
    }
    poke();
    if (t.joinable()) {
      t.join();
    } else if (!wasStarted && pid > 0) {
      ::shutdown(fd, SHUT_RDWR);
      reap(/*askToGo=*/true);
      pid = -1;
    }
  }

  void run() {
    std::string inbox;
    bool skipping = false;  // inside a line that was too long
    bool peerGone = false;
    char buffer[65536];
    while (!peerGone) {
      bool wantWrite;
      {
        std::lock_guard lock(mutex);
        if (closing) break;
        wantWrite = !outbox.empty();
      }
      pollfd fds[2] = {{fd, short(POLLIN | (wantWrite ? POLLOUT : 0)), 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents & POLLIN) {
        uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(wake, &count, sizeof count);
      }
      if (fds[0].revents & POLLOUT) {
        std::lock_guard lock(mutex);
        while (!outbox.empty()) {
          ssize_t n = ::send(fd, outbox.data(), outbox.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) {
            outbox.erase(0, static_cast<size_t>(n));
          } else {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
              outbox.clear();
              peerGone = true;
            }
            break;
          }
        }
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) {
          peerGone = true;
          break;
        }
        size_t begin = 0;
        for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
          if (buffer[i] != '\n') continue;
          if (skipping) {
            skipping = false;
          } else {
            inbox.append(buffer + begin, i - begin);
            deliverLine(inbox);
          }
          inbox.clear();
          begin = i + 1;
        }
        if (!skipping) inbox.append(buffer + begin, static_cast<size_t>(n) - begin);
        if (inbox.size() > kMaxLineBytes) {
          platform::log::defaultLog().log(Level::Error, "Dropping an overlong line from %{public}s",
                                          {extensionIdentifier});
          inbox.clear();
          skipping = true;
        }
      }
    }
    ::shutdown(fd, SHUT_RDWR);
    bool byHost = isClosing();
    int status = reap(/*askToGo=*/byHost);
    if (byHost) return;
    std::function<void(const platform::Error&)> closed;
    {
      std::lock_guard lock(mutex);
      if (closing) return;
      closed = handlers.closed;
      handlers = {};
    }
    platform::Error error = hostingError(kYpAddonryExtensionExited,
                                         "The extension " + extensionIdentifier + " " + describeStatus(status) + ".");
    platform::log::defaultLog().log(Level::Default, "%{public}s", {error.localizedDescription});
    if (closed) closed(error);
  }
};

// Every I/O thread the backend started, until it is joined: by the connection's close on
// another thread, or, for a connection closed from its own thread, by the backend (the
// finished ones when it starts the next process, the rest when it goes away, which comes
// before the runtime its handlers post to). So no I/O thread outlives the backend.
class Threads {
 public:
  ~Threads() {
    std::vector<std::shared_ptr<Channel>> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(channels_);
    }
    for (auto& channel : all) channel->stop();
  }
  void add(std::shared_ptr<Channel> channel) {
    std::lock_guard lock(mutex_);
    channels_.push_back(std::move(channel));
  }
  void remove(const Channel* channel) {
    std::lock_guard lock(mutex_);
    std::erase_if(channels_, [&](const auto& c) { return c.get() == channel; });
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
    for (auto& channel : finished) channel->stop();
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Channel>> channels_;
};

class ProcessConnection final : public ExtensionConnection {
 public:
  explicit ProcessConnection(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  ~ProcessConnection() override { close(); }

  void start(Handlers handlers) override {
    std::lock_guard lock(channel_->mutex);
    if (channel_->started || channel_->closing) return;
    channel_->started = true;
    channel_->handlers = std::move(handlers);
    channel_->thread = std::thread([channel = channel_] {
      channel->run();
      channel->done.store(true);
    });
    if (auto threads = channel_->threads.lock()) threads->add(channel_);
  }

  void send(const json& message) override {
    std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    {
      std::lock_guard lock(channel_->mutex);
      if (channel_->closing) return;
      channel_->outbox += line;
    }
    channel_->poke();
  }

  void close() override {
    channel_->stop();
    // Joined now, unless closed from its own thread; then the backend joins it.
    bool joined;
    {
      std::lock_guard lock(channel_->mutex);
      joined = !channel_->thread.joinable();
    }
    if (joined) {
      if (auto threads = channel_->threads.lock()) threads->remove(channel_.get());
    }
  }

 private:
  std::shared_ptr<Channel> channel_;
};

class ProcessHostingBackend final : public HostingBackend {
 public:
  platform::Expected<std::shared_ptr<ExtensionConnection>> connect(const SettingsExtension& extension) override {
    threads_->joinFinished();
    auto executable = executableOf(extension);
    if (!executable) return executable.error();

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
      return hostingError(kYpAddonryLaunchFailed, std::string("socketpair: ") + std::strerror(errno));
    // Keep the child's end clear of descriptor 3 so dup2 onto it always happens (and
    // drops close-on-exec).
    int childFD = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
    ::close(pair[1]);
    if (childFD < 0) {
      ::close(pair[0]);
      return hostingError(kYpAddonryLaunchFailed, std::string("fcntl: ") + std::strerror(errno));
    }

    auto channel = std::make_shared<Channel>();
    channel->extensionIdentifier = extension.id();
    channel->threads = threads_;
    channel->fd = pair[0];
    channel->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (channel->wake < 0) {
      ::close(childFD);
      return hostingError(kYpAddonryLaunchFailed, std::string("eventfd: ") + std::strerror(errno));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, childFD, kExtensionFD);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string path = executable->string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(childFD);
    if (rc != 0)
      return hostingError(kYpAddonryLaunchFailed, "Cannot start " + path + ": " + std::strerror(rc));
    channel->pid = pid;
    ::fcntl(channel->fd, F_SETFL, ::fcntl(channel->fd, F_GETFL) | O_NONBLOCK);
    platform::log::defaultLog().log(Level::Info, "Started %{public}s as process %{public}d",
                                    {extension.id(), static_cast<int64_t>(pid)});
    return std::shared_ptr<ExtensionConnection>(std::make_shared<ProcessConnection>(std::move(channel)));
  }

 private:
  std::shared_ptr<Threads> threads_ = std::make_shared<Threads>();
};

}  // namespace

std::shared_ptr<HostingBackend> makeProcessHostingBackend() { return std::make_shared<ProcessHostingBackend>(); }

}  // namespace Settings
