/*
 * Checks the undo stack through its public calls: handlers append to a list, which shows which
 * actions ran and in what order.
 */
#include "platform/ui/UndoManager.h"

#include <gtest/gtest.h>

namespace platform::ui {
namespace {

TEST(UndoManagerTest, UndoRunsTheLastActionAndNamesFollowTheTop) {
  UndoManager undo;
  std::vector<std::string> ran;
  int a = 0, b = 0;
  undo.registerUndo(&a, [&] { ran.push_back("first"); });
  undo.setActionName("Typing");
  undo.registerUndo(&b, [&] { ran.push_back("second"); });
  // The new top starts unnamed; "Typing" stays with the action below and shows again once this one
  // is undone.
  EXPECT_EQ(undo.undoActionName(), "");
  undo.setActionName("Move");
  EXPECT_EQ(undo.undoActionName(), "Move");
  undo.undo();
  EXPECT_EQ(undo.undoActionName(), "Typing");
  undo.undo();
  undo.undo();  // nothing left
  EXPECT_EQ(ran, (std::vector<std::string>{"second", "first"}));
  EXPECT_FALSE(undo.canUndo());
}

TEST(UndoManagerTest, RemovesByTargetOrAll) {
  UndoManager undo;
  int a = 0, b = 0;
  std::vector<std::string> ran;
  undo.registerUndo(&a, [&] { ran.push_back("a1"); });
  undo.registerUndo(&b, [&] { ran.push_back("b"); });
  undo.registerUndo(&a, [&] { ran.push_back("a2"); });
  // Takes out both actions of a, below and above the one of b, so the single undo that follows
  // runs "b".
  undo.removeAllActions(&a);
  EXPECT_EQ(undo.actionCount(), 1u);
  undo.undo();
  EXPECT_EQ(ran, (std::vector<std::string>{"b"}));
  undo.registerUndo(&a, [] {});
  undo.removeAllActions();
  EXPECT_FALSE(undo.canUndo());
}

TEST(UndoManagerTest, AnActionMayRegisterItsRedo) {
  UndoManager undo;
  int target = 0;
  undo.registerUndo(&target, [&] { undo.registerUndo(&target, [] {}); });
  undo.undo();
  // The handler's own action was popped before it ran, so the one counted here is the action it
  // registered.
  EXPECT_EQ(undo.actionCount(), 1u);
}

}  // namespace
}  // namespace platform::ui
