/*
 * Puts the menu's view controller in a window of its own, hangs that window under a field and
 * watches for left clicks elsewhere. Showing runs in a fixed order: place the window and start the
 * click monitor, reload the rows, then attach to the field's window. Each monitored click goes
 * through a static handler that takes the controller back from a weak pointer, compares screen
 * rectangles and, for a click outside, asks the delegate to close. The monitor token is the state
 * these steps share; it is replaced on each placement and dropped at destruction.
 */
#include "Tessaly/SearchSuggestionsController.h"

#include "platform/core/Platform.h"

namespace mendrel {

namespace ui = platform::ui;

namespace {

// The rectangle of a view's bounds on the screen; none when it is in no window.
std::optional<ui::Rect> screenRect(const ui::KwView& view, ui::Rect inBounds) {
  auto window = view.window();
  if (!window) return std::nullopt;
  // Two conversions, view to window and window to screen, make rectangles from different windows
  // comparable.
  return window->convertToScreen(view.convertToWindow(inBounds));
}

}  // namespace

std::shared_ptr<SearchSuggestionsController> SearchSuggestionsController::make(
    std::weak_ptr<SearchSuggestionsDelegate> delegate, double width) {
  // The constructor is private, so make_shared cannot reach it. Shared ownership is required
  // because the monitor relies on weak_from_this.
  return std::shared_ptr<SearchSuggestionsController>(
      new SearchSuggestionsController(std::move(delegate), width));
}

SearchSuggestionsController::SearchSuggestionsController(std::weak_ptr<SearchSuggestionsDelegate> delegate,
                                                         double width)
    : viewController(std::make_shared<SearchSuggestionsViewController>()) {
  viewController->delegate = std::move(delegate);
  auto window = ui::KwWindow::make(viewController);
  setWindow(window);
  window->backgroundColor = "clear";
  window->titlebarAppearsTransparent = true;
  window->titleVisibility = ui::TitleVisibility::hidden;
  window->isMovable = false;
  // Other style bits survive: the full-size content bit is added first, then the title bar,
  // button, resize and full-screen bits are cleared.
  uint32_t style = window->styleMask() | ui::kWindowStyleFullSizeContentView;
  style &= ~uint32_t(ui::kWindowStyleTitled | ui::kWindowStyleClosable | ui::kWindowStyleMiniaturizable |
                     ui::kWindowStyleResizable | ui::kWindowStyleFullScreen);
  window->setStyleMask(style);
  window->isOpaque = false;
  window->setFrame(ui::Rect(0, 0, width, kSuggestionWindowInitialHeight), false);
  if (auto content = window->contentView(); content && content->layer()) {
    content->setWantsLayer(true);
    content->layer()->masksToBounds = true;
    content->layer()->cornerRadius = kSuggestionWindowCornerRadius;
  }
}

// The monitor is registered with the application, so it has to be taken out here; its weak pointer
// alone would leave the registration behind.
SearchSuggestionsController::~SearchSuggestionsController() { removeOutsideClickMonitor(); }

void SearchSuggestionsController::show(const std::shared_ptr<ui::KwView>& field) {
  auto w = window();
  auto parent = field ? field->window() : nullptr;
  // Past this check the field has a window, so positionBelow gets a real screen rectangle and not
  // the default one.
  if (!w || w->isVisible() || !parent) return;
  positionBelow(field);
  viewController->reloadSuggestions();
  parent->addChildWindow(w, ui::WindowOrdering::above);
}

void SearchSuggestionsController::positionBelow(const std::shared_ptr<ui::KwView>& field) {
  ui::Rect rect = field ? screenRect(*field, field->bounds()).value_or(ui::Rect()) : ui::Rect();
  // Screen y grows upwards, so minY is the field's bottom edge. With that edge at y 350 and a
  // window 100 high, the window covers y 250 to 350.
  if (auto w = window()) w->setFrameTopLeftPoint({rect.minX(), rect.minY()});
  installOutsideClickMonitor({field});
}

void SearchSuggestionsController::installOutsideClickMonitor(
    std::vector<std::shared_ptr<ui::KwView>> exempting) {
  // One monitor at a time: a new one replaces the previous.
  removeOutsideClickMonitor();
  // The controller stores the monitor, and a strong pointer in the handler would keep the
  // controller alive. The exempt views are held strongly until the monitor goes.
  std::weak_ptr<SearchSuggestionsController> weak = weak_from_this();
  outsideClickMonitor = ui::KwApplication::shared().addLocalMonitorForEvents(
      ui::kEventMaskLeftMouseDown,
      [weak, exempt = std::move(exempting)](const ui::KwEvent& event) -> std::optional<ui::KwEvent> {
        return handleOutsideClick(weak, exempt, event);
      });
}

std::optional<ui::KwEvent> SearchSuggestionsController::handleOutsideClick(
    const std::weak_ptr<SearchSuggestionsController>& controller,
    const std::vector<std::shared_ptr<ui::KwView>>& exempt, const ui::KwEvent& event) {
  auto self = controller.lock();
  if (!self) return event;
  auto w = self->window();
  auto content = w ? w->contentViewController() : nullptr;
  auto view = content && content->isViewLoaded() ? content->view() : nullptr;
  // Each path returns the event, so the click is passed on whether or not the menu closes.
  if (!view) return event;
  const ui::Point click = event.locationOnScreen();
  // The menu's view frame, in its own window, on the screen.
  if (w->convertToScreen(view->frame()).contains(click)) return event;
  if (view->isHidden()) return event;
  for (const auto& v : exempt) {
    if (!v) continue;
    // An exempt view that is in no window has no screen rectangle and so exempts nothing.
    if (auto r = screenRect(*v, v->bounds()); r && r->contains(click)) return event;
  }
  if (auto d = self->viewController->delegate.lock()) d->closeSuggestions();
  return event;
}

void SearchSuggestionsController::removeOutsideClickMonitor() {
  // A controller that outlives its Platform has no application left to remove from.
  if (outsideClickMonitor && platform::Platform::isInstalled())
    ui::KwApplication::shared().removeMonitor(*outsideClickMonitor);
  // Clearing the token even without a Platform makes a second call do nothing.
  outsideClickMonitor.reset();
}

}  // namespace mendrel
