#pragma once
// Power-source information.
//
// A snapshot lists the machine's power supplies as the kernel reports them under
// /sys/class/power_supply (resolved under the platform root). There is no snapshot when
// that folder is missing. Each call takes a new snapshot; nothing is cached.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::system {

// Power source types, as the system names them.
inline constexpr std::string_view kBatteryPowerType = "Battery Power";
inline constexpr std::string_view kACPowerType = "AC Power";
inline constexpr std::string_view kUPSPowerType = "UPS Power";

struct PowerSupply {
  std::string name;  // the supply's folder name, e.g. "BAT0"
  std::string type;  // the kernel's type text, e.g. "Battery", "Mains", "USB"
};

class PowerSourcesSnapshot {
 public:
  explicit PowerSourcesSnapshot(std::vector<PowerSupply> supplies) : supplies_(std::move(supplies)) {}

  const std::vector<PowerSupply>& supplies() const { return supplies_; }

  // Whether some supply is of the given power source type; none for a type this
  // platform does not know.
  std::optional<bool> isTypeSupported(std::string_view powerSourceType) const;

 private:
  std::vector<PowerSupply> supplies_;
};

std::optional<PowerSourcesSnapshot> powerSourcesSnapshot();

}  // namespace platform::system
