// RzCenter: selection, loading and going back inside the pane on screen.

#include <algorithm>
#include <atomic>

#include "app/Shared/AppLog.h"
#include "app/alerts/AlertManager.h"
#include "app/alerts/VelmoraAccountAlertManager.h"
#include "app/center/CenterServices.h"
#include "app/center/RzCenter.h"
#include "platform/core/Platform.h"
#include "platform/prefs/Store.h"
#include "platform/runtime/Executor.h"

namespace mendrel {

using platform::ui::Text;

namespace {

// The accounts store of this system keeps the primary cloud (Skelvo) account as a
// platform setting; an empty value is no account.
constexpr const char* kPrimaryAccountSetting = "accounts.skelvo.primary";

bool hasPrimarySkelvoAccount() {
  auto account = platform::Platform::current().setting(kPrimaryAccountSetting);
  return account && !account->empty();
}

std::shared_ptr<RzExtensionBundle> requiringSignIn(const RzCenter::BundlePtr& pane) {
  auto extension = std::dynamic_pointer_cast<RzExtensionBundle>(pane);
  if (extension && extension->ext.attribute<bool>("requiresVelmoraIDSignIn").value_or(false))
    return extension;
  return nullptr;
}

// The width the legacy-pane window keeps beside a legacy pane's own minimum width.
constexpr double kLegacyWidthMargin = 215 + 1;

void logIfFailed(const platform::OptionalError& error) {
  if (error) appLog(error->localizedDescription, LogLevel::Error);
}

}  // namespace

bool RzCenter::select(std::optional<std::string> bundleID, std::shared_ptr<OpenBundleArguments> arguments) {
  if (!arguments || !arguments->historyEvent) selectionOutsideHistory.send(bundleID);
  if (!bundleID) {
    selectedBundleID.reset();
    currentBundle.reset();
    loading_.reset();
    setCurrentBundleFinal(nullptr);
    return false;
  }
  if (selectedBundleID && *selectedBundleID == *bundleID) {
    // A request for the pane whose load still runs joins that load: its arguments reach
    // the pane being loaded, not the one loaded before.
    if (loading_ && loading_->pane->identifier == *bundleID) {
      if (arguments) loading_->joined.push_back(std::move(arguments));
      return true;
    }
    if (!currentBundle) return true;
    if (!arguments) {
      popNavigationStack(currentBundle);
      return true;
    }
    applyArguments(currentBundle, arguments);
    return true;
  }
  BundlePtr pane = registeredOrEmbedded(*bundleID);
  if (!pane) {
    appLog(*bundleID + " is nil or not in bundleMap!", LogLevel::Error);
    return false;
  }
  if (auto extension = requiringSignIn(pane); extension && !hasPrimarySkelvoAccount()) {
    if (arguments) {
      openArgumentStash.insert_or_assign(pane->identifier, arguments);
    } else {
      openArgumentStash.erase(pane->identifier);
    }
    VelmoraAccountAlertManager::shared().present(extension);
    return false;
  }

  std::optional<std::string> previousSelection = selectedBundleID;
  selectedBundleID = *bundleID;
  if (!arguments) {
    if (auto stashed = openArgumentStash.find(pane->identifier); stashed != openArgumentStash.end()) {
      arguments = stashed->second;
    }
  }
  openArgumentStash.erase(pane->identifier);
  auto load = std::make_shared<Load>(Load{pane, arguments, {}});
  loading_ = load;

  auto object = currentBundle ? currentBundle->object() : nullptr;
  if (!object) return loadCurrentBundle(pane, arguments);

  // The reply may come before shouldUnselect returns (then it decides the answer) or
  // later, from the pane's own announcement.
  struct Reply {
    std::atomic<bool> returned{false}, answered{false}, selected{false};
  };
  auto reply = std::make_shared<Reply>();
  std::weak_ptr<RzCenter> weak = weak_from_this();
  object->shouldUnselect([weak, load, previousSelection, reply](bool proceed) {
    auto self = weak.lock();
    bool selected = self && self->unselectReplied(load, previousSelection, proceed);
    if (!reply->returned.load()) {
      reply->selected.store(selected);
      reply->answered.store(true);
    }
  });
  reply->returned.store(true);
  return !reply->answered.load() || reply->selected.load();
}

bool RzCenter::unselectReplied(const std::shared_ptr<Load>& load,
                               const std::optional<std::string>& previousSelection, bool proceed) {
  // A reply for a selection that a later one replaced changes nothing.
  if (loading_ != load || selectedBundleID != load->pane->identifier) return false;
  if (!proceed) {
    selectedBundleID = previousSelection;
    endLoad(load);
    return false;
  }
  return loadCurrentBundle(load->pane, load->arguments);
}

bool RzCenter::loadCurrentBundle(BundlePtr bundle, std::shared_ptr<OpenBundleArguments> arguments) {
  if (!loading_ || loading_->pane != bundle) loading_ = std::make_shared<Load>(Load{bundle, arguments, {}});
  std::shared_ptr<Load> load = loading_;
  auto& main = platform::runtime::mainExecutor();
  const std::string& id = bundle->identifier;
  if (!bundle->canLoad()) rememberFailed(id);
  if (std::find(failedPrefPanes.begin(), failedPrefPanes.end(), id) != failedPrefPanes.end()) {
    main.post([bundle] {
      AlertManager::shared().show(bundle, Text::localized("Preferences Error"), std::nullopt);
    });
    endLoad(load);
    return false;
  }
  if (!bundle->hasRemoteView()) {
    std::string label = bundle->iconLabel.get();
    main.post([label] {
      AlertManager::shared().show(nullptr, Text::localized("CouldNotLoad_ArchMisMatch %@", {label}),
                                  std::nullopt);
    });
    rememberFailed(id);
    endLoad(load);
    return false;
  }
  std::weak_ptr<RzCenter> weak = weak_from_this();
  if (bundle->isDisabled.get()) {
    // Shown without being instantiated.
    main.post([weak, load] {
      auto self = weak.lock();
      if (!self) return;
      self->removeUndoActions(self->currentBundle);
      self->currentBundle = load->pane;
      self->setCurrentBundleFinal(load->pane);
      self->endLoad(load);
    });
    return true;
  }
  bundle->instantiate(arguments, [weak, load](const platform::OptionalError& error) {
    // Any thread; the finishing steps always run in a later turn of the main queue.
    platform::runtime::mainExecutor().post([weak, load, failed = error.has_value()] {
      auto self = weak.lock();
      if (!self) return;
      // A failed instantiation has been reported by the pane entry; the current pane stays.
      if (failed) {
        self->endLoad(load);
        return;
      }
      self->finishLoading(load);
    });
  });
  return true;
}

void RzCenter::finishLoading(const std::shared_ptr<Load>& load) {
  const BundlePtr& bundle = load->pane;
  removeUndoActions(currentBundle);

  const bool legacy = bundle->isLegacyPane();
  if (usesLegacyWidth.get() != legacy) usesLegacyWidth.set(legacy);
  if (legacy) {
    auto legacyBundle = std::dynamic_pointer_cast<RzLegacyBundle>(bundle);
    auto minimum = legacyBundle ? legacyBundle->minimumWidth() : std::nullopt;
    if (minimum && *minimum <= centerServices().defaultWindowWidth() - kLegacyWidthMargin)
      usesLegacyWidth.set(false);
  }

  currentBundle = bundle;
  load->loaded = true;
  if (load->arguments && load->arguments->historyEvent) historyNavigationEvent.send(bundle->identifier);

  auto& store = platform::prefs::store();
  const std::string& domain = store.applicationDomain();
  logIfFailed(store.remove(kCurrentExtensionURL, domain));
  if (auto extension = std::dynamic_pointer_cast<RzExtensionBundle>(bundle)) {
    if (auto onDisk = extension->ext.bundle()) {
      logIfFailed(
          store.set(kCurrentExtensionURL, platform::plist::Value(onDisk->location().string()), domain));
    }
  }

  if (auto host = hostBundle(bundle->identifier)) {
    host->hasPushedContent.set(true);
    navigationStackDidChange(host);
  }

  endLoad(load);
  for (const auto& joined : load->joined) applyArguments(bundle, joined);
}

void RzCenter::applyArguments(const BundlePtr& bundle,
                              const std::shared_ptr<OpenBundleArguments>& arguments) {
  // A document is opened instead of revealing the key.
  bundle->apply(arguments, arguments->documentURL.has_value());
  WindowManager::shared().toggleOpenWindowSignal();
}

void RzCenter::endLoad(const std::shared_ptr<Load>& load) {
  if (loading_ == load) loading_.reset();
  // A load that ends without a pane object (refused, failed, a disabled pane shown as it
  // is) never begins hosting: the launch must not wait for it.
  if (!load->loaded) allowSecondPhase();
}

void RzCenter::rememberFailed(const std::string& identifier) {
  if (std::find(failedPrefPanes.begin(), failedPrefPanes.end(), identifier) == failedPrefPanes.end())
    failedPrefPanes.push_back(identifier);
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
  if (parentBundleID(onScreen->identifier) == forBundle->identifier) {
    // The host has finished loading but its embedded pane is still on screen.
    appLog("currentBundle and currentBundleFinal differ. Error in flow above.", LogLevel::Error);
    return;
  }
  appLog("Do not know how to pop stack for " + forBundle->identifier, LogLevel::Error);
}

}  // namespace mendrel
