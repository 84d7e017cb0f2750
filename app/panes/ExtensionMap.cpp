/*
 * Reads the resource once, when the map is made, and answers queries from that copy. The public
 * tasks hop onto the actor and then call a plain const function that does the work. A lookup goes
 * from the entry to its bundle identifier, then through "openOnly" or the install locations, and
 * ends in the remapping by feature flag.
 */
#include "app/panes/ExtensionMap.h"

#include "app/Shared/FeatureFlags.h"
#include "app/Shared/KnownPanes.h"
#include "platform/bundle/Bundle.h"
#include "platform/core/Limits.h"
#include "platform/core/Platform.h"

namespace mendrel {

namespace plist = platform::plist;

namespace {

// A missing application bundle, a missing resource, a failed read and a root that is not a
// dictionary all give none. The read is bounded by the platform's property list limit.
std::optional<plist::Dictionary> loadExtensionDict() {
  auto app = platform::bundle::Bundle::main();
  if (!app) return std::nullopt;
  auto url = app->url("ExtensionDict", "xml");
  if (!url) return std::nullopt;
  auto value = plist::readFile(*url, platform::limits().propertyListBytes);
  if (!value || value->dictionary() == nullptr) return std::nullopt;
  return *value->dictionary();
}

std::optional<std::string> stringAt(const plist::Dictionary& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end() || it->second.string() == nullptr) return std::nullopt;
  return *it->second.string();
}

// Accepts a boolean or any nonzero number, so an integer 1 counts as true and 0 as false. A
// missing key or another type, such as a text, is false.
bool isTrueNumber(const plist::Dictionary& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) return false;
  if (auto b = it->second.boolean()) return *b;
  if (auto i = it->second.integer()) return *i != 0;
  if (auto r = it->second.real()) return *r != 0;
  return false;
}

// An install location as the file system has it: a system path under the platform
// root, "~" (for the local location) under the user's home.
std::string onDisk(const std::string& location, bool expandTilde) {
  const auto& paths = platform::Platform::current().paths();
  // Only "~" alone or before a slash means the home; "~x/y" falls through and is returned as
  // written.
  if (expandTilde && !location.empty() && location[0] == '~' &&
      (location.size() == 1 || location[1] == '/')) {
    return paths.resolve("~").string() + location.substr(1);
  }
  if (!location.empty() && location[0] == '/') {
    // Trailing slashes go because the location brings its own: the root "/" becomes empty and
    // leaves "/Library" as it is, while "/r/" gives "/r/Library".
    std::string root = paths.root.string();
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root + location;
  }
  return location;
}

}  // namespace

ExtensionMap& ExtensionMap::shared() {
  return *platform::Platform::current().shared<ExtensionMap>([] { return new ExtensionMap(); });
}

ExtensionMap::ExtensionMap() : Actor("ExtensionMap"), extensionDictMap(loadExtensionDict()) {}

std::string ExtensionMap::remappedIdentifier(const std::string& identifier) const {
  // The flag is asked on every call, so a change takes effect on a map that already exists.
  if (!FeatureFlags(FeatureFlags::ovaline).isEnabled()) return identifier;
  static const std::map<std::string, std::string> table = {
      {"com.velmora.preference.desktopscreeneffect", "com.velmora.Wallpaper-Settings.extension"},
      {"com.velmora.preference.network", "com.velmora.Network-Settings.extension"},
      {"com.velmora.preferences.configurationprofiles", std::string(kProfilesExtensionID)},
  };
  auto it = table.find(identifier);
  return it == table.end() ? identifier : it->second;
}

std::optional<std::string> ExtensionMap::lookUp(const std::string& legacyID, const std::string& path) const {
  if (!extensionDictMap) return std::nullopt;
  auto it = extensionDictMap->find(legacyID);
  if (it == extensionDictMap->end() || it->second.dictionary() == nullptr) return std::nullopt;
  const plist::Dictionary& entry = *it->second.dictionary();
  auto bundleID = stringAt(entry, "bundleid");
  if (!bundleID) return std::nullopt;
  // Decided before the path is looked at, so such an entry answers even for an empty path.
  if (isTrueNumber(entry, "openOnly")) return remappedIdentifier(*bundleID);
  const std::pair<const char*, bool> locations[] = {
      {"localInstallPath", true}, {"sharedInstallPath", false}, {"systemInstallPath", false}};
  for (const auto& [key, tilde] : locations) {
    auto location = stringAt(entry, key);
    // A missing location ends the search: the later ones are not tried.
    if (!location) return std::nullopt;
    // A match at position 0 is a plain text prefix test; the first location that matches ends the
    // loop.
    if (path.rfind(onDisk(*location, tilde), 0) == 0) return remappedIdentifier(*bundleID);
  }
  return std::nullopt;
}

// Unlike a lookup, this still answers for an entry without a usable bundle identifier, and it
// applies neither the remapping nor the home expansion.
std::optional<ExtensionConfiguration> ExtensionMap::configurationNow(const std::string& legacyID) const {
  if (!extensionDictMap) return std::nullopt;
  auto it = extensionDictMap->find(legacyID);
  if (it == extensionDictMap->end() || it->second.dictionary() == nullptr) return std::nullopt;
  const plist::Dictionary& entry = *it->second.dictionary();
  ExtensionConfiguration c;
  c.bundleID = stringAt(entry, "bundleid");
  c.localInstallPath = stringAt(entry, "localInstallPath");
  c.sharedInstallPath = stringAt(entry, "sharedInstallPath");
  c.systemInstallPath = stringAt(entry, "systemInstallPath");
  c.moduleName = stringAt(entry, "moduleName");
  c.openOnly = isTrueNumber(entry, "openOnly");
  return c;
}

// The arguments are taken by value so that the coroutine owns them across the hop; references
// could outlive the caller's strings.
platform::runtime::Task<std::optional<std::string>> ExtensionMap::extensionBundleID(
    std::string forLegacyBundleID, std::string path) {
  co_await hop();
  co_return lookUp(forLegacyBundleID, path);
}

platform::runtime::Task<std::optional<ExtensionConfiguration>> ExtensionMap::configuration(
    std::string forLegacyBundleID) {
  co_await hop();
  co_return configurationNow(forLegacyBundleID);
}

}  // namespace mendrel
