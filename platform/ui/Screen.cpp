/*
 * Reads the scale from the platform setting, testing for "none" first because the numeric path
 * would fall back to the default.
 */
#include "platform/ui/Screen.h"

#include <string>

#include "platform/core/Platform.h"
#include "platform/ui/internal/PositiveSetting.h"

namespace platform::ui {

std::optional<Screen> Screen::main() {
  if (Platform::current().setting("ui.backingScale") == "none") return std::nullopt;
  return Screen(internal::positiveSetting("ui.backingScale").value_or(kDefaultBackingScale));
}

}  // namespace platform::ui
