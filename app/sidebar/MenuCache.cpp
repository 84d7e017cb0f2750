/*
 * Turns View-menu entries into a property list and writes it to one file once the entries have
 * stopped changing. The path is chosen and the file read at construction, which gives update a
 * list to compare new ones with. A difference starts a timer, whose action serialises and writes
 * the list on the queue and then posts the notification. A currentCache without a value equals no
 * list, so the next update is sure to schedule a write.
 */
#include "app/sidebar/MenuCache.h"

#include "app/Shared/AppLog.h"
#include "app/Shared/PaneIdentifiers.h"
#include "app/panes/RzBundle.h"
#include "app/sidebar/RzSiderbarItem.h"
#include "platform/core/Platform.h"
#include "platform/files/AtomicFileWriter.h"
#include "platform/files/FileSystem.h"
#include "platform/files/ReadFile.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/system/Directories.h"
#include "platform/system/URL.h"

namespace mendrel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRefreshDockTile = "com.velmora.mendrel.refreshdocktile";
// The file holds a short list; anything much larger is not ours.
constexpr uint64_t kMaxFileBytes = 1u << 20;

std::string urlText(const fs::path& path) {
  return platform::system::fileURL(path, platform::system::PathKind::File);
}

std::optional<fs::path> cachesDirectoryURL() {
  auto caches = platform::system::Directories::current().cachesDirectories();
  if (caches.empty()) {
    appLog("Caches directory wasn't found", LogLevel::Error);
    return std::nullopt;
  }
  const fs::path& path = caches.front();
  std::error_code error;
  // fs::status follows links, so a link to a directory is accepted as one, and a link that leads
  // nowhere counts as missing.
  auto status = fs::status(path, error);
  if (!fs::exists(status)) {
    if (std::error_code e = platform::files::createPrivateDirectories(path)) {
      appLog("Failed to create " + path.string() + ". Error: " + e.message(), LogLevel::Error);
      return std::nullopt;
    }
    return path;
  }
  if (!fs::is_directory(status)) {
    appLog(path.string() + " is not a directory", LogLevel::Error);
    return std::nullopt;
  }
  return path;
}

std::error_code writeAtomically(const fs::path& path, std::span<const uint8_t> bytes) {
  return platform::files::writeFileAtomically(path, bytes, {.mode = 0600});
}

// The file's entry for one View-menu entry; none for the top-level account row without
// a personality bundle.
std::optional<platform::plist::Dictionary> entryFor(const ViewMenuItem& item) {
  platform::plist::Dictionary entry{{"id", item.id}};
  // The sidebar row's id decides whether this is the account row, while the stored "id" stays the
  // menu item's own. The two can differ, so they must not be swapped.
  const std::string& rowID = item.sidebarItem ? item.sidebarItem->id : item.id;
  if (!isAccountPaneRowID(rowID)) {
    entry["label"] = viewMenuTitle(item);
    return entry;
  }
  auto personality =
      item.sidebarItem ? std::dynamic_pointer_cast<PersonalityBundle>(item.sidebarItem->bundle) : nullptr;
  if (!personality) return std::nullopt;
  // The account row is labelled after the personality's host pane, not with the menu title.
  entry["label"] = personality->hostBundle->iconLabel.get();
  return entry;
}

}  // namespace

MenuCache& MenuCache::shared() {
  return *platform::Platform::current().installed<MenuCache>("MenuCache::shared()");
}

MenuCache::MenuCache() : MenuCache(writeAtomically) {}

// The read belongs in the body, where menuCacheURL is already set. A missing file leaves
// currentCache empty, and then even an empty first list is written.
MenuCache::MenuCache(WriteFile writeFile) : menuCacheURL(locateFile()), writeFile_(std::move(writeFile)) {
  currentCache = readFrom(menuCacheURL);
}

fs::path MenuCache::locateFile() {
  if (auto caches = cachesDirectoryURL()) return *caches / kMenuCacheFileName;
  // Never a fixed name in a shared temporary directory: a private one of this user.
  auto fallback = platform::system::Directories::current().privateDirectory("MenuCache");
  // An empty path means that no place was found. writeCache then reports no_such_file_or_directory
  // without calling writeFile_.
  return fallback ? *fallback / kMenuCacheFileName : fs::path();
}

void MenuCache::update(std::vector<ViewMenuItem> viewMenuItems) {
  platform::plist::Array list;
  for (const auto& item : viewMenuItems) {
    if (auto entry = entryFor(item)) list.emplace_back(std::move(*entry));
  }
  // Moved only now, because the loop above still reads the items. This happens before the
  // comparison, so the last list is kept even when nothing is to be written.
  lastViewMenuItems = std::move(viewMenuItems);
  // The comparison is with the last list accepted, which may still be waiting for its write. The
  // same list handed over again therefore leaves a running timer alone and does not delay the
  // write.
  if (currentCache == list) return;
  currentCache = std::move(list);
  // Replacing the timer starts the two seconds anew: changes at 0 s and 1.5 s lead to a single
  // write at 3.5 s.
  writeCacheTimer = platform::runtime::Timer::oneShot(
      std::chrono::seconds(2), platform::runtime::mainExecutor(), [this] { writeCache(); });
}

void MenuCache::writeCache() {
  appLog("");
  bool written = false;
  // False when there is no list or it cannot be serialised. Nothing is posted then, and
  // currentCache is left as it was. A failed write still counts as an attempt.
  bool attempted = queue.sync([&] {
    if (!currentCache) return false;
    auto bytes =
        platform::plist::serialize(platform::plist::Value(*currentCache), platform::plist::Format::Binary);
    if (!bytes) return false;
    std::error_code error = menuCacheURL.empty() ? std::make_error_code(std::errc::no_such_file_or_directory)
                                                 : writeFile_(menuCacheURL, *bytes);
    if (error)
      appLog("Failed to write cache " + urlText(menuCacheURL) + ". Error: " + error.message(),
             LogLevel::Error);
    written = !error;
    return true;
  });
  if (!attempted) return;
  // What the file holds is unknown now: the next update writes again.
  if (!written) currentCache.reset();
  if (auto error = platform::notify::DistributedNotificationCenter::defaultCenter().post(kRefreshDockTile))
    appLog("Could not post " + std::string(kRefreshDockTile) + ": " + error->localizedDescription,
           LogLevel::Error);
}

std::optional<platform::plist::Array> MenuCache::readFrom(const fs::path& url) {
  std::string bytes;
  std::error_code error =
      platform::files::readFile(url, kMaxFileBytes, bytes, platform::files::Links::DontFollow);
  // Holds the reason of a failed read or a failed parse, so that one log line serves both.
  std::string failure = error ? error.message() : std::string();
  std::optional<platform::plist::Value> value;
  if (!error) {
    auto parsed = platform::plist::parse(bytes);
    if (parsed) value = std::move(*parsed);
    else failure = parsed.error().localizedDescription;
  }
  if (!value) {
    appLog("Failed to read cache " + urlText(url) + ". Error: " + failure);
    return std::nullopt;
  }
  // A file that parses but holds something else, such as a dictionary, counts as no cache at all,
  // and the next update schedules its replacement.
  if (!value->array()) {
    appLog("Cache " + urlText(url) + " is nil");
    return std::nullopt;
  }
  return *value->array();
}

}  // namespace mendrel
