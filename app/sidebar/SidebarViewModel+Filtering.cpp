#include "app/sidebar/SidebarViewModel.h"

namespace mendrel {

void SidebarViewModel::filterSidebarList(const std::string& searchString, bool scrollToTop) {
  if (!searchString.empty()) {
    filterBySearchText(searchString, scrollToTop);
    return;
  }
  // No search text: the sidebar shows the layout's sections themselves.
  if (!sameSections(filteredSidebarList, sidebarList_)) objectWillChange.send();
  filteredSidebarList = sidebarList_;
}

// ---- Filtering by a search text ----

void SidebarViewModel::filterBySearchText(const std::string& /*searchString*/, bool /*scrollToTop*/) {}

}  // namespace mendrel
