// The suggestion menu: the view controller's commands and view, the menu's node trees,
// and the suggestion window under a field.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tessaly/SearchSuggestionsController.h"
#include "Tessaly/SearchSuggestionsViewController.h"
#include "Tessaly/SearchSuggestionsViews.h"
#include "platform/testing/TestPlatform.h"
#include "platform/ui/KwApplication.h"
#include "platform/ui/KwSearchField.h"

namespace mendrel {
namespace {

namespace ui = platform::ui;
using Kind = ui::Node::Kind;

// Row actions and closes go into one list, so a test can check their order as well as their
// number.
class FakeDelegate : public SearchSuggestionsDelegate {
 public:
  std::vector<SearchSuggestionsGroup> groups;
  std::vector<std::string> calls;
  std::vector<SearchSuggestionsGroup> suggestionSections() override { return groups; }
  void closeSuggestions() override { calls.push_back("close"); }

  // The action captures this fake by raw pointer, so a row must not run after the fake is
  // destroyed.
  SearchSuggestionsRow row(const std::string& id) {
    return {id, "Title " + id, std::nullopt, [this, id] { calls.push_back("action " + id); }};
  }
};

std::optional<std::string> sel(const char* id) { return id ? std::optional<std::string>(id) : std::nullopt; }

class MenuTest : public ::testing::Test {
 protected:
  // Declared first, so the platform exists before the delegate and controller are built and
  // outlives them.
  platform::testing::TestPlatform tp;
  std::shared_ptr<FakeDelegate> delegate = std::make_shared<FakeDelegate>();
  std::shared_ptr<SearchSuggestionsViewController> controller =
      std::make_shared<SearchSuggestionsViewController>();

  // Three groups give the reading order a1, a2, c1. B has a title but no rows and C has rows but
  // no title, which covers both partial groups.
  void SetUp() override {
    delegate->groups = {{"A", "Group A", {delegate->row("a1"), delegate->row("a2")}},
                        {"B", "Group B", {}},
                        {"C", std::nullopt, {delegate->row("c1")}}};
    // The delegate must be set before the reload, which asks it for the groups.
    controller->delegate = delegate;
    controller->reloadSuggestions();
  }

  ui::Node menu(ui::SidebarRowSize rows = ui::SidebarRowSize::medium) {
    // Asking for the view first loads it, so the hosting view is there to be configured. The row
    // size has to be set before the body is built from it.
    controller->view();
    auto hosting = controller->hostingView();
    hosting->environment.sidebarRowSize = rows;
    return hosting->body();
  }
  // The outermost node of each row, in reading order.
  static std::vector<const ui::Node*> rows(const ui::Node& tree) {
    // Rows are told from their group's container, which also handles hover, by the length of the
    // key: "a1" has two characters, "A" has one. Row ids in these tests must therefore have two
    // characters and group ids must not. The pointers lead into the tree, which must outlive them.
    return tree.findAll(
        [](const ui::Node& n) { return n.kind == Kind::onHover && n.key && n.key->size() == 2; });
  }
};

// Up and down step by one row, while the two document commands step by group and land on a group's
// first row. Each case checks the resulting selection and whether the command was consumed.
TEST_F(MenuTest, CommandTable) {
  struct Case {
    const char* from;
    const char* command;
    const char* to;
    bool consumed;
  };
  // Nothing wraps round: down stays on c1 at the end, while up from a1 goes back to no selection.
  // To the end, a1 skips the empty B and lands on c1. To the beginning, c1 lands on a1, and a2,
  // already in the first group with rows, gives none. Return without a valid row is not consumed.
  const Case cases[] = {
      {nullptr, "moveDown:", "a1", true},
      {"a1", "moveDown:", "a2", true},
      {"a2", "moveDown:", "c1", true},  // the group without rows is passed over
      {"c1", "moveDown:", "c1", true},
      {"c1", "moveUp:", "a2", true},
      {"a1", "moveUp:", nullptr, true},
      {nullptr, "moveUp:", nullptr, true},
      {"a1", "moveToEndOfDocument:", "c1", true},
      {"a2", "moveToEndOfDocument:", "c1", true},
      {"c1", "moveToEndOfDocument:", "c1", true},
      {nullptr, "moveToEndOfDocument:", "a1", true},
      {"c1", "moveToBeginningOfDocument:", "a1", true},
      {"a2", "moveToBeginningOfDocument:", nullptr, true},
      {nullptr, "moveToBeginningOfDocument:", nullptr, true},
      {"zz", "moveDown:", "a1", true},  // a stale selection counts as none
      {"zz", "moveToEndOfDocument:", "a1", true},
      {"zz", "moveUp:", "zz", true},
      {"zz", "moveToBeginningOfDocument:", "zz", true},
      {"zz", "insertNewline:", "zz", false},
      {nullptr, "insertNewline:", nullptr, false},
      {"a1", "selectAll:", "a1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from ? c.from : "none") + " " + c.command);
    // The selection is set afresh for each case, so no case depends on the one before it.
    controller->state->selectedItem.set(sel(c.from));
    EXPECT_EQ(controller->handleSearchCommandBy(c.command), c.consumed);
    EXPECT_EQ(controller->state->selectedItem.get(), sel(c.to));
  }
  // Moving about, and Return without a valid row, neither run an action nor close the menu.
  EXPECT_TRUE(delegate->calls.empty());
}

// Starting from b3 separates the possible meanings of the command: one row up would give b2, the
// group's own head b1, and the previous group's last row a2. The expected a1 is the previous
// group's first row.
TEST_F(MenuTest, GroupCommandsLandOnAGroupsFirstRow) {
  delegate->groups = {{"A", std::nullopt, {delegate->row("a1"), delegate->row("a2")}},
                      {"B", std::nullopt, {delegate->row("b1"), delegate->row("b2"), delegate->row("b3")}}};
  // The view state keeps the groups of the last reload, so a change in the delegate needs another
  // one before commands see it.
  controller->reloadSuggestions();
  controller->state->selectedItem.set(sel("b3"));
  EXPECT_TRUE(controller->handleSearchCommandBy("moveToBeginningOfDocument:"));
  EXPECT_EQ(controller->state->selectedItem.get(), sel("a1"));
}

TEST_F(MenuTest, ReturnRunsTheRowThenClosesAndEscapeCloses) {
  controller->state->selectedItem.set(sel("a2"));
  EXPECT_TRUE(controller->handleSearchCommandBy("insertNewline:"));
  EXPECT_TRUE(controller->handleSearchCommandBy("cancelOperation:"));
  // Return gives the first two entries, the action before the close; Escape adds the second close
  // and runs no row.
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{"action a2", "close", "close"}));

