#include "app/center/RzCenter.h"
#include "app/sidebar/SidebarViewModel.h"

namespace mendrel {

void SidebarViewModel::setSelectedBundleID(std::optional<std::string> id, bool /*withReveal*/,
                                           std::optional<NavigationMethods> /*navigationMethod*/) {
  if (!id || id == selectedBundleID) return;
  auto target = row(*id);
  changeSelectedBundleID(id);
  _rzCenter.select(target && target->bundle ? std::optional(target->bundle->identifier) : std::nullopt,
                   nullptr);
}

void SidebarViewModel::setSelectionFromBinding(std::optional<std::string> id,
                                               std::optional<NavigationMethods> navigationMethod) {
  setSelectedBundleID(std::move(id), false, navigationMethod);
}

void SidebarViewModel::selectFromHistory(const std::string& id) {
  setSelectionFromBinding(id, NavigationMethods::sidebar);
}

void SidebarViewModel::detachBundle(const std::string& withID) {
  for (const auto& section : sidebarList_) {
    if (auto found = section->item(withID).first) found->bundle = nullptr;
  }
}

}  // namespace mendrel
