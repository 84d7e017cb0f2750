/*
 * Forwards the app's pane calls to a legacy pane object and turns that object's answers into
 * completions and replies. Most calls pass straight through. Leaving a pane is the exception: the
 * pane may put off its answer, and the reply then waits in a small state shared with two
 * notification observers until one of them, or a newer request, takes it out. Whoever takes the
 * reply out under the mutex is the one who runs it, after unlocking.
 */
#include "app/panes/LegacyPreferencePane.h"

#include "app/Shared/AppLog.h"
#include "platform/prefpanes/Errors.h"
#include "platform/system/URL.h"

namespace mendrel {

namespace prefpanes = platform::prefpanes;
using platform::OptionalError;

LegacyPreferencePane::LegacyPreferencePane(std::shared_ptr<prefpanes::KwPreferencePane> pane)
    : pane(std::move(pane)), state_(std::make_shared<ReplyState>()) {
  // Set before the observers are registered, so an early notification is already compared with the
  // right pane. The pointer serves for this comparison alone.
  state_->pane = this->pane.get();
  auto& center = platform::notify::NotificationCenter::defaultCenter();
  std::weak_ptr<ReplyState> weak = state_;
  doUnselect_ = center.observe(prefpanes::kKwPreferencePaneDoUnselectNotification, nullptr,
                               [weak](const Notification& n) {
                                 if (auto s = weak.lock()) s->answer(n, ReplyState::Answer::proceed);
                               });
  cancelUnselect_ = center.observe(prefpanes::kKwPreferencePaneCancelUnselectNotification, nullptr,
                                   [weak](const Notification& n) {
                                     if (auto s = weak.lock()) s->answer(n, ReplyState::Answer::stay);
                                   });
}

// Members are destroyed in reverse order of declaration, so both observations go before the
// adapter lets go of the state and the pane.
LegacyPreferencePane::~LegacyPreferencePane() = default;

void LegacyPreferencePane::ReplyState::answer(const Notification& notification, Answer answer) {
  if (notification.sender != pane) return;
  std::function<void(bool)> reply;
  {
    platform::runtime::MutexLock lock(mutex);
    // Taking the reply empties the slot in the same locked step, so of two racing notifications
    // one finds nothing. The call comes after the lock ends, as the reply may ask this adapter
    // again and would then wait for a mutex its own thread holds.
    reply = std::exchange(shouldUnselectReply, nullptr);
  }
  if (reply) reply(answer == Answer::proceed);
}

void LegacyPreferencePane::finishPaneSwitchWithNotification(const Notification& notification) {
  state_->answer(notification, ReplyState::Answer::proceed);
}

void LegacyPreferencePane::cancelPaneSwitchWithNotification(const Notification& notification) {
  state_->answer(notification, ReplyState::Answer::stay);
}

// A snapshot: a notification on another thread can take the reply right after the lock is
// released.
bool LegacyPreferencePane::isWaitingForUnselect() const {
  platform::runtime::MutexLock lock(state_->mutex);
  return static_cast<bool>(state_->shouldUnselectReply);
}

void LegacyPreferencePane::willResignActive() { pane->willResignActive(); }
void LegacyPreferencePane::willUnselect() { pane->willUnselect(); }
void LegacyPreferencePane::didUnselect() { pane->didUnselect(); }

void LegacyPreferencePane::reloadMainView(Completion completion) {
  pane->reloadMainView([completion](const OptionalError& error) {
    // Calling an empty `std::function` throws, so a caller without a completion is allowed for
    // here.
    if (completion) completion(error);
  });
}

void LegacyPreferencePane::willSelect(Completion completion) {
  pane->willSelect(
      [completion](int64_t) {
        if (completion) completion(std::nullopt);
      },
      [completion](const OptionalError& error) {
        appLog(error ? error->localizedDescription : std::string("unknown"), LogLevel::Error);
        // The caller is told too, so its selection does not wait for ever.
        if (completion) {
          // A failure without an error gets a made-up one, because no error is how success is
          // reported above.
          completion(error ? error
                           : OptionalError(
                                 platform::Error(prefpanes::kErrorDomain, prefpanes::kPaneError, "unknown")));
        }
      });
}

void LegacyPreferencePane::shouldUnselect(std::function<void(bool)> reply) {
  switch (pane->shouldUnselect()) {
    case prefpanes::kUnselectCancel: reply(false); break;
    case prefpanes::kUnselectNow: reply(true); break;
    case prefpanes::kUnselectLater: {
      // A reply kept from before is answered now: its switch was overtaken by this one.
      std::function<void(bool)> overtaken;
      {
        platform::runtime::MutexLock lock(state_->mutex);
        // The new reply goes in as the old one comes out, so a notification in between cannot find
        // the slot empty.
        overtaken = std::exchange(state_->shouldUnselectReply, std::move(reply));
      }
      if (overtaken) overtaken(false);
      break;
    }
    default:
      // An answer outside the protocol counts as cancel, so the caller is not left waiting.
      appLog("unknown should unselect reply", LogLevel::Error);
      reply(false);
      break;
  }
}

void LegacyPreferencePane::revealElement(const std::string& forKey) { pane->revealElement(forKey); }

void LegacyPreferencePane::handleOpenParameter(const Settings::VEDescCodable& veDesc) {
  const Settings::VEDescCodable& desc = veDesc.asDescPtr();
  pane->handleOpenParameter(desc.descriptorType, desc.data);
}

void LegacyPreferencePane::openDocument(const std::string& url) {
  // A URL that yields no file path is dropped without a word to the pane.
  if (auto path = platform::system::filePathFromURL(url)) pane->openDocument(*path);
}

}  // namespace mendrel