  delegate->calls.clear();
  delegate->groups.clear();
  controller->reloadSuggestions();
  int notices = 0;
  // The sink is called once on subscribing, so the count starts at one. With no rows, moveDown
  // still assigns and notifies, while moveUp assigns nothing, which leaves two.
  auto sub = controller->state->selectedItem.publisher().sink([&] { ++notices; });
  EXPECT_TRUE(controller->handleSearchCommandBy("moveDown:"));
  EXPECT_TRUE(controller->handleSearchCommandBy("moveUp:"));
  EXPECT_EQ(notices, 2) << "the current value, then moveDown's assignment of none";
  EXPECT_EQ(controller->state->selectedItem.get(), std::nullopt);
}

TEST_F(MenuTest, WithTheDelegateGoneRowsStillRunAndNothingCloses) {
  controller->state->selectedItem.set(sel("a1"));
  auto keep = delegate;
  // This empties the controller's own weak pointer. The fake itself lives on, so the pointer
  // captured by its rows stays valid and its calls can still be read.
  controller->delegate.reset();
  EXPECT_TRUE(controller->handleSearchCommandBy("insertNewline:"));
  EXPECT_TRUE(controller->handleSearchCommandBy("cancelOperation:"));
  // The action comes from the rows already in the view state and needs no delegate; closing does,
  // so neither command adds a "close".
  EXPECT_EQ(keep->calls, std::vector<std::string>{"action a1"});
  controller->reloadSuggestions();
  // A reload without a delegate clears the groups and does not keep the old ones.
  EXPECT_TRUE(controller->state->groups.get().empty());
}

TEST_F(MenuTest, LoadedViewIsABackdropAndAHostedMenuAtMostTwoHundredWide) {
  auto root = controller->view();
  EXPECT_EQ(root->frame(), ui::Rect(0, 0, 200, 300));
  ASSERT_EQ(root->subviews().size(), 2u);
  // Order matters: later subviews draw over earlier ones, so the backdrop has to come first and
  // the hosted menu second.
  auto backdrop = std::dynamic_pointer_cast<ui::KwVisualEffectView>(root->subviews()[0]);
  ASSERT_TRUE(backdrop);
  EXPECT_EQ(backdrop->autoresizingMask(), 18u);
  EXPECT_EQ(backdrop->material, 5);
  EXPECT_EQ(backdrop->state, 1);
  auto hosting = controller->hostingView();
  ASSERT_EQ(root->subviews()[1], hosting);
  // The hosting view is placed by constraints; constraints translated from its autoresizing mask
  // would compete with them.
  EXPECT_FALSE(hosting->translatesAutoresizingMaskIntoConstraints());
  ASSERT_EQ(hosting->constraints().size(), 5u);
  // The constraints are read by position, so this test depends on the order in which they were
  // added: the width limit is the fifth.
  const auto& width = hosting->constraints()[4];
  EXPECT_EQ(width.first.anchor, ui::LayoutConstraint::Anchor::width);
  EXPECT_EQ(width.relation, ui::LayoutConstraint::Relation::lessThanOrEqual);
  EXPECT_EQ(width.constant, 200);
  EXPECT_EQ(hosting->constraints()[3].relation, ui::LayoutConstraint::Relation::lessThanOrEqual);
}

// Checks the order of the whole stack first, then the look of one header.
TEST_F(MenuTest, MenuLayoutOfHeadersRowsAndDividers) {
  auto tree = menu();
  ASSERT_EQ(tree.kind, Kind::padding);
  EXPECT_EQ(tree.insets, (ui::EdgeInsets{5, 5, 5, 5}));
  const auto& stack = tree.children.at(0);
  std::vector<std::string> items;
  for (const auto& item : stack.children) {
    // Each item is sorted by the first kind found inside it: a divider, then a font for a header,
    // and what remains is a list of rows. A font node inside a row would make its list count as a
    // header.
    if (item.first(Kind::divider)) items.push_back("divider");
    else if (auto font = item.first(Kind::font))
      items.push_back("header " + font->first(Kind::text)->text.string());
    else items.push_back("rows " + *item.key + ":" + std::to_string(rows(item).size()));
  }
  // Dividers stand between groups, so three groups have two. B keeps its header and an empty list,
  // and C, without a title, starts straight with its rows.
  EXPECT_EQ(items, (std::vector<std::string>{"header Group A", "rows A:2", "divider", "header Group B",
                                             "rows B:0", "divider", "rows C:1"}));
  auto header = stack.children[0];
  EXPECT_EQ(header.height, 25);
  EXPECT_EQ(header.first(Kind::font)->font, ui::KwFont::systemFont(12, ui::FontWeight::Semibold));
  EXPECT_EQ(header.first(Kind::foreground)->style, "tertiary");
}

TEST_F(MenuTest, RowPaddingsBySidebarRowSize) {
  struct Case {
    ui::SidebarRowSize size;
    double horizontal, vertical;
  };
  // The size other takes the same paddings as large.
  const Case cases[] = {{ui::SidebarRowSize::small, 5, 3},
                        {ui::SidebarRowSize::medium, 10, 4},
                        {ui::SidebarRowSize::large, 10, 5},
                        {ui::SidebarRowSize::other, 10, 5}};
  for (const auto& c : cases) {
    auto tree = menu(c.size);
    auto row = rows(tree).at(0);
    const ui::Node* padding = row->first(Kind::padding);
    ASSERT_TRUE(padding);
    // The vertical value fills the first and third insets and the horizontal one the second and
    // fourth, so medium gives 4, 10, 4, 10.
    EXPECT_EQ(padding->insets, (ui::EdgeInsets{c.vertical, c.horizontal, c.vertical, c.horizontal}));
  }
}

TEST_F(MenuTest, HighlightFollowsTheSelectionHoverSelectsLeavingTheGroupClears) {
  controller->state->selectedItem.set(sel("a2"));
  // The tree is built after the selection is set, because the highlight is part of the built
  // nodes.
  auto tree = menu();
  auto list = rows(tree);
  ASSERT_EQ(list.size(), 3u);
  for (size_t i = 0; i < list.size(); ++i) {
    // The rows come as a1, a2, c1, so the selected a2 has index 1.
    bool selected = i == 1;
    SCOPED_TRACE(i);
    auto highlight = list[i]->first(Kind::platformView);
    // The platform view is the highlight's background, and its mere presence marks the row. The
    // other rows must have none.
    EXPECT_EQ(highlight != nullptr, selected);
    EXPECT_EQ(list[i]->first(Kind::foreground)->style, selected ? "white" : "primary");
    auto a11y = list[i]->first(Kind::accessibility);
    EXPECT_EQ(a11y->accessibility.role, "menuItem");
    EXPECT_EQ(a11y->accessibility.addedTraits,
              selected ? std::vector<std::string>{"isSelected"} : std::vector<std::string>{});
    EXPECT_EQ(list[i]->first(Kind::frame)->maxWidth, 190);
  }
  // A row holds more than one frame, so the search asks for the one whose first child is the
  // platform view.
  auto highlightFrame = list[1]->find([](const ui::Node& n) {
    return n.kind == Kind::frame && !n.children.empty() && n.children[0].kind == Kind::platformView;
  });
  ASSERT_TRUE(highlightFrame);
  EXPECT_EQ(highlightFrame->width, 190);
  auto view = std::dynamic_pointer_cast<ui::KwVisualEffectView>(highlightFrame->children[0].view);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->material, 4);
  EXPECT_TRUE(view->isEmphasized);
  EXPECT_EQ(view->autoresizingMask(), 16u);
  EXPECT_EQ(view->layer()->cornerRadius, 4);
  EXPECT_EQ(view->layer()->cornerCurve, ui::CornerCurve::continuous);

