// The search field's shell part, driven in-process: its commands and its print-out of
// the suggestion window.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Tessaly/SearchSuggestionsModel.h"
#include "app/center/RzCenter.h"
#include "app/shell/ShellPart.h"
#include "app/testing/TestCenterFixtures.h"
#include "app/testing/TestWindowSide.h"

namespace mendrel::shell {

// Must stay outside the unnamed namespace below; declared inside it, the name would mean a
// different function with no definition.
void addSuggestionsPart(ShellRegistry& registry);

namespace {

// Keeps the error messages in order and drops printed lines. Its settle does nothing, so no run
// loop turns on a command's behalf.
class RecordingShell : public Shell {
 public:
  std::vector<std::string> failures;
  void print(const std::string&) override {}
  void fail(const std::string& message) override { failures.push_back(message); }
  void settle(std::chrono::milliseconds, std::chrono::milliseconds) override {}
};

class ShellSuggestionsTest : public ::testing::Test {
 protected:
  // Declared first, so it is set up before the registry and the shell and destroyed after them.
  TestWindowSide tp{TestWindowSide::Sidebar::model};
  ShellRegistry registry;
  RecordingShell shell;

  void SetUp() override {
    addSuggestionsPart(registry);
    auto& center = RzCenter::shared();
    std::vector<std::shared_ptr<SettingsBundle>> listed;
    for (const char* id : {"com.example.A", "com.example.B"}) {
      auto pane = std::make_shared<fixtures::CenterPane>(id);
      pane->navigationTitle.set(std::string("Title ") + id);
      center.rzBundleMap[id] = pane;
      listed.push_back(pane);
    }
    center.availablePanes.set(listed);
    // These two become the suggestion rows, in this order, with the titles set above.
    SearchSuggestionsModel::shared().setRecentPanes({"com.example.A", "com.example.B"});
  }

  void run(const std::string& name, const std::string& argument = "") {
    // Part 0 is the one SetUp adds. An unknown name reaches FAIL, which ends this helper but not
    // the calling test.
    for (const auto& command : registry.parts().at(0).commands)
      if (command.name == name) return command.run(shell, argument);
    FAIL() << "no command " << name;
  }
  // Calls the hook directly, so the full state comes back each time, even when nothing changed.
  std::vector<std::string> printed() { return registry.parts().at(0).print(); }
};

TEST_F(ShellSuggestionsTest, FocusKeysAndClicksShowInThePrintOut) {
  EXPECT_EQ(printed(),
            (std::vector<std::string>{"field: \"\" at (110, 562, 180, 28)", "suggestions: closed"}));
  run("focus");
  run("key", "moveDown");
  // The second move, written with the colon, takes the highlight to the second row, which shows
  // that both spellings work.
  run("key", "moveDown:");
  // The suggestion window's top, 462 + 100 = 562, meets the field's lower edge.
  EXPECT_EQ(printed(), (std::vector<std::string>{
                           "field: \"\" at (110, 562, 180, 28)  (focused)",
                           "suggestions: shown at (110, 462, 200, 100)  (child of the main window)",
                           "  SUGGESTIONS  SEARCH_SUGGESTIONS",
                           "    com.example.A  Title com.example.A",
                           "  > com.example.B  Title com.example.B",
                       }));
  // The point is inside the main window but left of the field and the suggestions, which both
  // start at x = 110.
  run("click", "105 105");
  EXPECT_EQ(printed().at(1), "suggestions: closed");
  run("type", std::string(33, 'x'));
  EXPECT_EQ(printed().at(0), "field: \"" + std::string(32, 'x') + "\" at (110, 562, 180, 28)  (focused)");
  run("click", "105");
  run("key", "");
  EXPECT_EQ(shell.failures, (std::vector<std::string>{"the search field takes at most 32 characters",
                                                      "click takes two numbers, X and Y",
                                                      "key takes one selector, such as moveDown"}));
}

}  // namespace
}  // namespace mendrel::shell
