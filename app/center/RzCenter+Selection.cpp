#include "app/center/RzCenter.h"

#include <algorithm>

#include "app/alerts/AlertManager.h"
#include "app/Shared/AppLog.h"
#include "platform/runtime/Executor.h"

namespace mendrel {

using platform::ui::Text;

bool RzCenter::select(std::optional<std::string> bundleID, std::shared_ptr<OpenBundleArguments> arguments) {
  if (!arguments || !arguments->historyEvent) selectionOutsideHistory.send(bundleID);
  if (!bundleID) {
    selectedBundleID.reset();
    currentBundle.reset();
    setCurrentBundleFinal(nullptr);
    return false;
  }
  if (selectedBundleID && *selectedBundleID == *bundleID) {
    if (!currentBundle) return true;
    if (!arguments) {
      popNavigationStack(currentBundle);
      return true;
    }
    currentBundle->apply(arguments, arguments->documentURL.has_value());
    WindowManager::shared().toggleOpenWindowSignal();
    return true;
  }
  BundlePtr pane = registeredOrEmbedded(*bundleID);
  if (!pane) {
    appLog(*bundleID + " is nil or not in bundleMap!", LogLevel::Error);
    return false;
  }
  // The account sign-in gate joins here with the extension panes that ask for it.
  selectedBundleID = *bundleID;
  if (!arguments) {
    if (auto stashed = openArgumentStash.find(pane->identifier); stashed != openArgumentStash.end()) {
      arguments = stashed->second;
    }
  }
  openArgumentStash.erase(pane->identifier);

  if (currentBundle) {
    if (auto object = currentBundle->object()) {
      std::weak_ptr<RzCenter> weak = weak_from_this();
      object->shouldUnselect([weak, pane, arguments](bool proceed) {
        auto self = weak.lock();
        if (proceed && self) self->loadCurrentBundle(pane, arguments);
      });
      return true;
    }
  }
  loadCurrentBundle(pane, arguments);
  return true;
}

void RzCenter::loadCurrentBundle(BundlePtr bundle, std::shared_ptr<OpenBundleArguments> arguments) {
  auto& main = platform::runtime::mainExecutor();
  const std::string& id = bundle->identifier;
  auto remember = [this, &id] {
    if (std::find(failedPrefPanes.begin(), failedPrefPanes.end(), id) == failedPrefPanes.end())
      failedPrefPanes.push_back(id);
  };
  if (!bundle->canLoad()) remember();
  if (std::find(failedPrefPanes.begin(), failedPrefPanes.end(), id) != failedPrefPanes.end()) {
    main.post([bundle] { AlertManager::shared().show(bundle, Text::localized("Preferences Error"), std::nullopt); });
    return;
  }
  if (!bundle->hasRemoteView()) {
    std::string label = bundle->iconLabel.get();
    main.post([label] {
      AlertManager::shared().show(nullptr, Text::localized("CouldNotLoad_ArchMisMatch %@", {label}), std::nullopt);
    });
    remember();
    return;
  }
  std::weak_ptr<RzCenter> weak = weak_from_this();
  if (bundle->isDisabled.get()) {
    main.post([weak, bundle] {
      auto self = weak.lock();
      if (!self) return;
      self->removeUndoActions(self->currentBundle);
      self->currentBundle = bundle;
      self->setCurrentBundleFinal(bundle);
    });
    return;
  }
  bundle->instantiate(arguments, [weak, bundle, arguments](const platform::OptionalError& error) {
    // A failed instantiation has been reported by the pane entry; the current pane stays.
    if (error) return;
    platform::runtime::mainExecutor().post([weak, bundle, arguments] {
      if (auto self = weak.lock()) self->finishLoading(bundle, arguments);
    });
  });
}

void RzCenter::finishLoading(BundlePtr bundle, std::shared_ptr<OpenBundleArguments> arguments) {
  removeUndoActions(currentBundle);
  // The legacy window width, the extension-path preference and the host pane's push
  // state join here with the window width rule and the extension panes.
  currentBundle = bundle;
  if (arguments && arguments->historyEvent) historyNavigationEvent.send(bundle->identifier);
}

void RzCenter::popNavigationStack(BundlePtr forBundle) {
  if (!forBundle) return;
  BundlePtr onScreen = currentBundleFinal();
  if (!onScreen) {
    appLog("Should never happen!", LogLevel::Error);
    return;
  }
  if (onScreen->identifier == forBundle->identifier) {
    forBundle->popNavigationStack();
    return;
  }
  appLog("Do not know how to pop stack for " + forBundle->identifier, LogLevel::Error);
}

}  // namespace mendrel
