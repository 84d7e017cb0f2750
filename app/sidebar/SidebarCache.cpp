/*
 * Loads saved sidebar rows at creation, answers lookups from memory and saves a rebuilt copy
 * later. Lookups pass shouldCache and then read currentCache. A rebuild collects rows from
 * SidebarModel into a fresh FullCache, replaces currentCache if they differ and arms the timer
 * that calls writeCache. The write takes whatever currentCache holds when the timer fires, so
 * rebuilds in quick succession end in one write of the newest state.
 */
#include "app/sidebar/SidebarCache.h"

#include <algorithm>
#include <chrono>

#include "app/Shared/AppLog.h"
#include "app/Shared/PaneIdentifier.h"
#include "app/Shared/Utilities.h"
#include "app/sidebar/RzSiderbarItem.h"
#include "app/sidebar/SidebarCenter.h"
#include "app/sidebar/SidebarModel.h"
#include "platform/core/Platform.h"
#include "platform/files/AtomicFileWriter.h"
#include "platform/runtime/Executor.h"
#include "platform/system/Directories.h"

namespace mendrel {

namespace {

constexpr const char* kGroupIdentifier = "com.velmora.mendrel.cache";
// Panes whose rows are never written.
constexpr std::string_view kUncachedPrefixes[] = {"com.velmora.FollowUpSettings.FollowUpSettingsExtension",
                                                  "com.velmora.HeadphoneSettings"};

}  // namespace

// Asks the current Platform on each call rather than keeping a static, so the instance must be
// installed before the first use.
SidebarCache& SidebarCache::shared() {
  return *platform::Platform::current().installed<SidebarCache>("SidebarCache::shared()");
}

// The leftover file is removed first, so that happens even when no directory can be found and the
// result is none.
std::optional<std::filesystem::path> SidebarCache::locateFile() {
  auto& directories = platform::system::Directories::current();
  auto caches = directories.cachesDirectories();
  if (!caches.empty()) platform::system::removeFileUnlessDirectory(caches.front() / kSidebarCacheFileName);
  auto directory = directories.containerDirectory(kGroupIdentifier);
  if (!directory) {
    appLog("Container URL is nil!", LogLevel::Error);
    directory = directories.privateDirectory(kGroupIdentifier);
  }
  if (!directory) {
    appLog("No private directory for the sidebar cache; it is not kept", LogLevel::Error);
    return std::nullopt;
  }
  return *directory / kSidebarCacheFileName;
}

SidebarCache::SidebarCache() : sidebarCacheURL(locateFile()) {
  // Read in the body, not the initializer list: sidebarCacheURL is declared after currentCache and
  // so is not yet set when currentCache is initialized.
  if (sidebarCacheURL) currentCache = FullCache::readFrom(*sidebarCacheURL);
  disabledIdentifiers.push_back("com.velmora.Lessary-Settings.extension");
  disabledIdentifiers.push_back("com.velmora.ScreenSaver-Settings.extension");
}

// Takes effect on lookups at once, because they ask shouldCache each time; an entry already held
// stays in currentCache until a rebuild leaves it out.
void SidebarCache::disable(const std::string& identifier) {
  if (std::find(disabledIdentifiers.begin(), disabledIdentifiers.end(), identifier) ==
      disabledIdentifiers.end())
    disabledIdentifiers.push_back(identifier);
}

// A plain text prefix with no regard to dots: disabling "com.a" also stops "com.a.b" and "com.ab".
bool SidebarCache::shouldCache(const std::string& identifier) const {
  return std::none_of(disabledIdentifiers.begin(), disabledIdentifiers.end(),
                      [&](const std::string& disabled) { return identifier.starts_with(disabled); });
}

std::optional<CachedSidebarItem> SidebarCache::cachedItem(const std::string& forIdentifier) const {
  if (!shouldCache(forIdentifier) || !currentCache) return std::nullopt;
  auto found = currentCache->items.find(forIdentifier);
  if (found == currentCache->items.end()) return std::nullopt;
  return found->second;
}

std::optional<std::vector<Settings::SidebarItem>> SidebarCache::cachedSubItems(
    const std::string& forIdentifier) const {
  if (!shouldCache(forIdentifier) || !currentCache) return std::nullopt;
  const PaneIdentifier pane(forIdentifier);
  std::vector<const CachedSidebarItem*> entries;
  for (const auto& [key, entry] : currentCache->items) {
    // Requiring a UUID here is what allows it to be dereferenced below.
    if (pane.ownsItem(PaneIdentifier(key)) && entry.uuid) entries.push_back(&entry);
  }
  // Entries with equal indexes keep the order in which the map was walked.
  std::stable_sort(
      entries.begin(), entries.end(),
      [](const CachedSidebarItem* a, const CachedSidebarItem* b) { return a->index < b->index; });
  std::vector<Settings::SidebarItem> items;
  for (const CachedSidebarItem* entry : entries) {
    Settings::SidebarItem item(entry->label, entry->subLabel, *entry->uuid,
                               entry->iconDqTypeIdentifier.value_or(""));
    // A type identifier takes precedence over a stored picture. If the picture cannot be made, the
    // row is still returned, without an image or width flag.
    if (!entry->iconDqTypeIdentifier) {
      if (auto picture = image(*entry)) {
        item.setImage(std::move(picture));
        item.setFlexibleWidth(entry->flexibleWidth);
      }
    }
    items.push_back(std::move(item));
  }
  return items;
}

void SidebarCache::updateCacheIfNeeded() {
  appLog("");
  if (!sidebarCenter().sidebarIsFinallyReady()) return;
  FullCache fresh{CacheStamp::current(), {}};
  int64_t counter = 0;
  for (const auto& section : SidebarModel::shared().sidebarRows()) {
    for (const auto& row : section) {
      if (!row->bundle || row->_cachedItem) continue;  // a pane still on its way keeps no entry
      if (!shouldCache(row->id)) continue;
      // The disabled list is matched against the row's id, whereas the uncached prefixes and the
      // entry's key use the bundle identifier.
      const std::string& key = row->bundle->identifier;
      if (std::any_of(std::begin(kUncachedPrefixes), std::end(kUncachedPrefixes),
                      [&](std::string_view prefix) { return key.starts_with(prefix); }))
        continue;
      // Only rows that yield an entry advance the counter: if the second of three rows is skipped,
      // the others get 0 and 1. When two rows share a key the later one wins, with its higher
      // index.
      if (auto entry = cachedSidebarItem(*row, counter)) {
        ++counter;
        fresh.items.insert_or_assign(key, std::move(*entry));
      }
    }
  }
  // The stamp is compared too, so a changed language or version alone leads to a new write.
  if (currentCache && currentCache->isIdentical(fresh)) return;
  currentCache = std::move(fresh);
  writeCacheTimer = platform::runtime::Timer::oneShot(
      std::chrono::seconds(2), platform::runtime::mainExecutor(), [this] { writeCache(); });
}

void SidebarCache::writeCache() {
  appLog("");
  queue.sync([this] {
    if (!currentCache || !sidebarCacheURL) return;
    auto bytes = platform::plist::serialize(currentCache->plistValue(), platform::plist::Format::Binary);
    std::error_code error;
    // On failure the function returns before touching the file, so the previous one remains.
    if (!bytes) {
      appLog("Could not encode the sidebar cache: " + bytes.error().localizedDescription, LogLevel::Error);
      return;
    }
    // Mode 0600 lets only the owning user read or write the file.
    if ((error = platform::files::writeFileAtomically(*sidebarCacheURL, *bytes, {.mode = 0600})))
      appLog("Could not write the sidebar cache: " + error.message(), LogLevel::Error);
  });
}

}  // namespace mendrel
