#pragma once
// The declarative views of the suggestion menu, as node trees (platform/ui/Declarative.h):
// the menu (groups separated by dividers, a header per titled group, a column of rows
// per group), the group header, the divider, a row (paddings by the sidebar's row size,
// a highlight while it is the selection, hover selects it, a click or the accessibility
// default action runs it and closes the menu) and the highlight behind the selected
// row. The views keep no state: every `body` reads the view state afresh.
//
// Main thread only.

#include <memory>
#include <optional>
#include <string>

#include "Tessaly/SearchSuggestions.h"
#include "platform/ui/Declarative.h"
#include "platform/ui/KwView.h"

namespace mendrel {

inline constexpr double kSuggestionMenuPadding = 5;
inline constexpr double kSuggestionRowMaxWidth = 190;
inline constexpr double kSuggestionGroupHeaderHeight = 25;
inline constexpr double kSuggestionDividerHeight = 10;
inline constexpr double kSuggestionHighlightCornerRadius = 4;
inline constexpr double kSuggestionHeaderFontSize = 12;

struct SearchSuggestionsMenuView {
  std::shared_ptr<SearchSuggestionsViewState> state;
  std::weak_ptr<SearchSuggestionsDelegate> delegate;

  platform::ui::Node body(const platform::ui::Environment& environment) const;
};

struct SearchSuggestionsGroupView {
  platform::ui::Node label;
  platform::ui::Node body() const;
};

struct SearchSuggestionsRowView {
  std::string id;
  std::shared_ptr<SearchSuggestionsViewState> state;
  std::weak_ptr<SearchSuggestionsDelegate> delegate;
  std::function<void()> action;
  platform::ui::Node label;
  platform::ui::SidebarRowSize sidebarRowSize = platform::ui::SidebarRowSize::medium;

  bool isSelected() const;
  double horizontalPadding() const;
  double verticalPadding() const;
  // Runs the action, then closes the menu when the delegate is still there.
  void activate() const;
  platform::ui::Node body() const;
};

struct SearchSuggestionsDivider {
  platform::ui::Node body() const;
};

struct SearchSuggestionsMenuSelectionView {
  // The highlight's platform view, made once per view.
  static std::shared_ptr<platform::ui::KwVisualEffectView> makeView();
  platform::ui::Node body() const;
};

}  // namespace mendrel
