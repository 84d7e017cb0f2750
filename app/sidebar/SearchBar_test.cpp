/*
 * Runs the search bar's field, coordinator and suggestion window together, driving them by focus,
 * commands, typing and clicks rather than by calling the coordinator's callbacks directly. The
 * fixture installs a sidebar model, lists two panes and places the field in a window at known
 * coordinates, so that frames and clicks can be checked by number. The binding reads and writes
 * the fixture's `text`, and the confirm action counts its calls. Selections are posted to the main
 * executor, so a test must run the runtime until idle before it looks at their effect.
 */
#include "app/sidebar/SearchBar.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/analytics/Analytics.h"
#include "app/center/CenterServices.h"
#include "app/center/RzCenter.h"
#include "app/sidebar/SidebarViewModel.h"
#include "app/testing/TestCenterFixtures.h"
#include "app/testing/TestSidebarFixtures.h"
#include "app/testing/TestWindowSide.h"
#include "platform/ui/KwApplication.h"
#include "platform/ui/KwWindow.h"

namespace mendrel {
namespace {

namespace ui = platform::ui;

constexpr const char* kA = "com.example.A";
constexpr const char* kB = "com.example.B";

class SearchBarTest : public ::testing::Test, public fixtures::SidebarModelWorld {
 protected:
  // The real sidebar model, with one catch-all section that takes every listed pane.
  bool installed = [this] {
    // This initializer runs before those of the members below, so the layout is written and the
    // model installed before the fixture fetches the shared centre and suggestions model.
    writeLayout(R"(<array><dict><key>catch_all</key><true/></dict></array>)");
    install();
    return true;
  }();
  RzCenter& center = RzCenter::shared();
  SearchSuggestionsModel& model = SearchSuggestionsModel::shared();
  std::string text;
  int confirms = 0;
  // What the confirm action answers, and so what `doCommand` returns when a command reaches it.
  bool confirmAnswer = true;
  SearchBar bar{{[this] { return text; }, [this](std::string t) { text = std::move(t); }}, [this] {
                  ++confirms;
                  return confirmAnswer;
                }};
  std::shared_ptr<ui::KwWindow> window = ui::KwWindow::make(ui::Rect(100, 100, 723, 500));
  std::shared_ptr<SearchBar::Coordinator> coordinator;
  std::shared_ptr<FocusableSearchField> field;

  void SetUp() override {
    std::vector<std::shared_ptr<SettingsBundle>> listed;
    for (const char* id : {kA, kB}) listed.push_back(add(id, std::string("Title ") + id));
    center.availablePanes.set(listed);
    // B is visited twice and A once, which puts B's row first.
    model.setRecentPanes({kA, kB, kB});

    window->setContentView(std::make_shared<ui::KwView>());
    window->setFrame(window->frame());
    coordinator = bar.makeCoordinator();
    field = bar.makeView(coordinator);
    // In window coordinates; the window's origin of (100, 100) puts the field at (110, 562) on the
    // screen.
    field->setFrame(ui::Rect(10, 462, 180, 28));
    window->contentView()->addSubview(field);
    window->orderFront();
  }

  // Registers the pane without listing it. A test that needs it listed must also put it into
  // `availablePanes`.
  std::shared_ptr<SettingsBundle> add(const std::string& id, const std::string& title) {
    auto pane = std::make_shared<fixtures::CenterPane>(id);
    pane->navigationTitle.set(title);
    center.rzBundleMap[id] = pane;
    return pane;
  }

  // Null until the first opening makes the controller, which lets a test tell "never opened" from
  // "opened and closed".
  std::shared_ptr<ui::KwWindow> menuWindow() {
    auto c = coordinator->searchSuggestionsController;
    return c ? c->window() : nullptr;
  }
  bool menuShown() { return menuWindow() && menuWindow()->isVisible(); }
  // Call only after the menu has been opened once, since the controller is used without a null
  // check.
  std::optional<std::string> selected() {
    return coordinator->searchSuggestionsController->viewController->state->selectedItem.get();
  }
  // The navigation analytics has scheduled and not sent yet.
  std::optional<Analytics::Navigation> reported() {
    return platform::runtime::syncWait(Analytics::shared().pendingNavigation());
  }
  std::vector<std::string> rowIDs() {
    std::vector<std::string> ids;
    // Asks the coordinator directly, so rows can be checked without a menu; `at(0)` relies on the
    // one group being there even when it has no rows.
    auto groups = coordinator->suggestionSections();
    for (const auto& row : groups.at(0).rows) ids.push_back(row.id);
    return ids;
  }
};

TEST_F(SearchBarTest, FocusOnTheEmptyFieldHangsTheSuggestionsUnderIt) {
  ASSERT_TRUE(window->makeFirstResponder(field));
  ASSERT_TRUE(menuShown());
  auto menu = menuWindow();
  EXPECT_EQ(menu->parentWindow(), window);
  // The field lies at (110, 562, 180, 28) on the screen.
  EXPECT_EQ(menu->frame(), ui::Rect(110, 462, 200, 100));
  auto groups = coordinator->searchSuggestionsController->viewController->state->groups.get();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].id, "SUGGESTIONS");
  EXPECT_EQ(groups[0].title, "SEARCH_SUGGESTIONS") << "the key itself without a strings table";
  ASSERT_EQ(groups[0].rows.size(), 2u);
  EXPECT_EQ(groups[0].rows[0].id, kB) << "visited most";
  EXPECT_EQ(groups[0].rows[1].title, std::string("Title ") + kA);
}

