#pragma once
// The sidebar's search field, bridged from the toolkit for the declarative UI.
//
// `SearchBar` makes a `FocusableSearchField` (at most 32 characters) whose delegate is
// its `Coordinator`. The coordinator opens the suggestion window under the field when
// the empty field gains focus (not while the centre opens a deep link) or on
// "moveDown:" in the empty field; it closes it on every edit, at the end of editing,
// on a click outside, and when the menu dismisses itself. While the menu is visible the
// field's commands go to the menu first. The menu's one group "SUGGESTIONS" lists the
// recent-pane suggestions resolved through the centre; a row is unique by its pane
// identifier within the group, and choosing it selects the suggestion through the
// sidebar model's selection (navigation method `searchSuggestion`).
//
// Widths: `defaultWindowWidth` (the window's default width, which the centre's
// legacy-width rule also uses) and `searchSuggestionsWidth` (the suggestion window's)
// are the localized width factor times 723 and 200, taken up to whole points; each is
// computed once per Platform, on first use.
//
// Main actor.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Tessaly/SearchSuggestions.h"
#include "Tessaly/SearchSuggestionsController.h"
#include "Tessaly/SearchSuggestionsModel.h"
#include "platform/ui/Declarative.h"
#include "platform/ui/KwSearchField.h"

namespace mendrel {

double defaultWindowWidth();
double searchSuggestionsWidth();

inline constexpr size_t kSearchFieldMaximumLength = 32;

class FocusableSearchField;

// A search field's delegate that wants to hear that the field is becoming first
// responder.
class FocusableSearchFieldDelegate {
 public:
  virtual ~FocusableSearchFieldDelegate() = default;
  virtual void searchFieldWillBecomeFirstResponder(FocusableSearchField& field) = 0;
};

class FocusableSearchField : public platform::ui::KwSearchField {
 public:
  using KwSearchField::KwSearchField;
  // Tells a focusable delegate first, unless the centre is opening a deep link.
  bool becomeFirstResponder() override;
};

struct SearchBar {
  class Coordinator;

  platform::ui::Binding<std::string> searchText;
  // Asked to handle "moveDown:" in a field with text, and "insertNewline:"; answers
  // whether it consumed the command. Empty: none.
  std::function<bool()> confirmAction;

  std::shared_ptr<Coordinator> makeCoordinator() const;
  std::shared_ptr<FocusableSearchField> makeView(const std::shared_ptr<Coordinator>& coordinator) const;
  // Run whenever the framework re-renders the bar.
  void updateView(FocusableSearchField& field, const platform::ui::Environment& environment) const;
};

class SearchBar::Coordinator : public platform::ui::KwSearchFieldDelegate,
                               public SearchSuggestionsDelegate,
                               public FocusableSearchFieldDelegate,
                               public std::enable_shared_from_this<SearchBar::Coordinator> {
 public:
  Coordinator(std::shared_ptr<SearchSuggestionsModel> searchModel, SearchBar parent);

  const std::shared_ptr<SearchSuggestionsModel> searchModel;
  SearchBar parent;
  std::shared_ptr<SearchSuggestionsController> searchSuggestionsController;
  std::weak_ptr<FocusableSearchField> searchField;

  // The field's text changed to `text`.
  virtual void textDidChange(const std::string& text);
  // Opens the suggestion window under the field; answers whether the field was there.
  virtual bool showSuggestions();
  std::vector<SearchSuggestionsGroup> suggestionSections() override;
  void closeSuggestions() override;

  void controlTextDidChange(const platform::ui::KwNotification& notification) override;
  void controlTextDidEndEditing(const platform::ui::KwNotification& notification) override;
  bool doCommandBySelector(platform::ui::KwSearchField& control, const std::string& selector) override;
  void searchFieldWillBecomeFirstResponder(FocusableSearchField& field) override;
};

}  // namespace mendrel
