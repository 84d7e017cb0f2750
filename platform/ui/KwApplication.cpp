/*
 * Routes a click from a screen point to a window. click() picks the front-most window under the
 * point and builds the event, and sendEvent() passes it through the monitors and then to the
 * window. The window list holds weak references, so it keeps no window alive.
 */
#include "platform/ui/KwApplication.h"

#include <algorithm>

#include "platform/core/Platform.h"
#include "platform/ui/KwWindow.h"

namespace platform::ui {

Point KwEvent::locationOnScreen() const {
  auto w = window.lock();
  return w ? w->convertPointToScreen(locationInWindow) : locationInWindow;
}

KwApplication& KwApplication::shared() {
  return *Platform::current().shared<KwApplication>([] { return new KwApplication(); });
}

EventMonitor KwApplication::addLocalMonitorForEvents(uint32_t mask, Handler handler) {
  uint64_t id = nextID_++;
  // The shared pointer lets sendEvent's snapshot keep a handler alive while that handler removes
  // its own monitor.
  monitors_.push_back({id, mask, std::make_shared<Handler>(std::move(handler))});
  return {id};
}

void KwApplication::removeMonitor(const EventMonitor& monitor) {
  monitors_.erase(std::remove_if(monitors_.begin(), monitors_.end(),
                                 [&](const Monitor& m) { return m.id == monitor.id; }),
                  monitors_.end());
}

std::optional<KwEvent> KwApplication::sendEvent(KwEvent event) {
  uint32_t bit = event.type == EventType::leftMouseDown ? uint32_t(kEventMaskLeftMouseDown) : 0u;
  // Handlers may add or remove monitors, which would invalidate iteration over monitors_. One
  // added during the dispatch first sees the next event.
  auto snapshot = monitors_;
  std::optional<KwEvent> current = std::move(event);
  for (const auto& m : snapshot) {
    if (!(m.mask & bit)) continue;
    bool stillInstalled =
        std::any_of(monitors_.begin(), monitors_.end(), [&](const Monitor& n) { return n.id == m.id; });
    if (!stillInstalled) continue;
    // Each monitor gets the event as the one before it returned it, so a changed window also
    // changes where it is delivered.
    current = (*m.handler)(*current);
    if (!current) return std::nullopt;
  }
  if (auto w = current->window.lock()) w->deliverMouseDown(*current);
  return current;
}

std::optional<KwEvent> KwApplication::click(Point screenPoint) {
  KwEvent event;
  event.locationInWindow = screenPoint;
  auto windows = orderedWindows();
  // The list runs back to front, so the search starts at its end.
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    if ((*it)->frame().contains(screenPoint)) {
      event.window = *it;
      event.locationInWindow = (*it)->convertPointFromScreen(screenPoint);
      break;
    }
  }
  return sendEvent(std::move(event));
}

std::vector<std::shared_ptr<KwWindow>> KwApplication::orderedWindows() const {
  std::vector<std::shared_ptr<KwWindow>> list;
  for (const auto& weak : windows_)
    if (auto w = weak.lock(); w && w->isVisible()) list.push_back(std::move(w));
  return list;
}

void KwApplication::windowDidOrderFront(const std::shared_ptr<KwWindow>& window) {
  // Taking the window out first moves one already listed to the front without a duplicate.
  windowDidClose(window.get());
  windows_.push_back(window);
}

void KwApplication::windowDidClose(const KwWindow* window) {
  windows_.erase(std::remove_if(windows_.begin(), windows_.end(),
                                [&](const std::weak_ptr<KwWindow>& w) {
                                  auto locked = w.lock();
                                  // Expired entries are dropped along with the closed window.
                                  return !locked || locked.get() == window;
                                }),
                 windows_.end());
}

}  // namespace platform::ui
