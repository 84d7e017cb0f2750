#pragma once
// The process's own notification centre.
//
// Observers register for a name, optionally only from one sender (a sender is an object
// identity, compared by address). `post` calls every matching observer synchronously on
// the posting thread, in the order they were added. An observer added during a post is
// not called by that post; one removed during a post is not called afterwards. After
// removal returns, no new call of that observer starts (a call already running on another
// thread finishes).
//
// `defaultCenter()` is the centre of the installed Platform. Thread-safe.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace platform::notify {

// Posted by the platform when the user's current locale changes.
inline constexpr std::string_view kCurrentLocaleDidChangeNotification = "platform.currentLocaleDidChange";

class NotificationCenter {
 public:
  using UserInfo = std::map<std::string, std::any>;
  struct Notification {
    std::string name;
    const void* sender = nullptr;
    UserInfo userInfo;
  };
  using Handler = std::function<void(const Notification&)>;
  using Token = uint64_t;

  // Removes its observer when released. Move-only.
  class Observation {
   public:
    Observation() = default;
    Observation(Observation&& other) noexcept;
    Observation& operator=(Observation&& other) noexcept;
    ~Observation();
    void reset();
    Token token() const { return token_; }

   private:
    friend class NotificationCenter;
    struct State;
    Observation(std::weak_ptr<State> state, Token token) : state_(std::move(state)), token_(token) {}
    std::weak_ptr<State> state_;
    Token token_ = 0;
  };

  NotificationCenter();
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  static NotificationCenter& defaultCenter();

  // `observer` is the identity that `removeObserver(observer, name)` matches (may be
  // null); `sender` null means from any sender.
  Token addObserver(const void* observer, std::string name, const void* sender, Handler handler);
  [[nodiscard]] Observation observe(std::string name, const void* sender, Handler handler);

  void removeObserver(Token token);
  // Every registration of `observer` for `name`, whatever sender it named.
  void removeObserver(const void* observer, std::string_view name);

  void post(std::string_view name, const void* sender = nullptr, UserInfo userInfo = {});

 private:
  std::shared_ptr<Observation::State> state_;
};

}  // namespace platform::notify
