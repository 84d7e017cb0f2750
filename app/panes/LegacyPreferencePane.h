#pragma once
// The PreferencePane adapter over a legacy pane object of the loader
// (platform/prefpanes/KwPreferencePane.h).
//
// Unselecting: every request gets exactly one reply. The pane answers cancel (reply
// false at once), now (reply true at once), later (the reply is kept; one kept before
// is answered false, as its switch was overtaken) or something else (logged, and taken
// as cancel). A kept reply is answered by the pane's do-unselect notification (true) or
// cancel-unselect notification (false), and only by those that this adapter's own pane
// posts; it is answered at most once and then dropped, so a second notification does
// nothing. Notifications arrive, and the kept reply runs, on the posting thread.
//
// The adapter observes the process's notification centre from construction until it is
// released.

#include <functional>
#include <memory>

#include "app/panes/PreferencePane.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/prefpanes/KwPreferencePane.h"
#include "platform/runtime/Mutex.h"

namespace mendrel {

class LegacyPreferencePane final : public PreferencePane {
 public:
  using Notification = platform::notify::NotificationCenter::Notification;

  explicit LegacyPreferencePane(std::shared_ptr<platform::prefpanes::KwPreferencePane> pane);
  ~LegacyPreferencePane() override;

  const std::shared_ptr<platform::prefpanes::KwPreferencePane> pane;

  void willResignActive() override;
  void willUnselect() override;
  void didUnselect() override;
  void reloadMainView(Completion completion) override;
  void popNavigationStack() override {}
  void willSelect(Completion completion) override;
  void shouldUnselect(std::function<void(bool)> reply) override;
  void revealElement(const std::string& forKey) override;
  void handleOpenParameter(const Settings::VEDescCodable& veDesc) override;
  void openDocument(const std::string& url) override;
  void setNavigation(const Settings::SettingsNavigationPath& path) override {}
  void undoLast() override {}

  // The notification handlers; a notification from another sender is ignored.
  void finishPaneSwitchWithNotification(const Notification& notification);
  void cancelPaneSwitchWithNotification(const Notification& notification);

  // Whether a reply waits for the pane's later answer.
  bool isWaitingForUnselect() const;

 private:
  // Shared with the observers, so a notification that arrives while the adapter goes
  // away finds the state still there.
  struct ReplyState {
    const void* pane;
    platform::runtime::Mutex mutex;
    std::function<void(bool)> shouldUnselectReply QX_GUARDED_BY(mutex);
    enum class Answer { proceed, stay };
    void answer(const Notification& notification, Answer answer);
  };

  std::shared_ptr<ReplyState> state_;
  platform::notify::NotificationCenter::Observation doUnselect_;
  platform::notify::NotificationCenter::Observation cancelUnselect_;
};

}  // namespace mendrel
