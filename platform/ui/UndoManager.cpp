#include "platform/ui/UndoManager.h"

#include <algorithm>

namespace platform::ui {

void UndoManager::registerUndo(const void* target, std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  stack_.push_back({target, {}, std::move(handler)});
}

void UndoManager::setActionName(std::string name) {
  std::lock_guard lock(mutex_);
  if (!stack_.empty()) stack_.back().name = std::move(name);
}

bool UndoManager::canUndo() const {
  std::lock_guard lock(mutex_);
  return !stack_.empty();
}

std::string UndoManager::undoActionName() const {
  std::lock_guard lock(mutex_);
  return stack_.empty() ? std::string() : stack_.back().name;
}

size_t UndoManager::actionCount() const {
  std::lock_guard lock(mutex_);
  return stack_.size();
}

void UndoManager::undo() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    if (stack_.empty()) return;
    handler = std::move(stack_.back().handler);
    stack_.pop_back();
  }
  if (handler) handler();
}

void UndoManager::removeAllActions() {
  std::vector<Action> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(stack_);
}

void UndoManager::removeAllActions(const void* withTarget) {
  std::lock_guard lock(mutex_);
  std::erase_if(stack_, [&](const Action& a) { return a.target == withTarget; });
}

}  // namespace platform::ui
