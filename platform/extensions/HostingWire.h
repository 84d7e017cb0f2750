#pragma once
// Internal to the hosting framework: the JSON forms of the values that travel over an
// extension connection (README.md lists them). Readers take outside input: a member of
// the wrong JSON type counts as absent, and a value that lacks a required member gives
// none. Pure functions; any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/core/Error.h"
#include "platform/extensions/BoundedJson.h"
#include "platform/extensions/HostingTypes.h"
#include "platform/extensions/NavigationTypes.h"
#include "platform/extensions/SidebarItem.h"
#include "platform/files/Encoding.h"
#include "platform/ui/StyledText.h"

namespace Settings::wire {

using nlohmann::json;

// The framing of a connection: bytes in, one message per line out. A line is decoded
// with parseBounded (BoundedJson.h); a line that is not a JSON object, nests too deep
// or is longer than the limit (that one is skipped to its end unread) is reported as a
// failure with the start of its text. Feed it the bytes in any pieces.
class LineDecoder {
 public:
  enum class Failure { none, tooLong, tooDeep, notJSON, notObject };
  // The message (an object) when `failure` is none; `line` is the line's text (for a
  // line that is too long, as much of it as was read).
  using Handler = std::function<void(std::optional<json> message, Failure failure, std::string_view line)>;

  explicit LineDecoder(size_t maxLineBytes = limits::kMaxLineBytes, size_t maxDepth = limits::kMaxDepth)
      : maxLineBytes_(maxLineBytes), maxDepth_(maxDepth) {}

  void feed(std::string_view bytes, const Handler& handler);

 private:
  void decode(std::string_view line, const Handler& handler) const;

  size_t maxLineBytes_;
  size_t maxDepth_;
  std::string pending_;
  bool skipping_ = false;  // inside a line that was too long
};

// "too long", "too deep", "not JSON", "not a JSON object".
const char* describe(LineDecoder::Failure failure);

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

// The host's first message on a connection: {"type": "open", "session": ...,
// "protocolVersion": 1, "extensionIdentifier": ...}.
json openMessage(const char* session, const std::string& extensionIdentifier);

// kYpAddonryTimedOut: "The extension <id> did not <what> within <n> seconds."
platform::Error timedOut(const std::string& extensionIdentifier, const char* what,
                         std::chrono::seconds limit);

}  // namespace Settings::wire
