/*
 * Keeps the centre in the current Platform rather than in a static, so each Platform can hold its
 * own.
 */
#include "app/sidebar/SidebarCenter.h"

#include "platform/core/Platform.h"

namespace mendrel {

void SidebarCenter::install(std::shared_ptr<SidebarCenter> center) {
  platform::Platform::current().provide<SidebarCenter>(std::move(center));
}

SidebarCenter& sidebarCenter() { return *platform::Platform::current().installed<SidebarCenter>("sidebarCenter()"); }

}  // namespace mendrel
