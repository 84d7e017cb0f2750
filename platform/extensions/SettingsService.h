#pragma once
// The per-extension service: questions the host asks a settings extension outside any
// hosting (is its pane available, which sidebar items and sections does it supply), URLs
// handed to it, and the four callbacks of `SettingsHostServiceProvider` by which the
// extension tells its host of its sidebar items, its availability and its transactions.
//
// The service reaches the extension through the installed HostingBackend on first use
// and keeps that connection while it lives; after the extension ended, the next question
// starts it again.
//
// Completions run exactly once, on any thread (a backend's thread, or the caller's
// when the service goes away). When the extension cannot be started, ends before it
// answers, does not answer within limits::kAnswerTimeout (a later answer is dropped),
// or the service goes away first, the answer is the default: `unknown`, or no sections.
// The sidebar items come with that error instead (in YpAddonryErrorDomain; an answer
// that cannot be read is one too), so that a list the extension sent, empty or not, is
// told apart from one it never sent. The provider's callbacks arrive on the backend's
// thread; the service holds its provider weakly. Thread-safe.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <condition_variable>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/core/Error.h"
#include "platform/extensions/AvailabilityType.h"
#include "platform/extensions/HostProtocols.h"
#include "platform/extensions/SettingsExtension.h"
#include "platform/extensions/SidebarItem.h"
#include "platform/runtime/Mutex.h"
#include "platform/runtime/Timer.h"

namespace Settings {

class ExtensionConnection;

class SettingsService : public std::enable_shared_from_this<SettingsService> {
 public:
  SettingsService(SettingsExtension extension, std::weak_ptr<SettingsHostServiceProvider> delegate);
  ~SettingsService();
  SettingsService(const SettingsService&) = delete;
  SettingsService& operator=(const SettingsService&) = delete;

  const SettingsExtension& extension() const { return extension_; }

  void isAvailable(std::function<void(AvailabilityType)> completion);
  using SidebarItemsAnswer = platform::Expected<std::vector<SidebarItem>>;
  void getSidebarItems(std::function<void(SidebarItemsAnswer)> completion);
  void getSidebarSections(std::function<void(std::vector<SidebarSection>)> completion);
  // Hands the URL to the extension; nothing comes back.
  void openURL(const std::string& url);

 private:
  using Pending =
      std::variant<std::function<void(AvailabilityType)>, std::function<void(SidebarItemsAnswer)>,
                   std::function<void(std::vector<SidebarSection>)>>;

  struct Question {
    uint64_t generation;  // of the connection it was asked on
    const char* type;
    Pending completion;
    platform::runtime::Timer deadline;
  };

  // Sends a question and keeps its completion under a fresh id.
  void ask(const char* type, Pending completion);
  // The question has waited too long: it gets its default answer.
  void timedOut(int64_t id);
  // The live connection and its generation, started when there is none; none when the
  // extension cannot be started.
  std::pair<std::shared_ptr<ExtensionConnection>, uint64_t> connection();
  void received(uint64_t generation, const nlohmann::json& message);
  void ended(uint64_t generation);
  // The default answer, given because of `why`.
  static void answerDefault(Pending& pending, const platform::Error& why);
  platform::Error failure(int64_t code, const std::string& what) const;

  const SettingsExtension extension_;
  const std::weak_ptr<SettingsHostServiceProvider> delegate_;

  platform::runtime::Mutex mutex_;
  // One connection is made at a time; the others wait for it.
  bool connecting_ QX_GUARDED_BY(mutex_) = false;
  std::condition_variable connected_;  // connecting_ went back to false
  std::shared_ptr<ExtensionConnection> connection_ QX_GUARDED_BY(mutex_);
  // Counts connections, so the end of an old one is told apart.
  uint64_t generation_ QX_GUARDED_BY(mutex_) = 0;
  int64_t nextID_ QX_GUARDED_BY(mutex_) = 1;
  std::map<int64_t, Question> pending_ QX_GUARDED_BY(mutex_);  // by id
};

}  // namespace Settings
