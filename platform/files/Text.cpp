/*
 * Trims by narrowing the view; nothing is copied, so results live only as long as the caller's
 * text.
 */
#include "platform/files/Text.h"

namespace platform::files {

std::string_view trim(std::string_view text, std::string_view characters) {
  size_t b = text.find_first_not_of(characters);
  if (b == std::string_view::npos) return {};
  // For " \t a b ", first 3 and last 5 give length 3.
  return text.substr(b, text.find_last_not_of(characters) - b + 1);
}

std::string_view trimEnd(std::string_view text, std::string_view characters) {
  size_t e = text.find_last_not_of(characters);
  return e == std::string_view::npos ? std::string_view() : text.substr(0, e + 1);
}

}  // namespace platform::files
