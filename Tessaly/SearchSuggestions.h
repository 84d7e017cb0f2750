#pragma once
// The suggestion menu's data: its rows and groups, the observable view state that the
// menu view draws (the groups shown and the highlighted row), and the delegate that
// supplies the groups and closes the menu.
//
// Reading order: the groups in list order and, within each, its rows in list order; a
// group without rows contributes nothing to it. Main thread only.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/observe/ObservableObject.h"
#include "platform/observe/Published.h"
#include "platform/ui/Icon.h"

namespace mendrel {

struct SearchSuggestionsRow {
  std::string id;  // the highlight refers to it; a pane identifier in the search field's rows
  std::string title;
  std::optional<platform::ui::FvIcon> icon;  // none: the title alone
  std::function<void()> action;
};

struct SearchSuggestionsGroup {
  std::string id;                    // the menu's list of groups is keyed by it
  std::optional<std::string> title;  // none: no header
  std::vector<SearchSuggestionsRow> rows;
};

class SearchSuggestionsViewState : public platform::observe::ObservableObject {
 public:
  platform::observe::Published<std::optional<std::string>> selectedItem{*this, std::nullopt};
  platform::observe::Published<std::vector<SearchSuggestionsGroup>> groups{*this, {}};
};

class SearchSuggestionsDelegate {
 public:
  virtual ~SearchSuggestionsDelegate() = default;
  // The groups to show now.
  virtual std::vector<SearchSuggestionsGroup> suggestionSections() = 0;
  // Closes the menu's window.
  virtual void closeSuggestions() = 0;
};

}  // namespace mendrel
