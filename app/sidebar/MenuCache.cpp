#include "app/sidebar/MenuCache.h"

#include "platform/core/Platform.h"

namespace mendrel {

MenuCache& MenuCache::shared() {
  return *platform::Platform::current().installed<MenuCache>("MenuCache::shared()");
}

// Keeps the list; nothing is written yet.
void MenuCache::update(std::vector<ViewMenuItem> viewMenuItems) {
  lastViewMenuItems = std::move(viewMenuItems);
}

}  // namespace mendrel
