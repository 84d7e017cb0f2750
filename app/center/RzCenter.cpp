#include "app/center/RzCenter.h"

#include "app/Shared/AppLog.h"
#include "app/Shared/FeatureFlags.h"
#include "platform/core/Platform.h"

namespace mendrel {

namespace {

struct InitialBundle {
  std::string identifier;
};

}  // namespace

WindowManager& WindowManager::shared() {
  return *platform::Platform::current().installed<WindowManager>("WindowManager::shared()");
}

RzCenter::RzCenter() { observeAvailabilityNotifications(); }

RzCenter& RzCenter::shared() {
  return *platform::Platform::current().installed<RzCenter>("RzCenter::shared()");
}

std::string RzCenter::initialBundleID() {
  // The internal-build override of this choice comes with the internal-build query.
  return platform::Platform::current()
      .shared<InitialBundle>([] {
        bool newOrder = FeatureFlags(FeatureFlags::newTopLevelOrder).isEnabled();
        return new InitialBundle{newOrder ? "com.velmora.mendrel.GeneralSettings"
                                          : "com.velmora.Appearance-Settings.extension"};
      })
      ->identifier;
}

void RzCenter::setCurrentBundleFinal(BundlePtr bundle) {
  BundlePtr previous = currentBundleFinal_.get();
  currentBundleFinal_.set(std::move(bundle));
  if (previous) previous->didUnselect();
  if (auto undo = undoManger.lock()) undo->removeAllActions();
}

void RzCenter::removeUndoActions(const BundlePtr& target) {
  auto undo = undoManger.lock();
  if (target && undo) undo->removeAllActions(target.get());
}

void RzCenter::navigationStackDidChange(BundlePtr bundle) {
  appLog("");
  navigationStackDidChangeSubject.send(bundle);
}

}  // namespace mendrel
