#pragma once
// Usage analytics: the analytics actor that reports how panes are reached
// (`NavigationMethods`).
//
// `Analytics::shared()` is one actor per Platform, installed by the window side. Its operations are tasks
// that hop onto the actor, so callers start them in a task of their own and do not wait:
//   platform::runtime::detach(Analytics::shared().navigated(id, NavigationMethods::history));

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/Shared/NavigationMethods.h"
#include "platform/observe/PassthroughSubject.h"
#include "platform/runtime/Actor.h"
#include "platform/runtime/Task.h"

namespace mendrel {

class Analytics : public platform::runtime::Actor {
 public:
  struct Navigation {
    std::string bundleID;
    NavigationMethods method;
    bool operator==(const Navigation&) const = default;
  };

  static Analytics& shared();
  Analytics();

  // Records the navigation for the debounced navigation event.
  platform::runtime::Task<void> navigated(std::string bundleID, NavigationMethods method);

  // Sidebar-facing operations
  // The sidebar search: the text a query runs for, the end of the query, and a row chosen
  // while the field holds text (a pane with its anchor, or a URL).
  platform::runtime::Task<void> searchQueryChanged(std::string text);
  platform::runtime::Task<void> endSearchQuery();
  platform::runtime::Task<void> searchResultSelected(std::string bundleID, std::string label, int64_t index,
                                                     std::string anchor);
  platform::runtime::Task<void> searchResultSelected(std::string url, std::string label, int64_t index);

  // The navigation recorded last and not reported yet, if any.
  platform::runtime::Task<std::optional<Navigation>> pendingNavigation();

  // Sidebar-facing operations
  // The search field's text has settled on `text`.
  platform::runtime::Task<void> searchTextChanged(std::string text);
  // The panes the user works in, one identifier per visit; sends on the actor.
  platform::observe::PassthroughSubject<std::string>& visitedPaneSubject() { return visitedPaneSubject_; }

 private:
  std::optional<Navigation> pending_;  // isolated to the actor
  platform::observe::PassthroughSubject<std::string> visitedPaneSubject_;
};

}  // namespace mendrel
