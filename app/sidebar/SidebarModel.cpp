/*
 * Looks the model up in the current Platform on each call, caching nothing.
 */
#include "app/sidebar/SidebarModel.h"

#include "platform/core/Platform.h"

namespace mendrel {

SidebarModel& SidebarModel::shared() {
  return *platform::Platform::current().installed<SidebarModel>("SidebarModel::shared()");
}

}  // namespace mendrel
