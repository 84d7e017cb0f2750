/*
 * Calls handlers on the posting thread, matching name and sender against a mutex-guarded list of
 * shared entries. Registration appends an entry and hands out its token; removal clears the
 * entry's flag and drops it from the list. Posting copies the matching entries under the lock,
 * then runs them after releasing it, checking the flag before each call. Handles hold the list
 * only weakly, so one may outlive its centre.
 */
#include "platform/notify/NotificationCenter.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/core/Platform.h"
#include "platform/runtime/Mutex.h"

namespace platform::notify {

struct NotificationCenter::Observation::State {
  struct Entry {
    Token token;
    const void* observer;
    std::string name;
    const void* sender;
    Handler handler;
    // Cleared on removal while a post may still hold the entry in its own list; this is what stops
    // that post from calling it.
    std::atomic<bool> active{true};
  };

  runtime::Mutex mutex;
  // Starts at 1, so token 0, which an empty or moved-from handle carries, matches no entry.
  Token nextToken QX_GUARDED_BY(mutex) = 1;
  std::vector<std::shared_ptr<Entry>> entries QX_GUARDED_BY(mutex);

  void remove(Token token) {
    runtime::MutexLock lock(mutex);
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e->token == token; });
    if (it == entries.end()) return;
    (*it)->active = false;
    entries.erase(it);
  }
};

NotificationCenter::Observation::Observation(Observation&& other) noexcept
    : state_(std::move(other.state_)), token_(std::exchange(other.token_, 0)) {}

NotificationCenter::Observation& NotificationCenter::Observation::operator=(Observation&& other) noexcept {
  if (this != &other) {
    // The old observer goes first: overwriting the weak pointer alone would leave it registered
    // with no handle to remove it.
    reset();
    state_ = std::move(other.state_);
    token_ = std::exchange(other.token_, 0);
  }
  return *this;
}

NotificationCenter::Observation::~Observation() { reset(); }

void NotificationCenter::Observation::reset() {
  if (auto state = state_.lock()) state->remove(token_);
  state_.reset();
  token_ = 0;
}

NotificationCenter::NotificationCenter() : state_(std::make_shared<Observation::State>()) {}

NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
  return *Platform::current().shared<NotificationCenter>(
      [] { return std::make_shared<NotificationCenter>(); });
}

NotificationCenter::Token NotificationCenter::addObserver(const void* observer, std::string name,
                                                          const void* sender, Handler handler) {
  auto entry = std::make_shared<Observation::State::Entry>();
  entry->observer = observer;
  entry->name = std::move(name);
  entry->sender = sender;
  entry->handler = std::move(handler);
  runtime::MutexLock lock(state_->mutex);
  entry->token = state_->nextToken++;
  state_->entries.push_back(entry);
  return entry->token;
}

NotificationCenter::Observation NotificationCenter::observe(std::string name, const void* sender,
                                                            Handler handler) {
  // With a null observer, removeObserver(nullptr, name) takes these registrations out as well.
  Token token = addObserver(nullptr, std::move(name), sender, std::move(handler));
  return Observation(state_, token);
}

void NotificationCenter::removeObserver(Token token) { state_->remove(token); }

void NotificationCenter::removeObserver(const void* observer, std::string_view name) {
  runtime::MutexLock lock(state_->mutex);
  auto& entries = state_->entries;
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [&](const auto& e) {
                                 if (e->observer != observer || e->name != name) return false;
                                 e->active = false;
                                 return true;
                               }),
                entries.end());
}

void NotificationCenter::post(std::string_view name, const void* sender, UserInfo userInfo) {
  std::vector<std::shared_ptr<Observation::State::Entry>> matching;
  {
    runtime::MutexLock lock(state_->mutex);
    for (const auto& e : state_->entries)
      if (e->name == name && (e->sender == nullptr || e->sender == sender)) matching.push_back(e);
  }
  Notification note{std::string(name), sender, std::move(userInfo)};
  // The lock is free here, so a handler may add, remove or post on this centre without deadlock.
  for (const auto& e : matching)
    if (e->active) e->handler(note);
}

}  // namespace platform::notify
