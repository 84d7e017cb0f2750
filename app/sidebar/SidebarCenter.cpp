#include "app/sidebar/SidebarCenter.h"

#include <cstdio>
#include <cstdlib>

#include "platform/core/Platform.h"

namespace mendrel {

namespace {

struct Installed {
  std::shared_ptr<SidebarCenter> center;
};

Installed& slot() {
  return *platform::Platform::current().shared<Installed>([] { return new Installed(); });
}

}  // namespace

void SidebarCenter::install(std::shared_ptr<SidebarCenter> center) { slot().center = std::move(center); }

SidebarCenter& sidebarCenter() {
  auto& center = slot().center;
  if (!center) {
    std::fputs(
        "sidebarCenter(): no sidebar centre is installed in this Platform; the window side's "
        "composition root (WindowSide::install) installs it\n",
        stderr);
    std::abort();
  }
  return *center;
}

}  // namespace mendrel
