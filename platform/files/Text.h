#pragma once
// Trimming text. Which characters count as blank is the caller's: file formats differ
// (a settings line drops " \t\r", a list item only " \t"), so each names its set.

#include <string_view>

namespace platform::files {

inline constexpr std::string_view kBlanks = " \t";
inline constexpr std::string_view kAsciiWhitespace = " \t\n\v\f\r";

// `text` without the leading and trailing characters that are in `characters`.
std::string_view trim(std::string_view text, std::string_view characters = kAsciiWhitespace);
// `text` without the trailing ones only.
std::string_view trimEnd(std::string_view text, std::string_view characters = kAsciiWhitespace);

}  // namespace platform::files
