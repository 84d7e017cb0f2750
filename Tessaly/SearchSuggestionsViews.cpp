/*
 * Turns the view state into the node tree of the menu. The menu's `body` walks the groups, gives
 * each row a label and a row view, and stacks the results in one column. The handlers close the
 * loop: entering a row writes its id into the state, and the next `body` compares that id with
 * each row's own to place the highlight. The hover handlers hold the state weakly, while the tap
 * and accessibility handlers hold a copy of the row view and, with it, the state.
 */
#include "Tessaly/SearchSuggestionsViews.h"

#include <utility>
#include <vector>

namespace mendrel {

using platform::ui::Alignment;
using platform::ui::EdgeInsets;
using platform::ui::Node;
using platform::ui::Text;

namespace {

// Vertical and horizontal values alternate in the insets, so (10, 4) becomes {4, 10, 4, 10}.
EdgeInsets horizontalAndVertical(double h, double v) { return EdgeInsets{v, h, v, h}; }

}  // namespace

Node SearchSuggestionsMenuView::body(const platform::ui::Environment& environment) const {
  std::vector<Node> items;
  auto groups = state->groups.get();
  for (size_t position = 0; position < groups.size(); ++position) {
    const auto& group = groups[position];
    // The divider depends on position alone: three groups get two dividers, even if one of them
    // has no rows.
    if (position > 0) items.push_back(SearchSuggestionsDivider{}.body());
    if (group.title)
      items.push_back(SearchSuggestionsGroupView{Node::textNode(Text::verbatim(*group.title))}.body());
    std::vector<Node> rows;
    for (const auto& row : group.rows) {
      Node label = Node::textNode(Text::verbatim(row.title));
      // With an icon, the plain text label is replaced by one that joins title and icon.
      if (row.icon) {
        platform::ui::IconView icon(row.icon, std::nullopt, platform::ui::IconStyle::sidebarAdaptive, false);
        icon.sidebarRowSize = environment.sidebarRowSize;
        Node::Accessibility hidden;
        hidden.label = row.title;
        // The title beside the icon already names the row, so assistive technology need not meet
        // the icon as well.
        hidden.hidden = true;
        label = Node::label(Text::verbatim(row.title),
                            Node::iconNode(std::move(icon)).accessibilityModifier(hidden));
      }
      // The fields are filled by position and must follow the order of their declaration.
      SearchSuggestionsRowView view{
          row.id, state, delegate, row.action, std::move(label), environment.sidebarRowSize};
      // The key ties the node to its row rather than to its position, so row ids should be unique
      // within a group.
      rows.push_back(view.body().keyed(row.id));
    }
    std::weak_ptr<SearchSuggestionsViewState> weakState = state;
    items.push_back(Node::stack(Node::Kind::vstack, Alignment::leading, 0, std::move(rows))
                        .onHover([weakState](bool inside) {
                          // Only leaving the whole column clears the selection; entering is left
                          // to the rows. Moving between rows of one group thus just replaces the
                          // id.
                          if (auto s = weakState.lock(); s && !inside) s->selectedItem.set(std::nullopt);
                        })
                        .keyed(group.id));
  }
  const double p = kSuggestionMenuPadding;
  return Node::stack(Node::Kind::vstack, Alignment::leading, 0, std::move(items))
      .padding(EdgeInsets{p, p, p, p});
}

Node SearchSuggestionsGroupView::body() const {
  // The method is const, so the modifiers consume a copy and `label` stays usable for the next
  // call.
  Node content = label;
  return std::move(content)
      .fontModifier(
          platform::ui::KwFont::systemFont(kSuggestionHeaderFontSize, platform::ui::FontWeight::Semibold))
      .foregroundStyle("tertiary")
      .padding(EdgeInsets{0, 10, 0, 10})
      .padding(EdgeInsets{5, 0, 5, 0})
      .frame(std::nullopt, kSuggestionGroupHeaderHeight);
}

// The paddings of 5 above and 5 below add up to the divider's height of 10.
Node SearchSuggestionsDivider::body() const {
  return Node::stack(Node::Kind::zstack, Alignment::center, std::nullopt, {Node::dividerNode()})
      .padding(EdgeInsets{5, 0, 5, 0})
      .frame(std::nullopt, kSuggestionDividerHeight);
}

// Compares ids, not positions: rows that share an id are highlighted together, and with no
// selection the answer is false.
bool SearchSuggestionsRowView::isSelected() const {
  auto selected = state->selectedItem.get();
  return selected && *selected == id;
}

// At medium size the sides take 2 × 10 of the row's 190, leaving 170 for the label; at small size
// they leave 180.
double SearchSuggestionsRowView::horizontalPadding() const {
  return sidebarRowSize == platform::ui::SidebarRowSize::small ? 5 : 10;
}

double SearchSuggestionsRowView::verticalPadding() const {
  switch (sidebarRowSize) {
    case platform::ui::SidebarRowSize::small: return 3;
    case platform::ui::SidebarRowSize::medium: return 4;
    // Covers the large size and any value added later.
    default: return 5;
  }
}

// The action runs before the menu closes, and an empty one is skipped. "insertNewline:" in the
// controller repeats these steps, so a change here belongs there too.
void SearchSuggestionsRowView::activate() const {
  if (action) action();
  if (auto d = delegate.lock()) d->closeSuggestions();
}

Node SearchSuggestionsRowView::body() const {
  const bool selected = isSelected();
  // Later layers lie on top, so the highlight has to go in before the label or it would cover the
  // text.
  std::vector<Node> layers;
  if (selected)
    layers.push_back(SearchSuggestionsMenuSelectionView{}.body().frame(kSuggestionRowMaxWidth, std::nullopt));
  Node content = label;
  layers.push_back(std::move(content)
                       .foregroundStyle(selected ? "white" : "primary")
                       .padding(horizontalAndVertical(horizontalPadding(), verticalPadding())));

  // The handlers hold what they need by value, as the framework keeps a view's closures.
  SearchSuggestionsRowView self = *this;
  Node::Accessibility accessibility;
  accessibility.role = "menuItem";
  // Assistive technology takes the same path as a click.
  accessibility.defaultAction = [self] { self.activate(); };
  if (selected) accessibility.addedTraits.push_back("isSelected");
  std::weak_ptr<SearchSuggestionsViewState> weakState = state;
  std::string rowID = id;
  // The width limit of 190 is the menu's 200 less its padding of 5 on both sides.
  return Node::stack(Node::Kind::zstack, Alignment::leading, std::nullopt, std::move(layers))
      .frameMaxWidth(kSuggestionRowMaxWidth, Alignment::leading)
      .onTapGesture(1, [self] { self.activate(); })
      .accessibilityModifier(std::move(accessibility))
      .onHover([weakState, rowID](bool inside) {
        // Leaving is ignored here because the group's column handles it.
        if (auto s = weakState.lock(); s && inside) s->selectedItem.set(rowID);
      });
}

std::shared_ptr<platform::ui::KwVisualEffectView> SearchSuggestionsMenuSelectionView::makeView() {
  auto view = std::make_shared<platform::ui::KwVisualEffectView>();
  // Only the height follows the row; the width is fixed by the frame that the row's `body` puts
  // around the highlight.
  view->setAutoresizingMask(platform::ui::kViewHeightSizable);
  view->material = platform::ui::KwVisualEffectView::selection;
  view->blendingMode = platform::ui::KwVisualEffectView::behindWindow;
  view->state = platform::ui::KwVisualEffectView::active;
  view->isEmphasized = true;
  // The view needs its layer before the corners below can be set on it.
  view->setWantsLayer(true);
  view->layer()->cornerCurve = platform::ui::CornerCurve::continuous;
  view->layer()->cornerRadius = kSuggestionHighlightCornerRadius;
  return view;
}

Node SearchSuggestionsMenuSelectionView::body() const { return Node::platformViewNode(makeView()); }

}  // namespace mendrel
