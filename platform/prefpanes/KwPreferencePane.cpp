/*
 * Gives the base pane's answers: willSelect and reloadMainView call back before they return, and
 * replyToShouldUnselect turns the decision into one of two notifications.
 */
#include "platform/prefpanes/KwPreferencePane.h"

#include "platform/notify/NotificationCenter.h"

namespace platform::prefpanes {

void KwPreferencePane::willSelect(std::function<void(int64_t)> reply,
                                  std::function<void(const OptionalError&)> errorHandler) {
  // `reply` must hold a function, since calling an empty one throws.
  reply(0);
}

void KwPreferencePane::reloadMainView(std::function<void(const OptionalError&)> completion) {
  completion(std::nullopt);
}

void KwPreferencePane::replyToShouldUnselect(bool proceed) {
  notify::NotificationCenter::defaultCenter().post(
      proceed ? kKwPreferencePaneDoUnselectNotification : kKwPreferencePaneCancelUnselectNotification, this);
}

}  // namespace platform::prefpanes
