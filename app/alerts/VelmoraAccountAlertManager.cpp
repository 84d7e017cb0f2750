/*
 * Holds the state of the account sign-in alert and announces a field only when its value differs.
 * Presenting goes through the same three setters, so repeating it for the same pane with an
 * unchanged label is silent.
 */
#include "app/alerts/VelmoraAccountAlertManager.h"

#include "app/panes/RzBundle.h"
#include "platform/core/Platform.h"

namespace mendrel {

using platform::ui::Text;

VelmoraAccountAlertManager& VelmoraAccountAlertManager::shared() {
  return *platform::Platform::current().installed<VelmoraAccountAlertManager>(
      "VelmoraAccountAlertManager::shared()");
}

void VelmoraAccountAlertManager::setIsPresented(bool value) {
  if (value != isPresented_.get()) isPresented_.set(value);
}

void VelmoraAccountAlertManager::setTitle(Text value) {
  if (!(value == title_.get())) title_.set(std::move(value));
}

void VelmoraAccountAlertManager::setRequestingBundle(std::shared_ptr<RzExtensionBundle> value) {
  // Compares pointers: another object for the same pane counts as a change.
  if (value != requestingBundle_.get()) requestingBundle_.set(std::move(value));
}

// Needs a pane, since its label is read here, once. The flag comes last so that its subscribers
// find pane and title in place.
void VelmoraAccountAlertManager::present(const std::shared_ptr<RzExtensionBundle>& forBundle) {
  setRequestingBundle(forBundle);
  setTitle(Text::localized("VELMORAID_SIGN_IN %@", {forBundle->iconLabel.get()}));
  setIsPresented(true);
}

}  // namespace mendrel
