#pragma once
// The sidebar cache file "com.velmora.corvane.usercache": how the sidebar's pane rows
// looked at the last launch and in which order, keyed by pane identifier, with the
// stamp of the system they were made under. One binary property list:
//
//   "stamp": {"version", "osVersion", "language": string, "featureflags": {string: bool}}
//   "items": {pane identifier: {"label": string, "subLabel", "iconDqTypeIdentifier",
//             "bundleIdentifier", "uuid": string, "iconData": data (TIFF),
//             "flexibleWidth": bool, "index": integer}}
//
// Optional entry fields are left out when absent. Decoding matches keys exactly, ignores
// keys it does not know, and fails as a whole on a missing required key or a value of
// another type. Reading takes bytes anybody may have written: it is bounded (size,
// values, depth; see platform/plist) and a truncated, hostile or wrongly typed file
// gives no cache, never a crash.
//
// Values; use them on any thread. `CacheStamp::current()` and `readFrom` read the
// installed Platform's services; `cachedSidebarItem` reads a row on the main thread.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "app/Shared/CachedSidebarItem.h"
#include "platform/plist/Value.h"

namespace mendrel {

class RzSiderbarItem;

inline constexpr const char* kSidebarCacheFileName = "com.velmora.corvane.usercache";

struct CacheStamp {
  std::string version;
  // The running system's major and minor version joined by "-" ("15-2").
  std::string osVersion;
  std::string language;
  // "<extension identifier>:<domain>/<feature>" to whether that gate is on.
  std::map<std::string, bool> featureflags;

  // The stamp of the running system: version "7.4"; the system version; the first of
  // the global preference "VelmoraLanguages" when it is a non-empty list of strings,
  // else "en_US"; the states of the feature-flag manager's gates.
  static CacheStamp current();

  bool operator==(const CacheStamp&) const = default;
};

struct FullCache {
  CacheStamp stamp;
  std::map<std::string, CachedSidebarItem> items;

  // Equal stamps and the same keys with equal entries (entry equality leaves out
  // `flexibleWidth` and `index`).
  bool operator==(const FullCache& other) const { return stamp == other.stamp && items == other.items; }
  // Also the same `flexibleWidth` and `index` in every entry: what decides a rewrite, so
  // that a new order is stored.
  bool isIdentical(const FullCache& other) const;

  platform::plist::Value plistValue() const;
  // None when the value is not a FullCache.
  static std::optional<FullCache> decode(const platform::plist::Value& value);
  // None when the bytes are not a property list holding a FullCache.
  static std::optional<FullCache> decode(std::span<const uint8_t> bytes);

  // Reads and validates the file at `url`: logs the location at debug level; none,
  // without a log line, when the file cannot be read or decoded; none, with "Cache is
  // invalid" at error level, when its stamp differs from CacheStamp::current().
  static std::optional<FullCache> readFrom(const std::filesystem::path& url);

  // What the reader accepts of a cache file.
  static const platform::plist::Limits& fileLimits();
};

// The entry for a row at position `index`, or none when the row names no icon source
// (no pane bundle and no content type). A personality row takes its values from its
// extension's item: name ("" without one), subtext, UUID, and the picture as TIFF with
// the bundle identifier, else the item's content type, else the bundle identifier. Any
// other row takes its computed label and sub-label and its own content type, else its
// bundle's identifier. `flexibleWidth` is the row's computed one.
std::optional<CachedSidebarItem> cachedSidebarItem(const RzSiderbarItem& item, int64_t index);

}  // namespace mendrel
