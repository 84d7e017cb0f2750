#include "app/center/RzCenter.h"

#include "app/Shared/AppLog.h"
#include "platform/core/Platform.h"
#include "platform/extensions/ExtensionRegistry.h"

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
  appLog(std::string("openWindowSignal: ") + (signal ? "true" : "false") +
         " force:" + (force ? "true" : "false"));
  if (!signal || force) {
    window.toggleOpenWindowSignal();
    showWindowWhenSidebarIsReady.reset();
    AppLog::shared().emitEvent(AppLog::SignpostName::AppLaunch, "Show window");
  }
}

void RzCenter::ensureInitialBundle() {
  // A pane is being loaded, or was loaded last: nothing else is started.
  if (currentBundle || loading_) return;
  const std::string initialID = initialBundleID();
  if (rzBundleMap.contains(initialID)) {
    (void)select(initialID, nullptr);  // a refusal is select's to report
    return;
  }
  auto record = platform::extensions::YpExtensionRecord::forBundle(
      platform::Platform::current().paths().resolve(initialBundlePath()));
  if (!record || !*record) return;
  auto bundle = std::make_shared<RzExtensionBundle>(
      Settings::SettingsExtension(platform::extensions::YpExtensionIdentity(*record)));
  initialBundle = bundle;
  currentBundle = bundle;
  selectedBundleID = bundle->identifier;
  AppLog::shared().emitEvent(AppLog::SignpostName::AppLaunch, "AppearanceBundle instantiate start");
  // It goes on screen when it begins hosting (bundleDidBeginHosting).
  bundle->instantiate(nullptr, nullptr);
  addBundles({bundle});
}

}  // namespace mendrel
