/*
 * Converts bytes to base64 and hex and back with libsodium. Both base64 decoders go through one
 * helper and differ just in the variant they pass; the encoders make room for the terminator
 * libsodium writes and then drop it.
 */
#include <sodium.h>

#include "platform/files/Encoding.h"

namespace platform::files {
namespace {

std::optional<std::vector<uint8_t>> decode64(std::string_view text, int variant) {
  // Room for the longest result: three bytes per full group of four characters, plus three for a
  // short last group. Seven unpadded characters hold 5 bytes and get 6.
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t length = 0;
  // No end pointer: the whole text must be the encoding.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        variant) != 0)
    return std::nullopt;
  out.resize(length);
  return out;
}

}  // namespace

std::string base64Encode(std::span<const uint8_t> bytes) {
  constexpr int variant = sodium_base64_VARIANT_ORIGINAL;
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  out.pop_back();  // the terminating NUL
  return out;
}

std::optional<std::vector<uint8_t>> base64Decode(std::string_view text) {
  return decode64(text, sodium_base64_VARIANT_ORIGINAL);
}

std::optional<std::vector<uint8_t>> base64DecodeUnpadded(std::string_view text) {
  return decode64(text, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
}

std::string hexEncode(std::span<const uint8_t> bytes) {
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.pop_back();
  return out;
}

std::optional<std::vector<uint8_t>> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  size_t length = 0;
  // Success alone is not enough: six digits must also give exactly 3 bytes.
  if (sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr) != 0 ||
      length != out.size())
    return std::nullopt;
  return out;
}

}  // namespace platform::files
