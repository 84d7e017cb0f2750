#include "app/center/RzCenter.h"

#include "app/Shared/AppLog.h"

namespace mendrel {

void RzCenter::bundleDidBeginHosting(BundlePtr bundle) {
  appLog(bundle->identifier);
  showWindowIfReady(true);
  if (!finishedExtendedAppLaunch.get()) {
    finishedExtendedAppLaunch.set(true);
    // The second launch phase starts here once discovery keeps its deferred lists.
  }
  if (currentBundle && currentBundle->identifier.rfind(bundle->identifier, 0) == 0) {
    setCurrentBundleFinal(currentBundle);
  }
}

void RzCenter::showWindowIfReady(bool force) {
  if (!sidebarIsReady) {
    appLog("Show window request but sidebar is not ready!", LogLevel::Error);
    showWindowWhenSidebarIsReady = true;
    return;
  }
  auto& window = WindowManager::shared();
  bool signal = window.openWindowSignal.get();
  appLog(std::string("openWindowSignal: ") + (signal ? "true" : "false") + " force:" + (force ? "true" : "false"));
  if (!signal || force) {
    window.toggleOpenWindowSignal();
    showWindowWhenSidebarIsReady.reset();
    AppLog::shared().emitEvent(AppLog::SignpostName::AppLaunch, "Show window");
  }
}

}  // namespace mendrel
