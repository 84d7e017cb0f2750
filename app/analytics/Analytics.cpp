#include "app/analytics/Analytics.h"

#include "platform/core/Platform.h"

namespace mendrel {

Analytics& Analytics::shared() {
  return *platform::Platform::current().installed<Analytics>("Analytics::shared()");
}

Analytics::Analytics() : Actor("Analytics") {}

platform::runtime::Task<void> Analytics::navigated(std::string bundleID, NavigationMethods method) {
  co_await hop();
  pending_ = Navigation{std::move(bundleID), method};
}

// Sidebar-facing operations

platform::runtime::Task<void> Analytics::searchQueryChanged(std::string) { co_await hop(); }

platform::runtime::Task<void> Analytics::endSearchQuery() { co_await hop(); }

platform::runtime::Task<void> Analytics::searchResultSelected(std::string, std::string, int64_t,
                                                              std::string) {
  co_await hop();
}

platform::runtime::Task<void> Analytics::searchResultSelected(std::string, std::string, int64_t) {
  co_await hop();
}

platform::runtime::Task<std::optional<Analytics::Navigation>> Analytics::pendingNavigation() {
  co_await hop();
  co_return pending_;
}

// Sidebar-facing operations

platform::runtime::Task<void> Analytics::searchTextChanged(std::string /*text*/) { co_await hop(); }

}  // namespace mendrel
