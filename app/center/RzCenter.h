#pragma once
// The pane centre: the one registry of pane entries, the published list of the panes the
// sidebar shows, the pane being loaded and the pane on screen, and the navigation event
// streams. `RzCenter::shared()` is the one the window side installed (app/root). Everything here
// runs on the main actor, except where an operation says otherwise.
//
// `WindowManager` carries the request to show the main window: each change of its
// `openWindowSignal` is one request; its value means nothing.
//
// What stands here: selection and loading, hosting and navigation-stack news, the
// registry's lookups, managed and requested availability, extensions' sidebar items,
// URL routing and trusted opens. Discovery and the start-up phases join this class.
//
// One source file per concern: RzCenter.cpp (state and the pane on screen),
// RzCenter+Registry.cpp (the registry, its lookups and the listed panes),
// RzCenter+Selection.cpp (selection and loading), RzCenter+Launch.cpp (start-up phases
// and window readiness), RzCenter+Availability.cpp (enablement and managed
// availability), RzCenter+Extensions.cpp (extensions' sidebar items and availability
// answers), RzCenter+URLRouting.cpp (URL routing and trusted inter-application opens);
// discovery goes in RzCenter+Discovery.cpp.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/center/PaneInstalling.h"
#include "app/panes/OpenBundleArguments.h"
#include "app/panes/RzBundle.h"
#include "platform/extensions/AvailabilityType.h"
#include "platform/extensions/HostingTypes.h"
#include "platform/extensions/NavigationTypes.h"
#include "platform/extensions/SidebarItem.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/observe/ObservableObject.h"
#include "platform/observe/PassthroughSubject.h"
#include "platform/observe/Published.h"
#include "platform/runtime/Task.h"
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

  // Registers the centre's observers of the session's notifications (see the managed
  // availability block below).
  RzCenter();

  std::map<std::string, BundlePtr> rzBundleMap;
  platform::observe::Published<bool> finishedExtendedAppLaunch{*this, false};
  std::map<std::string, BundlePtr> rzDisabledBundleMap;
  std::vector<std::string> failedPrefPanes;
  std::map<std::string, std::shared_ptr<OpenBundleArguments>> openArgumentStash;
  bool sidebarIsReady = false;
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

  // Shown: appended to availablePanes unless that very object is listed. Hidden: every
  // entry with its identifier leaves the list (one write either way it changes).
  void setPaneShown(const BundlePtr& bundle, bool shown);

  // None for no identifier; with prefixMatch, first the registered key that begins with
  // the identifier and holds no ":"; else the entry under exactly the identifier.
  BundlePtr bundle(const std::optional<std::string>& forID, bool prefixMatch) const;

  // The entry registered under exactly `id`, else the embedded one, else none.
  BundlePtr registeredOrEmbedded(const std::string& id) const;

  // --- Registry operations that availability and routing use -------------------------
  // (RzCenter+Registry.cpp)

  // The extension's pane, registered under its identifier on first use; none when a pane
  // of another kind is registered there.
  std::shared_ptr<RzExtensionBundle> bundle(const Settings::SettingsExtension& forExtension);
  // Registers the bundle unless its identifier is registered.
  void addBundle(const BundlePtr& bundle);
  // Registers the bundle (as addBundle); shown: appended to `list` unless its identifier
  // is listed there; hidden: every entry with its identifier leaves `list`.
  void setPane(const BundlePtr& bundle, bool shown, std::vector<BundlePtr>& list);
  // A registered pane shown or hidden through setPaneShown; hiding the pane being loaded
  // first selects the initial pane. An unregistered identifier changes nothing.
  void setPaneEnabled(const std::string& identifier, bool enabled);
  // The listed pane that stands for the bundle: the bundle itself when its identifier is
  // listed, else its first listed personality pane, else its embedded entry; none for
  // none.
  BundlePtr availablePane(const BundlePtr& forBundle) const;
  // The host pane whose embedded list holds the identifier, else none.
  static std::optional<std::string> parentBundleID(const std::string& ofEmbedded);
  // Registers and lists each bundle as setPane does, in one write of availablePanes.
  void addBundles(const std::vector<BundlePtr>& bundles);
  // The first listed pane that declares the scheme, else an embedded one; none.
  BundlePtr bundleForURLScheme(const std::string& scheme) const;
  // The registered extension pane whose "hosted_bundles" holds the identifier; none.
  std::shared_ptr<RzExtensionBundle> hostBundle(const std::string& forHostedID) const;
  // Makes sure that a pane is being loaded: the initial pane when none is.
  void ensureInitialBundle();
  // Registers and lists the legacy panes the loader finds that are let in.
  platform::runtime::Task<void> loadLegacy();
  // Legacy panes of other developers are let in; of the maker's own only
  // "com.velmora.Linkshaper".
  static bool isAllowedLegacyPane(const platform::prefpanes::KwPrefPaneBundle& bundle);

  // --- Extension-provided sidebar items and availability answers ---------------------
  // (RzCenter+Extensions.cpp)

  // Asks the extension's service for its sidebar items and returns once the question is
  // out. The answer is applied through updateSidebar (with updateQx) on the main actor,
  // unless the extension has pushed a list of its own by then (didUpdateSidebar).
  platform::runtime::Task<void> addPersonalityExtension(Settings::SettingsExtension extension);
  // Asks the extension's service whether its pane is to be listed and returns once the
  // question is out. The answer, on the main actor: a pane entered in
  // rzDisabledBundleMap is disabled whatever it says; `available` lists the pane and
  // `hidden` unlists it (each one write of availablePanes); the others only log.
  platform::runtime::Task<void> addConditionalExtension(Settings::SettingsExtension extension);
  // An extension's sidebar items for the pane `forIdentifier`: its personality panes in
  // availablePanes are brought in line (a known UUID is updated in place, a new one gets
  // a registered PersonalityBundle appended, a vanished one leaves the list and the
  // registry, after the initial pane is selected when it was the selection); an item
  // whose UUID came earlier in the list is passed over. With updateQx the host's title
  // items ("<host>.title") are replaced in the search index. Last, a pending trusted
  // open for one of the host's panes is replayed, whatever came before.
  void updateSidebar(const std::vector<Settings::SidebarItem>& items, const std::string& forIdentifier,
                     bool updateQx);

  // --- Managed availability (RzCenter+Availability.cpp) -------------------------------
  // A pane is disabled (entered in rzDisabledBundleMap, isDisabled true) while the
  // managed lists or an extension's request disable it. The two verdicts are kept apart:
  // a request never lifts a managed disable, and a managed reload never lifts a request.
  // A pane's managed verdict is that of its extension: the identifier up to its first ":"
  // or "*" (a personality pane's verdict is its host's, which it mirrors).
  //
  // Notifications of the login session (platform/notify), observed while the centre
  // lives: a profile change naming this application's domain under "ProfileTypes"
  // reloads the managed verdicts; the legacy loader's pane-availability notifications
  // ("bundle-id") re-list or unlist a registered legacy pane, once the loader's own
  // listing confirms it (any local process can post them).

  static constexpr const char* kProfilePreferencesChangedNotification = "MjProfilePreferencesChangedNotification";
  static constexpr const char* kProfileTypesKey = "ProfileTypes";
  static constexpr const char* kPaneAvailabilityBundleIDKey = "bundle-id";

  // The managed lists (forced values only); none when absent or not a list of texts.
  static std::optional<std::vector<std::string>> mdmDisabledExtensionIDs();
  static std::optional<std::vector<std::string>> mdmEnabledPrefPaneIDs();
  static std::optional<std::vector<std::string>> mdmDisabledPrefPaneIDs();
  // Whether the managed lists disable the pane. Runs on its caller's executor and reads
  // the legacy identifier map on the map's actor; reads the lists anew each time.
  static platform::runtime::Task<bool> isDisabledByMDM(std::string identifier);
  // Re-applies the managed verdict to every registered pane: listed, unlisted, embedded
  // and disabled ones. Main actor. A newer reload supersedes one still running, so an
  // older reading of the lists is never applied after a newer one.
  platform::runtime::Task<void> reloadAvailablePanesForMDM();
  // The managed verdict of one pane, as discovery finds it; logs "Disabling..." or
  // "enabling..." with the identifier when the verdict changes.
  void setDisabledByManagedLists(const BundlePtr& pane, bool disabled);
  // False, with the managed-pane alert shown in a later main-actor turn, when the pane is
  // entered in rzDisabledBundleMap; true otherwise.
  bool canOpenPane(const std::string& identifier);
  void profilePreferencesChanged(const platform::notify::DistributedNotificationCenter::Notification& notification);
  void prefPaneAvailabilityChanged(const platform::notify::DistributedNotificationCenter::Notification& notification,
                                   bool available);

  // --- Enablement requests from extensions (RzCenter+Availability.cpp) ----------------

  // An extension's request to disable or enable a pane: a JSON object with
  // "settings_identifier", "enabled_state", "body_title" and "body_subtitle". With a
  // `requester`, the request may only name that extension's own panes (its identifier,
  // scenes and personality panes); another is dropped.
  void process(const nlohmann::json& request, const BundlePtr& requester = nullptr);

  // --- Trusted inter-application opens (RzCenter+URLRouting.cpp) ---------------------

  // The open that arrived before the sidebar was ready: the pane identifier and its
  // arguments; a later one replaces it.
  std::optional<std::pair<std::string, std::shared_ptr<OpenBundleArguments>>> pendingTrustedVE;
  // Opens the pane that another application asked for, which the shell has trusted.
  // True once it went as far as the selection. Before the sidebar is ready the request is
  // stashed in pendingTrustedVE (false). The follow-up pane is refused first; then the
  // identifier resolves to its registered pane as listed, else by prefix, else through
  // the extension of a "BASE*ITEM" identifier, else to its host pane when it is
  // embedded. The stash is cleared once a pane is found, before the managed test.
  bool handleTrustedVE(const std::string& open, std::shared_ptr<OpenBundleArguments> arguments);

  // --- URL routing (RzCenter+URLRouting.cpp) ------------------------------------------
  // URLs of the own scheme "x-velmora.mendrel" (x-velmora.mendrel:IDENTIFIER?KEY), file
  // URLs of pane bundles and of files the legacy identifier map knows, and URLs whose
  // scheme a pane declares. Nothing is returned: a request that cannot be served ends
  // quietly, or with an alert for a pane that is known but cannot be shown. URLs are
  // parsed by the platform's URL wrapper; the key string is everything after the first
  // "?" of the recomposed URL, fragment included. The routing logs at info level with
  // the URL private.

  // Where an open-URL request came from.
  enum class openURLSource { url, coreQuenby, dock, viewMenu, search };
  struct PendingOpenURL {
    std::string url;
    openURLSource source;
    std::optional<Settings::VEDescCodable> passThruParams;
  };

  // The URL request that arrived before the sidebar was ready; a later one replaces it.
  std::optional<PendingOpenURL> pendingOpenURL;
  // URL aliases that extensions declare: alias to pane identifier.
  std::map<std::string, std::string> urlAliases;
  // True from the start of a routing until the pane it opened is on screen, or until
  // the routing ends without a selection. The search field reads it.
  bool openingDeepLink = false;
  // The pane that an own-scheme URL opened last (not for the source `search`).
  platform::observe::Published<std::optional<std::string>> pendingURLOpenedBundleID{*this, std::nullopt};
  // Takes the files that no pane opens; none declines every file.
  std::shared_ptr<PaneInstalling> installAssistant;

  // Before the sidebar is ready the request waits in pendingOpenURL; afterwards it is
  // routed in a main-actor task, after this returns.
  void openURL(const std::string& url, std::optional<Settings::VEDescCodable> passThruParams,
               openURLSource source);
  // The readiness declarations replay the waiting request through here. A replay before
  // the final one acts only when the URL resolves to a pane to select (and so settles
  // it); the final one settles it whatever it ends in (an alert, a forward to an
  // extension, the install assistant) and empties pendingOpenURL.
  void replayPendingOpenURL(bool final);
  // Reports an own-scheme open to analytics: under the key string when it is a
  // registered "com.velmora." identifier, else under the pane; nothing for `search`.
  void reportNavigation(const std::string& bundleID, openURLSource source,
                        const std::optional<std::string>& keyString);
  // The install assistant's hand-back once a bundle is installed at `atPath`.
  void openInstalledPane(const std::string& atPath, const std::string& bundleID);

 private:
  void removeUndoActions(const BundlePtr& target);
  void finishLoading(BundlePtr bundle, std::shared_ptr<OpenBundleArguments> arguments);

  // URL routing: how far a routing may go (see replayPendingOpenURL), and its routes.
  enum class Settling { fresh, selectionOnly, final };
  struct Routing;
  // The routing task holds the centre, so that the centre outlives it.
  static platform::runtime::Task<void> routeHolding(std::shared_ptr<RzCenter> self, std::string url,
                                                    openURLSource source,
                                                    std::optional<Settings::VEDescCodable> passThruParams,
                                                    Settling settling);
  platform::runtime::Task<void> route(std::string url, openURLSource source,
                                      std::optional<Settings::VEDescCodable> passThruParams, Settling settling);
  platform::runtime::Task<void> routeOwnScheme(Routing& r);
  platform::runtime::Task<void> routeFile(Routing& r);
  platform::runtime::Task<void> handOffToInstaller(Routing& r);
  void routeDeclaredScheme(Routing& r, const std::string& scheme);
  void watchDeepLink(const std::optional<std::string>& selected);
  platform::observe::Cancellable deepLinkWatch_;

  // An extension's availability answer, on the main actor.
  void applyAvailabilityAnswer(const std::shared_ptr<RzExtensionBundle>& bundle, Settings::AvailabilityType answer);
  // Availability: the verdicts kept apart (see above) and the notification observers.
  void observeAvailabilityNotifications();
  // Takes entries that others made in rzDisabledBundleMap as managed verdicts.
  void adoptDisabledEntries();
  void applyDisabledState(const BundlePtr& pane);
  std::set<std::string> managedDisabledIDs_;
  std::set<std::string> requestDisabledIDs_;
  uint64_t mdmReloadGeneration_ = 0;

  platform::observe::Published<BundlePtr> currentBundleFinal_{*this, nullptr};
  // Last, so that the observers stop before anything else of the centre goes.
  std::vector<platform::notify::DistributedNotificationCenter::Observation> availabilityObservers_;
};

}  // namespace mendrel
