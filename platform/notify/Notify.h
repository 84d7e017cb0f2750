#pragma once
// Cross-process notifications of the login session.
//
// A name carries a 64-bit state that every process of the login session shares:
// register the name for state access (`notify_register_check`), then read and write the
// state through the token. A name can also be posted (`notify_post`); every process that
// registered a handler for it (`notify_register_dispatch`) has the handler called on the
// executor it gave. A state is independent of posts: setting it posts nothing.
//
// Backend: small files in <runtimeDir>/<session>/notify/ (session = the login session's
// identifier, or "nosession"), one state file and one post counter per name, no daemon.
// Names are escaped into file names, so no name reaches outside that folder. The runtime
// folder and the two below it must be private to this user (mode 0700, owned by it, no
// link; the two are made so), and files are never opened through a link: otherwise
// calls fail with NOTIFY_STATUS_FAILED.
//
// Threading: every function may be called from any thread. A handler runs on its
// executor with its token. Posts that follow each other closely may reach a handler as
// one call. Once `notify_cancel` returns, a handler's call that has not started yet
// will not start; the executor must outlive the registration.
//
// Status codes are those below; every function returns one, which the caller must use.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/files/FileLock.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/SerialQueue.h"

namespace platform::notify {

inline constexpr uint32_t NOTIFY_STATUS_OK = 0;
inline constexpr uint32_t NOTIFY_STATUS_INVALID_NAME = 1;     // empty or too long
inline constexpr uint32_t NOTIFY_STATUS_INVALID_TOKEN = 2;    // unknown or cancelled token
inline constexpr uint32_t NOTIFY_STATUS_INVALID_REQUEST = 3;  // a null output pointer
inline constexpr uint32_t NOTIFY_STATUS_FAILED = 4;           // the session folder or a file failed

using NotifyHandler = std::function<void(int token)>;

[[nodiscard]] uint32_t notify_register_check(std::string_view name, int* outToken);
[[nodiscard]] uint32_t notify_register_dispatch(std::string_view name, int* outToken,
                                                runtime::Executor& executor, NotifyHandler handler);
[[nodiscard]] uint32_t notify_register_dispatch(std::string_view name, int* outToken,
                                                runtime::SerialQueue& queue, NotifyHandler handler);

// The state reads 0 until some process sets it.
[[nodiscard]] uint32_t notify_get_state(int token, uint64_t* outState);
[[nodiscard]] uint32_t notify_set_state(int token, uint64_t state);

[[nodiscard]] uint32_t notify_cancel(int token);

[[nodiscard]] uint32_t notify_post(std::string_view name);

// An exclusive lock tied to a name, held by at most one holder at a time across the
// session (two holders in one process exclude each other too). The kernel releases it
// when the holder's process ends, however it ends, so a crashed holder never keeps it.
// Releasing the object releases the lock. A lock is not inherited usefully across fork:
// take it in the process that holds it.
class NameLock {
 public:
  enum class Outcome { Acquired, Busy, Failed };

  // Takes the lock without waiting. On Acquired `lock` holds it.
  [[nodiscard]] static Outcome tryAcquire(std::string_view name, std::unique_ptr<NameLock>& lock);

  ~NameLock();
  NameLock(const NameLock&) = delete;
  NameLock& operator=(const NameLock&) = delete;

 private:
  explicit NameLock(files::FileLock lock) : lock_(std::move(lock)) {}
  files::FileLock lock_;
};

}  // namespace platform::notify
