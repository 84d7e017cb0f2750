#pragma once
// What the machine's firmware says about it (DMI), as the kernel shows it under
// /sys/class/dmi/id (resolved under the platform root). Read at each call; thread-safe.

#include <optional>
#include <string>

namespace platform::system {

// The product name ("product_name"), its first line without trailing blanks; none when
// the firmware gives none.
std::optional<std::string> dmiProductName();

}  // namespace platform::system
