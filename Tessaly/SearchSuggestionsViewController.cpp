/*
 * Builds the menu's view tree and turns selector strings into changes of the shared view state.
 * The controller and the row views hold the same `state`: a reload or a command writes the
 * selection here, hovering writes it from the row handlers, and the rows read it when they are
 * built. A command flattens the groups into one list, finds the selected id in it and steps from
 * that index. The delegate is held weakly and locked at each use; without it a reload empties the
 * menu and closing does nothing.
 */
#include "Tessaly/SearchSuggestionsViewController.h"

#include <optional>
#include <vector>

#include "Tessaly/SearchSuggestionsViews.h"

namespace mendrel {

using platform::ui::LayoutConstraint;

namespace {

// A row's place in reading order.
struct Place {
  size_t group;
  // Points into the groups given to `readingOrder`, which must outlive the place and stay
  // unchanged.
  const SearchSuggestionsRow* row;
};

// Groups of 2, 0 and 1 rows give places with group numbers 0, 0, 2, so an empty group never takes
// part in a move.
std::vector<Place> readingOrder(const std::vector<SearchSuggestionsGroup>& groups) {
  std::vector<Place> places;
  for (size_t g = 0; g < groups.size(); ++g)
    for (const auto& row : groups[g].rows) places.push_back({g, &row});
  return places;
}

// Downward moves start from the first match and upward moves from the last. With rows a, b, a and
// a selected, both directions therefore reach b.
std::optional<size_t> firstMatch(const std::vector<Place>& places, const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  for (size_t i = 0; i < places.size(); ++i)
    if (places[i].row->id == *id) return i;
  return std::nullopt;
}

std::optional<size_t> lastMatch(const std::vector<Place>& places, const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  // Testing before decrementing keeps the unsigned index from wrapping, also when the list is
  // empty.
  for (size_t i = places.size(); i-- > 0;)
    if (places[i].row->id == *id) return i;
  return std::nullopt;
}

std::optional<std::string> firstRow(const std::vector<Place>& places) {
  if (places.empty()) return std::nullopt;
  return places.front().row->id;
}

}  // namespace

SearchSuggestionsViewController::SearchSuggestionsViewController()
    : state(std::make_shared<SearchSuggestionsViewState>()) {}

void SearchSuggestionsViewController::loadView() {
  using platform::ui::Rect;
  const Rect frame(0, 0, kSuggestionMenuWidth, kSuggestionMenuInitialHeight);
  auto root = std::make_shared<platform::ui::KwView>(frame);
  setView(root);

  auto backdrop = std::make_shared<platform::ui::KwVisualEffectView>(frame);
  backdrop->setAutoresizingMask(platform::ui::kViewWidthSizable | platform::ui::kViewHeightSizable);
  backdrop->material = platform::ui::KwVisualEffectView::menu;
  backdrop->state = platform::ui::KwVisualEffectView::active;
  root->addSubview(backdrop);

  // The weak delegate is copied here, so it must be assigned before the view loads for clicks on
  // rows to reach it.
  SearchSuggestionsMenuView menu{state, delegate};
  auto hosting = std::make_shared<platform::ui::KwHostingView>(
      [menu](const platform::ui::Environment& environment) { return menu.body(environment); }, frame);
  hosting->setTranslatesAutoresizingMaskIntoConstraints(false);
  root->addSubview(hosting);
  hostingView_ = hosting;

  using A = LayoutConstraint::Anchor;
  using R = LayoutConstraint::Relation;
  auto between = [&](A anchor, R relation) {
    return LayoutConstraint{{hosting, anchor}, relation, {root, anchor}, 0, false};
  };
  // Trailing edge and width are only upper bounds, which lets the content be narrower than 200.
  hosting->activate({
      between(A::top, R::equal),
      between(A::bottom, R::equal),
      between(A::leading, R::equal),
      between(A::trailing, R::lessThanOrEqual),
      LayoutConstraint{{hosting, A::width}, R::lessThanOrEqual, {}, kSuggestionMenuWidth, false},
  });
}

void SearchSuggestionsViewController::reloadSuggestions() {
  auto d = delegate.lock();
  state->groups.set(d ? d->suggestionSections() : std::vector<SearchSuggestionsGroup>{});
  // An id from the old groups may be gone or belong to another row now.
  state->selectedItem.set(std::nullopt);
}

bool SearchSuggestionsViewController::handleSearchCommandBy(const std::string& selector) {
  // This copy must live through the whole call: `places` points into it, and an action or the
  // delegate may replace the groups in `state`.
  const auto groups = state->groups.get();
  const auto places = readingOrder(groups);
  const auto selected = state->selectedItem.get();

  if (selector == "moveDown:") {
    if (auto i = firstMatch(places, selected)) {
      if (*i + 1 < places.size()) state->selectedItem.set(places[*i + 1].row->id);
    } else {
      state->selectedItem.set(firstRow(places));
    }
    return true;
  }
  if (selector == "moveUp:") {
    // A stale selection is left as it is, yet the command counts as handled.
    if (auto i = lastMatch(places, selected))
      state->selectedItem.set(*i > 0 ? std::optional(places[*i - 1].row->id) : std::nullopt);
    return true;
  }
  if (selector == "moveToEndOfDocument:") {
    if (auto i = firstMatch(places, selected)) {
      for (size_t j = *i + 1; j < places.size(); ++j) {
        if (places[j].group != places[*i].group) {
          state->selectedItem.set(places[j].row->id);
          break;
        }
      }
    } else {
      state->selectedItem.set(firstRow(places));
    }
    return true;
  }
  if (selector == "moveToBeginningOfDocument:") {
    if (auto i = lastMatch(places, selected)) {
      const size_t group = places[*i].group;
      // The first row of the nearest earlier group that has rows.
      std::optional<size_t> target;
      // Walking back, the target moves to ever earlier rows of one group. With groups 0, 0, 1, 1
      // and index 3 selected, index 2 is skipped, then 1 and 0 become the target, so row 0 wins.
      for (size_t j = *i; j-- > 0;) {
        if (places[j].group == group) continue;
        if (target && places[j].group != places[*target].group) break;
        target = j;
      }
      state->selectedItem.set(target ? std::optional(places[*target].row->id) : std::nullopt);
    }
    return true;
  }
  if (selector == "insertNewline:") {
    auto i = firstMatch(places, selected);
    if (!i) return false;
    // A row without an action still closes the menu.
    if (places[*i].row->action) places[*i].row->action();
    if (auto d = delegate.lock()) d->closeSuggestions();
    return true;
  }
  if (selector == "cancelOperation:") {
    if (auto d = delegate.lock()) d->closeSuggestions();
    return true;
  }
  return false;
}

}  // namespace mendrel
