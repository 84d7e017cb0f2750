/*
 * Turns calls on the service into JSON messages for one extension, and routes what comes back to
 * the waiting completions or to the provider. A question is stored under a fresh id, with its
 * deadline and the generation of its connection, before it is sent. An answer, the deadline, the
 * end of the connection and the destructor all compete for that entry under the lock; the one that
 * removes it runs the completion. Completions, provider callbacks and sends run with the lock
 * released, so they may call the service again.
 */
#include "platform/extensions/SettingsService.h"

#include <nlohmann/json.hpp>

#include "platform/extensions/BoundedJson.h"
#include "platform/extensions/HostingBackend.h"
#include "platform/extensions/HostingWire.h"
#include "platform/log/Log.h"
#include "platform/runtime/Executor.h"

namespace Settings {

using nlohmann::json;
using platform::log::Level;

SettingsService::SettingsService(SettingsExtension extension,
                                 std::weak_ptr<SettingsHostServiceProvider> delegate)
    : extension_(std::move(extension)), delegate_(std::move(delegate)) {}

// Takes the connection and the questions out under the lock, then closes and answers without it.
// Timers and connection callbacks hold only weak pointers, which can no longer be locked at this
// point, so none of them answers the same question.
SettingsService::~SettingsService() {
  std::map<int64_t, Question> pending;
  std::shared_ptr<ExtensionConnection> connection;
  {
    platform::runtime::MutexLock lock(mutex_);
    pending.swap(pending_);
    connection = std::move(connection_);
  }
  if (connection) connection->close();
  for (auto& [id, question] : pending)
    answerDefault(question.completion, failure(kYpAddonryHostingEnded, std::string("answer ") + question.type));
}

void SettingsService::isAvailable(std::function<void(AvailabilityType)> completion) {
  ask("isAvailable", std::move(completion));
}

void SettingsService::getSidebarItems(std::function<void(SidebarItemsAnswer)> completion) {
  ask("getSidebarItems", std::move(completion));
}

void SettingsService::getSidebarSections(std::function<void(std::vector<SidebarSection>)> completion) {
  ask("getSidebarSections", std::move(completion));
}

void SettingsService::openURL(const std::string& url) {
  // This starts the extension if need be. When that fails the URL is dropped, and the log entry
  // made by connection() is the only trace.
  auto live = connection();
  if (live.first) live.first->send({{"type", "openURL"}, {"url", url}});
}

void SettingsService::answerDefault(Pending& pending, const platform::Error& why) {
  std::visit(
      [&why](auto& f) {
        using F = std::decay_t<decltype(f)>;
        // Calling an empty std::function would throw, so a caller that passed none is skipped.
        if (!f) return;
        if constexpr (std::is_same_v<F, std::function<void(AvailabilityType)>>) {
          f(AvailabilityType::unknown);
        } else if constexpr (std::is_same_v<F, std::function<void(SidebarItemsAnswer)>>) {
          f(why);
        } else {
          // Only the sections completion is left here; it gets an empty list.
          f({});
        }
      },
      pending);
}

// `what` is spliced into the sentence: most codes need a verb phrase such as "answer
// getSidebarItems", the incompatible one a noun phrase such as "sidebar items". The default case
// also serves kYpAddonryLaunchFailed.
platform::Error SettingsService::failure(int64_t code, const std::string& what) const {
  switch (code) {
    case kYpAddonryHostingEnded:
      return platform::Error(YpAddonryErrorDomain, code,
                             "The service of " + extension_.id() + " went away before it could " + what + ".");
    case kYpAddonryExtensionExited:
      return platform::Error(YpAddonryErrorDomain, code,
                             "The extension " + extension_.id() + " ended before it could " + what + ".");
    case kYpAddonryIncompatible:
      return platform::Error(YpAddonryErrorDomain, code,
                             "The extension " + extension_.id() + " sent what cannot be read as its " + what + ".");
    default:
      return platform::Error(YpAddonryErrorDomain, code,
                             "The extension " + extension_.id() + " cannot be reached to " + what + ".");
  }
}

void SettingsService::ask(const char* type, Pending completion) {
  auto [live, generation] = connection();
  if (live) {
    // The connection may end in between; then its end has answered for it.
    auto current = [&, live = live, generation = generation]() QX_REQUIRES(mutex_) {
      return generation == generation_ && connection_ == live;
    };
    // Ids start at 1, so 0 means that the connection was gone before one was handed out.
    int64_t id = 0;
    {
      platform::runtime::MutexLock lock(mutex_);
      if (current()) id = nextID_++;
    }
    if (id != 0) {
      // A weak pointer, so that a waiting timer does not keep the service alive.
      std::weak_ptr<SettingsService> weak = weak_from_this();
      auto deadline = platform::runtime::Timer::oneShot(limits::kAnswerTimeout,
                                                        platform::runtime::concurrentExecutor(), [weak, id] {
                                                          if (auto self = weak.lock()) self->timedOut(id);
                                                        });
      bool asked = false;
      {
        platform::runtime::MutexLock lock(mutex_);
        // Checked again because the lock was released while the timer was made. The completion is
        // moved only if the question is stored; otherwise it is still whole for the default answer
        // below.
        if (current()) {
          pending_.emplace(id, Question{generation, type, std::move(completion), std::move(deadline)});
          asked = true;
        }
      }
      if (asked) {
        // Sent only after the question is stored: the answer may arrive on another thread at once,
        // and received() drops an id it does not find.
        live->send({{"type", type}, {"id", id}});
        return;
      }
    }
  }
  // Answer as a backend would: later, on another thread.
  platform::Error why =
      failure(live ? kYpAddonryExtensionExited : kYpAddonryLaunchFailed, std::string("answer ") + type);
  // The task owns the completion and the error and does not refer to the service, so the answer is
  // given even if the service is gone by then.
  platform::runtime::concurrentExecutor().post(
      [completion = std::move(completion), why = std::move(why)]() mutable { answerDefault(completion, why); });
}

void SettingsService::timedOut(int64_t id) {
  std::optional<Question> question;
  {
    platform::runtime::MutexLock lock(mutex_);
    auto it = pending_.find(id);
    // An answer, or the end of the connection, was faster and has taken the question.
    if (it == pending_.end()) return;
    question = std::move(it->second);
    pending_.erase(it);
  }
  platform::Error why =
      wire::timedOut(extension_.id(), (std::string("answer ") + question->type).c_str(), limits::kAnswerTimeout);
  platform::log::defaultLog().log(Level::Error, "%{public}s", {why.localizedDescription});
  answerDefault(question->completion, why);
}

std::pair<std::shared_ptr<ExtensionConnection>, uint64_t> SettingsService::connection() {
  uint64_t generation = 0;
  {
    platform::runtime::MutexLock lock(mutex_);
    // A caller that waited uses the connection made meanwhile. If that attempt failed, it finds
    // none and makes its own.
    lock.wait(connected_, [&]() QX_REQUIRES(mutex_) { return !connecting_; });
    if (connection_) return {connection_, generation_};
    connecting_ = true;
    // Stored in generation_ only on success, so a failed attempt uses up no number; connecting_
    // keeps others from picking the same one.
    generation = generation_ + 1;
  }
  // Starting the process and the first message run without the lock; the connection is
  // published once its "open" is on its way, so every question follows it.
  auto connected = hostingBackend().connect(extension_);
  std::shared_ptr<ExtensionConnection> connection;
  if (connected) {
    connection = *connected;
    connection->send(wire::openMessage("service", extension_.id()));
  }
  {
    platform::runtime::MutexLock lock(mutex_);
    // Reset after a failure too, or the waiting callers would never get past their wait.
    connecting_ = false;
    if (connection) {
      connection_ = connection;
      generation_ = generation;
    }
  }
  connected_.notify_all();
  if (!connection) {
    platform::log::defaultLog().log(Level::Error, "Cannot reach the service of %{public}s: %{public}s",
                                    {extension_.id(), connected.error().localizedDescription});
    return {nullptr, 0};
  }
  std::weak_ptr<SettingsService> weak = weak_from_this();
  // Started after the connection is published: ended() ignores a generation that is not the
  // current one, so an end handled earlier would leave a dead connection in place.
  connection->start({
      .message =
          [weak, generation](const json& m) {
            if (auto self = weak.lock()) self->received(generation, m);
          },
      .closed =
          [weak, generation](const platform::Error&) {
            if (auto self = weak.lock()) self->ended(generation);
          },
  });
  return {connection, generation};
}

void SettingsService::received(uint64_t generation, const json& m) {
  const std::string type = wire::text(m, "type").value_or("");
  auto drop = [&](const char* why) {
    platform::log::defaultLog().log(Level::Error,
                                    "Dropping %{public}s service message from %{public}s: %{private}s",
                                    {why, extension_.id(), excerpt(m)});
  };

  if (type == "availability" || type == "sidebarItems" || type == "sidebarSections") {
    auto id = wire::integer(m, "id");
    if (!id) return drop("malformed");
    std::optional<Pending> pending;
    platform::runtime::Timer deadline;
    {
      platform::runtime::MutexLock lock(mutex_);
      auto it = pending_.find(*id);
      // An id that was asked on another connection is left alone.
      if (it != pending_.end() && it->second.generation == generation) {
        pending = std::move(it->second.completion);
        // Moved out of the locked scope, so the timer is destroyed with the mutex released; its
        // callback takes the same mutex.
        deadline = std::move(it->second.deadline);
        pending_.erase(it);
      }
    }
    if (!pending) return drop("unasked");
    bool answered = false;
    // The stored completion and the message type must both fit. A "sidebarItems" message with the
    // id of an isAvailable question passes none of the three branches and ends up as mismatched.
    if (auto* f = std::get_if<std::function<void(AvailabilityType)>>(&*pending);
        f && type == "availability") {
      auto raw = wire::integer(m, "value");
      auto value = raw ? availabilityType(static_cast<int>(*raw)) : std::nullopt;
      // The cast above may wrap: 4294967297 becomes 1, a valid type. Checking the wide number
      // discards such a result.
      if (raw && (*raw < INT32_MIN || *raw > INT32_MAX)) value.reset();
      if (*f) (*f)(value.value_or(AvailabilityType::unknown));
      answered = true;
    } else if (auto* f = std::get_if<std::function<void(SidebarItemsAnswer)>>(&*pending);
               f && type == "sidebarItems") {
      auto items = m.contains("items") ? wire::itemsFrom(m["items"]) : std::nullopt;
      if (!items) drop("malformed");
      if (*f) {
        if (items) {
          (*f)(std::move(*items));
        } else {
          (*f)(failure(kYpAddonryIncompatible, "sidebar items"));
        }
      }
      answered = true;
    } else if (auto* f = std::get_if<std::function<void(std::vector<SidebarSection>)>>(&*pending);
               f && type == "sidebarSections") {
      auto sections = m.contains("sections") ? wire::sectionsFrom(m["sections"]) : std::nullopt;
      // This completion cannot carry an error, so an unreadable list reaches the caller as an
      // empty one and only the log tells the difference.
      if (!sections) drop("malformed");
      if (*f) (*f)(sections.value_or(std::vector<SidebarSection>{}));
      answered = true;
    }
    if (!answered) {
      // An answer of the wrong kind: the question still gets its default.
      drop("mismatched");
      answerDefault(*pending, failure(kYpAddonryIncompatible, "answer to another question"));
    }
    return;
  }

  // Locked once and held until the callback returns. Messages are checked before the provider is,
  // so malformed ones are logged even when it is gone.
  std::shared_ptr<SettingsHostServiceProvider> provider = delegate_.lock();
  if (type == "updateSidebar") {
    auto items = m.contains("items") ? wire::itemsFrom(m["items"]) : std::nullopt;
    if (!items) return drop("malformed");
    if (provider) provider->updateSidebar(*items);
  } else if (type == "updateAvailability") {
    auto available = wire::boolean(m, "available");
    if (!available) return drop("malformed");
    if (provider)
      provider->updateAvailability(*available ? SettingsHostServiceProvider::Availability::available
                                              : SettingsHostServiceProvider::Availability::unavailable);
  } else if (type == "openTransaction") {
    auto reason = wire::text(m, "reason");
    if (!reason) return drop("malformed");
    if (provider) provider->openTransaction(*reason, wire::text(m, "description"));
  } else if (type == "closeTransaction") {
    if (provider) provider->closeTransaction();
  } else {
    drop("unknown");
  }
}

void SettingsService::ended(uint64_t generation) {
  std::vector<Question> answers;
  std::shared_ptr<ExtensionConnection> connection;
  {
    platform::runtime::MutexLock lock(mutex_);
    // A late end of an older connection must not take down its successor: with generation 2
    // current, the end of 1 is ignored.
    if (generation != generation_) return;
    // With the member cleared, the next question starts the extension again.
    connection = std::move(connection_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.generation == generation) {
        answers.push_back(std::move(it->second));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Answered after the lock is released, since a completion may ask again right away.
  for (Question& q : answers)
    answerDefault(q.completion, failure(kYpAddonryExtensionExited, std::string("answer ") + q.type));
}

}  // namespace Settings
