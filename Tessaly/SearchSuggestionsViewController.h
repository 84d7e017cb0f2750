#pragma once
// The suggestion menu's view controller: the content of the suggestion window. Its view
// is a 200 × 300 root with the menu material behind a hosting view of
// `SearchSuggestionsMenuView`; it reloads the groups from its delegate and carries out
// the text-editing commands that the search field forwards while the menu is visible:
//
//   "moveDown:"                   next row in reading order (first row from none or a
//                                 stale selection); stays on the last row
//   "moveUp:"                     previous row; from the first row, none; none stays
//   "moveToEndOfDocument:"        first row of the next group with rows; stays when none
//                                 follows (first row from none or a stale selection)
//   "moveToBeginningOfDocument:"  first row of the nearest earlier group with rows; none
//                                 when there is none; none stays
//   "insertNewline:"              runs the selected row's action, then closes; false
//                                 without a selected row
//   "cancelOperation:"            closes
// Every other selector answers false. Nothing wraps around.
//
// Main thread only.

#include <memory>
#include <string>

#include "Tessaly/SearchSuggestions.h"
#include "platform/ui/Declarative.h"
#include "platform/ui/KwView.h"

namespace mendrel {

inline constexpr double kSuggestionMenuWidth = 200;
inline constexpr double kSuggestionMenuInitialHeight = 300;

class SearchSuggestionsViewController : public platform::ui::KwViewController {
 public:
  SearchSuggestionsViewController();

  std::weak_ptr<SearchSuggestionsDelegate> delegate;
  const std::shared_ptr<SearchSuggestionsViewState> state;

  void reloadSuggestions();
  bool handleSearchCommandBy(const std::string& selector);

  // The hosting view of the menu, once the view is loaded.
  std::shared_ptr<platform::ui::KwHostingView> hostingView() const { return hostingView_.lock(); }

 protected:
  void loadView() override;

 private:
  std::weak_ptr<platform::ui::KwHostingView> hostingView_;
};

}  // namespace mendrel
