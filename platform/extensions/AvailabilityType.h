#pragma once
// What an extension answers when asked whether its pane can be shown. The raw values
// are what extensions send; the settings application lists a pane for `available` only.

#include <optional>

namespace Settings {

enum class AvailabilityType : int {
  unknown = 0,      // the extension could not tell
  available = 1,    // shown and listed
  unavailable = 2,  // cannot serve on this machine now
  hidden = 3,       // not listed
};

constexpr int rawValue(AvailabilityType type) { return static_cast<int>(type); }

// None for a raw value that names no case.
constexpr std::optional<AvailabilityType> availabilityType(int rawValue) {
  if (rawValue < 0 || rawValue > 3) return std::nullopt;
  return static_cast<AvailabilityType>(rawValue);
}

}  // namespace Settings