  list[2]->hover(true);
  EXPECT_EQ(controller->state->selectedItem.get(), sel("c1"));
  // Leaving a row keeps the selection; clearing it is the job of the container around the group's
  // rows.
  list[2]->hover(false);
  EXPECT_EQ(controller->state->selectedItem.get(), sel("c1")) << "leaving a row alone clears nothing";
  // Child 0 of the stack is group A's header and child 1 its row list. The selection is c1, in
  // another group, and is cleared all the same.
  tree.children[0].children[1].hover(false);  // leaving group A's rows
  EXPECT_EQ(controller->state->selectedItem.get(), std::nullopt);
}

// A click and the accessibility action must have the same effect. Each adds one action and then
// one close, so a doubled run would show up as extra entries.
TEST_F(MenuTest, ClickAndAccessibilityActionRunTheRowOnceThenClose) {
  auto tree = menu();
  auto row = rows(tree).at(0);
  row->first(Kind::onTap)->tap();
  row->first(Kind::accessibility)->accessibility.defaultAction();
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{"action a1", "close", "action a1", "close"}));
}

TEST_F(MenuTest, RowWithIconShowsALabelWithAHiddenSidebarIcon) {
  delegate->groups = {{"G", std::nullopt, {delegate->row("i1")}}};
  // The icon is put on the delegate's copy of the row, so the reload has to follow it.
  delegate->groups[0].rows[0].icon = ui::FvIcon::forContentType("public.folder");
  controller->reloadSuggestions();
  auto tree = menu(ui::SidebarRowSize::large);
  auto label = tree.first(Kind::label);
  ASSERT_TRUE(label);
  EXPECT_EQ(label->text.string(), "Title i1");
  // The icon is the label's first child. It is hidden from accessibility because the title beside
  // it already names the row.
  auto a11y = label->children.at(0);
  EXPECT_EQ(a11y.accessibility.hidden, true);
  EXPECT_EQ(a11y.accessibility.label, "Title i1");
  auto icon = a11y.first(Kind::icon);
  ASSERT_TRUE(icon && icon->icon);
  EXPECT_EQ(icon->icon->style, ui::IconStyle::sidebarAdaptive);
  EXPECT_FALSE(icon->icon->fixedSize);
  // The adaptive style has no fixed size set and takes its size from the row size, here 32 for
  // large.
  EXPECT_EQ(icon->icon->iconSize(), 32);
}

