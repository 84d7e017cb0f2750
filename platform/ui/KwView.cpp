/*
 * Keeps the view tree linked from both ends: the parent's list owns a child, and the child's weak
 * link points back up. Finding the window and converting coordinates climb to the root through
 * those links, while hit testing goes down the lists, subtracting each frame's origin on the way.
 */
#include "platform/ui/KwView.h"

#include <algorithm>

#include "platform/ui/KwWindow.h"

namespace platform::ui {

void KwView::setWantsLayer(bool on) {
  if (on && !layer_) layer_.emplace();
  if (!on) layer_.reset();
}

void KwView::addSubview(std::shared_ptr<KwView> view) {
  if (!view || view.get() == this) return;
  // Detaching first means that re-adding a subview moves it to the front instead of listing it
  // twice.
  view->removeFromSuperview();
  view->superview_ = weak_from_this();
  subviews_.push_back(std::move(view));
}

void KwView::removeFromSuperview() {
  auto parent = superview_.lock();
  superview_.reset();
  if (!parent) return;
  auto& list = parent->subviews_;
  list.erase(std::remove_if(list.begin(), list.end(), [this](const auto& v) { return v.get() == this; }),
             list.end());
}

std::shared_ptr<KwWindow> KwView::window() const {
  const KwView* view = this;
  while (auto parent = view->superview_.lock()) view = parent.get();
  auto window = view->rootWindow_.lock();
  // A root that the window has since replaced as its content view counts as being in no window.
  if (!window || window->contentView().get() != view) return nullptr;
  return window;
}

Rect KwView::convertToWindow(Rect rect) const {
  double dx = frame_.minX(), dy = frame_.minY();
  for (auto parent = superview_.lock(); parent; parent = parent->superview_.lock()) {
    dx += parent->frame_.minX();
    dy += parent->frame_.minY();
  }
  return rect.offsetBy(dx, dy);
}

void KwView::activate(std::vector<LayoutConstraint> constraints) {
  for (auto& c : constraints) {
    c.isActive = true;
    constraints_.push_back(std::move(c));
  }
}

std::shared_ptr<KwView> KwView::hitTest(Point point) {
  if (hidden_ || !frame_.contains(point)) return nullptr;
  Point local{point.x - frame_.minX(), point.y - frame_.minY()};
  // Goes from last to first, since later subviews lie in front.
  for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
    if (auto hit = (*it)->hitTest(local)) return hit;
  }
  return shared_from_this();
}

std::shared_ptr<KwView> KwViewController::view() {
  if (!view_) loadView();
  return view_;
}

}  // namespace platform::ui
