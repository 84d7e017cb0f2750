/*
 * Turns the bytes an extension sends into JSON messages and converts between JSON and the
 * framework's values. Bytes enter through feed, which cuts them into lines and passes each
 * finished one to decode; the handler then gets either a JSON object or a failure with the
 * offending text. The readers take fields out of such objects and return nothing when a value
 * can't be used, while the toJson overloads and openMessage build what goes the other way. Only
 * the decoder carries state between calls; the conversions depend on their arguments alone.
 */
#include "platform/extensions/HostingWire.h"

#include <nlohmann/json.hpp>

namespace Settings::wire {
namespace {

// A key holding null counts as missing, and so does any key looked up in something that isn't an
// object. That is why itemFrom and errorFrom can skip their own object check. The pointer refers
// into `object` and lives no longer than it does.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<platform::ui::FontWeight> weightFrom(const std::string& name) {
  using platform::ui::FontWeight;
  if (name == "regular") return FontWeight::Regular;
  if (name == "medium") return FontWeight::Medium;
  if (name == "semibold") return FontWeight::Semibold;
  if (name == "bold") return FontWeight::Bold;
  return std::nullopt;
}

}  // namespace

const char* describe(LineDecoder::Failure failure) {
  switch (failure) {
    case LineDecoder::Failure::none: return "";
    case LineDecoder::Failure::tooLong: return "too long";
    case LineDecoder::Failure::tooDeep: return "too deep";
    case LineDecoder::Failure::notJSON: return "not JSON";
    case LineDecoder::Failure::notObject: return "not a JSON object";
  }
  return "";
}

// Lines may arrive in any number of pieces: an unfinished one stays in pending_ until a later call
// brings its newline. With a limit of 4, "abcdef\n" keeps "abcde", reports tooLong once with those
// 5 bytes, skips the rest and decodes the next line normally. A line of exactly 4 bytes still
// passes.
void LineDecoder::feed(std::string_view bytes, const Handler& handler) {
  while (!bytes.empty()) {
    size_t newline = bytes.find('\n');
    std::string_view piece = bytes.substr(0, newline);
    bytes = newline == std::string_view::npos ? std::string_view() : bytes.substr(newline + 1);
    if (!skipping_) {
      // Never keep more than the limit and the one byte that tells it was passed.
      pending_.append(piece.substr(0, maxLineBytes_ + 1 - pending_.size()));
      // Reported as soon as the limit is passed, without waiting for the newline. Clearing
      // pending_ here also keeps its size within the limit on the next append, so the unsigned
      // subtraction above can't wrap around.
      if (pending_.size() > maxLineBytes_) {
        handler(std::nullopt, Failure::tooLong, pending_);
        pending_.clear();
        skipping_ = true;
      }
    }
    // Both pending_ and skipping_ must survive this return, since the next call may continue the
    // same line.
    if (newline == std::string_view::npos) return;
    if (!skipping_) decode(pending_, handler);
    pending_.clear();
    skipping_ = false;
  }
}

// Empty lines are ignored without calling the handler. The text handed over is feed's pending_,
// which is cleared right afterwards, so a handler that needs it later must copy it.
void LineDecoder::decode(std::string_view line, const Handler& handler) const {
  if (line.empty()) return;
  JsonFailure failure;
  auto message = parseBounded(line, maxDepth_, maxLineBytes_, &failure);
  if (!message) {
    handler(std::nullopt, failure == JsonFailure::tooDeep ? Failure::tooDeep : Failure::notJSON, line);
  } else if (!message->is_object()) {
    handler(std::nullopt, Failure::notObject, line);
  } else {
    handler(std::move(message), Failure::none, line);
  }
}