// The suggestion window under a field in a shown window.
class SuggestionWindowTest : public ::testing::Test {
 protected:
  platform::testing::TestPlatform tp;
  std::shared_ptr<FakeDelegate> delegate = std::make_shared<FakeDelegate>();
  std::shared_ptr<ui::KwWindow> parent = ui::KwWindow::make(ui::Rect(100, 100, 400, 300));
  // In a parent at (100, 100) the field covers x 110 to 230 and y 350 to 372 on the screen. The
  // open menu, 210 by 100, then covers x 110 to 320 and y 250 to 350; the click points below are
  // chosen from these ranges.
  std::shared_ptr<ui::KwSearchField> field = std::make_shared<ui::KwSearchField>(ui::Rect(10, 250, 120, 22));
  std::shared_ptr<SearchSuggestionsController> controller = SearchSuggestionsController::make(delegate, 210);

  void SetUp() override {
    parent->setContentView(std::make_shared<ui::KwView>());
    parent->setFrame(parent->frame());
    // The field must be in a window, since show returns early for one without a window.
    parent->contentView()->addSubview(field);
    parent->orderFront();
    delegate->groups = {{"SUGGESTIONS", "Suggestions", {delegate->row("a1")}}};
  }
};

// Checks the window as built, before show: the width passed to make, the initial height, and no
// place on the screen yet.
TEST_F(SuggestionWindowTest, ABorderlessRoundedWindow) {
  auto w = controller->window();
  EXPECT_EQ(w->frame(), ui::Rect(0, 0, 210, 100));
  // An exact comparison: a title bar, button or resize bit left over would fail it.
  EXPECT_EQ(w->styleMask(), uint32_t(ui::kWindowStyleFullSizeContentView));
  EXPECT_FALSE(w->isOpaque);
  EXPECT_FALSE(w->isMovable);
  EXPECT_EQ(w->backgroundColor, "clear");
  EXPECT_EQ(w->titleVisibility, ui::TitleVisibility::hidden);
  EXPECT_EQ(w->contentViewController(), controller->viewController);
  EXPECT_EQ(w->contentView()->layer()->cornerRadius, 8);
  EXPECT_TRUE(w->contentView()->layer()->masksToBounds);
  EXPECT_FALSE(w->isVisible());
}

