#pragma once
// The sidebar cache: owns the sidebar cache file (format: SidebarCacheFile.h). It finds
// the file's place and reads it once when made, answers which panes may be cached and
// what the cache holds for a pane, rebuilds its copy from the sidebar when asked, and
// writes the file two seconds after the last change. One per Platform (`shared()`,
// installed by the window side's composition root); main actor.
//
// The file lives in the application group container "com.velmora.mendrel.cache" (a
// private per-user directory, platform/system/Directories.h). Without one, "Container
// URL is nil!" is logged and a private directory of the same name stands in. A file of
// that name in the caches directory (where an older layout kept it) is removed.
//
// Rebuilds wait for the sidebar to be finally ready (SidebarCenter::sidebarIsFinallyReady):
// until then the panes have not all arrived, and a rebuild would replace the cache read
// at creation with a nearly empty one. A rebuild that changes anything, also only the
// order or a width flag, replaces `currentCache` and (re)starts the two-second one-shot
// write timer on the main run loop; the write runs on the serial queue "Cache" while the
// main thread waits, through the platform's atomic writer, and a failure is logged.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/sidebar/SidebarCacheFile.h"
#include "platform/extensions/SidebarItem.h"
#include "platform/observe/Cancellable.h"
#include "platform/runtime/SerialQueue.h"
#include "platform/runtime/Timer.h"

namespace mendrel {

class SidebarCache {
 public:
  static SidebarCache& shared();
  SidebarCache();
  virtual ~SidebarCache() = default;
  SidebarCache(const SidebarCache&) = delete;
  SidebarCache& operator=(const SidebarCache&) = delete;

  platform::runtime::SerialQueue queue{"Cache"};
  platform::observe::CancellableBag cancellables;
  // The in-memory cache, the only source of every answer.
  std::optional<FullCache> currentCache;
  platform::runtime::Timer writeCacheTimer;
  // Identifiers, and prefixes of identifiers, that are never cached.
  std::vector<std::string> disabledIdentifiers;
  // The file; none when no private directory could be had for it.
  const std::optional<std::filesystem::path> sidebarCacheURL;

  // Adds the identifier unless it is listed already.
  virtual void disable(const std::string& identifier);
  // False when the identifier is or begins with a disabled identifier.
  virtual bool shouldCache(const std::string& identifier) const;
  virtual void updateCacheIfNeeded();
  virtual std::optional<CachedSidebarItem> cachedItem(const std::string& forIdentifier) const;
  // The cached personality rows of a pane (entries under "<identifier>*…" that have a
  // UUID), in `index` order; none when the identifier may not be cached or there is no
  // cache.
  virtual std::optional<std::vector<Settings::SidebarItem>> cachedSubItems(
      const std::string& forIdentifier) const;
  virtual void writeCache();

  bool writePending() const { return writeCacheTimer.isActive(); }

 private:
  static std::optional<std::filesystem::path> locateFile();
};

}  // namespace mendrel
