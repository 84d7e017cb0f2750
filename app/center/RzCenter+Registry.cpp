#include "app/center/RzCenter.h"

#include <algorithm>

#include "app/Shared/AppLog.h"
#include "app/Shared/PaneIdentifiers.h"
#include "platform/prefpanes/KwPrefPanesCenter.h"
#include "platform/runtime/Executor.h"

namespace mendrel {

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

std::shared_ptr<RzExtensionBundle> RzCenter::bundle(const Settings::SettingsExtension& forExtension) {
  const std::string& id = forExtension.id();
  auto it = rzBundleMap.find(id);
  if (it == rzBundleMap.end()) it = rzBundleMap.emplace(id, std::make_shared<RzExtensionBundle>(forExtension)).first;
  return std::dynamic_pointer_cast<RzExtensionBundle>(it->second);
}

void RzCenter::addBundle(const BundlePtr& bundle) { rzBundleMap.emplace(bundle->identifier, bundle); }

void RzCenter::setPane(const BundlePtr& bundle, bool shown, std::vector<BundlePtr>& list) {
  addBundle(bundle);
  auto same = [&](const BundlePtr& b) { return b->identifier == bundle->identifier; };
  if (shown) {
    if (std::none_of(list.begin(), list.end(), same)) list.push_back(bundle);
  } else {
    std::erase_if(list, same);
    // The sidebar rows that show the identifier are detached once the sidebar model is.
  }
}

void RzCenter::setPaneEnabled(const std::string& identifier, bool enabled) {
  auto it = rzBundleMap.find(identifier);
  if (it == rzBundleMap.end()) return;
  BundlePtr pane = it->second;
  if (!enabled && currentBundle == pane) select(initialBundleID(), nullptr);
  setPaneShown(pane, enabled);
}

RzCenter::BundlePtr RzCenter::availablePane(const BundlePtr& forBundle) const {
  if (!forBundle) return nullptr;
  const auto& listed = availablePanes.get();
  for (const BundlePtr& b : listed)
    if (b->identifier == forBundle->identifier) return forBundle;
  const std::string personalityPrefix = forBundle->identifier + "*";
  for (const BundlePtr& b : listed)
    if (b->identifier.rfind(personalityPrefix, 0) == 0) return b;
  auto embedded = embeddedBundles.find(forBundle->identifier);
  return embedded == embeddedBundles.end() ? nullptr : embedded->second;
}

std::optional<std::string> RzCenter::parentBundleID(const std::string& ofEmbedded) {
  if (isGeneralPaneExtension(ofEmbedded)) return "com.velmora.mendrel.GeneralSettings";
  if (ofEmbedded == "com.velmora.SecurityImprovements-Settings.extension" ||
      ofEmbedded == "com.velmora.Hearthly.PrivacySettingsExtension")
    return "com.velmora.settings.PrivacySecurity.extension";
  return std::nullopt;
}

void RzCenter::addBundles(const std::vector<BundlePtr>& bundles) {
  auto list = availablePanes.get();
  for (const BundlePtr& b : bundles) setPane(b, true, list);
  availablePanes.set(std::move(list));
}

RzCenter::BundlePtr RzCenter::bundleForURLScheme(const std::string& scheme) const {
  auto declares = [&](const BundlePtr& b) {
    auto schemes = b->urlSchemes();
    return schemes && std::find(schemes->begin(), schemes->end(), scheme) != schemes->end();
  };
  for (const BundlePtr& b : availablePanes.get())
    if (declares(b)) return b;
  for (const auto& [id, b] : embeddedBundles)
    if (declares(b)) return b;
  return nullptr;
}

std::shared_ptr<RzExtensionBundle> RzCenter::hostBundle(const std::string& forHostedID) const {
  for (const auto& [id, b] : rzBundleMap) {
    auto extension = std::dynamic_pointer_cast<RzExtensionBundle>(b);
    if (!extension) continue;
    auto hosted = extension->ext.attribute<std::vector<std::string>>("hosted_bundles");
    if (hosted && std::find(hosted->begin(), hosted->end(), forHostedID) != hosted->end()) return extension;
  }
  return nullptr;
}

void RzCenter::ensureInitialBundle() {
  if (!currentBundle && !selectedBundleID) select(initialBundleID(), nullptr);
}

platform::runtime::Task<void> RzCenter::loadLegacy() {
  auto& loader = platform::prefpanes::KwPrefPanesCenter::shared();
  co_await platform::runtime::withContinuation<bool>([&](platform::runtime::Continuation<bool> c) {
    loader.loadPreferencePanes([c]() mutable { c.resume(true); });
  });
  co_await platform::runtime::MainActor{};
  std::vector<BundlePtr> panes;
  for (const auto& found : loader.preferencePanes()) {
    if (!isAllowedLegacyPane(*found)) continue;
    if (auto pane = RzLegacyBundle::make(found)) panes.push_back(pane);
  }
  addBundles(panes);
}

bool RzCenter::isAllowedLegacyPane(const platform::prefpanes::KwPrefPaneBundle& bundle) {
  return !bundle.isVelmoraPane() || bundle.identifier() == "com.velmora.Linkshaper";
}

}  // namespace mendrel
