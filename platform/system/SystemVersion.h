#pragma once
// The running operating system's version.
//
// The platform setting "system.version" decides when set ("15.2.7"); otherwise
// VERSION_ID of <root>/etc/os-release (the file every Linux distribution ships) is used.
// The leading dot-separated decimal parts are read; missing or unreadable parts are 0,
// so "12" gives 12.0.0 and an unknown system 0.0.0. Read at every call; thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::system {

struct OperatingSystemVersion {
  int64_t majorVersion = 0;
  int64_t minorVersion = 0;
  int64_t patchVersion = 0;

  bool operator==(const OperatingSystemVersion&) const = default;
};

OperatingSystemVersion operatingSystemVersion();

// The product version as the system writes it ("26.4"): the setting or VERSION_ID as
// read; none when neither can be read or it is empty.
std::optional<std::string> operatingSystemProductVersion();

// "15.2.7" → 15.2.7; "24.04" → 24.4.0; text after the numbers ("3.19-rc1") is ignored.
OperatingSystemVersion parseOperatingSystemVersion(std::string_view text);

}  // namespace platform::system
