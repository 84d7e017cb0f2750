/*
 * Ties a window to its content view, its child windows and the application's list of shown
 * windows. Showing a window reports it to the application and then shows its visible children
 * again, so they come after it. Clicks go down through the content view, and a change of focus
 * resigns the old view before the new one is asked.
 */
#include "platform/ui/KwWindow.h"

#include <algorithm>

#include "platform/ui/KwApplication.h"

namespace platform::ui {

std::shared_ptr<KwWindow> KwWindow::make(Rect frame, uint32_t styleMask) {
  return std::shared_ptr<KwWindow>(new KwWindow(frame, styleMask));
}

std::shared_ptr<KwWindow> KwWindow::make(std::shared_ptr<KwViewController> contentViewController) {
  auto window = make(
      Rect(), kWindowStyleTitled | kWindowStyleClosable | kWindowStyleMiniaturizable | kWindowStyleResizable);
  window->setContentViewController(std::move(contentViewController));
  return window;
}

void KwWindow::setFrame(Rect frame, bool) {
  frame_ = frame;
  if (contentView_) contentView_->setFrame(Rect(0, 0, frame.width(), frame.height()));
}

void KwWindow::setContentView(std::shared_ptr<KwView> view) {
  if (contentView_) contentView_->setRootWindow({});
  contentView_ = std::move(view);
  if (!contentView_) return;
  // Leaves any superview before taking the window link, because the lookup of a view's window
  // starts from the root of its tree.
  contentView_->removeFromSuperview();
  contentView_->setRootWindow(weak_from_this());
  contentView_->setWantsLayer(true);
}

void KwWindow::setContentViewController(std::shared_ptr<KwViewController> controller) {
  contentViewController_ = std::move(controller);
  if (!contentViewController_) return;
  auto view = contentViewController_->view();
  // Sets the size directly and keeps the origin; going through setFrame would resize the content
  // view still in place.
  if (view) frame_.size = view->frame().size;
  setContentView(std::move(view));
}

void KwWindow::orderFront() {
  visible_ = true;
  KwApplication::shared().windowDidOrderFront(shared_from_this());
  for (auto& child : children_)
    if (child->visible_) child->orderFront();
}

void KwWindow::close() {
  visible_ = false;
  KwApplication::shared().windowDidClose(this);
}

void KwWindow::addChildWindow(const std::shared_ptr<KwWindow>& child, WindowOrdering ordering) {
  if (!child || child.get() == this) return;
  // Leaving the old parent first keeps a child in one list; adding it again to the same parent
  // moves it to the end.
  if (auto old = child->parent_.lock()) old->removeChildWindow(child);
  child->parent_ = weak_from_this();
  children_.push_back(child);
  // A child of a shown window is shown with it; below its parent is not modelled.
  if (visible_) child->orderFront();
}

void KwWindow::removeChildWindow(const std::shared_ptr<KwWindow>& child) {
  auto it = std::find(children_.begin(), children_.end(), child);
  if (it == children_.end()) return;
  (*it)->parent_.reset();
  children_.erase(it);
}

bool KwWindow::makeFirstResponder(const std::shared_ptr<KwView>& view) {
  auto current = firstResponder_.lock();
  // Asking for the current view again succeeds without a resign, so repeated requests don't end
  // editing.
  if (current == view) return true;
  if (current && !current->resignFirstResponder()) return false;
  firstResponder_.reset();
  if (!view) return true;
  if (!view->becomeFirstResponder()) return false;
  firstResponder_ = view;
  return true;
}

void KwWindow::deliverMouseDown(const KwEvent& event) {
  if (!contentView_) return;
  if (auto hit = contentView_->hitTest(event.locationInWindow)) hit->mouseDown(event);
}

}  // namespace platform::ui
