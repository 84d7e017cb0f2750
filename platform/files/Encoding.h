#pragma once
// Base64 (standard alphabet) and hex, through libsodium. Decoding takes outside input:
// anything that is not exactly the encoding gives none, never a guess.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::files {

// With "=" padding.
std::string base64Encode(std::span<const uint8_t> bytes);
// Padded text only: none for a wrong length or padding, a character outside the
// alphabet, or bits left over in the last character.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text);
// Text without padding (a short last group); "=" is refused like any other character
// outside the alphabet.
std::optional<std::vector<uint8_t>> base64DecodeUnpadded(std::string_view text);

// Lower-case hex, and back (upper or lower case, no separators). None for an odd length
// or a character that is not a hex digit.
std::string hexEncode(std::span<const uint8_t> bytes);
std::optional<std::vector<uint8_t>> hexDecode(std::string_view text);

}  // namespace platform::files
