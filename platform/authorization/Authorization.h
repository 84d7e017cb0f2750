#pragma once
// Authorization rights ("mendrel.install") for a process.
//
// The authority decides whether a process holds a right. On this system that is polkit:
// a right is a polkit action (shipped in a .policy file), and the subject is a process
// named by its pid, its start time and its user, so that a reused pid is not mistaken for
// the process that asked. With interaction allowed polkit may ask the user to
// authenticate through their authentication agent; a prompt the user dismisses is
// kCanceled.
//
// `Authorization` is the handle an application holds: made empty, it obtains a right for
// its own process (`copyRights`), and its external form (32 opaque bytes) travels to a
// helper, which checks its peer itself before it acts (`AuthorizationService::check`).
//
// The service is one per Platform (`AuthorizationService::shared()`): polkit, or, in a
// test build, the scripted double that the test switch "authorization.testing.answer"
// selects (see ScriptedAuthorizationService). Tests in-process may `provide` a double.
// Thread-safe.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/runtime/Mutex.h"

namespace platform::authorization {

using Status = int32_t;
inline constexpr Status kSuccess = 0;
inline constexpr Status kInvalidRef = -60002;
inline constexpr Status kDenied = -60005;
inline constexpr Status kCanceled = -60006;
inline constexpr Status kInternal = -60008;

// Errors carry the status as their code in this domain.
inline constexpr const char* kErrorDomain = "KwOSStatusErrorDomain";
Error statusError(Status status);

using Flags = uint32_t;
inline constexpr Flags kInteractionAllowed = 1;
inline constexpr Flags kExtendRights = 2;
inline constexpr Flags kPreAuthorize = 16;

inline constexpr size_t kExternalFormSize = 32;
using ExternalForm = std::array<uint8_t, kExternalFormSize>;

// A process as the authority names it.
struct Subject {
  pid_t pid = 0;
  uint64_t startTime = 0;  // clock ticks after boot, field 22 of /proc/<pid>/stat
  uid_t uid = 0;

  bool operator==(const Subject&) const = default;
};

// The subject for a running process of `uid`; none when the process is gone.
std::optional<Subject> processSubject(pid_t pid, uid_t uid);
// This process.
Subject currentProcessSubject();

class AuthorizationService {
 public:
  virtual ~AuthorizationService() = default;
  static AuthorizationService& shared();

  // Whether `subject` holds `right`: kSuccess, kDenied, kCanceled (a dismissed prompt)
  // or kInternal (the authority could not be asked).
  virtual Status check(const Subject& subject, const std::string& right, bool allowInteraction) = 0;
};

// polkit's CheckAuthorization on the system bus. Without libsystemd it answers kInternal.
class PolkitAuthorizationService final : public AuthorizationService {
 public:
  Status check(const Subject& subject, const std::string& right, bool allowInteraction) override;
};

// Answers from a script, and records every check. The script is a list of statuses used
// in order; the last one keeps answering once the list is used up (an empty script
// answers kSuccess). As a test switch the answer is a word: "allow", "deny", "cancel"
// or "error" (kInternal), or a number.
class ScriptedAuthorizationService final : public AuthorizationService {
 public:
  struct Check {
    Subject subject;
    std::string right;
    bool allowInteraction = false;
  };

  explicit ScriptedAuthorizationService(std::vector<Status> script = {});
  static std::optional<Status> parseAnswer(const std::string& word);

  Status check(const Subject& subject, const std::string& right, bool allowInteraction) override;
  std::vector<Check> checks() const;

 private:
  mutable runtime::Mutex mutex_;
  std::deque<Status> script_ QX_GUARDED_BY(mutex_);
  Status last_ QX_GUARDED_BY(mutex_) = kSuccess;
  std::vector<Check> checks_ QX_GUARDED_BY(mutex_);
};

// An application's authorization: empty when made, then holding the rights it obtained.
class Authorization {
 public:
  static std::shared_ptr<Authorization> create();

  // Obtains `right` for this process with `flags` (kInteractionAllowed lets the
  // authority prompt). None on success; else an error of kErrorDomain with the status.
  OptionalError copyRights(const std::string& right, Flags flags);
  bool holds(const std::string& right) const;

  // 32 opaque bytes that name this authorization to another process.
  std::optional<ExternalForm> makeExternalForm() const;

 private:
  Authorization();
  ExternalForm reference_{};
  bool haveReference_ = false;
  mutable runtime::Mutex mutex_;
  std::vector<std::string> rights_ QX_GUARDED_BY(mutex_);
};

}  // namespace platform::authorization
