#pragma once
// The pane centre: the one registry of pane entries, the published list of the panes the
// sidebar shows, the pane being loaded and the pane on screen, and the navigation event
// streams. `RzCenter::shared()` is the one the window side installed (app/root). Everything here
// runs on the main actor, except where an operation says otherwise.
//
// `WindowManager` carries the request to show the main window: each change of its
// `openWindowSignal` is one request; its value means nothing.
//
// What stands here is what the pane entries need of the centre: selection and loading,
// hosting and navigation-stack news, showing and hiding a pane in the list, enablement
// requests from extensions and the identifier lookup. Discovery, URL routing and the
// start-up phases join this class.
//
// One source file per concern: RzCenter.cpp (state and the pane on screen),
// RzCenter+Registry.cpp (the registry, its lookups and the listed panes),
// RzCenter+Selection.cpp (selection and loading), RzCenter+Launch.cpp (start-up phases
// and window readiness), RzCenter+Availability.cpp (enablement and managed
// availability); discovery goes in RzCenter+Discovery.cpp and URL routing in
// RzCenter+URLRouting.cpp.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/panes/OpenBundleArguments.h"
#include "app/panes/RzBundle.h"
#include "platform/extensions/HostingTypes.h"
#include "platform/extensions/NavigationTypes.h"
#include "platform/extensions/SidebarItem.h"
#include "platform/observe/ObservableObject.h"
#include "platform/observe/PassthroughSubject.h"
#include "platform/observe/Published.h"
#include "platform/ui/UndoManager.h"

namespace mendrel {

class WindowManager : public platform::observe::ObservableObject {
 public:
  static WindowManager& shared();
  platform::observe::Published<bool> openWindowSignal{*this, false};
  void toggleOpenWindowSignal() { openWindowSignal.set(!openWindowSignal.get()); }
};

class RzCenter : public platform::observe::ObservableObject, public std::enable_shared_from_this<RzCenter> {
 public:
  using BundlePtr = std::shared_ptr<SettingsBundle>;

  static RzCenter& shared();
  // The pane shown first: "com.velmora.mendrel.GeneralSettings" with the feature flag
  // newTopLevelOrder on, "com.velmora.Appearance-Settings.extension" without; fixed at
  // its first use in a Platform.
  static std::string initialBundleID();

  RzCenter() = default;

  std::map<std::string, BundlePtr> rzBundleMap;
  platform::observe::Published<bool> finishedExtendedAppLaunch{*this, false};
  std::map<std::string, BundlePtr> rzDisabledBundleMap;
  std::vector<std::string> failedPrefPanes;
  std::map<std::string, std::shared_ptr<OpenBundleArguments>> openArgumentStash;
  bool sidebarIsReady = false;
  // Set once the start-up phases declare the sidebar finally ready; the sidebar cache
  // rebuilds only from then on.
  bool sidebarIsFinallyReady = false;
  std::optional<bool> showWindowWhenSidebarIsReady;
  std::optional<std::string> selectedBundleID;
  // The window's undo manager, when the window layer has handed it over.
  std::weak_ptr<platform::ui::UndoManager> undoManger;
  platform::observe::Published<std::vector<BundlePtr>> availablePanes{*this, {}};
  // The pane being loaded or last loaded.
  BundlePtr currentBundle;
  // Panes shown inside a host pane rather than in the list.
  std::map<std::string, BundlePtr> embeddedBundles;

  // A pane whose navigation stack changed (the operation navigationStackDidChange sends
  // on it).
  platform::observe::PassthroughSubject<BundlePtr> navigationStackDidChangeSubject;
  // The identifier of a pane opened from the history.
  platform::observe::PassthroughSubject<std::string> historyNavigationEvent;
  // Each selection whose arguments do not mark a history step, as it is asked for (the
  // identifier; none clears the selection). The history ends a step back that never
  // arrived with it.
  platform::observe::PassthroughSubject<std::optional<std::string>> selectionOutsideHistory;

  // The pane on screen. Every write publishes the value, then sends didUnselect() to the
  // pane that was on screen (also when it is the same pane), then removes every undo
  // action.
  BundlePtr currentBundleFinal() const { return currentBundleFinal_.get(); }
  void setCurrentBundleFinal(BundlePtr bundle);
  platform::observe::Publisher<BundlePtr> currentBundleFinalPublisher() const {
    return currentBundleFinal_.publisher();
  }

  // Selects a pane (none clears the selection); false when nothing was selected. The
  // pane on screen is asked whether it may be left and the new pane loads only on a
  // true reply, which may come later and on another thread.
  bool select(std::optional<std::string> bundleID, std::shared_ptr<OpenBundleArguments> arguments);
  void loadCurrentBundle(BundlePtr bundle, std::shared_ptr<OpenBundleArguments> arguments);
  void popNavigationStack(BundlePtr forBundle);

  // A pane (not a subpane) began hosting.
  void bundleDidBeginHosting(BundlePtr bundle);
  void showWindowIfReady(bool force);
  // Logs and sends the pane on navigationStackDidChangeSubject.
  void navigationStackDidChange(BundlePtr bundle);

  // An extension's sidebar items for the pane `forIdentifier`: its personality panes in
  // availablePanes are brought in line (a known UUID is updated in place, a new one gets
  // a registered PersonalityBundle appended, a vanished one leaves the list and the
  // registry, after the initial pane is selected when it was the selection). With
  // updateQx the host's title items ("<host>.title") are replaced in the search index.
  void updateSidebar(const std::vector<Settings::SidebarItem>& items, const std::string& forIdentifier,
                     bool updateQx);

  // Shown: appended to availablePanes unless that very object is listed. Hidden: every
  // entry with its identifier leaves the list (one write either way it changes).
  void setPaneShown(const BundlePtr& bundle, bool shown);

  // An extension's request to disable or enable a pane: a JSON object with
  // "settings_identifier", "enabled_state", "body_title" and "body_subtitle".
  void process(const nlohmann::json& request);

  // None for no identifier; with prefixMatch, first the registered key that begins with
  // the identifier and holds no ":"; else the entry under exactly the identifier.
  BundlePtr bundle(const std::optional<std::string>& forID, bool prefixMatch) const;

  // The entry registered under exactly `id`, else the embedded one, else none.
  BundlePtr registeredOrEmbedded(const std::string& id) const;

 private:
  void removeUndoActions(const BundlePtr& target);
  void finishLoading(BundlePtr bundle, std::shared_ptr<OpenBundleArguments> arguments);

  platform::observe::Published<BundlePtr> currentBundleFinal_{*this, nullptr};
};

}  // namespace mendrel
