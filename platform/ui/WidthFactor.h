#pragma once
// The localized user-interface width factor: a number near 1 by which layouts widen for
// languages with long words. The platform setting "ui.widthFactor" decides: a positive
// number is the factor; absent or anything else gives 1. Read at every call;
// thread-safe.

namespace platform::ui {

inline constexpr double kDefaultWidthFactor = 1.0;

double localizedWidthFactor();

}  // namespace platform::ui
