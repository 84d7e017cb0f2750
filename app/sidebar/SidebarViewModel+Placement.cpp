#include "app/sidebar/SidebarCenter.h"
#include "app/sidebar/SidebarViewModel.h"
#include "platform/runtime/Executor.h"

namespace mendrel {

void SidebarViewModel::place(const BundlePtr& pane) {
  for (const auto& section : sidebarList_) {
    if (!section->catchAll && section->insert(pane)) return;
  }
  for (const auto& section : sidebarList_) {
    if (section->catchAll) (void)section->insert(pane);
  }
}

void SidebarViewModel::availablePanesDidChange(const std::vector<BundlePtr>& panes) {
  for (auto& [id, listed] : knownPanesID) listed = false;
  for (const auto& pane : panes) {
    if (!pane) continue;
    const std::string& id = pane->identifier;
    if (auto known = knownPanesID.find(id); known != knownPanesID.end()) {
      // A pane listed twice in one delivery: the first object stays.
      if (known->second) continue;
      known->second = true;
      // A pane that was built anew (a reload) reaches the rows that show the old one: the
      // first row of the identifier in each section.
      for (const auto& section : sidebarList_) {
        if (auto shown = section->item(id).first; shown && shown->bundle && shown->bundle != pane)
          shown->replaceBundle(pane);
      }
      continue;
    }
    place(pane);
    knownPanesID.insert_or_assign(id, true);
  }

  std::vector<std::string> vanished;
  for (const auto& [id, listed] : knownPanesID) {
    if (!listed) vanished.push_back(id);
  }
  for (const auto& id : vanished) {
    detachBundle(id);
    knownPanesID.erase(id);
    if (auto current = center_.currentBundle(); current && current->identifier == id) {
      (void)center_.select(center_.initialBundleID(), nullptr);
    }
  }

  updateViewMenu();
  filterSidebarList(searchString.get(), ScrollToTop::no);
  // The rows changed inside their sections; observers hear of it once they are complete.
  std::weak_ptr<SidebarViewModel> weak = weak_from_this();
  platform::runtime::mainExecutor().post([weak] {
    if (auto self = weak.lock()) self->objectWillChange.send();
  });
}

void SidebarViewModel::currentBundleDidChange(const BundlePtr& bundle) {
  if (!bundle) return;
  auto target = row(bundle->identifier);
  if (!target) {
    auto host = center_.parentBundleID(bundle->identifier);
    if (!host) return;
    target = row(*host);
    if (!target) return;
  }
  if (!searchString.get().empty()) return;
  if (selectedBundleID) {
    // A selected follow-up row that opened this pane, or a pane embedded in it, stays.
    if (auto selected = row(*selectedBundleID);
        selected && selected->followUpAction && selected->followUpDirectLoadID) {
      const std::string& direct = *selected->followUpDirectLoadID;
      if (direct == target->id) return;
      if (auto parent = center_.parentBundleID(direct); parent && *parent == target->id) return;
    }
  }
  const std::optional<std::string> centerSelection = center_.selectedBundleID();
  if (!centerSelection) return;
  if (selectedBundleID == target->id) return;
  auto parent = center_.parentBundleID(*centerSelection);
  if (*centerSelection == target->id || (parent && *parent == target->id)) {
    changeSelectedBundleID(target->id);
    scrollToPublisher.send(target->id);
  }
}

void SidebarViewModel::historyNavigationDidOccur(const std::string& identifier) {
  auto target = row(identifier);
  if (!target) return;
  if (searchString.get().empty()) return;
  if (selectedBundleID == target->id) return;
  changeSelectedBundleID(target->id);
  scrollToPublisher.send(target->id);
}

}  // namespace mendrel
