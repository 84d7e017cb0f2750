#include "app/center/RzCenter.h"

#include <algorithm>

#include "app/alerts/AlertManager.h"
#include "app/Shared/AppLog.h"
#include "app/Shared/FeatureFlags.h"
#include "app/Shared/QxIndexer.h"
#include "platform/core/Platform.h"
#include "platform/extensions/BoundedJson.h"
#include "platform/runtime/Executor.h"

using platform::ui::Text;

namespace {

struct InitialBundle {
  std::string identifier;
};

}  // namespace

WindowManager& WindowManager::shared() {
  return *platform::Platform::current().shared<WindowManager>([] { return new WindowManager(); });
}

RzCenter& RzCenter::shared() {
  return *platform::Platform::current().shared<RzCenter>([] { return new RzCenter(); });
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

bool RzCenter::select(std::optional<std::string> bundleID, std::shared_ptr<OpenBundleArguments> arguments) {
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

void RzCenter::navigationStackDidChange(BundlePtr bundle) {
  appLog("");
  navigationStackDidChangeSubject.send(bundle);
}

void RzCenter::updateSidebar(const std::vector<Settings::SidebarItem>& items, const std::string& forIdentifier,
                             bool updateQx) {
  appLog(forIdentifier + " " + describeList(items));
  const bool hostDisabled = rzDisabledBundleMap.count(forIdentifier) > 0;
  auto found = rzBundleMap.find(forIdentifier);
  auto host = found == rzBundleMap.end() ? nullptr : std::dynamic_pointer_cast<RzExtensionBundle>(found->second);
  // A pending inter-application open for the host's panes is replayed here once the
  // pane centre keeps one.
  if (!host) return;

  std::vector<std::shared_ptr<PersonalityBundle>> current;
  for (const BundlePtr& b : availablePanes.get()) {
    auto personality = std::dynamic_pointer_cast<PersonalityBundle>(b);
    if (personality && personality->hostIdentifier == host->identifier) current.push_back(personality);
  }
  auto& indexer = QxIndexer::shared();
  if (updateQx) indexer.removeSearchableItems(forIdentifier + ".title");

  for (const Settings::SidebarItem& item : items) {
    bool matched = false;
    for (auto it = current.rbegin(); it != current.rend();) {
      if ((*it)->representingItem.uuid() != item.uuid()) {
        ++it;
        continue;
      }
      matched = true;
      auto pane = *it;
      it = decltype(it)(current.erase(std::next(it).base()));
      pane->update(item);
      pane->isDisabled.set(hostDisabled);
      if (updateQx) {
        if (auto titleItem = pane->searchableItem()) {
          appLog("Update title item " + titleItem->description());
          indexer.addSearchableItems({*titleItem});
        }
      }
    }
    if (matched) continue;
    auto pane = PersonalityBundle::make(host, item);
    pane->update(item);
    pane->isDisabled.set(hostDisabled);
    rzBundleMap[pane->identifier] = pane;
    auto list = availablePanes.get();
    list.push_back(pane);
    availablePanes.set(std::move(list));
    if (updateQx) {
      if (auto titleItem = pane->searchableItem()) {
        appLog("Qx add title item " + titleItem->description());
        indexer.addSearchableItems({*titleItem});
      }
    }
  }
  for (const auto& vanished : current) {
    if (selectedBundleID && *selectedBundleID == vanished->identifier) select(initialBundleID(), nullptr);
  }
  for (const auto& vanished : current) {
    auto list = availablePanes.get();
    std::erase_if(list, [&](const BundlePtr& b) { return b->identifier == vanished->identifier; });
    availablePanes.set(std::move(list));
    rzBundleMap.erase(vanished->identifier);
  }
}

void RzCenter::setPaneShown(const BundlePtr& bundle, bool shown) {
  auto list = availablePanes.get();
  if (shown) {
    if (std::find(list.begin(), list.end(), bundle) != list.end()) return;
    list.push_back(bundle);
  } else {
    std::erase_if(list, [&](const BundlePtr& b) { return b->identifier == bundle->identifier; });
  }
  availablePanes.set(std::move(list));
}

void RzCenter::process(const nlohmann::json& request) {
  // The request is an extension's: quoted within bounds, as private data.
  const std::string text = Settings::excerpt(request);
  auto drop = [&](const std::string& why) {
    appLogPrivate("Dropping request " + text + " (" + why + ")", LogLevel::Error);
  };
  if (!request.is_object() || !request.contains("settings_identifier") ||
      !request["settings_identifier"].is_string()) {
    drop("missing `settings_identifier`");
    return;
  }
  std::string id = request["settings_identifier"].get<std::string>();
  auto it = rzBundleMap.find(id);
  if (it == rzBundleMap.end()) {
    drop("can not find " + id);
    return;
  }
  if (!request.contains("enabled_state") || !request["enabled_state"].is_boolean()) {
    drop("missing `enabled_state`");
    return;
  }
  BundlePtr pane = it->second;
  auto textOf = [&](const char* key) -> std::optional<std::string> {
    if (request.contains(key) && request[key].is_string()) return request[key].get<std::string>();
    return std::nullopt;
  };
  if (request["enabled_state"].get<bool>()) {
    rzDisabledBundleMap.erase(id);
    pane->isDisabled.set(false);
    pane->disabledLabel.set(std::nullopt);
    pane->disabledSubLabel.set(std::nullopt);
  } else {
    rzDisabledBundleMap[id] = pane;
    pane->isDisabled.set(true);
    pane->disabledLabel.set(textOf("body_title"));
    pane->disabledSubLabel.set(textOf("body_subtitle"));
  }
}

RzCenter::BundlePtr RzCenter::bundle(const std::optional<std::string>& forID, bool prefixMatch) const {
  if (!forID) return nullptr;
  if (prefixMatch) {
    for (const auto& [key, entry] : rzBundleMap) {
      if (key.rfind(*forID, 0) == 0 && key.find(':') == std::string::npos) return entry;
    }
  }
  auto it = rzBundleMap.find(*forID);
  return it == rzBundleMap.end() ? nullptr : it->second;
}

RzCenter::BundlePtr RzCenter::registeredOrEmbedded(const std::string& id) const {
  if (auto it = rzBundleMap.find(id); it != rzBundleMap.end()) return it->second;
  if (auto e = embeddedBundles.find(id); e != embeddedBundles.end()) return e->second;
  return nullptr;
}
