#pragma once
// The running operating system's version.
//
// The platform setting "system.version" decides when set ("15.2.7"); otherwise
// VERSION_ID of <root>/etc/os-release (the file every Linux distribution ships) is used.
// The leading dot-separated decimal parts are read; missing or unreadable parts are 0,
// so "12" gives 12.0.0 and an unknown system 0.0.0. Read at every call; thread-safe.

#include <cstdint>
#include <string_view>

namespace platform::system {

struct OperatingSystemVersion {
  int64_t majorVersion = 0;
  int64_t minorVersion = 0;
  int64_t patchVersion = 0;

  bool operator==(const OperatingSystemVersion&) const = default;
};

OperatingSystemVersion operatingSystemVersion();

// "15.2.7" → 15.2.7; "24.04" → 24.4.0; text after the numbers ("3.19-rc1") is ignored.
OperatingSystemVersion parseOperatingSystemVersion(std::string_view text);

}  // namespace platform::system
