#include "app/analytics/Analytics.h"

#include <array>

#include "platform/core/Platform.h"

namespace {

constexpr std::array<std::string_view, 10> kRawValues = {
    "Quenby Search", "View Menu", "Side Bar", "Typing in Search Field", "Search Suggestion",
    "Open via URL", "Pref Pane bundle path", "Dock", "Redirect", "History",
};

}  // namespace

std::string_view NavigationMethods::rawValue() const { return kRawValues[static_cast<size_t>(case_)]; }

std::optional<NavigationMethods> NavigationMethods::fromRawValue(std::string_view raw) {
  for (size_t i = 0; i < kRawValues.size(); ++i) {
    if (kRawValues[i] == raw) return NavigationMethods(static_cast<Case>(i));
  }
  return std::nullopt;
}

Analytics& Analytics::shared() {
  return *platform::Platform::current().shared<Analytics>([] { return new Analytics(); });
}

Analytics::Analytics() : Actor("Analytics") {}

platform::runtime::Task<void> Analytics::navigated(std::string bundleID, NavigationMethods method) {
  co_await hop();
  pending_ = Navigation{std::move(bundleID), method};
}

platform::runtime::Task<std::optional<Analytics::Navigation>> Analytics::pendingNavigation() {
  co_await hop();
  co_return pending_;
}
