#pragma once
// Whether this installation is an internal build, on which development overrides are on.
//
// The answer comes from one platform file that only the administrator can write,
// "<root>/etc/internal-build": one subsystem name per line ("com.velmora.mendrel"), or
// "*" for every subsystem; blank lines and lines starting with "#" are skipped. The file
// is believed only when it is a regular file and its folder a directory (neither a
// symbolic link), and both are owned by uid 0 and writable by neither group nor others.
// Otherwise the answer is false.
//
// Nothing a user can change switches it on: no platform setting, no preference, no
// environment variable is consulted. The file is read afresh at each call.
//
// Thread-safe.

#include <string_view>

namespace platform::codesign {

inline constexpr const char* kInternalBuildPath = "/etc/internal-build";

bool os_variant_has_internal_ui(std::string_view subsystem);

}  // namespace platform::codesign
