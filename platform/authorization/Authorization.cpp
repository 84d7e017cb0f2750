#include "platform/authorization/Authorization.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>

#include "platform/core/Platform.h"
#include "platform/core/TestSwitches.h"
#include "platform/ipc/Service.h"

namespace platform::authorization {

namespace {

// A test build's switch; a real process has no switches, so it always gets polkit.
constexpr const char* kAnswerSwitch = "authorization.testing.answer";

std::string statusText(Status status) {
  switch (status) {
    case kDenied: return "The authorization was denied.";
    case kCanceled: return "The authorization was cancelled by the user.";
    case kInvalidRef: return "The authorization is not valid.";
    default: return "The authorization could not be obtained.";
  }
}

}  // namespace

Error statusError(Status status) {
  return Error(kErrorDomain, status, statusText(status) + " (" + std::to_string(status) + ")");
}

std::optional<Subject> processSubject(pid_t pid, uid_t uid) {
  auto startTime = ipc::processStartTime(pid);
  if (!startTime) return std::nullopt;
  return Subject{pid, *startTime, uid};
}

// Falls back to start time 0 when the own start time cannot be read, so the caller gets a subject
// in either case.
Subject currentProcessSubject() {
  pid_t pid = ::getpid();
  return processSubject(pid, ::geteuid()).value_or(Subject{pid, 0, ::geteuid()});
}

AuthorizationService& AuthorizationService::shared() {
  return *Platform::current().shared<AuthorizationService>([]() -> AuthorizationService* {
    if (auto answer = testSwitch(kAnswerSwitch)) {
      // An answer that cannot be parsed falls through to polkit.
      if (auto status = ScriptedAuthorizationService::parseAnswer(*answer))
        return new ScriptedAuthorizationService({*status});
    }
    return new PolkitAuthorizationService();
  });
}

ScriptedAuthorizationService::ScriptedAuthorizationService(std::vector<Status> script)
    : script_(script.begin(), script.end()) {}

std::optional<Status> ScriptedAuthorizationService::parseAnswer(const std::string& word) {
  if (word == "allow") return kSuccess;
  if (word == "deny") return kDenied;
  if (word == "cancel") return kCanceled;
  if (word == "error") return kInternal;
  char* end = nullptr;
  long value = std::strtol(word.c_str(), &end, 10);
  // strtol stops at the first character it cannot use: "-7" is read to the end, "maybe" stops at
  // the "m". An empty word is at its terminator from the start, so it needs a test of its own.
  if (word.empty() || *end != '\0') return std::nullopt;
  return static_cast<Status>(value);
}

Status ScriptedAuthorizationService::check(const Subject& subject, const std::string& right,
                                           bool allowInteraction) {
  runtime::MutexLock lock(mutex_);
  checks_.push_back({subject, right, allowInteraction});
  // A script of {kDenied, kSuccess} answers kDenied once, then kSuccess for each later check.
  if (!script_.empty()) {
    last_ = script_.front();
    script_.pop_front();
  }
  return last_;
}

std::vector<ScriptedAuthorizationService::Check> ScriptedAuthorizationService::checks() const {
  runtime::MutexLock lock(mutex_);
  return checks_;
}

Authorization::Authorization() {
  // A short read counts as a failure; makeExternalForm then gives none.
  haveReference_ =
      ::getrandom(reference_.data(), reference_.size(), 0) == static_cast<ssize_t>(reference_.size());
}

std::shared_ptr<Authorization> Authorization::create() {
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<Authorization>(new Authorization());
}

OptionalError Authorization::copyRights(const std::string& right, Flags flags) {
  // Asked before mutex_ is taken, since the check may wait for the user and holds() should not
  // wait with it. Of the flags only kInteractionAllowed has an effect here.
  Status status = AuthorizationService::shared().check(currentProcessSubject(), right,
                                                       (flags & kInteractionAllowed) != 0);
  if (status != kSuccess) return statusError(status);
  runtime::MutexLock lock(mutex_);
  if (std::find(rights_.begin(), rights_.end(), right) == rights_.end()) rights_.push_back(right);
  return std::nullopt;
}

bool Authorization::holds(const std::string& right) const {
  runtime::MutexLock lock(mutex_);
  return std::find(rights_.begin(), rights_.end(), right) != rights_.end();
}

std::optional<ExternalForm> Authorization::makeExternalForm() const {
  if (!haveReference_) return std::nullopt;
  return reference_;
}

}  // namespace platform::authorization
