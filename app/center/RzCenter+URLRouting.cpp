// Trusted inter-application opens and URL routing.
#include "app/center/RzCenter.h"
#include "app/Shared/AppLog.h"
#include "app/Shared/PaneIdentifiers.h"

namespace mendrel {

namespace {

constexpr const char* kFollowUpExtension = "com.velmora.FollowUpSettings.FollowUpSettingsExtension";

}  // namespace

bool RzCenter::handleTrustedVE(const std::string& open, std::shared_ptr<OpenBundleArguments> arguments) {
  appLog("", LogLevel::Info);
  if (!sidebarIsReady) {
    pendingTrustedVE = {open, std::move(arguments)};
    return false;
  }
  appLog("requested BundleID " + open);
  // Refused before any lookup, also when a pane is registered under that very identifier.
  if (bundlePart(open) == kFollowUpExtension) return false;

  BundlePtr pane;
  if (auto registered = rzBundleMap.find(open); registered != rzBundleMap.end()) {
    pane = availablePane(registered->second);
  } else {
    pane = availablePane(bundle(open, true));
    if (!pane) {
      if (auto base = bundlePartIfPersonality(open)) {
        if (auto it = rzBundleMap.find(*base); it != rzBundleMap.end()) {
          BundlePtr listed = availablePane(it->second);
          pane = listed ? listed : it->second;
        }
      }
    }
  }
  if (!pane) {
    std::optional<std::string> host = parentBundleID(open);
    if (!host) return false;
    pendingTrustedVE.reset();
    if (!canOpenPane(*host)) return false;
    if (auto it = rzBundleMap.find(*host);
        it != rzBundleMap.end() && std::dynamic_pointer_cast<RzExtensionBundle>(it->second))
      setPaneShown(it->second, true);
    select(open, std::move(arguments));
    return true;
  }
  pendingTrustedVE.reset();
  if (!canOpenPane(pane->identifier)) return false;
  setPaneShown(pane, true);
  select(pane->identifier, std::move(arguments));
  return true;
}

}  // namespace mendrel
