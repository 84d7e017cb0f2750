/*
 * Reads a platform setting as a number and falls back to the default width factor when it gives
 * none.
 */
#include "platform/ui/WidthFactor.h"

#include <charconv>
#include <cmath>
#include <string>

#include "platform/core/Platform.h"
#include "platform/ui/internal/PositiveSetting.h"

namespace platform::ui {

namespace internal {

std::optional<double> positiveSetting(std::string_view key) {
  auto setting = Platform::current().setting(key);
  if (!setting) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(setting->data(), setting->data() + setting->size(), value);
  // "1.2x" parses as 1.2 but stops before the end, so it is rejected; "inf" parses in full and
  // fails only the finite test.
  if (ec != std::errc() || end != setting->data() + setting->size() || !(value > 0) || !std::isfinite(value))
    return std::nullopt;
  return value;
}

}  // namespace internal

double localizedWidthFactor() { return internal::positiveSetting("ui.widthFactor").value_or(kDefaultWidthFactor); }

}  // namespace platform::ui