TEST_F(SearchBarTest, NoSuggestionsWhileADeepLinkOpensOrWhenThereAreNone) {
  center.openingDeepLink = true;
  ASSERT_TRUE(window->makeFirstResponder(field));
  EXPECT_FALSE(menuWindow());
  // Focus has to leave the field first, so that focusing it again below counts as a new focus.
  ASSERT_TRUE(window->makeFirstResponder(nullptr));

  center.openingDeepLink = false;
  // This recent pane yields no suggestion, so `showSuggestions` returns before it makes a
  // controller and the menu window stays null.
  model.setRecentPanes({"com.velmora.mendrel.GeneralSettings"});
  ASSERT_TRUE(window->makeFirstResponder(field));
  EXPECT_FALSE(menuWindow());
  EXPECT_TRUE(field->doCommand("moveDown:")) << "moveDown: falls through to the confirm action";
  EXPECT_EQ(confirms, 1);
}

TEST_F(SearchBarTest, KeyboardCommandsDriveTheMenuAndReturnSelectsTheSuggestion) {
  // With the confirm action declining, a true result from `doCommand` in this test can come only
  // from the menu.
  confirmAnswer = false;
  EXPECT_FALSE(field->doCommand("moveDown:")) << "opens the menu and lets the field go on";
  ASSERT_TRUE(menuShown());
  EXPECT_EQ(confirms, 0);
  struct Step {
    const char* command;
    std::optional<std::string> selection;
  };
  // The steps build on each other: each starts from the selection the one before it left. The
  // second and third show that moving down stops at the last row, A.
  const Step steps[] = {
      {"moveDown:", kB},
      {"moveDown:", kA},
      {"moveDown:", kA},
      {"moveUp:", kB},
      {"moveToEndOfDocument:", kB},
      {"moveToBeginningOfDocument:", std::nullopt},
      {"moveToEndOfDocument:", kB},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command);
    EXPECT_TRUE(field->doCommand(step.command));
    EXPECT_EQ(selected(), step.selection);
  }
  EXPECT_TRUE(field->doCommand("insertNewline:"));
  EXPECT_FALSE(menuShown());
  // Closing must also remove the monitor for outside clicks, or it would outlive the menu.
  EXPECT_EQ(ui::KwApplication::shared().monitorCount(), 0u);
  EXPECT_NE(center.selectedBundleID, kB) << "the selection waits for a main-actor task";
  tp.runtime().runUntilIdle();
  EXPECT_EQ(center.selectedBundleID, kB) << "the centre opens the suggestion";
  EXPECT_EQ(reported(), (Analytics::Navigation{kB, NavigationMethods::searchSuggestion}));

  EXPECT_FALSE(field->doCommand("moveDown:"));
  ASSERT_TRUE(menuShown()) << "moveDown: in the empty field reopens the menu";
  EXPECT_TRUE(field->doCommand("cancelOperation:"));
  EXPECT_FALSE(menuShown());
  EXPECT_FALSE(field->doCommand("insertNewline:")) << "a closed menu leaves Return to the confirm action";
  // Only the Return just above reached the confirm action; the one that chose a row was consumed
  // by the menu.
  EXPECT_EQ(confirms, 1);
}

