// The search field's part of the shell: the sidebar's search field in the main window,
// and the suggestion window under it while it is shown, with its groups and the
// highlighted row. Commands: focus, key SELECTOR, type TEXT, click X Y.

#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/ShellPart.h"
#include "app/sidebar/SearchBar.h"
#include "app/sidebar/SidebarViewModel.h"
#include "platform/core/Platform.h"
#include "platform/ui/KwApplication.h"
#include "platform/ui/KwWindow.h"

namespace mendrel::shell {

namespace {

namespace ui = platform::ui;

// The main window's frame on the screen and the field's frame in the window: the
// field sits at the top of the sidebar.
constexpr double kWindowX = 100, kWindowY = 100, kWindowHeight = 500;
// Coordinates grow upwards from the lower left corner: the field's top edge is at 462 + 28 = 490,
// 10 below the window's top at 500. On the screen the field starts at (100 + 10, 100 + 462) =
// (110, 562).
const ui::Rect kFieldFrame(10, 462, 180, 28);

// Holds the field and all it hangs on together, so that focus, text and suggestions last from one
// command to the next.
struct SearchFieldInWindow {
  std::shared_ptr<ui::KwWindow> window;
  SearchBar bar;
  std::shared_ptr<SearchBar::Coordinator> coordinator;
  std::shared_ptr<FocusableSearchField> field;
};

// The lambda builds the window on first use, whichever of the print hook and the commands comes
// first; later calls must reach the same state, or a command would act on a field that is not
// printed.
SearchFieldInWindow& searchField() {
  return *platform::Platform::current().shared<SearchFieldInWindow>([] {
    auto state = new SearchFieldInWindow;
    state->window = ui::KwWindow::make(ui::Rect(kWindowX, kWindowY, defaultWindowWidth(), kWindowHeight));
    state->window->setContentView(std::make_shared<ui::KwView>());
    state->window->setFrame(state->window->frame());
    // The field has no text of its own to keep in step: it reads and writes the sidebar model's
    // searchString, the same string the `search` command sets.
    state->bar.searchText = {
        [] { return SidebarViewModel::shared().searchString.get(); },
        [](std::string text) { SidebarViewModel::shared().searchString.set(std::move(text)); }};
    // The coordinator comes first because makeView takes it, and lines() later finds the
    // suggestions controller through it.
    state->coordinator = state->bar.makeCoordinator();
    state->field = state->bar.makeView(state->coordinator);
    state->field->setFrame(kFieldFrame);
    state->window->contentView()->addSubview(state->field);
    state->bar.updateView(*state->field, ui::Environment{});
    state->window->orderFront();
    return state;
  });
}

// Succeeds only when the whole text is one number: "105" gives 105, while "105a", " 105" and the
// empty text fail.
bool number(const std::string& text, double& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

std::vector<std::string> lines() {
  auto& s = searchField();
  // The search string can change without the field being touched, so the field is updated from it
  // before its text is read.
  s.bar.updateView(*s.field, ui::Environment{});
  std::string field = "field: \"" + s.field->stringValue() + "\" at " +
                      ui::describe(s.window->convertToScreen(s.field->convertToWindow(s.field->bounds())));
  if (s.field->isEditing()) field += "  (focused)";
  std::vector<std::string> out{field};
  // The controller may be null, and one that exists may have no window or a hidden one; each of
  // these prints as closed.
  auto controller = s.coordinator->searchSuggestionsController;
  auto window = controller ? controller->window() : nullptr;
  if (!window || !window->isVisible()) {
    out.push_back("suggestions: closed");
    return out;
  }
  out.push_back("suggestions: shown at " + ui::describe(window->frame()) +
                (window->parentWindow() == s.window ? "  (child of the main window)" : ""));
  const auto& state = *controller->viewController->state;
  // The mark goes by row id, so a pane listed in two groups would be marked in both.
  auto selected = state.selectedItem.get();
  for (const auto& group : state.groups.get()) {
    out.push_back("  " + group.id + (group.title ? "  " + *group.title : std::string()));
    for (const auto& row : group.rows)
      out.push_back(std::string(selected == row.id ? "  > " : "    ") + row.id + "  " + row.title);
  }
  return out;
}

}  // namespace

void addSuggestionsPart(ShellRegistry& registry) {
  ShellPart part;
  part.name = "search field";
  part.commands.push_back(
      {"focus", "focus            gives the search field the keyboard focus", [](Shell&, const std::string&) {
         auto& s = searchField();
         s.window->makeFirstResponder(s.field);
       }});
  part.commands.push_back({"key",
                           "key SELECTOR     sends an editing command to the search field (moveDown, "
                           "moveUp, moveToBeginningOfDocument, moveToEndOfDocument, insertNewline, "
                           "cancelOperation, deleteBackward)",
                           [](Shell& shell, const std::string& argument) {
                             // The empty check must stay ahead of argument.back() below, which is
                             // undefined on an empty string.
                             if (argument.empty() || argument.find(' ') != std::string::npos)
                               return shell.fail("key takes one selector, such as moveDown");
                             // Selectors are sent with a closing colon, so "moveDown" and
                             // "moveDown:" both go out as "moveDown:".
                             std::string selector = argument.back() == ':' ? argument : argument + ":";
                             searchField().field->doCommand(selector);
                           }});
  part.commands.push_back({"type", "type TEXT        types TEXT into the search field, one character at a time",
                           [](Shell& shell, const std::string& argument) {
                             // A refusal does not undo what fitted: 33 characters typed into an
                             // empty field leave 32 there and report the error.
                             if (!searchField().field->insertText(argument))
                               shell.fail("the search field takes at most " +
                                          std::to_string(kSearchFieldMaximumLength) + " characters");
                           }});
  part.commands.push_back({"click", "click X Y        clicks the left mouse button at the screen point (X, Y)",
                           [](Shell& shell, const std::string& argument) {
                             // Splits at the first space only, so "105  105" with two spaces
                             // leaves " 105" for Y and is refused.
                             auto space = argument.find(' ');
                             double x = 0, y = 0;
                             // The npos test comes first because npos + 1 wraps to 0, and Y would
                             // then be read from the whole argument.
                             if (space == std::string::npos || !number(argument.substr(0, space), x) ||
                                 !number(argument.substr(space + 1), y))
                               return shell.fail("click takes two numbers, X and Y");
                             // Called only to make sure the window exists before the click is
                             // sent.
                             searchField();
                             // The click goes through the application by screen point, not to the
                             // field, so it can also land on the suggestion window or beside both.
                             ui::KwApplication::shared().click({x, y});
                           }});
  part.print = lines;
  registry.add(std::move(part));
}

}  // namespace mendrel::shell
