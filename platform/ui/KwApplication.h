#pragma once
// The application object of the windowing toolkit: its shown windows in their order and
// its local event monitors. One per Platform (`KwApplication::shared()`).
//
// Events. Only left-mouse-down exists, since nothing else is watched. A test or the
// headless shell feeds a click with `click(screenPoint)`: the application finds the
// front-most shown window whose frame holds the point (a child window lies above its
// parent), makes an event with that window and the point in its coordinates (no window:
// the screen point), and sends it. `sendEvent` hands the event to each local monitor
// for its type, in installation order; a monitor answers the event to pass on, or none
// to swallow it. A monitor removed during the dispatch is not called after its removal.
// An event that comes through is delivered to its window (KwWindow::deliverMouseDown).
//
// Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/ui/Geometry.h"

namespace platform::ui {

class KwWindow;

enum class EventType { leftMouseDown };
enum EventMask : uint32_t { kEventMaskLeftMouseDown = 1u << 1 };

struct KwEvent {
  EventType type = EventType::leftMouseDown;
  std::weak_ptr<KwWindow> window;  // none: a click on no window of the application
  Point locationInWindow;          // in `window`'s coordinates, else on the screen

  // The location in screen coordinates.
  Point locationOnScreen() const;
};

// The token of an installed monitor; the application keeps the handler until it is
// removed.
struct EventMonitor {
  uint64_t id = 0;
  bool operator==(const EventMonitor&) const = default;
};

class KwApplication {
 public:
  using Handler = std::function<std::optional<KwEvent>(const KwEvent&)>;

  static KwApplication& shared();

  EventMonitor addLocalMonitorForEvents(uint32_t mask, Handler handler);
  // Removing a token twice, or one of no monitor, does nothing.
  void removeMonitor(const EventMonitor& monitor);
  size_t monitorCount() const { return monitors_.size(); }

  // Returns the event after the monitors (none when one swallowed it).
  std::optional<KwEvent> sendEvent(KwEvent event);
  std::optional<KwEvent> click(Point screenPoint);

  // The shown windows, back to front. Windows maintain this list themselves.
  std::vector<std::shared_ptr<KwWindow>> orderedWindows() const;
  void windowDidOrderFront(const std::shared_ptr<KwWindow>& window);
  void windowDidClose(const KwWindow* window);

 private:
  struct Monitor {
    uint64_t id;
    uint32_t mask;
    std::shared_ptr<Handler> handler;
  };
  std::vector<Monitor> monitors_;
  uint64_t nextID_ = 1;
  std::vector<std::weak_ptr<KwWindow>> windows_;
};

}  // namespace platform::ui
