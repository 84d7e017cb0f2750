/*
 * Stamps the running system, reads a cache file and accepts it only under an equal stamp, and
 * turns a sidebar row into a cache entry. A read passes three gates in order: parsing within
 * fileLimits(), decoding, then the stamp comparison, and failing one of them ends it without a
 * cache. Entries come from a separate path that takes one row at a time; the caller supplies the
 * position.
 */
#include "app/sidebar/SidebarCacheFile.h"

#include "app/Shared/AppLog.h"
#include "app/Shared/FeatureFlags.h"
#include "app/Shared/Utilities.h"
#include "app/sidebar/RzSiderbarItem.h"
#include "platform/prefs/Store.h"
#include "platform/system/SystemVersion.h"

namespace mendrel {

namespace plist = platform::plist;

namespace {

constexpr const char* kCacheVersion = "7.4";
constexpr const char* kDefaultLanguage = "en_US";

}  // namespace

CacheStamp CacheStamp::current() {
  CacheStamp stamp;
  stamp.version = kCacheVersion;
  auto os = platform::system::operatingSystemVersion();
  stamp.osVersion = std::to_string(os.majorVersion) + "-" + std::to_string(os.minorVersion);
  stamp.language = kDefaultLanguage;
  auto languages = platform::prefs::store().value("VelmoraLanguages", platform::prefs::kGlobalDomain);
  if (languages) {
    // An empty list, or one that holds something other than strings, leaves the default set above,
    // so front() is reached only with an element there.
    if (auto list = languages->stringArray(); list && !list->empty()) stamp.language = list->front();
  }
  for (auto& [name, on] : featureFlagStates(FFManager::shared().map)) stamp.featureflags.emplace(name, on);
  return stamp;
}

std::optional<FullCache> FullCache::readFrom(const std::filesystem::path& url) {
  appLog(url.string(), LogLevel::Debug);
  auto value = plist::readFile(url, fileLimits());
  if (!value) return std::nullopt;
  auto cache = decode(*value);
  if (!cache) return std::nullopt;
  if (cache->stamp != CacheStamp::current()) {
    appLog("Cache is invalid", LogLevel::Error);
    return std::nullopt;
  }
  return cache;
}

std::optional<CachedSidebarItem> cachedSidebarItem(const RzSiderbarItem& row, int64_t index) {
  CachedSidebarItem item;
  item.flexibleWidth = row.flexibleWidth();
  item.index = index;
  if (auto personality = std::dynamic_pointer_cast<PersonalityBundle>(row.bundle)) {
    const Settings::SidebarItem& source = personality->representingItem;
    item.label = source.name().value_or("");
    item.subLabel = source.subtext();
    item.uuid = source.uuid();
    // The presence of a picture picks this branch, not its encoding: when encodeTIFF() gives
    // nothing, the bundle identifier stored beside it still names an icon.
    if (source.image()) {
      item.iconData = source.image()->encodeTIFF();
      item.bundleIdentifier = personality->identifier;
    } else if (auto type = source.iconDqTypeIdentifier()) {
      item.iconDqTypeIdentifier = std::move(type);
    } else {
      item.bundleIdentifier = personality->identifier;
    }
    return item;
  }
  item.label = row.label();
  item.subLabel = row.subLabel();
  if (row.iconDqTypeIdentifier) {
    item.iconDqTypeIdentifier = row.iconDqTypeIdentifier;
  } else if (row.bundle) {
    item.bundleIdentifier = row.bundle->identifier;
  } else {
    return std::nullopt;
  }
  return item;
}

}  // namespace mendrel
