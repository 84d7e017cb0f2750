#include "app/Shared/NavigationMethods.h"

#include <array>

namespace mendrel {

namespace {

constexpr std::array<std::string_view, 10> kRawValues = {
    "Quenby Search",
    "View Menu",
    "Side Bar",
    "Typing in Search Field",
    "Search Suggestion",
    "Open via URL",
    "Pref Pane bundle path",
    "Dock",
    "Redirect",
    "History",
};

}  // namespace

std::string_view NavigationMethods::rawValue() const { return kRawValues[static_cast<size_t>(case_)]; }

std::optional<NavigationMethods> NavigationMethods::fromRawValue(std::string_view raw) {
  for (size_t i = 0; i < kRawValues.size(); ++i) {
    if (kRawValues[i] == raw) return NavigationMethods(static_cast<Case>(i));
  }
  return std::nullopt;
}

}  // namespace mendrel
