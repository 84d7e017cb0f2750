/*
 * Delivers named notifications through numbered messages and a counter that tells observers
 * something new is there. `post` serializes the name and user information and hands the bytes to
 * `postMessage`. On the other side, the callback registered by `addObserver` calls `drain`, which
 * compares the counter with the last number seen, then reads, decodes and hands out what lies
 * between. `reset` ends this by clearing `alive`, cancelling the token and waiting for a running
 * drain, in that order.
 */
#include "platform/notify/DistributedNotificationCenter.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

#include "platform/core/Platform.h"
#include "platform/notify/Notify.h"
#include "platform/notify/internal/PostedMessages.h"
#include "platform/runtime/Mutex.h"

namespace platform::notify {

namespace {

// The session's posts of this centre stay apart from plain `notify_post` names.
std::string postNameFor(std::string_view name) { return "distributed:" + std::string(name); }

// Gives nothing unless the bytes are a dictionary whose "name" equals the observed name. A missing
// "userInfo" is valid and stays empty, but one that is not a dictionary rejects the whole message.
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
  State(std::string n, runtime::Executor* q, Handler h, uint64_t lastSeen)
      : name(std::move(n)), postName(postNameFor(name)), queue(q), handler(std::move(h)), seen(lastSeen) {}

  // Has to stay declared before `postName`, which is initialized from it; the constructor's `n`
  // has been moved from by then.
  const std::string name;
  const std::string postName;
  runtime::Executor* const queue;
  const Handler handler;
  int token = 0;  // set at registration
  // Atomic because the delivery loop and the queued tasks read it without holding the mutex.
  std::atomic<bool> alive{true};

  // One drain at a time, so that posts go out in order. Handlers run outside the lock,
  // with `draining` set; the next drain and a release wait for it.
  runtime::Mutex mutex;
  std::condition_variable idle;  // draining went back to false
  uint64_t seen QX_GUARDED_BY(mutex);  // the last post number handed out
  bool draining QX_GUARDED_BY(mutex) = false;
  std::thread::id drainer QX_GUARDED_BY(mutex);

  // A wake-up carries no post number, so each drain catches up to the counter itself. With 7 seen
  // and the counter at 10 it hands out 8, 9 and 10; a later wake-up for one of these finds first =
  // 11 and does nothing.
  void drain(const std::shared_ptr<State>& self) {
    uint64_t first = 0, last = 0;
    {
      runtime::MutexLock lock(mutex);
      lock.wait(idle, [&]() QX_REQUIRES(mutex) { return !draining; });
      // Checked after the wait, since the observation may have been released meanwhile.
      if (!alive) return;
      if (internal::lastPost(postName, &last) != NOTIFY_STATUS_OK) return;
      if (last < seen) {  // the session folder was made anew
        // Only the count is taken over: with 9 seen and a counter now at 2, this drain hands out
        // nothing and delivery goes on with post 3.
        seen = last;
        return;
      }
      // If 4 messages were kept and the counter stood at 10, the oldest would be 7, so an observer
      // that had seen 3 would start there and miss 4 to 6. The test also keeps the unsigned
      // subtraction from wrapping while there are few posts.
      uint64_t oldestKept = last > internal::kKeptMessages ? last - internal::kKeptMessages + 1 : 1;
      first = std::max(seen + 1, oldestKept);
      seen = last;
      draining = true;
      drainer = std::this_thread::get_id();
    }
    for (uint64_t number = first; number <= last && alive; ++number) {
      // A post that cannot be read or decoded is passed over for good, since `seen` has already
      // moved past it.
      auto bytes = internal::postedMessage(postName, number);
      if (!bytes) continue;
      auto note = decode(name, *bytes);
      if (!note) continue;
      if (queue == nullptr) {
        handler(*note);
      } else {
        // The task holds the state, so it survives a release, and checks `alive` again because the
        // release may come while the task is queued.
        queue->post([self, note = std::move(*note)] {
          if (self->alive) self->handler(note);
        });
      }
    }
    {
      runtime::MutexLock lock(mutex);
      draining = false;
      drainer = {};
    }
    // Wakes all waiters, since both further drains and a release may be waiting.
    idle.notify_all();
  }

  // Waits for a drain running on another thread; a handler that releases its own
  // observation does not wait for itself.
  void waitForDrain() {
    runtime::MutexLock lock(mutex);
    lock.wait(idle, [&]() QX_REQUIRES(mutex) { return !draining || drainer == std::this_thread::get_id(); });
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
  // Moved out first, so the observation is inactive at once and a nested reset finds nothing to
  // do. The local pointer keeps the state alive through the wait.
  std::shared_ptr<State> state = std::move(state_);
  if (!state) return;
  // Has to come before the wait: a drain that gets its turn afterwards then sees it and returns.
  state->alive = false;
  (void)notify_cancel(state->token);  // a token that is gone already has nothing to stop
  state->waitForDrain();
}

DistributedNotificationCenter& DistributedNotificationCenter::defaultCenter() {
  return *Platform::current().shared<DistributedNotificationCenter>(
      [] { return std::make_shared<DistributedNotificationCenter>(); });
}

DistributedNotificationCenter::Observation DistributedNotificationCenter::addObserver(
    std::string name, runtime::Executor* queue, Handler handler) {
  uint64_t seen = 0;
  // Read before registering, so a post that arrives between the two steps has a higher number and
  // is picked up by the next drain.
  if (internal::lastPost(postNameFor(name), &seen) != NOTIFY_STATUS_OK) return {};
  auto state = std::make_shared<Observation::State>(std::move(name), queue, std::move(handler), seen);
  // Weak, so that the callback does not keep the state alive; once the state is gone, a late call
  // does nothing.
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
  // The empty name needs its own check, because the "distributed:" prefix would turn it into a
  // post name that is not empty.
  uint32_t status =
      name.empty() ? NOTIFY_STATUS_INVALID_NAME : internal::postMessage(postNameFor(name), *bytes);
  if (status == NOTIFY_STATUS_OK) return std::nullopt;
  return Error(kDistributedErrorDomain, status,
               "The notification " + std::string(name) + " could not be posted.");
}

}  // namespace platform::notify
