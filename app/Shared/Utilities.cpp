/*
 * Reads bundle versions, turns dotted version texts into comparable integers, and asks the
 * platform about batteries, icons and feature gates. Both comparisons go through versionNumber,
 * which leans on partNumber to turn unusable parts into 0, so malformed text still gives an
 * ordered result instead of an error. Missing information elsewhere comes back as an empty
 * optional or false.
 */
#include "app/Shared/Utilities.h"

#include "platform/system/FeatureFlags.h"
#include "platform/system/PowerSources.h"

namespace mendrel {

namespace {

// An optional sign, then one or more decimal digits and nothing else, within the signed
// 64-bit range; anything else is 0.
int64_t partNumber(std::string_view part) {
  bool negative = false;
  if (!part.empty() && (part[0] == '+' || part[0] == '-')) {
    negative = part[0] == '-';
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  uint64_t magnitude = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return 0;
    uint64_t digit = uint64_t(c - '0');
    // Tested before multiplying: the next step fits in 64 bits exactly when magnitude is at most
    // (UINT64_MAX - digit) / 10.
    if (magnitude > (UINT64_MAX - digit) / 10) return 0;
    magnitude = magnitude * 10 + digit;
  }
  constexpr uint64_t kMaxPositive = uint64_t(INT64_MAX);
  if (negative) {
    if (magnitude > kMaxPositive + 1) return 0;
    // The negative range reaches one further than the positive, so 2^63 is mapped directly; it has
    // no positive int64_t to negate.
    return magnitude == kMaxPositive + 1 ? INT64_MIN : -int64_t(magnitude);
  }
  if (magnitude > kMaxPositive) return 0;
  return int64_t(magnitude);
}

}  // namespace

std::optional<std::string> bundleVersion(const platform::bundle::Bundle& bundle) {
  std::optional<platform::plist::Dictionary> info = bundle.infoDictionary();
  if (!info) return std::nullopt;
  auto it = info->find("JbBundleVersion");
  if (it == info->end() || it->second.string() == nullptr) return std::nullopt;
  return *it->second.string();
}

int64_t versionNumber(std::string_view version) {
  // Unsigned arithmetic: shifting out high bits and adding negative parts wrap, as
  // two's complement does, without undefined behaviour.
  uint64_t value = 0;
  size_t parts = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = version.find('.', start);
    std::string_view part =
        version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // For "26.4" value goes 0, 26, then 26 * 256 + 4 = 6660; the padding below makes it 6660 * 256
    // = 1704960.
    value = (value << 8) + uint64_t(partNumber(part));
    ++parts;
    if (dot == std::string_view::npos) break;
    // After a trailing dot start equals the length, where substr gives an empty last part that
    // counts as 0.
    start = dot + 1;
  }
  for (; parts < 3; ++parts) value <<= 8;
  return int64_t(value);
}

bool versionIsLower(std::string_view a, std::string_view than) {
  return versionNumber(a) < versionNumber(than);
}

bool versionIsHigher(std::string_view a, std::string_view than) {
  return versionNumber(a) > versionNumber(than);
}

bool hasBattery() {
  auto snapshot = platform::system::powerSourcesSnapshot();
  if (!snapshot) return false;
  // An unknown answer counts as no battery.
  return snapshot->isTypeSupported(platform::system::kBatteryPowerType).value_or(false);
}

std::optional<platform::ui::Image> image(const CachedSidebarItem& fromIconData) {
  if (!fromIconData.iconData) return std::nullopt;
  return platform::ui::Image::decode(*fromIconData.iconData);
}

std::vector<std::pair<std::string, bool>> featureFlagStates(const std::map<std::string, FFKey>& map) {
  std::vector<std::pair<std::string, bool>> states;
  states.reserve(map.size());
  for (const auto& [identifier, key] : map)
    states.emplace_back(identifier + ":" + key.domain() + "/" + key.feature(),
                        platform::system::isFeatureEnabled(key));
  return states;
}

std::optional<platform::ui::StyledText> joinedText(std::optional<platform::ui::StyledText> first,
                                                   std::optional<platform::ui::StyledText> second) {
  if (!first) return second;
  if (!second) return first;
  return *first + *second;
}

}  // namespace mendrel
