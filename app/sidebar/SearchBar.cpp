/*
 * Bridges a native search field to the bar's text binding and runs the suggestion window from the
 * field's delegate callbacks. An edit goes from the field through `textDidChange` to the binding;
 * in the other direction `makeView` copies the initial text and `updateView` passes on only an
 * empty one. The choice to open the window reads the binding, not the field. `makeView` must run
 * before the coordinator can show or close anything, since it hands over the field. The window's
 * controller is made on the first opening, then kept and reused.
 */
#include "app/sidebar/SearchBar.h"

#include <cmath>
#include <set>

#include "app/sidebar/SidebarCenter.h"
#include "app/sidebar/SidebarViewModel.h"
#include "platform/bundle/Bundle.h"
#include "platform/core/Platform.h"
#include "platform/runtime/Executor.h"
#include "platform/ui/KwWindow.h"
#include "platform/ui/WidthFactor.h"

namespace mendrel {

namespace ui = platform::ui;

namespace {

struct LayoutWidths {
  double defaultWindow;
  double searchSuggestions;
};

// Both widths come from a single reading of the factor, so a later change of it cannot make them
// disagree. At factor 1.25 the window gets 723 * 1.25 = 903.75, rounded up to 904, and the
// suggestions exactly 250.
const LayoutWidths& layoutWidths() {
  return *platform::Platform::current().shared<LayoutWidths>([] {
    double factor = ui::localizedWidthFactor();
    return new LayoutWidths{std::ceil(factor * 723), std::ceil(factor * 200)};
  });
}

std::string localizedSuggestionsTitle() {
  auto bundle = platform::bundle::Bundle::main();
  return bundle ? bundle->localizedString("SEARCH_SUGGESTIONS") : std::string("SEARCH_SUGGESTIONS");
}

}  // namespace

double defaultWindowWidth() { return layoutWidths().defaultWindow; }
double searchSuggestionsWidth() { return layoutWidths().searchSuggestions; }

// The delegate hears first, so the suggestions are opened before the base class takes focus. A
// delegate without the focus interface is passed over, and the base call runs in every case.
bool FocusableSearchField::becomeFirstResponder() {
  if (!sidebarCenter().openingDeepLink()) {
    if (auto focusable = std::dynamic_pointer_cast<FocusableSearchFieldDelegate>(delegate()))
      focusable->searchFieldWillBecomeFirstResponder(*this);
  }
  return KwSearchField::becomeFirstResponder();
}

// The coordinator gets a copy of this bar, so its binding and confirm action are the ones the bar
// held at this moment.
std::shared_ptr<SearchBar::Coordinator> SearchBar::makeCoordinator() const {
  return std::make_shared<Coordinator>(SearchSuggestionsModel::shared().shared_from_this(), *this);
}

std::shared_ptr<FocusableSearchField> SearchBar::makeView(
    const std::shared_ptr<Coordinator>& coordinator) const {
  auto field = std::make_shared<FocusableSearchField>();
  field->setDelegate(coordinator);
  // Held weakly by the coordinator, which therefore never keeps the field alive and must lock it
  // before each use.
  coordinator->searchField = field;
  field->alignment = ui::TextAlignment::natural;
  field->bezelStyle = ui::BezelStyle::rounded;
  field->lineBreakMode = ui::LineBreakMode::clipping;
  field->formatter = std::make_shared<ui::KwMaximumLengthFormatter>(kSearchFieldMaximumLength);
  field->isScrollable = true;
  field->setStringValue(searchText.get ? searchText.get() : std::string());
  return field;
}

void SearchBar::updateView(FocusableSearchField& field, const ui::Environment& environment) const {
  field.controlSize = environment.controlSize;
  field.font = ui::KwFont::systemFont(ui::KwFont::systemFontSize(environment.controlSize));
  // Text typed into the field stays; only clearing reaches it from outside.
  if (searchText.get && searchText.get().empty()) field.setStringValue("");
}

SearchBar::Coordinator::Coordinator(std::shared_ptr<SearchSuggestionsModel> searchModel, SearchBar parent)
    : searchModel(std::move(searchModel)), parent(std::move(parent)) {}

void SearchBar::Coordinator::textDidChange(const std::string& text) {
  if (parent.searchText.set) parent.searchText.set(text);
  closeSuggestions();
}

// With no suggestions it returns before making a controller, so `doCommandBySelector` can fall
// through to the confirm action. The controller gets only a weak reference back, since the
// coordinator owns it and a strong one would form a cycle.
bool SearchBar::Coordinator::showSuggestions() {
  if (searchModel->suggestions().empty()) return false;
  if (!searchSuggestionsController)
    searchSuggestionsController =
        SearchSuggestionsController::make(weak_from_this(), searchSuggestionsWidth());
  auto field = searchField.lock();
  if (!field) return false;
  searchSuggestionsController->show(field);
  return true;
}

// Does nothing until a window exists, so callers need not check first. The controller stays for
// the next opening.
void SearchBar::Coordinator::closeSuggestions() {
  auto field = searchField.lock();
  if (!field || !searchSuggestionsController) return;
  auto window = searchSuggestionsController->window();
  if (!window) return;
  // Detached from its parent before it closes, so the parent window does not go on listing a
  // closed child.
  if (auto parentWindow = field->window()) parentWindow->removeChildWindow(window);
  searchSuggestionsController->removeOutsideClickMonitor();
  window->close();
}

std::vector<SearchSuggestionsGroup> SearchBar::Coordinator::suggestionSections() {
  SidebarCenter& center = sidebarCenter();
  std::vector<SearchSuggestionsRow> rows;
  std::set<std::string> listed;
  for (const auto& suggestion : searchModel->suggestions()) {
    std::shared_ptr<SettingsBundle> pane;
    // A registered suggestion maps to the pane available for it; the embedded lookup is tried only
    // when that gives none. A suggestion that fails both gets no row.
    if (auto registered = center.registeredBundle(suggestion)) pane = center.availablePane(registered);
    if (!pane) pane = center.embeddedBundle(suggestion);
    if (!pane) continue;
    // Two suggestions can resolve to one pane (an unlisted pane to its first sub-pane);
    // the menu lists it once.
    if (!listed.insert(pane->identifier).second) continue;
    // Id and title come from the resolved pane, but the action captures the suggestion. If a host
    // resolves to its sub-pane, the row shows the sub-pane and choosing it selects the host.
    // Posting to the main executor defers the selection until the current event handling has
    // returned.
    rows.push_back({pane->identifier, pane->navigationTitle.get(), pane->isIcon.get(), [suggestion] {
                      platform::runtime::mainExecutor().post([suggestion] {
                        SidebarViewModel::shared().setSelectionFromBinding(
                            suggestion, NavigationMethods::searchSuggestion);
                      });
                    }});
  }
  return {SearchSuggestionsGroup{"SUGGESTIONS", localizedSuggestionsTitle(), std::move(rows)}};
}

void SearchBar::Coordinator::controlTextDidChange(const ui::KwNotification& notification) {
  if (auto field = dynamic_cast<ui::KwSearchField*>(notification.object)) {
    textDidChange(field->stringValue());
    return;
  }
  closeSuggestions();
}

void SearchBar::Coordinator::controlTextDidEndEditing(const ui::KwNotification& notification) {
  if (dynamic_cast<ui::KwSearchField*>(notification.object)) closeSuggestions();
}

bool SearchBar::Coordinator::doCommandBySelector(ui::KwSearchField&, const std::string& selector) {
  if (searchSuggestionsController) {
    auto window = searchSuggestionsController->window();
    // A command the menu does not handle falls through to the rules below, as does each command
    // while the window is hidden.
    if (window && window->isVisible() &&
        searchSuggestionsController->viewController->handleSearchCommandBy(selector))
      return true;
  }
  auto confirm = [this] { return parent.confirmAction ? parent.confirmAction() : false; };
  if (selector == "moveDown:") {
    auto text = parent.searchText.get ? parent.searchText.get() : std::string();
    // Returns false although the menu has just opened, so the field still carries out its own
    // handling of the key.
    if (text.empty() && showSuggestions()) return false;
    return confirm();
  }
  if (selector == "insertNewline:") return confirm();
  return false;
}

void SearchBar::Coordinator::searchFieldWillBecomeFirstResponder(FocusableSearchField&) {
  auto text = parent.searchText.get ? parent.searchText.get() : std::string();
  if (text.empty()) showSuggestions();
}

}  // namespace mendrel
