#pragma once
// The window's undo manager, as a model: a stack of undo actions, each registered for a
// target (an object identity, compared by address) and named for the Edit menu.
//
// `registerUndo` pushes an action; `setActionName` names the action on top. `undo` pops
// the top action and runs it (outside the manager's lock, so the action may register
// or remove actions). Removing by target drops every action of that target; removing
// all empties the stack. Redo is not modelled.
//
// Thread-safe; actions run on the thread that calls `undo`.

#include <functional>
#include <string>
#include <vector>

#include "platform/runtime/Mutex.h"

namespace platform::ui {

class UndoManager {
 public:
  // registerUndoWithTarget:handler:
  void registerUndo(const void* target, std::function<void()> handler);
  // Names the action on top of the stack; nothing when the stack is empty.
  void setActionName(std::string name);

  bool canUndo() const;
  // The name of the action that undo would run; empty when none or unnamed.
  std::string undoActionName() const;
  size_t actionCount() const;

  void undo();
  void removeAllActions();
  void removeAllActions(const void* withTarget);

 private:
  struct Action {
    const void* target;
    std::string name;
    std::function<void()> handler;
  };
  mutable runtime::Mutex mutex_;
  std::vector<Action> stack_ QX_GUARDED_BY(mutex_);
};

}  // namespace platform::ui