TEST_F(SearchBarTest, TypingAndOutsideClicksCloseTheMenuClicksInTheFieldDoNot) {
  auto& app = ui::KwApplication::shared();
  ASSERT_TRUE(window->makeFirstResponder(field));
  ASSERT_TRUE(menuShown());
  // On the screen the field covers x 110 to 290 and y 562 to 590, and the menu x 110 to 310 and y
  // 462 to 562. The first click falls in the field, the second in the menu, and the third in
  // neither, though still within the parent window.
  app.click({115, 570});
  EXPECT_TRUE(menuShown()) << "a click inside the field";
  app.click({150, 500});
  EXPECT_TRUE(menuShown()) << "a click on the menu";
  app.click({105, 105});
  EXPECT_FALSE(menuShown()) << "a click in the parent window's lower-left corner";

  ASSERT_TRUE(window->makeFirstResponder(nullptr));
  ASSERT_TRUE(window->makeFirstResponder(field));
  ASSERT_TRUE(menuShown());
  EXPECT_TRUE(field->insertText("d"));
  EXPECT_FALSE(menuShown());
  EXPECT_EQ(text, "d");
  // The binding is empty again, but edits only ever close the menu; opening takes a new focus or
  // "moveDown:".
  field->doCommand("deleteBackward:");
  EXPECT_EQ(text, "");
  EXPECT_FALSE(menuShown()) << "emptying the field does not reopen the menu";

  // Exactly at the limit of 32 the text is accepted; one character more is refused and leaves the
  // field unchanged.
  EXPECT_TRUE(field->insertText(std::string(32, 'x')));
  EXPECT_FALSE(field->insertText("y"));
  EXPECT_EQ(field->stringValue(), std::string(32, 'x'));
}

TEST_F(SearchBarTest, SuggestionsResolveThroughTheCentreOncePerPane) {
  // "com.example.host" is registered but not listed; its sub-pane stands in for it.
  add("com.example.host", "Host");
  auto sub = add("com.example.host*U1", "Sub-pane");
  auto listed = center.availablePanes.get();
  listed.push_back(sub);
  center.availablePanes.set(listed);
  add("com.example.unlisted", "Unlisted");

  // The host appears twice so that it ranks ahead of its own sub-pane. Its suggestion then makes
  // the row, and the sub-pane's own suggestion is dropped as a duplicate. The unlisted pane
  // resolves to nothing and is skipped.
  model.setRecentPanes(
      {"com.example.host", "com.example.host", "com.example.host*U1", "com.example.unlisted"});
  EXPECT_EQ(rowIDs(), std::vector<std::string>{"com.example.host*U1"})
      << "two suggestions, one pane, one row";
  auto groups = coordinator->suggestionSections();
  auto row = groups.at(0).rows.at(0);
  EXPECT_EQ(row.title, "Sub-pane");
  row.action();
  tp.runtime().runUntilIdle();
  // The host has no row: the sidebar opens it by URL, which waits for the launch.
  ASSERT_TRUE(center.pendingOpenURL);
  EXPECT_EQ(center.pendingOpenURL->url, "x-velmora.mendrel:com.example.host")
      << "the action opens the suggestion itself";

  // One pane is registered but not available, the other not registered at all. Neither gets a row,
  // yet the group itself is still returned.
  model.setRecentPanes({"com.example.unlisted", "com.example.missing"});
  groups = coordinator->suggestionSections();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_TRUE(groups[0].rows.empty());
}

TEST_F(SearchBarTest, UpdateClearsTheFieldOnlyForAnEmptyTextAndSetsTheFont) {
  field->insertText("dis");
  // Sets the text behind the binding without going through the field, as a change from outside
  // would. It is not empty, so the field keeps "dis".
  text = "display";
  bar.updateView(*field, ui::Environment{ui::SidebarRowSize::medium, ui::ControlSize::small});
  EXPECT_EQ(field->stringValue(), "dis");
  EXPECT_EQ(field->font, ui::KwFont::systemFont(11));
  text = "";
  bar.updateView(*field, ui::Environment{});
  EXPECT_EQ(field->stringValue(), "");
  EXPECT_EQ(field->font, ui::KwFont::systemFont(13));
}

TEST(SearchBarWidthsTest, WidthsFollowTheWidthFactorAndTheCentreSharesTheDefault) {
  TestWindowSide tp;
  // Must come before the first width is asked for, because the widths are kept from then on.
  tp.setSetting("ui.widthFactor", "1.25");
  EXPECT_EQ(defaultWindowWidth(), 904) << "903.75 taken up";
  EXPECT_EQ(searchSuggestionsWidth(), 250);
  EXPECT_EQ(centerServices().defaultWindowWidth(), 904);
  tp.setSetting("ui.widthFactor", "2");
  // A fresh computation at factor 2 would give 1446.
  EXPECT_EQ(defaultWindowWidth(), 904) << "computed once";
}

}  // namespace
}  // namespace mendrel
