#pragma once
// The sidebar cache: the sidebar's rows as they were last shown, kept for the next
// launch so the sidebar can show before discovery ends. One per Platform (`shared()`),
// used on the main actor.
//
// `updateCacheIfNeeded()` rebuilds the cached rows from the sidebar's current rows and,
// when they differ from the ones held, (re)starts the two-second write timer; the file
// is written on the serial queue "Cache" when it fires. The sidebar (which supplies the
// rows) and the cache file's format join this class; until then there are no rows and
// nothing to write.

#include <map>
#include <string>

#include "app/Shared/CachedSidebarItem.h"
#include "platform/runtime/SerialQueue.h"
#include "platform/runtime/Timer.h"

namespace mendrel {

class SidebarCache {
 public:
  static SidebarCache& shared();
  SidebarCache();

  void updateCacheIfNeeded();

  // The cached rows by row identifier.
  const std::map<std::string, CachedSidebarItem>& currentCache() const { return currentCache_; }
  bool writePending() const { return writeTimer_.isActive(); }

 private:
  std::map<std::string, CachedSidebarItem> currentRows() const;
  void write();

  std::map<std::string, CachedSidebarItem> currentCache_;
  platform::runtime::SerialQueue cacheQueue_{"Cache"};
  platform::runtime::Timer writeTimer_;
};

}  // namespace mendrel
