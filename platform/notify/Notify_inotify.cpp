// State names and posted names over files in the session's runtime folder, watched with
// inotify. One watcher thread per process (per installed Platform), started by the first
// handler registration.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/Platform.h"
#include "platform/files/AtomicFileWriter.h"
#include "platform/files/FileLock.h"
#include "platform/files/FileSystem.h"
#include "platform/files/ReadFile.h"
#include "platform/notify/Notify.h"
#include "platform/notify/internal/PostedMessages.h"
#include "platform/runtime/Mutex.h"
#include "platform/system/Session.h"

namespace platform::notify {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStateSuffix = ".state";
constexpr std::string_view kPostSuffix = ".post";
constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kMessagesSuffix = ".msg";
// The longest file name, suffix included. A state file leaves 255 - 6 = 249 bytes for the escaped
// name, a counter or lock file 250, and a byte that needs escaping takes three of them.
constexpr size_t kMaxFileName = 255;

// Letters, digits, "-", "_" and inner "." stand for themselves; every other byte
// (including "/", "%" and a leading ".") becomes %XX. Distinct names give distinct file
// names, and none of them is "." or ".." or holds a separator.
std::string escapeComponent(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Unsigned, because a byte above 0x7F held in a signed char would make c >> 4 a negative index
    // into hex. "/" is 0x2F and gives "%2F".
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || (c == '.' && i > 0);
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

using Fd = files::UniqueFd;

// Reads at offset 0 without moving the file position, so threads sharing a descriptor do not
// disturb each other. It takes no lock itself: the callers hold one on the file. On failure *value
// is left as it was.
bool readCounter(int fd, uint64_t* value) {
  uint64_t v = 0;
  ssize_t n;
  do {
    n = ::pread(fd, &v, sizeof v, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  // A file shorter than 8 bytes has never been written: it reads as 0.
  *value = n == static_cast<ssize_t>(sizeof v) ? v : 0;
  return true;
}

bool writeCounter(int fd, uint64_t value) {
  ssize_t n;
  do {
    n = ::pwrite(fd, &value, sizeof value, 0);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof value);
}

// Creates the file empty if it is missing, which readCounter takes as 0. The caller owns the
// descriptor; -1 means failure, also when the last path component is a symbolic link.
int openInDir(const fs::path& file) {
  int fd;
  do {
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Every folder on the way to the files is this user's alone (see FileSystem.h): one that
// another user made, can write or links elsewhere is not used.
bool makeDir(const fs::path& dir) { return !files::makePrivateDirectory(dir); }

// Holds the registrations and maps names to files in the session's notify folder. A post adds 1 to
// the name's counter file; closing that file raises an inotify event, which the watcher thread
// matches against the registrations and turns into calls on their executors. State goes through a
// descriptor kept per token and calls no handler. mutex_ guards the registrations, dirMutex_ the
// folder setup, watcherMutex_ the start of the thread.
class Service {
 public:
  Service() : ownerPid_(::getpid()) {
    const Paths& paths = Platform::current().paths();
    std::optional<std::string> session = system::currentSessionUUID();
    sessionDir_ = paths.runtimeDir / escapeComponent(session ? *session : "nosession");
    dir_ = sessionDir_ / "notify";
  }

  // The watcher uses mutex_ and regs_, so it must have ended before the members are destroyed.
  ~Service() {
    if (!thread_) return;
    // A std::thread that is still joinable calls std::terminate when destroyed, so the child gives
    // the object up instead of letting unique_ptr delete it.
    if (::getpid() != ownerPid_) {
      // A forked child inherits this object but not the thread, and the wake-up fd is
      // shared with the parent: leave both alone.
      (void)thread_.release();
      return;
    }
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    thread_->join();
  }

  // Checks the name before touching the disk, so a bad name is reported as such even when the
  // folder cannot be made. For example, "a/b" with ".state" gives "a%2Fb.state" in the notify
  // folder. *out is set only on success.
  uint32_t fileFor(std::string_view name, std::string_view suffix, fs::path* out) {
    if (name.empty()) return NOTIFY_STATUS_INVALID_NAME;
    std::string file = escapeComponent(name);
    if (file.size() + suffix.size() > kMaxFileName) return NOTIFY_STATUS_INVALID_NAME;
    if (!ensureDir()) return NOTIFY_STATUS_FAILED;
    *out = dir_ / (file + std::string(suffix));
    return NOTIFY_STATUS_OK;
  }

  // A null executor registers for state access only. A handler registration gets the state
  // descriptor as well, so its token works with getState and setState too.
  uint32_t registerName(std::string_view name, int* outToken, runtime::Executor* executor,
                        NotifyHandler handler) {
    if (outToken == nullptr) return NOTIFY_STATUS_INVALID_REQUEST;
    fs::path stateFile;
    if (uint32_t st = fileFor(name, kStateSuffix, &stateFile); st != NOTIFY_STATUS_OK) return st;
    auto fd = std::make_shared<Fd>(openInDir(stateFile));
    if (!fd->valid()) return NOTIFY_STATUS_FAILED;

    std::shared_ptr<Dispatch> dispatch;
    if (executor != nullptr) {
      if (!ensureWatcher()) return NOTIFY_STATUS_FAILED;
      dispatch = std::make_shared<Dispatch>();
      dispatch->postFile = escapeComponent(name) + std::string(kPostSuffix);
      dispatch->executor = executor;
      dispatch->handler = std::move(handler);
    }
    // deliver() needs this lock too, so no handler call is queued before the token is stored in
    // the registration and in *outToken.
    runtime::MutexLock lock(mutex_);
    int token = nextToken_++;
    if (dispatch) dispatch->token = token;
    regs_[token] = Registration{std::move(fd), std::move(dispatch)};
    *outToken = token;
    return NOTIFY_STATUS_OK;
  }

  uint32_t getState(int token, uint64_t* out) {
    if (out == nullptr) return NOTIFY_STATUS_INVALID_REQUEST;
    // The shared pointer keeps the descriptor open until this call is done, even if another thread
    // cancels the token meanwhile.
    std::shared_ptr<Fd> fd = stateFd(token);
    if (!fd) return NOTIFY_STATUS_INVALID_TOKEN;
    if (files::lockFile(fd->get(), files::LockKind::Shared, files::LockWait::Block))
      return NOTIFY_STATUS_FAILED;
    bool ok = readCounter(fd->get(), out);
    // The descriptor stays open for later calls, so the lock has to be given back explicitly.
    files::unlockFile(fd->get());
    return ok ? NOTIFY_STATUS_OK : NOTIFY_STATUS_FAILED;
  }

  uint32_t setState(int token, uint64_t state) {
    std::shared_ptr<Fd> fd = stateFd(token);
    if (!fd) return NOTIFY_STATUS_INVALID_TOKEN;
    if (files::lockFile(fd->get(), files::LockKind::Exclusive, files::LockWait::Block))
      return NOTIFY_STATUS_FAILED;
    bool ok = writeCounter(fd->get(), state);
    files::unlockFile(fd->get());
    return ok ? NOTIFY_STATUS_OK : NOTIFY_STATUS_FAILED;
  }

  uint32_t cancel(int token) {
    runtime::MutexLock lock(mutex_);
    auto it = regs_.find(token);
    if (it == regs_.end()) return NOTIFY_STATUS_INVALID_TOKEN;
    // Calls already queued hold the Dispatch themselves, so erasing the registration would not
    // stop them; the flag does.
    if (it->second.dispatch) it->second.dispatch->alive = false;
    regs_.erase(it);
    return NOTIFY_STATUS_OK;
  }

  uint32_t post(std::string_view name) {
    fs::path file;
    if (uint32_t st = fileFor(name, kPostSuffix, &file); st != NOTIFY_STATUS_OK) return st;
    Fd fd(openInDir(file));
    if (!fd.valid()) return NOTIFY_STATUS_FAILED;
    if (files::lockFile(fd.get(), files::LockKind::Exclusive, files::LockWait::Block))
      return NOTIFY_STATUS_FAILED;
    // Read, add and write back happen under the exclusive lock, so two posts at once leave the
    // counter 2 higher, not 1.
    uint64_t count = 0;
    bool ok = readCounter(fd.get(), &count) && writeCounter(fd.get(), count + 1);
    // Closing the written file is the event the watchers see.
    return ok ? NOTIFY_STATUS_OK : NOTIFY_STATUS_FAILED;
  }

  // Stores the message in a file named after the new counter value: with the counter at 4, it
  // writes file "5", then sets the counter to 5. Message files lie in a subfolder, which the watch
  // does not cover, so it is closing the counter file that reaches the watchers.
  uint32_t postMessage(std::string_view name, std::span<const uint8_t> message) {
    if (message.size() > internal::kMaxMessageSize) return NOTIFY_STATUS_INVALID_REQUEST;
    fs::path file;
    if (uint32_t st = fileFor(name, kPostSuffix, &file); st != NOTIFY_STATUS_OK) return st;
    fs::path folder = messageFolder(name);
    if (!makeDir(folder)) return NOTIFY_STATUS_FAILED;
    Fd fd(openInDir(file));
    if (!fd.valid()) return NOTIFY_STATUS_FAILED;
    if (files::lockFile(fd.get(), files::LockKind::Exclusive, files::LockWait::Block))
      return NOTIFY_STATUS_FAILED;
    uint64_t count = 0;
    if (!readCounter(fd.get(), &count)) return NOTIFY_STATUS_FAILED;
    const uint64_t number = count + 1;
    // The message is in place before the counter says it is there.
    if (files::writeFileAtomically(folder / std::to_string(number), message, {.mode = 0600}))
      return NOTIFY_STATUS_FAILED;
    if (!writeCounter(fd.get(), number)) return NOTIFY_STATUS_FAILED;
    // Keeps the newest kKeptMessages files by dropping the one that many numbers back. A failed
    // unlink does not fail the post, whose number is already in the counter.
    if (number > internal::kKeptMessages)
      ::unlink((folder / std::to_string(number - internal::kKeptMessages)).c_str());
    return NOTIFY_STATUS_OK;
  }

  uint32_t lastPost(std::string_view name, uint64_t* out) {
    if (out == nullptr) return NOTIFY_STATUS_INVALID_REQUEST;
    fs::path file;
    if (uint32_t st = fileFor(name, kPostSuffix, &file); st != NOTIFY_STATUS_OK) return st;
    // Read-only: closing a file opened for writing is a post to the watchers.
    std::error_code error;
    Fd fd = files::openForReading(file, files::Links::DontFollow, error);
    if (error == std::errc::no_such_file_or_directory) {
      *out = 0;
      return NOTIFY_STATUS_OK;
    }
    if (!fd.valid() || files::lockFile(fd.get(), files::LockKind::Shared, files::LockWait::Block))
      return NOTIFY_STATUS_FAILED;
    return readCounter(fd.get(), out) ? NOTIFY_STATUS_OK : NOTIFY_STATUS_FAILED;
  }

  // Gives nullopt when the message cannot be read, for instance because postMessage has since
  // dropped it. A message of zero bytes gives an empty vector instead.
  std::optional<std::vector<uint8_t>> postedMessage(std::string_view name, uint64_t number) {
    fs::path file;
    if (fileFor(name, kPostSuffix, &file) != NOTIFY_STATUS_OK) return std::nullopt;
    std::string bytes;
    if (files::readFile(messageFolder(name) / std::to_string(number), internal::kMaxMessageSize, bytes,
                        files::Links::DontFollow))
      return std::nullopt;
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  }

 private:
  // Shared between the registration and its queued calls, so the handler outlives a cancel for as
  // long as a call still refers to it. Apart from alive, nothing in it changes once it is
  // registered.
  struct Dispatch {
    std::string postFile;
    runtime::Executor* executor = nullptr;
    NotifyHandler handler;
    int token = 0;
    std::atomic<bool> alive{true};
  };
  struct Registration {
    std::shared_ptr<Fd> state;
    std::shared_ptr<Dispatch> dispatch;
  };

  // Only success is remembered: after a failure the next call tries again. Each folder is the
  // parent of the next, so the order matters, and && stops at the first failure.
  bool ensureDir() {
    runtime::MutexLock lock(dirMutex_);
    if (dirReady_) return true;
    const fs::path& runtimeDir = Platform::current().paths().runtimeDir;
    dirReady_ = makeDir(runtimeDir) && makeDir(sessionDir_) && makeDir(dir_);
    return dirReady_;
  }

  // Beside the name's counter; the escaped name plus the suffix fits, as ".post" is longer.
  fs::path messageFolder(std::string_view name) const {
    return dir_ / (escapeComponent(name) + std::string(kMessagesSuffix));
  }

  std::shared_ptr<Fd> stateFd(int token) {
    runtime::MutexLock lock(mutex_);
    auto it = regs_.find(token);
    return it == regs_.end() ? nullptr : it->second.state;
  }

  // Builds both descriptors in locals and moves them to the members once the watch is in place, so
  // a failure closes them and the next handler registration starts afresh.
  bool ensureWatcher() {
    runtime::MutexLock lock(watcherMutex_);
    if (thread_) return true;
    Fd in(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!in.valid() || !wake.valid()) return false;
    if (::inotify_add_watch(in.get(), dir_.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) return false;
    inotify_.reset(in.release());
    wake_.reset(wake.release());
    thread_ = std::make_unique<std::thread>([this, in = inotify_.get(), wake = wake_.get()] { watch(in, wake); });
    return true;
  }

  void watch(int inotifyFd, int wakeFd) {
    // An event takes at most 16 + 256 = 272 bytes, so one read has room for at least 60.
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
      pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake-up is checked first and never drained, as it has a single use: ending the thread.
      if (fds[1].revents != 0) return;
      ssize_t n = ::read(inotifyFd, buffer, sizeof buffer);
      // The descriptor is non-blocking; with nothing to read, the loop goes back to wait in poll.
      if (n <= 0) continue;
      std::vector<std::string> posted;
      for (char* p = buffer; p < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        if (event->len > 0) {
          // The kernel pads the name with null bytes and len counts them: the view ends at the
          // first null, while p must move on by the full len.
          std::string_view file(event->name);
          // Closing a state file raises an event too, for example after a cancel; the suffix
          // filters it out.
          if (file.size() > kPostSuffix.size() &&
              file.substr(file.size() - kPostSuffix.size()) == kPostSuffix)
            posted.emplace_back(file);
        }
        p += sizeof(inotify_event) + event->len;
      }
      if (!posted.empty()) deliver(posted);
    }
  }

  void deliver(const std::vector<std::string>& posted) {
    // Posting under the lock: once cancel() has returned, nothing more is posted to
    // that registration's executor.
    runtime::MutexLock lock(mutex_);
    for (auto& [token, reg] : regs_) {
      if (!reg.dispatch) continue;
      for (const auto& file : posted) {
        if (file != reg.dispatch->postFile) continue;
        std::shared_ptr<Dispatch> d = reg.dispatch;
        // alive is read when the call runs, not when it is queued, so a cancel in between still
        // counts.
        d->executor->post([d] {
          if (d->alive) d->handler(d->token);
        });
      }
    }
  }

  pid_t ownerPid_;
  fs::path sessionDir_;
  fs::path dir_;
  runtime::Mutex dirMutex_;
  bool dirReady_ QX_GUARDED_BY(dirMutex_) = false;

  runtime::Mutex mutex_;
  int nextToken_ QX_GUARDED_BY(mutex_) = 1;
  std::map<int, Registration> regs_ QX_GUARDED_BY(mutex_);

  // Set once, with the watcher thread; the thread reads the descriptors it was given.
  runtime::Mutex watcherMutex_;
  Fd inotify_ QX_GUARDED_BY(watcherMutex_);
  Fd wake_ QX_GUARDED_BY(watcherMutex_);
  std::unique_ptr<std::thread> thread_ QX_GUARDED_BY(watcherMutex_);
};

Service& service() {
  return *Platform::current().shared<Service>([] { return std::make_shared<Service>(); });
}

}  // namespace

uint32_t notify_register_check(std::string_view name, int* outToken) {
  return service().registerName(name, outToken, nullptr, {});
}

uint32_t notify_register_dispatch(std::string_view name, int* outToken, runtime::Executor& executor,
                                  NotifyHandler handler) {
  // Refused here because registerName would accept an empty handler, which would throw only later,
  // when called on the executor.
  if (!handler) return NOTIFY_STATUS_INVALID_REQUEST;
  return service().registerName(name, outToken, &executor, std::move(handler));
}

uint32_t notify_register_dispatch(std::string_view name, int* outToken, runtime::SerialQueue& queue,
                                  NotifyHandler handler) {
  return notify_register_dispatch(name, outToken, queue.executor(), std::move(handler));
}

uint32_t notify_get_state(int token, uint64_t* outState) { return service().getState(token, outState); }

uint32_t notify_set_state(int token, uint64_t state) { return service().setState(token, state); }

uint32_t notify_cancel(int token) { return service().cancel(token); }

uint32_t notify_post(std::string_view name) { return service().post(name); }

namespace internal {

uint32_t postMessage(std::string_view name, std::span<const uint8_t> message) {
  return service().postMessage(name, message);
}

uint32_t lastPost(std::string_view name, uint64_t* outNumber) { return service().lastPost(name, outNumber); }

std::optional<std::vector<uint8_t>> postedMessage(std::string_view name, uint64_t number) {
  return service().postedMessage(name, number);
}

}  // namespace internal

// lock changes only on Acquired. Whatever it held before is released after the new lock is taken,
// so asking again for the name it already holds gives Busy.
NameLock::Outcome NameLock::tryAcquire(std::string_view name, std::unique_ptr<NameLock>& lock) {
  fs::path file;
  if (service().fileFor(name, kLockSuffix, &file) != NOTIFY_STATUS_OK) return Outcome::Failed;
  std::error_code error;
  files::FileLock held =
      files::FileLock::acquire(file, files::LockKind::Exclusive, files::LockWait::DontBlock, error);
  if (error) return error == std::errc::operation_would_block ? Outcome::Busy : Outcome::Failed;
  lock.reset(new NameLock(std::move(held)));
  return Outcome::Acquired;
}

NameLock::~NameLock() = default;

}  // namespace platform::notify
