#pragma once
// The login session's notification centre: a notification posted by any process of the
// session, this one included, reaches every observer of its name in every process, with
// its user information (a property-list dictionary, or none).
//
// Posts travel as numbered messages beside the name's post counter in the session's
// notify folder (see Notify.h), so only processes of the same user can post. Anything
// a notification carries is outside input: observers check what they read.
//
// Delivery: an observer registered with a queue has its handler run on that executor;
// one without a queue has it run on a thread of the shared pool, the thread that
// delivers the post. Either way an observer gets the notifications of its name in the
// order they were posted, each once, from the first post after its registration. An
// observer that falls more than the kept number of posts behind (see
// internal/PostedMessages.h) misses the oldest of them.
//
// Threading: every operation may be called from any thread. Releasing an Observation
// stops its deliveries: no handler call starts after `reset()` returns (one already
// running on another thread finishes). The queue must outlive the Observation.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Error.h"
#include "platform/plist/Value.h"
#include "platform/runtime/Executor.h"

namespace platform::notify {

inline constexpr const char* kDistributedErrorDomain = "platform.notify";

class DistributedNotificationCenter {
 public:
  using UserInfo = plist::Dictionary;
  struct Notification {
    std::string name;
    std::optional<UserInfo> userInfo;
  };
  using Handler = std::function<void(const Notification&)>;

  // Removes its observer when released. Move-only.
  class Observation {
   public:
    struct State;
    Observation() = default;
    explicit Observation(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Observation(Observation&&) noexcept = default;
    Observation& operator=(Observation&& other) noexcept;
    ~Observation();
    void reset();
    bool isActive() const { return state_ != nullptr; }

   private:
    std::shared_ptr<State> state_;
  };

  // The centre of the installed Platform.
  static DistributedNotificationCenter& defaultCenter();

  // `queue` null: the handler runs on the delivering pool thread. An inactive
  // Observation when the session's notify folder cannot be used.
  [[nodiscard]] Observation addObserver(std::string name, runtime::Executor* queue, Handler handler);

  // An Error (domain kDistributedErrorDomain, the code a Notify.h status) when the name
  // is empty or too long, the user information cannot be written as a property list or
  // is larger than a message may be, or the notify folder fails.
  OptionalError post(std::string_view name, const std::optional<UserInfo>& userInfo = std::nullopt);
};

}  // namespace platform::notify
