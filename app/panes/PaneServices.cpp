/*
 * Keeps one PaneServices implementation per Platform in a shared slot that starts out empty;
 * `install` fills it, and `paneServices` lends it out or ends the process.
 */
#include "app/panes/PaneServices.h"

#include <cstdio>
#include <cstdlib>

#include "platform/core/Platform.h"

namespace mendrel {

namespace {

// The slot's value until an implementation is installed.
struct Installed {
  std::shared_ptr<PaneServices> services;
};

Installed& slot() {
  return *platform::Platform::current().shared<Installed>([] { return new Installed(); });
}

}  // namespace

void PaneServices::install(std::shared_ptr<PaneServices> services) { slot().services = std::move(services); }

// The slot keeps ownership. Another install drops its share, so don't hold this reference across
// one.
PaneServices& paneServices() {
  auto& services = slot().services;
  if (!services) {
    std::fputs(
        "paneServices(): no pane services are installed in this Platform; the window side's "
        "composition root (WindowSide::install) installs them\n",
        stderr);
    std::abort();
  }
  return *services;
}

}  // namespace mendrel
