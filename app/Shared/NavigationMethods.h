#pragma once
// The analytics vocabulary: how a pane was reached (`NavigationMethods`), why a sidebar
// search ended without a chosen result (`SearchAbandonmentState`), and the short form of
// a pane identifier that events report (`analyticsBundleID`). Plain values and a pure
// function, usable from any thread.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mendrel {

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

class SearchAbandonmentState {
 public:
  enum Case {
    timeOut,
    searchCleared,
    // Declared; nothing reports it.
    appQuit,
  };

  constexpr SearchAbandonmentState(Case c) : case_(c) {}  // NOLINT: a case is a value
  constexpr Case value() const { return case_; }

  // "timeOut", "searchCleared", "appQuit".
  std::string_view rawValue() const;
  // Exact, case-sensitive match of a raw value; none for any other text.
  static std::optional<SearchAbandonmentState> fromRawValue(std::string_view raw);

  bool operator==(const SearchAbandonmentState&) const = default;

 private:
  Case case_;
};

// The pane identifier without its key string ("&..."), personality ("*...") and query
// ("?..."), each cut at its first occurrence. The battery and pressmark panes keep their
// personality.
std::string analyticsBundleID(std::string_view identifier);

}  // namespace mendrel

template <>
struct std::hash<mendrel::SearchAbandonmentState> {
  size_t operator()(const mendrel::SearchAbandonmentState& s) const noexcept {
    return std::hash<std::string_view>()(s.rawValue());
  }
};

template <>
struct std::hash<mendrel::NavigationMethods> {
  size_t operator()(const mendrel::NavigationMethods& m) const noexcept {
    return std::hash<std::string_view>()(m.rawValue());
  }
};
