#pragma once
// Internal to the hosting framework: the JSON forms of the values that travel over an
// extension connection (README.md lists them). Readers take outside input: a member of
// the wrong JSON type counts as absent, and a value that lacks a required member gives
// none. Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/Error.h"
#include "platform/extensions/HostingTypes.h"
#include "platform/extensions/NavigationTypes.h"
#include "platform/extensions/SidebarItem.h"
#include "platform/files/Encoding.h"
#include "platform/ui/StyledText.h"

namespace Settings::wire {

using nlohmann::json;

// Members of an object; none when absent, null or of another type.
std::optional<std::string> text(const json& object, const char* key);
std::optional<bool> boolean(const json& object, const char* key);
std::optional<int64_t> integer(const json& object, const char* key);
std::optional<std::vector<std::string>> texts(const json& object, const char* key);

// Padded base64 (platform/files/Encoding.h).
using platform::files::base64Decode;
using platform::files::base64Encode;

// ["a", "b"]
json toJson(const SettingsNavigationPath& path);
std::optional<SettingsNavigationPath> pathFrom(const json& value);
json toJson(const std::vector<SettingsNavigationPath>& paths);
std::optional<std::vector<SettingsNavigationPath>> pathsFrom(const json& value);

// {"path": [...] or null, "title": "T" or null, "hasPushedContent": false}
json toJson(const NavigationToken& token);
std::optional<NavigationToken> tokenFrom(const json& value);

// {"itemIdentifier", "anchor", "navigationPath" (a token), "contentWidth", "role"}; absent
// members are null.
json toJson(const InitializationParameters& parameters);

// {"descriptorType": 1701867617, "data": "<base64>"}
json toJson(const VEDescCodable& descriptor);

// {"title", "subtitle", "imageSymbols": [...], "imageLabels": [...]}, every member optional.
std::optional<TitlebarConfiguration> titlebarFrom(const json& value);

// [{"text": "T", "weight": "bold", "color": "secondaryLabel"}, {"symbol": "lock.fill"}]
std::optional<platform::ui::StyledText> styledTextFrom(const json& value);

// {"uuid": "U", "name", "subtext", "iconTypeIdentifier", "badgeCount"}; "uuid" required.
std::optional<SidebarItem> itemFrom(const json& value);
std::optional<std::vector<SidebarItem>> itemsFrom(const json& value);
// [{"label": "L", "content": [items]}]
std::optional<std::vector<SidebarSection>> sectionsFrom(const json& value);

// {"domain": "D", "code": 15, "description": "..."}; "domain" and "code" required.
std::optional<platform::Error> errorFrom(const json& value);

}  // namespace Settings::wire
