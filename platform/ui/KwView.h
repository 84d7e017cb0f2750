#pragma once
// Views of the windowing toolkit, as headless models: a tree of views with frames,
// layers, autoresizing masks and layout constraints, which a test or the headless
// shell reads back. Nothing is drawn and no layout pass runs: a frame is what was set.
//
// Geometry (platform/ui/Geometry.h): a view's frame is in its superview's coordinates;
// its bounds are (0, 0, frame width, frame height). `convertToWindow` maps a rectangle
// of the view's bounds into the coordinates of the window whose content view is the
// root of its tree; the window converts on to screen coordinates.
//
// Ownership: a view owns its subviews; the superview and the window are weak. Main
// thread only, like the toolkit.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Geometry.h"
#include "platform/ui/View.h"

namespace platform::ui {

class KwView;
class KwWindow;
struct KwEvent;

// Autoresizing mask bits.
enum AutoresizingMask : uint32_t {
  kViewNotSizable = 0,
  kViewMinXMargin = 1,
  kViewWidthSizable = 2,
  kViewMaxXMargin = 4,
  kViewMinYMargin = 8,
  kViewHeightSizable = 16,
  kViewMaxYMargin = 32,
};

enum class CornerCurve { circular, continuous };

// The backing layer of a layer-backed view.
struct KwLayer {
  double cornerRadius = 0;
  bool masksToBounds = false;
  CornerCurve cornerCurve = CornerCurve::circular;
};

// One layout constraint between two views' anchors: `first` relation `second` (or the
// constant alone when `second` has no view). Constraints are recorded, not solved.
struct LayoutConstraint {
  enum class Anchor { top, bottom, leading, trailing, width, height };
  enum class Relation { equal, lessThanOrEqual, greaterThanOrEqual };
  struct Item {
    std::weak_ptr<const KwView> view;  // none: a constant
    Anchor anchor = Anchor::top;
  };
  Item first;
  Relation relation = Relation::equal;
  Item second;
  double constant = 0;
  bool isActive = false;
};

class KwView : public View, public std::enable_shared_from_this<KwView> {
 public:
  explicit KwView(Rect frame = {}) : frame_(frame) {}
  ~KwView() override = default;
  KwView(const KwView&) = delete;
  KwView& operator=(const KwView&) = delete;

  Rect frame() const { return frame_; }
  void setFrame(Rect frame) { frame_ = frame; }
  Rect bounds() const { return Rect(0, 0, frame_.width(), frame_.height()); }

  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden) { hidden_ = hidden; }

  uint32_t autoresizingMask() const { return autoresizingMask_; }
  void setAutoresizingMask(uint32_t mask) { autoresizingMask_ = mask; }
  bool translatesAutoresizingMaskIntoConstraints() const { return translatesMask_; }
  void setTranslatesAutoresizingMaskIntoConstraints(bool on) { translatesMask_ = on; }

  // A view is layer-backed once `setWantsLayer(true)`; `layer()` is null before.
  bool wantsLayer() const { return layer_.has_value(); }
  void setWantsLayer(bool on);
  KwLayer* layer() { return layer_ ? &*layer_ : nullptr; }
  const KwLayer* layer() const { return layer_ ? &*layer_ : nullptr; }

  // Subviews, back to front. Adding a view removes it from its previous superview.
  void addSubview(std::shared_ptr<KwView> view);
  void removeFromSuperview();
  const std::vector<std::shared_ptr<KwView>>& subviews() const { return subviews_; }
  std::shared_ptr<KwView> superview() const { return superview_.lock(); }

  // The window whose content view is the root of this view's tree; none when the tree
  // is in no window.
  std::shared_ptr<KwWindow> window() const;

  // A rectangle of this view's bounds in its window's coordinates (the root's frame
  // origin counts as the window's content origin).
  Rect convertToWindow(Rect rect) const;

  // Constraints activated with this view as their first item.
  void activate(std::vector<LayoutConstraint> constraints);
  const std::vector<LayoutConstraint>& constraints() const { return constraints_; }

  // The deepest visible view under `point` (in the superview's coordinates, that is,
  // where this view's frame lies), front to back; none when outside.
  std::shared_ptr<KwView> hitTest(Point point);

  // Delivery of a click that the application did not swallow. Does nothing by default.
  virtual void mouseDown(const KwEvent& event) {}

  // First-responder handling: a window asks before making a view its first responder,
  // and tells the previous one that it resigns. Both answer false by default, except
  // resigning, which a view that never accepted cannot refuse.
  virtual bool acceptsFirstResponder() const { return false; }
  virtual bool becomeFirstResponder() { return acceptsFirstResponder(); }
  virtual bool resignFirstResponder() { return true; }

  // The window sets this when the view becomes a tree's root (its content view).
  void setRootWindow(std::weak_ptr<KwWindow> window) { rootWindow_ = std::move(window); }

 private:
  Rect frame_;
  bool hidden_ = false;
  uint32_t autoresizingMask_ = kViewNotSizable;
  bool translatesMask_ = true;
  std::optional<KwLayer> layer_;
  std::vector<std::shared_ptr<KwView>> subviews_;
  std::weak_ptr<KwView> superview_;
  std::weak_ptr<KwWindow> rootWindow_;
  std::vector<LayoutConstraint> constraints_;
};

// A backdrop with a material of the platform's appearance.
class KwVisualEffectView : public KwView {
 public:
  enum Material : int { titlebar = 3, selection = 4, menu = 5, popover = 6, sidebar = 7 };
  enum BlendingMode : int { behindWindow = 0, withinWindow = 1 };
  enum State : int { followsWindowActiveState = 0, active = 1, inactive = 2 };

  using KwView::KwView;

  int material = 0;
  int blendingMode = behindWindow;
  int state = followsWindowActiveState;
  bool isEmphasized = false;
};

// Manages one view, made on first use of `view()` by `loadView()`.
class KwViewController {
 public:
  virtual ~KwViewController() = default;

  std::shared_ptr<KwView> view();
  bool isViewLoaded() const { return view_ != nullptr; }
  void setView(std::shared_ptr<KwView> view) { view_ = std::move(view); }

 protected:
  // Sets the view; by default an empty one.
  virtual void loadView() { setView(std::make_shared<KwView>()); }

 private:
  std::shared_ptr<KwView> view_;
};

// Owns one window.
class KwWindowController {
 public:
  virtual ~KwWindowController() = default;
  std::shared_ptr<KwWindow> window() const { return window_; }
  void setWindow(std::shared_ptr<KwWindow> window) { window_ = std::move(window); }

 private:
  std::shared_ptr<KwWindow> window_;
};

}  // namespace platform::ui
