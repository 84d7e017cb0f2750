// RzCenter: the centre's state, its class-level values and the pane on screen.

#include "app/center/RzCenter.h"

#include "app/Shared/AppLog.h"
#include "app/Shared/FeatureFlags.h"
#include "app/Shared/KnownPanes.h"
#include "platform/codesign/InternalBuild.h"
#include "platform/core/Platform.h"
#include "platform/prefs/Store.h"
#include "platform/runtime/Executor.h"

namespace mendrel {

namespace {

// The fixed table of embedded panes: General holds the twelve, then Profiles, then
// Passwords while its feature gate keeps it out of the sidebar.
InsertionOrderedMap<std::vector<std::string>> makeEmbeddedBundlesMap() {
  InsertionOrderedMap<std::vector<std::string>> map;
  std::vector<std::string>& general = map[std::string(kGeneralSettingsID)];
  general.assign(kGeneralPaneMembers.begin(), kGeneralPaneMembers.end());
  general.emplace_back(kProfilesExtensionID);
  map["com.velmora.settings.PrivacySecurity.extension"] = {
      "com.velmora.SecurityImprovements-Settings.extension",
      "com.velmora.Hearthly.PrivacySettingsExtension",
  };
  if (FFManager::shared().isHiddenInSidebar(kPasswordsExtensionID)) {
    map[std::string(kGeneralSettingsID)].emplace_back(kPasswordsExtensionID);
  }
  return map;
}

std::vector<std::string> allIdentifiers(const InsertionOrderedMap<std::vector<std::string>>& map) {
  std::vector<std::string> out;
  for (const auto& [host, embedded] : map) out.insert(out.end(), embedded.begin(), embedded.end());
  return out;
}

bool isInternalBuild() { return platform::codesign::os_variant_has_internal_ui(RzCenter::preferencesDomain); }

// The first pane: the internal build's string preference under `key`, else the feature
// flag's choice.
std::string initialValue(const char* key, std::string_view newOrder, std::string_view oldOrder) {
  if (isInternalBuild()) {
    auto& store = platform::prefs::store();
    if (auto value = store.appValue(key, store.applicationDomain())) {
      if (const std::string* text = value->string()) return *text;
    }
  }
  return std::string(FeatureFlags(FeatureFlags::newTopLevelOrder).isEnabled() ? newOrder : oldOrder);
}

struct InitialBundleID {
  std::string value;
};
struct InitialBundlePath {
  std::string value;
};

}  // namespace

WindowManager& WindowManager::shared() {
  return *platform::Platform::current().installed<WindowManager>("WindowManager::shared()");
}

RzCenter& RzCenter::shared() {
  return *platform::Platform::current().installed<RzCenter>("RzCenter::shared()");
}

std::string RzCenter::initialBundleID() {
  return platform::Platform::current()
      .shared<InitialBundleID>([] {
        return new InitialBundleID{initialValue("initialBundleID", kGeneralSettingsID,
                                                "com.velmora.Appearance-Settings.extension")};
      })
      ->value;
}

std::string RzCenter::initialBundlePath() {
  return platform::Platform::current()
      .shared<InitialBundlePath>([] {
        return new InitialBundlePath{initialValue(
            "initialBundlePath", "/System/Applications/Corvane.app/Contents/PlugIns/GeneralSettings.appex",
            "/System/Library/Addonry/Extensions/Appearance.appex")};
      })
      ->value;
}

RzCenter::RzCenter(Discovery discovery)
    : embeddedBundlesMap(makeEmbeddedBundlesMap()), embeddedBundleIDs(allIdentifiers(embeddedBundlesMap)) {
  observeAvailabilityNotifications();
  if (discovery == Discovery::none) return;
  // The centre's owner holds it only once the init has returned: discovery, which holds
  // it for its run, starts in the next main-actor turn, on the concurrent executor.
  std::weak_ptr<int> alive = lifeToken_;
  platform::runtime::mainExecutor().post([this, alive] {
    if (!alive.lock()) return;
    if (auto self = weak_from_this().lock())
      platform::runtime::detach(discoverHolding(std::move(self)), platform::runtime::concurrentExecutor());
  });
}

RzCenter::~RzCenter() {
  cancellables.cancelAll();
  // Once removed, no handler call starts, so none reaches a centre that is going.
  notifObservers.clear();
  platform::runtime::MutexLock lock(observerLink_->mutex);
  observerLink_->center = nullptr;
}

bool RzCenter::allowDevelopment() {
  if (!allowDevelopment_) allowDevelopment_ = isInternalBuild();
  return *allowDevelopment_;
}

std::optional<std::string> RzCenter::parentBundleID(const std::string& ofEmbedded) const {
  for (const auto& [host, embedded] : embeddedBundlesMap) {
    for (const std::string& id : embedded) {
      if (id == ofEmbedded) return host;
    }
  }
  return std::nullopt;
}

void RzCenter::setCurrentBundleFinal(BundlePtr bundle) { selection_.putOnScreen(std::move(bundle)); }

void RzCenter::removeUndoActions(const BundlePtr& target) {
  auto undo = undoManger.lock();
  if (target && undo) undo->removeAllActions(target.get());
}

void RzCenter::navigationStackDidChange(BundlePtr bundle) {
  appLog("");
  navigationStackDidChangeSubject.send(bundle);
}

}  // namespace mendrel
