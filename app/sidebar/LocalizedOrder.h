#pragma once
// The localized standard order of labels and titles, as file browsers list names: the
// user's locale (platform::system::currentLocaleIdentifier), letter case ignored, runs of
// digits compared by their value. Main thread (the collator is kept per locale).

#include <string_view>

namespace mendrel {

// <0, 0 or >0 as `a` sorts before, the same as, or after `b`.
int localizedStandardCompare(std::string_view a, std::string_view b);

inline bool localizedStandardLess(std::string_view a, std::string_view b) {
  return localizedStandardCompare(a, b) < 0;
}

}  // namespace mendrel
