#pragma once
// The suggestion window: a borderless child window that hangs below the search field,
// around the menu's view controller. `show(below:)` places it with its top-left corner
// on the field's bottom-left corner (screen coordinates), reloads the menu and attaches
// it above the field's window; an open menu is neither moved nor reloaded. While it is
// shown, a local monitor of left mouse downs closes the menu (through the delegate) on
// a click outside the menu's view and outside the exempt views (the field); the click
// itself goes on to its target.
//
// An outside click is judged in screen coordinates: the click's point on the screen
// against the menu view's and the field's rectangles on the screen, whatever window the
// click landed in.
//
// Make it with `make`; the monitor holds the controller weakly. Main thread only.

#include <memory>
#include <optional>
#include <vector>

#include "Tessaly/SearchSuggestions.h"
#include "Tessaly/SearchSuggestionsViewController.h"
#include "platform/ui/KwApplication.h"
#include "platform/ui/KwView.h"
#include "platform/ui/KwWindow.h"

namespace mendrel {

inline constexpr double kSuggestionWindowInitialHeight = 100;
inline constexpr double kSuggestionWindowCornerRadius = 8;

class SearchSuggestionsController : public platform::ui::KwWindowController,
                                    public std::enable_shared_from_this<SearchSuggestionsController> {
 public:
  // `width`: the suggestion window's width (the search field's `searchSuggestionsWidth`).
  static std::shared_ptr<SearchSuggestionsController> make(std::weak_ptr<SearchSuggestionsDelegate> delegate,
                                                           double width);
  ~SearchSuggestionsController() override;

  const std::shared_ptr<SearchSuggestionsViewController> viewController;
  std::optional<platform::ui::EventMonitor> outsideClickMonitor;

  void show(const std::shared_ptr<platform::ui::KwView>& below);
  void positionBelow(const std::shared_ptr<platform::ui::KwView>& field);
  void installOutsideClickMonitor(std::vector<std::shared_ptr<platform::ui::KwView>> exempting);
  void removeOutsideClickMonitor();

  static std::optional<platform::ui::KwEvent> handleOutsideClick(
      const std::weak_ptr<SearchSuggestionsController>& controller,
      const std::vector<std::shared_ptr<platform::ui::KwView>>& exempt, const platform::ui::KwEvent& event);

 private:
  SearchSuggestionsController(std::weak_ptr<SearchSuggestionsDelegate> delegate, double width);
};

}  // namespace mendrel
