#pragma once
// Settings-extension bundles for tests, written under a TestPlatform's root, and small
// helpers to read what the module logged.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/Shared/SettingsRepresentation.h"
#include "platform/extensions/ExtensionRegistry.h"
#include "platform/extensions/SettingsExtension.h"
#include "platform/plist/Value.h"
#include "platform/prefs/Store.h"
#include "platform/testing/TestPlatform.h"

namespace mendrel {

namespace fixtures {

using platform::plist::Array;
using platform::plist::Dictionary;
using platform::plist::Value;

inline std::string xml(const Value& value) {
  auto bytes = platform::plist::serialize(value, platform::plist::Format::XML);
  return std::string(bytes->begin(), bytes->end());
}

struct Localization {
  std::string name;
  Dictionary infoStrings;            // InfoPlist.strings; not written when empty
  std::optional<Value> searchTerms;  // <termsFile>.searchTerms; not written when none
  Dictionary strings;                // Localizable.strings; not written when empty
};

struct Extension {
  std::string id = "com.example.Quiet";
  Dictionary info = {{"JbBundleName", "Quiet"}};  // more Info keys
  Dictionary settingsAttributes = {{"searchTermsFileName", "Terms"}};
  std::vector<Localization> localizations;
  std::string termsFile = "Terms";  // the name the searchTerms files are written under
};

inline std::string bundlePath(const Extension& e) {
  return "/System/Library/Addonry/Extensions/" + e.id + ".appex";
}

// The extension made from the registry record of the bundle at `dir`.
inline Settings::SettingsExtension extensionAt(const std::filesystem::path& dir) {
  auto record = platform::extensions::YpExtensionRecord::forBundle(dir);
  if (!record) {
    ADD_FAILURE() << "no extension record for " << dir;
    std::abort();
  }
  return Settings::SettingsExtension(platform::extensions::YpExtensionIdentity(*record));
}

// Writes the bundle and returns the extension made from its registry record.
inline Settings::SettingsExtension write(platform::testing::TestPlatform& tp, const Extension& e) {
  std::string path = bundlePath(e);
  Dictionary info = e.info;
  info["JbBundleIdentifier"] = e.id;
  info["ExtensionAttributes"] =
      Dictionary{{"ExtensionPointIdentifier", Settings::SettingsExtension::UIExtensionPointIdentifier},
                 {"SettingsExtensionAttributes", e.settingsAttributes}};
  tp.writeFile(path + "/Info.plist", xml(info));
  for (const Localization& l : e.localizations) {
    std::string folder = path + "/Localizations/" + l.name;
    std::filesystem::create_directories(tp.paths().resolve(folder));
    if (!l.infoStrings.empty()) tp.writeFile(folder + "/InfoPlist.strings", xml(l.infoStrings));
    if (!l.strings.empty()) tp.writeFile(folder + "/Localizable.strings", xml(l.strings));
    if (l.searchTerms) tp.writeFile(folder + "/" + e.termsFile + ".searchTerms", xml(*l.searchTerms));
  }
  return extensionAt(tp.paths().resolve(path));
}

// One entry of a searchTerms file; `extra` adds keys ("portableOnly", ...).
inline Value entry(std::string title, std::optional<std::string> index, Dictionary extra = {}) {
  extra["title"] = std::move(title);
  if (index) extra["index"] = std::move(*index);
  return extra;
}

// A searchTerms root: anchor -> its entries.
inline Value terms(std::vector<std::pair<std::string, Array>> anchors) {
  Dictionary root;
  for (auto& [anchor, entries] : anchors)
    root[anchor] = Dictionary{{"localizableStrings", std::move(entries)}};
  return root;
}

// The extension's representation, selected over an empty state (the extension's
// "representations" should hold one that is always selected).
inline std::shared_ptr<SettingsRepresentation> representation(const Settings::SettingsExtension& extension) {
  EXPECT_FALSE(platform::prefs::store().set(SettingsRepresentation::kCurrentStateKey, Dictionary{},
                                            SettingsRepresentation::corvaneExtensionsDomainID,
                                            platform::prefs::Host::Current));
  return SettingsRepresentation::make(extension);
}

// A machine with or without a battery (a fake /sys/class/power_supply).
inline void setBattery(platform::testing::TestPlatform& tp, bool battery) {
  if (battery) tp.writeFile("/sys/class/power_supply/BAT0/type", "Battery\n");
  tp.writeFile("/sys/class/power_supply/AC/type", "Mains\n");
}

// The module's messages at one level, in order.
inline std::vector<std::string> logged(platform::testing::TestPlatform& tp, platform::log::Level level) {
  std::vector<std::string> out;
  for (const auto& r : tp.log().records())
    if (r.subsystem == "com.velmora.mendrel" && r.level == level && r.kind == platform::log::Kind::Message)
      out.push_back(r.message);
  return out;
}

inline bool wasLogged(platform::testing::TestPlatform& tp, platform::log::Level level,
                      const std::string& text) {
  auto messages = logged(tp, level);
  return std::find(messages.begin(), messages.end(), text) != messages.end();
}

}  // namespace fixtures

}  // namespace mendrel
