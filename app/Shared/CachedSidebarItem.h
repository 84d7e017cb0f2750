#pragma once
// One cached sidebar row, as the sidebar cache stores it between launches.

#include <cstdint>
#include <optional>
#include <vector>

namespace mendrel {

struct CachedSidebarItem {
  // The row's icon image (PNG or TIFF bytes); none when the row was cached without one.
  std::optional<std::vector<uint8_t>> iconData;

  bool operator==(const CachedSidebarItem&) const = default;
};

}  // namespace mendrel
