#include "app/sidebar/Cache.h"

#include <chrono>

#include "platform/core/Platform.h"
#include "platform/runtime/Executor.h"

namespace mendrel {

SidebarCache& SidebarCache::shared() {
  return *platform::Platform::current().installed<SidebarCache>("SidebarCache::shared()");
}

SidebarCache::SidebarCache() = default;

std::map<std::string, CachedSidebarItem> SidebarCache::currentRows() const {
  // The sidebar's rows, once the sidebar model supplies them.
  return {};
}

void SidebarCache::updateCacheIfNeeded() {
  auto rows = currentRows();
  if (rows == currentCache_) return;
  currentCache_ = std::move(rows);
  writeTimer_ = platform::runtime::Timer::oneShot(std::chrono::seconds(2), platform::runtime::mainExecutor(),
                                                  [this] { write(); });
}

void SidebarCache::write() {
  // The cache file is written on the "Cache" queue once its format is here.
  cacheQueue_.async([] {});
}

}  // namespace mendrel
