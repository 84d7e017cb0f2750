#pragma once
// The main screen, as far as the window-side model needs it: its backing scale factor
// (pixels per point).
//
// The platform setting "ui.backingScale" decides: a positive number is the scale;
// "none" means there is no main screen (a headless session); absent or anything else
// gives the default, 2. Read at every call; thread-safe.

#include <optional>

namespace platform::ui {

class Screen {
 public:
  static constexpr double kDefaultBackingScale = 2.0;

  // None when there is no main screen.
  static std::optional<Screen> main();

  double backingScaleFactor() const { return scale_; }

 private:
  explicit Screen(double scale) : scale_(scale) {}
  double scale_;
};

}  // namespace platform::ui
