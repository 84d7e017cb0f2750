#include "platform/ui/Screen.h"

#include <charconv>
#include <string>

#include "platform/core/Platform.h"

namespace platform::ui {

std::optional<Screen> Screen::main() {
  auto setting = Platform::current().setting("ui.backingScale");
  if (!setting) return Screen(kDefaultBackingScale);
  if (*setting == "none") return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(setting->data(), setting->data() + setting->size(), value);
  if (ec != std::errc() || end != setting->data() + setting->size() || !(value > 0)) {
    return Screen(kDefaultBackingScale);
  }
  return Screen(value);
}

}  // namespace platform::ui
