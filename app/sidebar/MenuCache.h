#pragma once
// The menu cache: the View menu's entries kept for the dock menu. The sidebar model hands
// it every non-empty list it builds. One per Platform (`shared()`, installed by the
// window side's composition root); main actor.

#include <vector>

#include "app/sidebar/ViewMenuItem.h"

namespace mendrel {

class MenuCache {
 public:
  static MenuCache& shared();
  MenuCache() = default;
  virtual ~MenuCache() = default;
  MenuCache(const MenuCache&) = delete;
  MenuCache& operator=(const MenuCache&) = delete;

  virtual void update(std::vector<ViewMenuItem> viewMenuItems);

  // The list handed over last.
  std::vector<ViewMenuItem> lastViewMenuItems;
};

}  // namespace mendrel
