/*
 * Builds a snapshot from the folders of the kernel's power supplies and answers type questions
 * from that copy alone, without reading the system again.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/core/Platform.h"
#include "platform/files/Text.h"
#include "platform/system/PowerSources.h"

namespace platform::system {

std::optional<bool> PowerSourcesSnapshot::isTypeSupported(std::string_view powerSourceType) const {
  std::string_view kernelType;
  if (powerSourceType == kBatteryPowerType) {
    kernelType = "Battery";
  } else if (powerSourceType == kACPowerType) {
    kernelType = "Mains";
  } else if (powerSourceType == kUPSPowerType) {
    kernelType = "UPS";
  } else {
    // None means the question is not understood, unlike false, which means that no supply matches.
    return std::nullopt;
  }
  return std::any_of(supplies_.begin(), supplies_.end(),
                     [&](const PowerSupply& s) { return s.type == kernelType; });
}

std::optional<PowerSourcesSnapshot> powerSourcesSnapshot() {
  namespace fs = std::filesystem;
  fs::path dir = Platform::current().paths().resolve("/sys/class/power_supply");
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  std::vector<PowerSupply> supplies;
  // The error code overloads do not throw; a failure ends the loop and the supplies read so far
  // are kept.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    PowerSupply s;
    s.name = it->path().filename().string();
    std::ifstream in(it->path() / "type");
    // If the type cannot be read, it stays empty: the supply is listed but matches no power source
    // type.
    if (in) std::getline(in, s.type);
    s.type = std::string(files::trimEnd(s.type, "\n "));
    supplies.push_back(std::move(s));
  }
  // Directory order is unspecified, so sorting by name keeps snapshots comparable.
  std::sort(supplies.begin(), supplies.end(),
            [](const PowerSupply& a, const PowerSupply& b) { return a.name < b.name; });
  return PowerSourcesSnapshot(std::move(supplies));
}

}  // namespace platform::system
