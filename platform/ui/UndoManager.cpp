/*
 * Keeps the undo actions in a vector whose back is the next one to run; registering, naming and
 * undoing work at that end, under one mutex.
 */
#include "platform/ui/UndoManager.h"

#include <algorithm>

namespace platform::ui {

void UndoManager::registerUndo(const void* target, std::function<void()> handler) {
  runtime::MutexLock lock(mutex_);
  stack_.push_back({target, {}, std::move(handler)});
}

void UndoManager::setActionName(std::string name) {
  runtime::MutexLock lock(mutex_);
  if (!stack_.empty()) stack_.back().name = std::move(name);
}

bool UndoManager::canUndo() const {
  runtime::MutexLock lock(mutex_);
  return !stack_.empty();
}

std::string UndoManager::undoActionName() const {
  runtime::MutexLock lock(mutex_);
  return stack_.empty() ? std::string() : stack_.back().name;
}

size_t UndoManager::actionCount() const {
  runtime::MutexLock lock(mutex_);
  return stack_.size();
}

void UndoManager::undo() {
  std::function<void()> handler;
  {
    runtime::MutexLock lock(mutex_);
    if (stack_.empty()) return;
    // Moved out and popped before it runs, so an action the handler registers stays on the stack
    // as the new top.
    handler = std::move(stack_.back().handler);
    stack_.pop_back();
  }
  if (handler) handler();
}

void UndoManager::removeAllActions() {
  // Declared before the lock, so it is destroyed after the lock is released: the handlers and
  // their captures go without the mutex held.
  std::vector<Action> dropped;
  runtime::MutexLock lock(mutex_);
  dropped.swap(stack_);
}

void UndoManager::removeAllActions(const void* withTarget) {
  runtime::MutexLock lock(mutex_);
  std::erase_if(stack_, [&](const Action& a) { return a.target == withTarget; });
}

}  // namespace platform::ui
