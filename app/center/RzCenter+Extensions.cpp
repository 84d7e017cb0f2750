// Extension-provided sidebar items and availability answers.
#include <set>

#include "app/Shared/AppLog.h"
#include "app/Shared/PaneIdentifiers.h"
#include "app/Shared/QxIndexer.h"
#include "app/center/RzCenter.h"
#include "platform/runtime/Executor.h"

namespace mendrel {

using platform::runtime::Task;

// Asks hosted extensions for their sidebar items or their availability and folds the replies into
// the centre's pane list. Both questions take one path: the bundle and its service are looked up
// on the main actor, the question is sent from the concurrent executor, and the reply reaches the
// centre through a weak pointer, so a pending question does not keep the centre alive. Item lists
// end in updateSidebar, which reconciles them by UUID with the panes the host already has.
// Availability ends in applyAvailabilityAnswer, which lists or unlists the extension's own pane.
Task<void> RzCenter::addPersonalityExtension(Settings::SettingsExtension extension) {
  co_await platform::runtime::MainActor{};
  std::shared_ptr<RzExtensionBundle> host = bundle(extension);
  if (!host) co_return;
  std::weak_ptr<RzCenter> weak = weak_from_this();
  // The entry's service is main-actor state; asking it starts the extension, off main.
  std::shared_ptr<Settings::SettingsService> service = host->service();
  co_await platform::runtime::concurrentExecutor();
  const std::string id = extension.id();
  service->getSidebarItems([weak, host, id](Settings::SettingsService::SidebarItemsAnswer answer) {
    // An extension that could not answer leaves its panes as they are.
    if (!answer) {
      appLog(id + " getSidebarItems failed: " + answer.error().localizedDescription, LogLevel::Error);
      return;
    }
    std::vector<Settings::SidebarItem> items = std::move(answer).value();
    appLog(id + " getSidebarItems " + describeList(items));
    // The didUpdateSidebar check runs inside the posted task, not here, so a list pushed between
    // the answer and that main turn still wins.
    platform::runtime::mainExecutor().post([weak, host, items = std::move(items)] {
      auto self = weak.lock();
      // A list the extension pushed itself outweighs this answer.
      if (self && !host->didUpdateSidebar) self->updateSidebar(items, host->identifier, SearchIndexTitles::replace);
    });
  });
}

Task<void> RzCenter::addConditionalExtension(Settings::SettingsExtension extension) {
  co_await platform::runtime::MainActor{};
  std::shared_ptr<RzExtensionBundle> pane = bundle(extension);
  if (!pane) co_return;
  std::weak_ptr<RzCenter> weak = weak_from_this();
  std::shared_ptr<Settings::SettingsService> service = pane->service();
  co_await platform::runtime::concurrentExecutor();
  const std::string id = extension.id();
  service->isAvailable([weak, pane, id](Settings::AvailabilityType answer) {
    appLog(id + " isAvailable " + std::to_string(Settings::rawValue(answer)));
    RzExtensionBundle::deliverAvailability(answer, [weak, pane](Settings::AvailabilityType a) {
      if (auto self = weak.lock()) self->applyAvailabilityAnswer(pane, a);
    });
  });
}

// Only available and hidden change the list; after the other two answers a listed pane stays
// listed and an unlisted one stays out. The disabled flag is raised before the answer is looked at
// and is never cleared here.
void RzCenter::applyAvailabilityAnswer(const std::shared_ptr<RzExtensionBundle>& pane,
                                       Settings::AvailabilityType answer) {
  if (rzDisabledBundleMap.count(pane->identifier)) pane->isDisabled.set(true);
  switch (answer) {
    case Settings::AvailabilityType::available:
    case Settings::AvailabilityType::hidden:
      setPane(pane, answer == Settings::AvailabilityType::available ? Shown::yes : Shown::no, availablePanes);
      break;
    case Settings::AvailabilityType::unknown:
    case Settings::AvailabilityType::unavailable: appLog(pane->identifier, LogLevel::Debug); break;
  }
}

// With panes A and C and items B, A, B, the first B is new and goes to the end, A keeps its object
// and its place, the second B is skipped and C is removed. The list becomes A, B after two writes;
// a list that changes nothing causes no write.
void RzCenter::updateSidebar(const std::vector<Settings::SidebarItem>& items,
                             const std::string& forIdentifier, SearchIndexTitles titles) {
  appLog(forIdentifier + " " + describeList(items));
  const bool hostDisabled = rzDisabledBundleMap.count(forIdentifier) > 0;
  auto found = rzBundleMap.find(forIdentifier);
  auto host =
      found == rzBundleMap.end() ? nullptr : std::dynamic_pointer_cast<RzExtensionBundle>(found->second);
  if (host) {
    // Starts as all the panes of this host. Each match is taken out below, so what remains after
    // the item loop is what the extension no longer offers.
    std::vector<std::shared_ptr<PersonalityBundle>> current;
    for (const BundlePtr& b : availablePanes.get()) {
      auto personality = std::dynamic_pointer_cast<PersonalityBundle>(b);
      if (personality && personality->hostIdentifier == host->identifier) current.push_back(personality);
    }
    auto& indexer = QxIndexer::shared();
    // Emptying the whole title domain first means vanished panes need no index removal of their
    // own; the loop below adds the titles of the remaining and new panes again.
    if (titles == SearchIndexTitles::replace) indexer.removeSearchableItems(forIdentifier + ".title");
    auto index = [&](const std::shared_ptr<PersonalityBundle>& pane, const char* what) {
      if (titles != SearchIndexTitles::replace) return;
      if (auto titleItem = pane->searchableItem()) {
        appLog(what + titleItem->description());
        indexer.addSearchableItems({*titleItem});
      }
    };

    std::set<std::string> seen;
    for (const Settings::SidebarItem& item : items) {
      // One pane per UUID: a repeat in the same list is passed over.
      if (!seen.insert(item.uuid()).second) continue;
      bool matched = false;
      for (auto it = current.rbegin(); it != current.rend();) {
        if ((*it)->representingItem.uuid() != item.uuid()) {
          ++it;
          continue;
        }
        matched = true;
        auto pane = *it;
        // A reverse iterator refers to the element before its base, so next(it).base() is the
        // matched element itself. With A, C and C matched, erase returns the end, and the reverse
        // iterator built from it points at A, so nothing is skipped. The pane is copied out first
        // because erase destroys its slot.
        it = decltype(it)(current.erase(std::next(it).base()));
        pane->update(item);
        pane->isDisabled.set(hostDisabled);
        index(pane, "Update title item ");
      }
      if (matched) continue;
      auto pane = PersonalityBundle::make(host, item);
      pane->update(item);
      pane->isDisabled.set(hostDisabled);
      addBundle(pane);
      auto list = availablePanes.get();
      list.push_back(pane);
      availablePanes.set(std::move(list));
      index(pane, "Qx add title item ");
    }
    // The selection moves in a loop of its own, so that select runs while the vanished panes are
    // still listed and registered.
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
  // A trusted open that waited for one of the host's panes; it clears itself once it
  // finds its pane.
  if (pendingTrustedVE && bundlePart(pendingTrustedVE->first) == forIdentifier) {
    // Copied out because handling the open can clear pendingTrustedVE while its parts are still in
    // use.
    auto [identifier, arguments] = *pendingTrustedVE;
    handleTrustedVE(identifier, arguments);
  }
}

}  // namespace mendrel
