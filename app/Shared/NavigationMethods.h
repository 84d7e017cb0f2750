#pragma once
// How a pane was reached: the vocabulary the pane entries, the centre, the history and
// analytics share.

#include <cstddef>
#include <functional>
#include <optional>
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

}  // namespace mendrel

template <>
struct std::hash<mendrel::NavigationMethods> {
  size_t operator()(const mendrel::NavigationMethods& m) const noexcept {
    return std::hash<std::string_view>()(m.rawValue());
  }
};