TEST_F(SuggestionWindowTest, ShowHangsTheMenuUnderTheFieldOnceAndReloadsIt) {
  // A selection that matches no row shows whether the reload clears it.
  controller->viewController->state->selectedItem.set(sel("old"));
  controller->show(field);
  auto w = controller->window();
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->parentWindow(), parent);
  EXPECT_EQ(w->frame(), ui::Rect(110, 250, 210, 100)) << "top-left on the field's bottom-left (110, 350)";
  EXPECT_EQ(controller->viewController->state->groups.get().size(), 1u);
  EXPECT_EQ(controller->viewController->state->selectedItem.get(), std::nullopt);
  EXPECT_TRUE(controller->outsideClickMonitor);

  // The groups and the field's frame both change before the second show, so a move or a reload
  // would be visible in the checks.
  delegate->groups.clear();
  field->setFrame(ui::Rect(0, 0, 120, 22));
  controller->show(field);
  EXPECT_EQ(w->frame(), ui::Rect(110, 250, 210, 100)) << "an open menu is not moved";
  EXPECT_EQ(controller->viewController->state->groups.get().size(), 1u) << "nor reloaded";
  // The second show returns before placing the window, so no second monitor is added.
  EXPECT_EQ(ui::KwApplication::shared().monitorCount(), 1u);
}

TEST_F(SuggestionWindowTest, OutsideClicksCloseInScreenCoordinates) {
  controller->show(field);
  auto& app = ui::KwApplication::shared();
  struct Case {
    const char* where;
    ui::Point screen;
    bool closes;
  };
  // The point (105, 105) is (5, 5) in the parent's own coordinates. Measured there, it would fall
  // inside the menu view's frame, which starts at its window's origin, and would not close the
  // menu. On the screen it is outside.
  const Case cases[] = {
      {"inside the field", {115, 355}, false},
      {"on the menu", {150, 300}, false},
      {"the parent window's lower-left corner", {105, 105}, true},
      {"elsewhere in the parent window", {450, 380}, true},
      {"on no window", {900, 900}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    // The fake does not really close the window and the monitor stays, so the next case starts
    // from an open menu with an empty list.
    delegate->calls.clear();
    EXPECT_TRUE(app.click(c.screen)) << "the click goes on to its target";
    EXPECT_EQ(delegate->calls, c.closes ? std::vector<std::string>{"close"} : std::vector<std::string>{});
  }
  controller->removeOutsideClickMonitor();
  EXPECT_EQ(app.monitorCount(), 0u);
  // Destruction removes the monitor again; with the token already cleared this has no effect.
  controller.reset();
  EXPECT_EQ(app.monitorCount(), 0u);
}

TEST_F(SuggestionWindowTest, TheMonitorGoesWithTheController) {
  controller->show(field);
  // This drops the last strong reference, because the monitor holds a weak one, so the destructor
  // runs here.
  controller.reset();
  EXPECT_EQ(ui::KwApplication::shared().monitorCount(), 0u);
  delegate->calls.clear();
  // The same point closes the menu in the test above, so an empty list shows that the handler no
  // longer runs.
  ui::KwApplication::shared().click({105, 105});
  EXPECT_TRUE(delegate->calls.empty());
}

}  // namespace
}  // namespace mendrel
