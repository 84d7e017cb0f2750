// RzCenter: taking in the legacy preference panes and indexing their titles.

#include <algorithm>

#include "app/Shared/AppLog.h"
#include "app/Shared/QxIndexer.h"
#include "app/center/RzCenter.h"
#include "platform/prefpanes/KwPrefPanesCenter.h"
#include "platform/runtime/Executor.h"

namespace mendrel {

namespace prefpanes = platform::prefpanes;
using platform::runtime::Continuation;
using platform::runtime::Task;
using platform::runtime::withContinuation;

namespace {

using PaneBundles = std::vector<std::shared_ptr<prefpanes::KwPrefPaneBundle>>;

// The allowed panes of the loader's list, in its order. The loader lists every pane
// bundle it finds, in its documented order; of two with one identifier the first found
// is taken in and the second skipped.
std::vector<std::shared_ptr<RzLegacyBundle>> allowedPanes(const PaneBundles& found) {
  std::vector<std::shared_ptr<RzLegacyBundle>> kept;
  for (const auto& paneBundle : found) {
    if (!paneBundle) continue;
    auto pane = RzLegacyBundle::make(paneBundle);
    if (!pane || !isAllowedLegacyPane(*paneBundle)) continue;
    auto first = std::find_if(kept.begin(), kept.end(),
                              [&](const auto& k) { return k->identifier == pane->identifier; });
    if (first != kept.end()) {
      appLog("Skipping legacy pane " + paneBundle->path().value_or("") + ": " + pane->identifier +
             " was found first at " + (*first)->rzBundle->path().value_or(""));
      continue;
    }
    kept.push_back(std::move(pane));
  }
  return kept;
}

}  // namespace

Task<void> RzCenter::loadLegacy() {
  // The loader's completion only hands its list over; the panes are made on the main
  // actor.
  auto found = std::make_shared<PaneBundles>();
  co_await withContinuation<void>([&](Continuation<void> c) {
    auto& loader = prefpanes::KwPrefPanesCenter::shared();
    loader.loadPreferencePanes([found, c, &loader] {
      *found = loader.preferencePanes();
      c.resume();
    });
  });

  co_await platform::runtime::MainActor{};
  std::vector<BundlePtr> panes;
  for (auto& pane : allowedPanes(*found)) panes.push_back(std::move(pane));
  auto list = availablePanes.get();
  replaceMovedLegacyPanes(panes, list);
  addBundles(panes, std::move(list));

  // The managed lists judge the registered entries (an entry kept from before stands for
  // a new object of its identifier).
  std::vector<BundlePtr> registered;
  for (const BundlePtr& pane : panes) {
    auto it = rzBundleMap.find(pane->identifier);
    if (it != rzBundleMap.end() && std::find(registered.begin(), registered.end(), it->second) == registered.end())
      registered.push_back(it->second);
  }
  co_await applyManagedVerdicts(std::move(registered));

  // Indexing comes in a main-actor turn of its own.
  co_await withContinuation<void>([](Continuation<void> c) { c.resume(); });
  indexLegacyPanes(panes);
}

void RzCenter::replaceMovedLegacyPanes(const std::vector<BundlePtr>& panes, std::vector<BundlePtr>& list) {
  for (const BundlePtr& pane : panes) {
    auto registered = rzBundleMap.find(pane->identifier);
    if (registered == rzBundleMap.end()) continue;
    auto old = std::dynamic_pointer_cast<RzLegacyBundle>(registered->second);
    auto now = std::dynamic_pointer_cast<RzLegacyBundle>(pane);
    if (!old || !now || old->rzBundle->path() == now->rzBundle->path()) continue;
    // Installed again at another place: the new entry takes the old one's place, and
    // what the old one failed at says nothing about it.
    registered->second = pane;
    std::replace(list.begin(), list.end(), BundlePtr(old), pane);
    std::erase(failedPrefPanes, pane->identifier);
  }
}

void RzCenter::indexLegacyPanes(const std::vector<BundlePtr>& panes) {
  auto& indexer = QxIndexer::shared();
  indexer.removeSearchableItems(RzLegacyBundle::searchDomain);
  for (const BundlePtr& pane : panes) {
    auto legacy = std::dynamic_pointer_cast<RzLegacyBundle>(pane);
    if (!legacy) continue;
    if (auto item = legacy->searchableItem()) indexer.addSearchableItems({*item});
  }
}

}  // namespace mendrel
