#include "platform/notify/DistributedNotificationCenter.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/core/Platform.h"
#include "platform/notify/Notify.h"
#include "platform/notify/internal/PostedMessages.h"

namespace platform::notify {

namespace {

// The session's posts of this centre stay apart from plain `notify_post` names.
std::string postNameFor(std::string_view name) { return "distributed:" + std::string(name); }

std::optional<DistributedNotificationCenter::Notification> decode(const std::string& name,
                                                                  const std::vector<uint8_t>& bytes) {
  auto parsed = plist::parse(std::span<const uint8_t>(bytes));
  if (!parsed) return std::nullopt;
  const plist::Dictionary* message = parsed->dictionary();
  if (message == nullptr) return std::nullopt;
  auto named = message->find("name");
  if (named == message->end() || !named->second.string() || *named->second.string() != name)
    return std::nullopt;
  DistributedNotificationCenter::Notification note{name, std::nullopt};
  if (auto info = message->find("userInfo"); info != message->end()) {
    if (!info->second.dictionary()) return std::nullopt;
    note.userInfo = *info->second.dictionary();
  }
  return note;
}

}  // namespace

struct DistributedNotificationCenter::Observation::State {
  State(std::string n, runtime::Executor* q, Handler h)
      : name(std::move(n)), postName(postNameFor(name)), queue(q), handler(std::move(h)) {}

  const std::string name;
  const std::string postName;
  runtime::Executor* const queue;
  const Handler handler;
  // One drain at a time, so that posts go out in order. Recursive: a handler may release
  // its own observation.
  std::recursive_mutex mutex;
  uint64_t seen = 0;  // the last post number handed out
  int token = 0;
  std::atomic<bool> alive{true};

  void drain(const std::shared_ptr<State>& self) {
    std::lock_guard lock(mutex);
    if (!alive) return;
    uint64_t last = 0;
    if (internal::lastPost(postName, &last) != NOTIFY_STATUS_OK) return;
    if (last < seen) {  // the session folder was made anew
      seen = last;
      return;
    }
    uint64_t oldestKept = last > internal::kKeptMessages ? last - internal::kKeptMessages + 1 : 1;
    uint64_t first = std::max(seen + 1, oldestKept);
    seen = last;
    for (uint64_t number = first; number <= last && alive; ++number) {
      auto bytes = internal::postedMessage(postName, number);
      if (!bytes) continue;
      auto note = decode(name, *bytes);
      if (!note) continue;
      if (queue == nullptr) {
        handler(*note);
      } else {
        queue->post([self, note = std::move(*note)] {
          if (self->alive) self->handler(note);
        });
      }
    }
  }
};

DistributedNotificationCenter::Observation& DistributedNotificationCenter::Observation::operator=(
    Observation&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
  }
  return *this;
}

DistributedNotificationCenter::Observation::~Observation() { reset(); }

void DistributedNotificationCenter::Observation::reset() {
  std::shared_ptr<State> state = std::move(state_);
  if (!state) return;
  state->alive = false;
  (void)notify_cancel(state->token);  // a token that is gone already has nothing to stop
  // Waits for a drain running on another thread.
  std::lock_guard lock(state->mutex);
}

DistributedNotificationCenter& DistributedNotificationCenter::defaultCenter() {
  return *Platform::current().shared<DistributedNotificationCenter>(
      [] { return std::make_shared<DistributedNotificationCenter>(); });
}

DistributedNotificationCenter::Observation DistributedNotificationCenter::addObserver(
    std::string name, runtime::Executor* queue, Handler handler) {
  auto state = std::make_shared<Observation::State>(std::move(name), queue, std::move(handler));
  if (internal::lastPost(state->postName, &state->seen) != NOTIFY_STATUS_OK) return {};
  std::weak_ptr<Observation::State> weak = state;
  uint32_t status =
      notify_register_dispatch(state->postName, &state->token, runtime::concurrentExecutor(), [weak](int) {
        if (auto self = weak.lock()) self->drain(self);
      });
  if (status != NOTIFY_STATUS_OK) return {};
  return Observation(std::move(state));
}

OptionalError DistributedNotificationCenter::post(std::string_view name,
                                                  const std::optional<UserInfo>& userInfo) {
  plist::Dictionary message{{"name", std::string(name)}};
  if (userInfo) message["userInfo"] = *userInfo;
  auto bytes = plist::serialize(plist::Value(std::move(message)), plist::Format::Binary);
  if (!bytes) {
    return Error(kDistributedErrorDomain, NOTIFY_STATUS_INVALID_REQUEST,
                 "The notification " + std::string(name) +
                     " cannot be written: " + bytes.error().localizedDescription);
  }
  uint32_t status =
      name.empty() ? NOTIFY_STATUS_INVALID_NAME : internal::postMessage(postNameFor(name), *bytes);
  if (status == NOTIFY_STATUS_OK) return std::nullopt;
  return Error(kDistributedErrorDomain, status,
               "The notification " + std::string(name) + " could not be posted.");
}

}  // namespace platform::notify
