#pragma once
// Windows of the windowing toolkit, as headless models.
//
// A window has a frame in screen coordinates (lower-left origin, y upwards), a style
// mask, appearance flags, a content view (made layer-backed when it is set, as the
// toolkit does for windows with a full-size content view) and optionally the view
// controller that supplied it. `orderFront` shows a window above the others;
// `addChildWindow` attaches a child that is shown and ordered above its parent and
// stays above it; `close` hides a window. The application (KwApplication.h) keeps the
// shown windows in their order for clicks and for the shell's print-out.
//
// Windows are shared objects (make them with `make`); a parent holds its children, a
// child its parent weakly. Main thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Geometry.h"
#include "platform/ui/KwView.h"

namespace platform::ui {

enum StyleMask : uint32_t {
  kWindowStyleBorderless = 0,
  kWindowStyleTitled = 1u << 0,
  kWindowStyleClosable = 1u << 1,
  kWindowStyleMiniaturizable = 1u << 2,
  kWindowStyleResizable = 1u << 3,
  kWindowStyleFullScreen = 1u << 14,
  kWindowStyleFullSizeContentView = 1u << 15,
};

enum class TitleVisibility { visible, hidden };
enum class WindowOrdering { above, below };

class KwWindow : public std::enable_shared_from_this<KwWindow> {
 public:
  // A window with this frame; hidden until ordered in.
  static std::shared_ptr<KwWindow> make(Rect frame, uint32_t styleMask = kWindowStyleTitled);
  // A window whose content is the controller's view (loading it); its frame has the
  // view's size at the origin, and its style is titled, closable, miniaturizable and
  // resizable.
  static std::shared_ptr<KwWindow> make(std::shared_ptr<KwViewController> contentViewController);

  KwWindow(const KwWindow&) = delete;
  KwWindow& operator=(const KwWindow&) = delete;

  Rect frame() const { return frame_; }
  // The content view follows the window's size. `display` is accepted for the
  // toolkit's signature; nothing is drawn.
  void setFrame(Rect frame, bool display = false);
  // Moves the window so that its top-left corner lies on `point` (screen coordinates).
  void setFrameTopLeftPoint(Point point) {
    setFrame(Rect(point.x, point.y - frame_.height(), frame_.width(), frame_.height()));
  }

  uint32_t styleMask() const { return styleMask_; }
  void setStyleMask(uint32_t mask) { styleMask_ = mask; }

  std::string backgroundColor = "windowBackground";  // a named colour; "clear" shows through
  bool titlebarAppearsTransparent = false;
  TitleVisibility titleVisibility = TitleVisibility::visible;
  bool isMovable = true;
  bool isOpaque = true;
  double alphaValue = 1;

  std::shared_ptr<KwView> contentView() const { return contentView_; }
  void setContentView(std::shared_ptr<KwView> view);
  std::shared_ptr<KwViewController> contentViewController() const { return contentViewController_; }
  void setContentViewController(std::shared_ptr<KwViewController> controller);

  bool isVisible() const { return visible_; }
  void orderFront();
  void close();

  void addChildWindow(const std::shared_ptr<KwWindow>& child, WindowOrdering ordering);
  void removeChildWindow(const std::shared_ptr<KwWindow>& child);
  const std::vector<std::shared_ptr<KwWindow>>& childWindows() const { return children_; }
  std::shared_ptr<KwWindow> parentWindow() const { return parent_.lock(); }

  // Window coordinates to screen coordinates and back.
  Rect convertToScreen(Rect rect) const { return rect.offsetBy(frame_.minX(), frame_.minY()); }
  Point convertPointToScreen(Point p) const { return {p.x + frame_.minX(), p.y + frame_.minY()}; }
  Point convertPointFromScreen(Point p) const { return {p.x - frame_.minX(), p.y - frame_.minY()}; }

  // The first responder: the view that takes typing and commands; none at first.
  // `makeFirstResponder` asks the current one to resign and the new one to become it;
  // it answers false (changing nothing) when either refuses. None resigns the current.
  std::shared_ptr<KwView> firstResponder() const { return firstResponder_.lock(); }
  bool makeFirstResponder(const std::shared_ptr<KwView>& view);

  // Delivers a click at `location` (window coordinates) to the deepest visible view of
  // the content under it.
  void deliverMouseDown(const KwEvent& event);

 private:
  KwWindow(Rect frame, uint32_t styleMask) : frame_(frame), styleMask_(styleMask) {}

  Rect frame_;
  uint32_t styleMask_;
  std::shared_ptr<KwView> contentView_;
  std::shared_ptr<KwViewController> contentViewController_;
  bool visible_ = false;
  std::vector<std::shared_ptr<KwWindow>> children_;
  std::weak_ptr<KwWindow> parent_;
  std::weak_ptr<KwView> firstResponder_;
};

}  // namespace platform::ui
