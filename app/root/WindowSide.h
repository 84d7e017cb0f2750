#pragma once
// The window side's composition root. `install()` makes the window side's shared
// instances and installs them in the current Platform, in this order:
//   1. WindowManager
//   2. AlertManager
//   3. VelmoraAccountAlertManager
//   4. Analytics
//   5. SidebarCache
//   6. the centre services, the seam through which the centre reaches the neighbours
//      above it (it finds them at call time)
//   7. RzCenter, and the sidebar's view of it (app/sidebar/SidebarCenter.h)
//   7a. InstallAssistant, the centre's (its hand-off opens installed panes in the centre)
//   8. MenuCache
//   9. SidebarViewModel, also installed as SidebarModel (its share that the cache, the
//      history and the centre services use)
//  10. HistoryManager
//  11. the suggestions' view of the centre (Tessaly/SuggestionsCenter.h), then
//      SearchSuggestionsModel, fed by the panes that Analytics sees visited
//  12. the pane services, the seam through which the pane entries reach 2–11
//  13. BadgeController
// A later instance may use an earlier one from its constructor, never a later one.
// After `install()` every `shared()` of these types returns the installed instance; a
// `shared()` before it aborts with a message naming the type (no accessor builds a
// neighbour on first use).
//
// Call once per Platform, after the Platform is installed (main: after
// `Platform::installDefault()`; a test: app/testing/TestWindowSide.h). An instance given
// in `Parts` is installed in place of a new one, so a test can put a fake in.

#include <memory>

namespace mendrel {

class AlertManager;
class Analytics;
class BadgeController;
class CenterServices;
class HistoryManager;
class InstallAssistant;
class MenuCache;
class PaneServices;
class RzCenter;
class SearchSuggestionsModel;
class SidebarCache;
class SidebarModel;
class VelmoraAccountAlertManager;
class WindowManager;

class WindowSide {
 public:
  struct Parts {
    std::shared_ptr<WindowManager> windowManager;
    std::shared_ptr<AlertManager> alerts;
    std::shared_ptr<VelmoraAccountAlertManager> accountAlerts;
    std::shared_ptr<Analytics> analytics;
    std::shared_ptr<SidebarCache> sidebarCache;
    std::shared_ptr<CenterServices> centerServices;
    std::shared_ptr<RzCenter> center;
    std::shared_ptr<InstallAssistant> installAssistant;
    std::shared_ptr<MenuCache> menuCache;
    // A fake sidebar is installed as SidebarModel only (SidebarViewModel::shared() then
    // aborts).
    std::shared_ptr<SidebarModel> sidebar;
    // Made with HistoryManager::make(), so that it follows the centre.
    std::shared_ptr<HistoryManager> history;
    std::shared_ptr<SearchSuggestionsModel> searchSuggestions;
    std::shared_ptr<PaneServices> paneServices;
    std::shared_ptr<BadgeController> badges;
  };

  static void install() { install(Parts{}); }
  static void install(Parts parts);
};

}  // namespace mendrel
