#pragma once
// Internal to platform/ui: a platform setting read as a positive finite number.

#include <optional>
#include <string_view>

namespace platform::ui::internal {

// None when the setting is absent or is not a positive finite number as a whole.
std::optional<double> positiveSetting(std::string_view key);

}  // namespace platform::ui::internal
