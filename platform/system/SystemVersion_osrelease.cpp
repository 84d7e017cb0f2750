/*
 * Finds the system's version text and turns it into three numbers. The text is taken from the
 * setting or, failing that, from the first VERSION_ID line of os-release, and then goes through
 * the parser. With no text at all the parser gets an empty string, which gives 0.0.0.
 */
#include <fstream>
#include <string>

#include "platform/core/Platform.h"
#include "platform/system/SystemVersion.h"

namespace platform::system {
namespace {

// VERSION_ID's value from os-release text, without the quotes the format allows.
std::string versionID(std::istream& in) {
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view key = "VERSION_ID=";
    if (!std::string_view(line).starts_with(key)) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

}  // namespace

OperatingSystemVersion parseOperatingSystemVersion(std::string_view text) {
  int64_t parts[3] = {0, 0, 0};
  size_t pos = 0;
  for (int64_t& part : parts) {
    size_t start = pos;
    int64_t value = 0;
    // Eighteen digits fit in int64_t, so the multiplication cannot overflow. A longer run ends the
    // parse, since its next character is a digit and not a dot.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 18) {
      value = value * 10 + (text[pos] - '0');
      ++pos;
    }
    // No digit here leaves this part and the later ones 0: "x.1" gives 0.0.0.
    if (pos == start) break;
    part = value;
    if (pos >= text.size() || text[pos] != '.') break;
    ++pos;
  }
  return {parts[0], parts[1], parts[2]};
}

std::optional<std::string> operatingSystemProductVersion() {
  if (auto forced = Platform::current().setting("system.version")) return forced;
  std::ifstream in(Platform::current().paths().resolve("/etc/os-release"));
  if (!in) return std::nullopt;
  std::string version = versionID(in);
  if (version.empty()) return std::nullopt;
  return version;
}

OperatingSystemVersion operatingSystemVersion() {
  return parseOperatingSystemVersion(operatingSystemProductVersion().value_or(""));
}

}  // namespace platform::system
