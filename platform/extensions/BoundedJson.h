#pragma once
// JSON from an extension, read and quoted within bounds.
//
// `parseBounded` reads a JSON text only when it is at most `maxBytes` long and nests
// arrays and objects at most `maxDepth` deep; the depth is checked on the text before
// anything is built, so no value deeper than that ever exists. `excerpt` writes a value
// for a log line without recursion and stops after `maxBytes` (`excerptText` cuts a raw
// text the same way); a cut is marked with "…".
// Values that come through `parseBounded` are then safe to copy, compare and write.
//
// Pure functions; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/extensions/HostingLimits.h"

namespace Settings {

enum class JsonFailure { none, tooLong, tooDeep, notJSON };

// "too long", "too deep", "not JSON" ("" for none).
const char* describe(JsonFailure failure);

// The value, or none with the reason in `failure` (when given).
std::optional<nlohmann::json> parseBounded(std::string_view text, size_t maxDepth = limits::kMaxDepth,
                                           size_t maxBytes = limits::kMaxLineBytes,
                                           JsonFailure* failure = nullptr);

// The value's compact JSON text (as `dump()` writes it), cut after `maxBytes`.
std::string excerpt(const nlohmann::json& value, size_t maxBytes = limits::kLoggedBytes);
// The text itself, cut after `maxBytes` at a character boundary.
std::string excerptText(std::string_view text, size_t maxBytes = limits::kLoggedBytes);

}  // namespace Settings