std::optional<std::string> text(const json& object, const char* key) {
  const json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> boolean(const json& object, const char* key) {
  const json* v = member(object, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// A fraction such as 2.5, or even 2.0, is refused rather than rounded. The unsigned check comes
// before the conversion because 9223372036854775808, one above INT64_MAX, would otherwise turn
// negative.
std::optional<int64_t> integer(const json& object, const char* key) {
  const json* v = member(object, key);
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return v->get<int64_t>();
}

// One element that isn't a string discards the whole list. An empty array gives an empty list,
// which differs from the nothing returned for a missing key.
std::optional<std::vector<std::string>> texts(const json& object, const char* key) {
  const json* v = member(object, key);
  if (v == nullptr || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json& e : *v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

json toJson(const SettingsNavigationPath& path) { return json(path.pathToken()); }

std::optional<SettingsNavigationPath> pathFrom(const json& value) {
  if (!value.is_array()) return std::nullopt;
  SettingsNavigationPath::PathToken components;
  for (const json& e : value) {
    if (!e.is_string()) return std::nullopt;
    components.push_back(e.get<std::string>());
  }
  return SettingsNavigationPath(std::move(components));
}

// Starting from json::array() makes an empty list come out as [] and not as null.
json toJson(const std::vector<SettingsNavigationPath>& paths) {
  json out = json::array();
  for (const auto& p : paths) out.push_back(toJson(p));
  return out;
}

std::optional<std::vector<SettingsNavigationPath>> pathsFrom(const json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<SettingsNavigationPath> out;
  for (const json& e : value) {
    auto p = pathFrom(e);
    if (!p) return std::nullopt;
    out.push_back(std::move(*p));
  }
  return out;
}

// Absent parts are written as null, which tokenFrom reads back as absent.
json toJson(const NavigationToken& token) {
  json out = json::object();
  out["path"] = token.navigationPath ? toJson(*token.navigationPath) : json(nullptr);
  out["title"] = token.title ? json(*token.title) : json(nullptr);
  out["hasPushedContent"] = token.hasPushedContent;
  return out;
}

// A path that is present but malformed rejects the token, whereas a title or hasPushedContent of
// the wrong type just falls back to none or false.
std::optional<NavigationToken> tokenFrom(const json& value) {
  if (!value.is_object()) return std::nullopt;
  NavigationToken token;
  if (const json* p = member(value, "path")) {
    token.navigationPath = pathFrom(*p);
    if (!token.navigationPath) return std::nullopt;
  }
  token.title = text(value, "title");
  token.hasPushedContent = boolean(value, "hasPushedContent").value_or(false);
  return token;
}

json toJson(const InitializationParameters& parameters) {
  auto orNull = [](const std::optional<std::string>& t) { return t ? json(*t) : json(nullptr); };
  json out = json::object();
  out["itemIdentifier"] = orNull(parameters.itemIdentifier);
  out["anchor"] = orNull(parameters.anchor);
  out["navigationPath"] = parameters.navigationPath ? toJson(*parameters.navigationPath) : json(nullptr);
  out["contentWidth"] = parameters.contentWidth ? json(*parameters.contentWidth) : json(nullptr);
  out["role"] = orNull(parameters.role);
  return out;
}

json toJson(const VEDescCodable& descriptor) {
  return json{{"descriptorType", descriptor.descriptorType}, {"data", base64Encode(descriptor.data)}};
}

// Only a value that isn't an object fails; a field of the wrong type is treated as not given.
std::optional<TitlebarConfiguration> titlebarFrom(const json& value) {
  if (!value.is_object()) return std::nullopt;
  TitlebarConfiguration config;
  config.title = text(value, "title");
  config.subtitle = text(value, "subtitle");
  config.imageSymbols = texts(value, "imageSymbols");
  config.imageLabels = texts(value, "imageLabels");
  return config;
}

std::optional<platform::ui::StyledText> styledTextFrom(const json& value) {
  if (!value.is_array()) return std::nullopt;
  platform::ui::StyledText out;
  for (const json& segment : value) {
    if (!segment.is_object()) return std::nullopt;
    platform::ui::TextAttributes attributes;
    // An unknown weight name leaves the weight unset and keeps the segment.
    if (auto w = text(segment, "weight")) attributes.weight = weightFrom(*w);
    attributes.colorName = text(segment, "color");
    // The symbol wins when a segment has both: {"symbol":"a","text":"b"} adds only the symbol. A
    // segment with neither rejects the whole text.
    if (auto symbol = text(segment, "symbol")) {
      out += platform::ui::StyledText::symbol(*symbol, attributes);
    } else if (auto t = text(segment, "text")) {
      out += platform::ui::StyledText(*t, attributes);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The uuid is the one required field. A badgeCount that is missing, or sent as the string "3",
// becomes 0.
std::optional<SidebarItem> itemFrom(const json& value) {
  auto uuid = text(value, "uuid");
  if (!uuid) return std::nullopt;
  return SidebarItem(text(value, "name"), text(value, "subtext"), *uuid,
                     text(value, "iconTypeIdentifier").value_or(""),
                     integer(value, "badgeCount").value_or(0));
}

std::optional<std::vector<SidebarItem>> itemsFrom(const json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<SidebarItem> out;
  for (const json& e : value) {
    auto item = itemFrom(e);
    if (!item) return std::nullopt;
    out.push_back(std::move(*item));
  }
  return out;
}

// A section without content is kept with its default content, but a single unreadable item inside
// any section rejects the entire list.
std::optional<std::vector<SidebarSection>> sectionsFrom(const json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<SidebarSection> out;
  for (const json& e : value) {
    if (!e.is_object()) return std::nullopt;
    SidebarSection section;
    section.label = text(e, "label");
    if (const json* content = member(e, "content")) {
      auto items = itemsFrom(*content);
      if (!items) return std::nullopt;
      section.content = std::move(*items);
    }
    out.push_back(std::move(section));
  }
  return out;
}

// Domain and code must both be readable; a missing description becomes an empty string.
std::optional<platform::Error> errorFrom(const json& value) {
  auto domain = text(value, "domain");
  auto code = integer(value, "code");
  if (!domain || !code) return std::nullopt;
  return platform::Error(*domain, *code, text(value, "description").value_or(""));
}

json openMessage(const char* session, const std::string& extensionIdentifier) {
  return {{"type", "open"},
          {"session", session},
          {"protocolVersion", kHostingProtocolVersion},
          {"extensionIdentifier", extensionIdentifier}};
}

// `what` has to be a verb phrase that fits after "did not": "answer" with a limit of 10 gives "did
// not answer within 10 seconds."
platform::Error timedOut(const std::string& extensionIdentifier, const char* what,
                         std::chrono::seconds limit) {
  return platform::Error(YpAddonryErrorDomain, kYpAddonryTimedOut,
                         "The extension " + extensionIdentifier + " did not " + what + " within " +
                             std::to_string(limit.count()) + " seconds.");
}

}  // namespace Settings::wire
