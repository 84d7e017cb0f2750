#pragma once
// Usage analytics: how panes are reached (`NavigationMethods`) and the analytics actor
// that reports it.
//
// `Analytics::shared()` is one actor per Platform. Its operations are tasks that hop
// onto the actor, so callers start them in a task of their own and do not wait:
//   platform::runtime::detach(Analytics::shared().navigated(id, NavigationMethods::history));

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/Actor.h"
#include "platform/runtime/Task.h"

class NavigationMethods {
 public:
  // In this order; the code of a case is its position.
  enum Case {
    quenbySearch,
    viewMenu,
    sidebar,
    typingInSearchField,
    searchSuggestion,
    openViaURL,
    prefPaneBundlePath,
    dock,
    redirect,
    history,
  };

  constexpr NavigationMethods(Case c) : case_(c) {}  // NOLINT: a case is a value
  constexpr Case value() const { return case_; }
  constexpr int code() const { return static_cast<int>(case_); }

  // "Quenby Search", "View Menu", "Side Bar", ... as every navigation event carries it.
  std::string_view rawValue() const;
  // Exact, case-sensitive match of a raw value; none for any other text.
  static std::optional<NavigationMethods> fromRawValue(std::string_view raw);

  bool operator==(const NavigationMethods&) const = default;

 private:
  Case case_;
};

template <>
struct std::hash<NavigationMethods> {
  size_t operator()(const NavigationMethods& m) const noexcept {
    return std::hash<std::string_view>()(m.rawValue());
  }
};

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

  // The navigation recorded last and not reported yet, if any.
  platform::runtime::Task<std::optional<Navigation>> pendingNavigation();

 private:
  std::optional<Navigation> pending_;  // isolated to the actor
};
