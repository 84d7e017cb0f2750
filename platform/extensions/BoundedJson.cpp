/*
 * Checks JSON text against a byte limit and a nesting limit before parsing it, and writes JSON
 * values back as text of limited length. `parseBounded` refuses long text first, then scans the
 * brackets, and only then calls the parser, so each step works on input the earlier one let
 * through. `excerpt` walks a value with its own stack and leaves the final cut to `excerptText`,
 * which takes the cut position from `cutPoint`.
 */
#include "platform/extensions/BoundedJson.h"

#include <nlohmann/json.hpp>
#include <vector>

namespace Settings {

using nlohmann::json;

namespace {

// The longest prefix of `text` of at most `maxBytes` that does not end inside a UTF-8
// sequence.
size_t cutPoint(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text.size();
  // Reading `text[cut]` is in range because the text is longer than `maxBytes` here. With "aé" (3
  // bytes) and a limit of 2, byte 2 continues the é, so the cut moves back to 1 and leaves "a".
  size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// Bytes that are not valid UTF-8 become the replacement character; the default handler of `dump`
// would throw on them.
std::string leaf(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

const char* describe(JsonFailure failure) {
  switch (failure) {
    case JsonFailure::none: return "";
    case JsonFailure::tooLong: return "too long";
    case JsonFailure::tooDeep: return "too deep";
    case JsonFailure::notJSON: return "not JSON";
  }
  return "";
}

std::optional<json> parseBounded(std::string_view text, size_t maxDepth, size_t maxBytes,
                                 JsonFailure* failure) {
  auto fail = [&](JsonFailure why) -> std::optional<json> {
    if (failure) *failure = why;
    return std::nullopt;
  };
  if (failure) *failure = JsonFailure::none;
  if (text.size() > maxBytes) return fail(JsonFailure::tooLong);
  // Brackets inside strings do not count; escapes are skipped. The parser rejects what
  // this scan misreads, so nothing deeper than the limit is ever built.
  size_t depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return fail(JsonFailure::tooDeep);
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The `depth > 0` test keeps a stray closing bracket from wrapping the unsigned count.
      --depth;
    }
  }
  json value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail(JsonFailure::notJSON);
  return value;
}

std::string excerpt(const json& value, size_t maxBytes) {
  struct Frame {
    const json* container;
    json::const_iterator next;
    bool first = true;
  };
  std::string out;
  std::vector<Frame> stack;
  auto open = [&](const json& v) {
    if (v.is_object() || v.is_array()) {
      out += v.is_object() ? '{' : '[';
      stack.push_back({&v, v.cbegin()});
    } else {
      out += leaf(v);
    }
  };
  open(value);
  // A text of exactly `maxBytes` goes on, so one that needs another byte still grows past the
  // limit and gets the cut mark.
  while (!stack.empty() && out.size() <= maxBytes) {
    Frame& frame = stack.back();
    const bool isObject = frame.container->is_object();
    if (frame.next == frame.container->cend()) {
      out += isObject ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (!frame.first) out += ',';
    frame.first = false;
    if (isObject) out += leaf(json(frame.next.key())) + ":";
    const json& child = *frame.next;
    ++frame.next;  // before `open` may move the stack
    open(child);
  }
  return excerptText(out, maxBytes);
}

std::string excerptText(std::string_view text, size_t maxBytes) {
  size_t cut = cutPoint(text, maxBytes);
  if (cut == text.size()) return std::string(text);
  return std::string(text.substr(0, cut)) + "…";
}

}  // namespace Settings
