#include "app/center/RzCenter.h"

#include <algorithm>

#include "app/Shared/AppLog.h"
#include "app/Shared/QxIndexer.h"

namespace mendrel {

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

}  // namespace mendrel
