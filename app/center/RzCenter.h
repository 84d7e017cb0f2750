#pragma once
// The pane centre: the one registry of pane entries, the published list of the panes the
// sidebar shows, the pane being loaded and the pane on screen, the navigation event
// streams, and the requests that wait for the end of start-up. `RzCenter::shared()` is
// the one the window side installed (app/root). Everything here runs on the main actor,
// except where an operation says otherwise.
//
// `WindowManager` carries the request to show the main window: each change of its
// `openWindowSignal` is one request; its value means nothing.
//
// Published properties notify before every write, also when the value does not change;
// how many times an operation writes `availablePanes` is part of its contract (see the
// registry operations). Maps iterate in insertion order, so every "first entry that
// matches" is the first one registered.
//
// The centre reaches the sidebar model, the badges, the sidebar cache, the install
// assistant and analytics through CenterServices (app/center/CenterServices.h).
//
// One source file per concern: RzCenter.cpp (state and the pane on screen),
// RzCenter+Registry.cpp (the registry, its lookups and the listed panes),
// RzCenter+Selection.cpp (selection and loading), RzCenter+Legacy.cpp (legacy panes),
// RzCenter+Launch.cpp (start-up phases, window readiness and the initial pane),
// RzCenter+Availability.cpp (enablement and managed availability),
// RzCenter+Extensions.cpp (extensions' sidebar items and availability answers),
// RzCenter+URLRouting.cpp (URL routing and trusted inter-application opens),
// RzCenter+Discovery.cpp (extension discovery at launch).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/Shared/ManagedLists.h"
#include "app/Shared/PaneIdentifier.h"
#include "app/center/InsertionOrderedMap.h"
#include "app/center/PaneSelection.h"
#include "app/center/VerifiedSender.h"
#include "app/panes/OpenBundleArguments.h"
#include "app/panes/PaneServices.h"
#include "app/panes/RzBundle.h"
#include "platform/extensions/AvailabilityType.h"
#include "platform/extensions/ExtensionRegistry.h"
#include "platform/extensions/HostingTypes.h"
#include "platform/extensions/NavigationTypes.h"
#include "platform/extensions/SettingsExtension.h"
#include "platform/extensions/SidebarItem.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/observe/Cancellable.h"
#include "platform/observe/ObservableObject.h"
#include "platform/observe/PassthroughSubject.h"
#include "platform/observe/Published.h"
#include "platform/runtime/Mutex.h"
#include "platform/runtime/SerialQueue.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/Timer.h"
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

  // Where an open-URL request comes from.
  enum class openURLSource { url, coreQuenby, dock, viewMenu, search };

  // A URL open that waits for the sidebar (or for its resolution).
  struct PendingOpenURL {
    std::string url;
    openURLSource source;
    std::optional<Settings::VEDescCodable> passThruParams;
  };

  static RzCenter& shared();

  // Whether the init starts the discovery of the settings extensions (the application's
  // centre does; a test that drives the registry itself makes one without).
  enum class Discovery { atInit, none };

  // The pane shown first and its extension bundle's path: on an internal build, the
  // strings stored under "initialBundleID" / "initialBundlePath" in the application's
  // preferences; otherwise the General pane (kGeneralSettingsID) and
  // "/System/Applications/Corvane.app/Contents/PlugIns/GeneralSettings.appex" with the
  // feature flag newTopLevelOrder on, "com.velmora.Appearance-Settings.extension" and
  // "/System/Library/Addonry/Extensions/Appearance.appex" without. Each is fixed at its
  // first use in a Platform, independently of the other.
  static std::string initialBundleID();
  static std::string initialBundlePath();
  // The application identifier under which the managed preference keys are read.
  static constexpr const char* preferencesDomain = "com.velmora.mendrel";

  // Sets the state to its initial values, builds the embedded-pane table and registers
  // the three distributed-notification observers.
  explicit RzCenter(Discovery discovery = Discovery::atInit);
  // Cancels the subscriptions and removes the observers.
  ~RzCenter() override;
  RzCenter(const RzCenter&) = delete;
  RzCenter& operator=(const RzCenter&) = delete;

  // ---- Stored state, in declaration order. ----

  // Every registered pane by identifier: extension, scene and legacy panes, personality
  // sub-panes.
  InsertionOrderedMap<BundlePtr> rzBundleMap;
  // True once the first pane has begun hosting.
  platform::observe::Published<bool> finishedExtendedAppLaunch{*this, false};
  // The pane last opened by a URL (not for the source `search`).
  platform::observe::Published<std::optional<std::string>> pendingURLOpenedBundleID{*this, std::nullopt};
  // The application preference that holds the bundle path of the loaded extension pane.
  static constexpr const char* kCurrentExtensionURL = "CurrentExtensionURL";
  // Panes disabled by a managed list or by an extension's request.
  InsertionOrderedMap<BundlePtr> rzDisabledBundleMap;
  // Declared; nothing reads or writes it.
  InsertionOrderedMap<std::shared_ptr<PreferencePane>> rzInstanceCache;
  // Panes that failed to load, each once; only grows.
  std::vector<std::string> failedPrefPanes;
  // Declared; nothing submits work to it.
  platform::runtime::SerialQueue cacheQueue{"Cache"};
  // Subscriptions the centre owns; cancelled when it goes.
  platform::observe::CancellableBag cancellables;
  // Declared; nothing reads or writes it.
  InsertionOrderedMap<std::map<std::string, std::string>> sceneDict;
  // URL aliases that extensions declare, alias to target.
  InsertionOrderedMap<std::string> urlAliases;
  // Open arguments kept for a pane whose opening waits for an account sign-in.
  InsertionOrderedMap<std::shared_ptr<OpenBundleArguments>> openArgumentStash;
  // Extensions kept between discovery and the second start-up phase.
  std::optional<std::vector<Settings::SettingsExtension>> initPersonalityExtensions;
  std::optional<std::vector<Settings::SettingsExtension>> initConditionalExtensions;
  // The sidebar may be shown and requests may be served.
  bool sidebarIsReady = false;
  // Set once the start-up phases declare the sidebar finally ready; the sidebar cache
  // rebuilds only from then on.
  bool sidebarIsFinallyReady = false;
  // A window-show request deferred until the sidebar is ready.
  std::optional<bool> showWindowWhenSidebarIsReady;
  // An inter-application open that arrived before the sidebar was ready.
  std::optional<std::pair<std::string, std::shared_ptr<OpenBundleArguments>>> pendingTrustedVE;
  // A URL open that arrived before the sidebar was ready or was not resolved yet.
  std::optional<PendingOpenURL> pendingOpenURL;
  // The pane that selection last accepted (written by selection_ only, as are
  // currentBundle, currentBundleFinal and openingDeepLink).
  std::optional<std::string> selectedBundleID;
  // The observers of the session's notifications registered by init; removed first when
  // the centre goes.
  std::vector<platform::notify::DistributedNotificationCenter::Observation> notifObservers;
  // What each of those observers holds to reach the centre; it expires once no observer
  // of the centre is left.
  std::weak_ptr<const void> observerLink() const { return observerLink_; }
  // The initial pane's bundle when it had to be built from initialBundlePath().
  std::shared_ptr<RzExtensionBundle> initialBundle;
  // A URL open is in progress: a routing runs, or the pane it selected is on its way to
  // the screen.
  bool openingDeepLink = false;
  // The window's undo manager, when the window layer has handed it over.
  std::weak_ptr<platform::ui::UndoManager> undoManger;
  // (The install assistant is reached through CenterServices::insert.)
  // The panes the sidebar shows, in order.
  platform::observe::Published<std::vector<BundlePtr>> availablePanes{*this, {}};
  // The pane whose load finished last (or the disabled pane shown last).
  BundlePtr currentBundle;
  // (currentBundleFinal: see below.)
  // The loaded pane needs the legacy-pane window width.
  platform::observe::Published<bool> usesLegacyWidth{*this, false};
  // A pane whose navigation stack changed (the operation navigationStackDidChange sends
  // on it).
  platform::observe::PassthroughSubject<BundlePtr> navigationStackDidChangeSubject;
  // The identifier of a pane opened from the history.
  platform::observe::PassthroughSubject<std::string> historyNavigationEvent;
  // Each selection whose arguments do not mark a history step, as it is asked for (the
  // identifier; none clears the selection). The history ends a step back that never
  // arrived with it.
  platform::observe::PassthroughSubject<std::optional<std::string>> selectionOutsideHistory;
  // Discovered extensions shown inside a host pane instead of in the list.
  InsertionOrderedMap<std::shared_ptr<RzExtensionBundle>> embeddedBundles;
  // Declared; never computed or read.
  std::optional<bool> allowHResizing;
  std::optional<float> maxContentWidth;
  // Host pane identifier to the identifiers of the panes embedded in it, in order.
  const InsertionOrderedMap<std::vector<std::string>> embeddedBundlesMap;
  // Every identifier of embeddedBundlesMap's lists.
  const std::vector<std::string> embeddedBundleIDs;
  // Whether extensions outside "/System/" may load: the internal-build answer, read once.
  bool allowDevelopment();

  // ---- State ----

  // The pane on screen. Every write publishes the value, then sends didUnselect() to the
  // pane that was on screen (also when it is the same pane), then removes every undo
  // action.
  BundlePtr currentBundleFinal() const { return currentBundleFinal_.get(); }
  void setCurrentBundleFinal(BundlePtr bundle);
  platform::observe::Publisher<BundlePtr> currentBundleFinalPublisher() const {
    return currentBundleFinal_.publisher();
  }

  // The host pane whose fixed list of embedded panes holds `ofEmbedded`, or none.
  std::optional<std::string> parentBundleID(const std::string& ofEmbedded) const;

  // ---- Registry and lookups (RzCenter+Registry.cpp) ----

  // The extension's pane, registered under the extension's identifier on first use;
  // none when that identifier is registered with a pane of another kind.
  std::shared_ptr<RzExtensionBundle> bundle(const Settings::SettingsExtension& forExtension);
  // Registers the bundle unless its identifier is registered already.
  void addBundle(const BundlePtr& bundle);
  // Registers the bundle (as addBundle), then, shown: appends it to `in` unless its
  // identifier is listed there; hidden: removes every entry with its identifier and
  // detaches it from the sidebar rows. The list overload changes a working copy and
  // writes nothing; the published overload writes availablePanes once.
  void setPane(const BundlePtr& bundle, Shown shown, std::vector<BundlePtr>& in);
  void setPane(const BundlePtr& bundle, Shown shown,
               platform::observe::Published<std::vector<BundlePtr>>& in);
  // setPane(Shown::yes) for each bundle on a copy of availablePanes, then one write,
  // also for an empty list.
  void addBundles(const std::vector<BundlePtr>& bundles);
  // Nothing for an unregistered identifier. Disabling the pane that is currentBundle
  // first selects the initial pane; then setPaneShown with the registered bundle.
  enum class Enabled { no, yes };
  void setPaneEnabled(const std::string& identifier, Enabled enabled);
  // Shown: appended to availablePanes (one write) unless that very object is listed.
  // Hidden: every entry with its identifier leaves the list, in one write, also when
  // none was listed. Neither registers nor detaches.
  void setPaneShown(const BundlePtr& bundle, Shown shown);
  // The first listed pane that declares the URL scheme, else an embedded one that does,
  // else none.
  BundlePtr bundle(const std::string& forURLScheme) const;
  // None for no or an empty identifier. With orPrefix: the entry under exactly the
  // identifier, else the first registered key that begins with it and holds no ":";
  // otherwise (or when no key qualified) the entry under exactly the identifier.
  BundlePtr bundle(const std::optional<std::string>& forID, IdentifierMatch match) const;
  // The first registered extension pane whose "hosted_bundles" lists the identifier.
  std::shared_ptr<RzExtensionBundle> hostBundle(const std::string& forHostedID) const;
  // The bundle itself when its identifier is listed; else its first listed personality
  // sub-pane; else its embedded entry; else none.
  BundlePtr availablePane(const BundlePtr& forBundle) const;
  // The entry registered under exactly `id`, else the embedded one, else none.
  BundlePtr registeredOrEmbedded(const std::string& id) const;
  // ---- Selection and loading (RzCenter+Selection.cpp) ----

  // Selects a pane (none clears the selection). True when the request was accepted (the
  // pane is current, its load has started, or the current pane has been asked to let
  // go); false when the selection did not happen and that is known at once: no or an
  // unknown identifier, the sign-in gate, a "cancel" given at once, a load refused on
  // the spot. A reply that comes later does not change the answer; it is taken on the
  // main actor, whatever thread gives it, and only while its selection is current. A
  // refusal gives the selection back to the pane that was asked.
  bool select(std::optional<std::string> bundleID, std::shared_ptr<OpenBundleArguments> arguments);
  // Refuses a pane that cannot load (alerts), shows a disabled pane without
  // instantiating it, else instantiates it and finishes on the main queue. Answers
  // false when it refused the pane.
  bool loadCurrentBundle(BundlePtr bundle, std::shared_ptr<OpenBundleArguments> arguments);
  // Steps back one level inside the pane on screen.
  void popNavigationStack(BundlePtr forBundle);
  // Logs and sends the pane on navigationStackDidChangeSubject.
  void navigationStackDidChange(BundlePtr bundle);

  // ---- Legacy panes (RzCenter+Legacy.cpp) ----

  // Asks the legacy-pane loader for the installed panes, keeps the allowed ones (a
  // second pane with an identifier already kept is logged and skipped), registers and
  // lists them in one write, gives each its managed verdict as a reload would, then
  // indexes their titles. Not bound to the main actor; touches the centre only on it.
  platform::runtime::Task<void> loadLegacy();
  // Replaces the legacy-pane title items of the application's index with one per
  // RzLegacyBundle of the list. Returns before the index has changed.
  void indexLegacyPanes(const std::vector<BundlePtr>& panes);

  // ---- Extension discovery at launch (RzCenter+Discovery.cpp) ----

  // The scenes map of an extension: scene name to its configuration.
  using Scenes = std::map<std::string, std::map<std::string, std::string>>;

  // Asks the registry for the settings extensions, registers a pane (or panes) for each
  // that may show, publishes the launch list in one write, declares the sidebar ready
  // and hands the personality and conditional extensions to finishInitialSetup. Started
  // once by the init on the concurrent executor; touches the centre only on the main
  // actor. The task holds the centre.
  platform::runtime::Task<void> discoverSettingsExtensions();

  // The value under `key` in the record's "SettingsExtensionAttributes" dictionary, as
  // a T (std::string, std::vector<std::string> or Scenes); none when it is missing or of
  // another type.
  template <class T>
  static std::optional<T> settingsExtensionAttribute(std::string_view key,
                                                     const platform::extensions::YpExtensionRecord& of) {
    const auto& attributes = of.attributes();
    auto settings = attributes.find(Settings::SettingsExtension::kSettingsAttributesKey);
    if (settings == attributes.end() || !settings->second.dictionary()) return std::nullopt;
    const auto& dictionary = *settings->second.dictionary();
    auto value = dictionary.find(std::string(key));
    if (value == dictionary.end()) return std::nullopt;
    return Settings::internal::AttributeConverter<T>::from(value->second);
  }

  // Whether a bundle at this location (a file-system path under the platform root) lies
  // in the system's own folder: its canonical path, compared by whole components, is
  // inside the canonical <root>/System.
  static bool isOnSystemVolume(const std::filesystem::path& location);

  // ---- Start-up (RzCenter+Launch.cpp) ----

  // Whether a readiness declaration is the launch's last one.
  enum class Final { no, yes };
  // Whether a show request signals the window also when it has been signalled.
  enum class Force { no, yes };

  // How long the second start-up phase waits at most for the first pane to begin
  // hosting, or for its load to end without hosting (runtime clock).
  static constexpr platform::runtime::Duration kSecondPhaseTimeout = std::chrono::seconds(5);

  // Declares the sidebar ready and replays the remembered window show, then the pending
  // trusted open or else the pending URL open. The final declaration also starts the
  // badge update, drops what is still pending and falls back to the initial pane.
  void setSidebarReady(Final final);
  // The end of discovery: starts the second phase when it may start (a pane has begun
  // hosting, the first load ended without hosting, or the wait timed out), else keeps
  // the lists until then.
  void finishInitialSetup(std::vector<Settings::SettingsExtension> personalityExtensions,
                          std::vector<Settings::SettingsExtension> conditionalExtensions);
  // The second phase, on the concurrent executor: asks the personality and conditional
  // extensions, loads the legacy panes, rebuilds the View menu, waits one second and
  // declares the sidebar finally ready; then the sidebar cache follows availablePanes.
  // Runs at most once per centre.
  platform::runtime::Task<void> delayedInit(
      std::optional<std::vector<Settings::SettingsExtension>> personalityExtensions,
      std::optional<std::vector<Settings::SettingsExtension>> conditionalExtensions);

  // A pane (not a subpane) began hosting. The pane being loaded goes on screen when its
  // identifier is the hosting bundle's, or extends it after ":" (a scene) or "*" (a
  // sidebar item).
  void bundleDidBeginHosting(BundlePtr bundle);
  void showWindowIfReady(Force force);
  // Makes sure some pane is being loaded: nothing while one is; selects the initial pane
  // when it is registered; else builds it from initialBundlePath() and starts it.
  void ensureInitialBundle();

  // ---- Extensions' sidebar items and availability answers (RzCenter+Extensions.cpp) ----

  // Asks the extension's service for its sidebar items and returns once the question is
  // out. The answer is applied through updateSidebar (replacing the titles) on the main actor,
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
  // whose UUID came earlier in the list is passed over. With `replace` the host's title
  // items ("<host>.title") are replaced in the search index. Last, a pending trusted
  // open for one of the host's panes is replayed, whatever came before.
  void updateSidebar(const std::vector<Settings::SidebarItem>& items, const std::string& forIdentifier,
                     SearchIndexTitles titles);

  // ---- Managed availability (RzCenter+Availability.cpp) ----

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

  static constexpr const char* kProfilePreferencesChangedNotification =
      "MjProfilePreferencesChangedNotification";

  // The managed lists (forced values only); none when absent or not a list of texts.
  static std::optional<std::vector<std::string>> mdmDisabledExtensionIDs();
  static std::optional<std::vector<std::string>> mdmEnabledPrefPaneIDs();
  static std::optional<std::vector<std::string>> mdmDisabledPrefPaneIDs();
  // What a pane is, for the managed lists: an entry of the legacy lists names an
  // extension pane through the legacy identifier map only, a legacy pane also by the
  // pane's own bundle identifier.
  enum class ManagedPaneKind { extension, legacy };
  // Whether the managed lists disable the pane. Runs on its caller's executor and reads
  // the legacy identifier map on the map's actor; reads the lists anew each time.
  static platform::runtime::Task<bool> isDisabledByMDM(std::string identifier,
                                                       ManagedPaneKind kind = ManagedPaneKind::extension);
  // The same from lists read once for many panes in a row (discovery). `lists` must
  // outlive the task.
  static platform::runtime::Task<bool> isDisabledByMDM(std::string identifier, ManagedListsReading& lists,
                                                       ManagedPaneKind kind = ManagedPaneKind::extension);
  // Re-applies the managed verdict to every registered pane: listed, unlisted, embedded
  // and disabled ones. Main actor. A newer reload supersedes one still running, so an
  // older reading of the lists is never applied after a newer one.
  platform::runtime::Task<void> reloadAvailablePanesForMDM();
  // The managed verdict of one pane. A reload logs "Disabling..." or "enabling..." with
  // the identifier when the verdict changes; discovery logs its own line.
  enum class ManagedVerdict { enabled, disabled };
  enum class VerdictLog { withIdentifier, none };
  void setDisabledByManagedLists(const BundlePtr& pane, ManagedVerdict verdict,
                                 VerdictLog log = VerdictLog::withIdentifier);
  // False, with the managed-pane alert shown in a later main-actor turn, when the pane is
  // entered in rzDisabledBundleMap; true otherwise.
  bool canOpenPane(const std::string& identifier);
  void profilePreferencesChanged(
      const platform::notify::DistributedNotificationCenter::Notification& notification);
  // Which of the legacy loader's two notifications came.
  enum class PaneAvailability { available, unavailable };
  void prefPaneAvailabilityChanged(
      const platform::notify::DistributedNotificationCenter::Notification& notification,
      PaneAvailability availability);

  // ---- Enablement requests from extensions (RzCenter+Availability.cpp) ----

  // An extension's request to disable or enable a pane: a JSON object with
  // "settings_identifier", "enabled_state", "body_title" and "body_subtitle". Which
  // panes an extension may name is checked by its pane entry before it hands the request
  // on. A request changes only the request's verdict (see above).
  void process(const nlohmann::json& request);

  // ---- Trusted inter-application opens (RzCenter+URLRouting.cpp) ----

  // The sender of an inter-application open, when the centre trusts it: a registered
  // extension pane whose bundle is signed by the maker (RzExtensionBundle::
  // isSignedByVelmora). None for anything else.
  std::optional<VerifiedSender> verifySender(const std::string& senderIdentifier);

  // Opens the pane that another application asked for, whose sender the shell has
  // checked. True once it went as far as the selection. Before the sidebar is ready the
  // request is stashed in pendingTrustedVE (false). The follow-up pane is refused first;
  // then the identifier resolves to its registered pane as listed, else by prefix, else,
  // for "BASE*ITEM", to the registered BASE itself (listed now when it is not), else to
  // its host pane when it is embedded. The stash is cleared once a pane is found, before
  // the managed test.
  bool handleTrustedVE(const VerifiedSender& sender, const std::string& open,
                       std::shared_ptr<OpenBundleArguments> arguments);

  // ---- URL routing (RzCenter+URLRouting.cpp) ----

  // URLs of the own scheme (kOwnScheme, OwnSchemeURL.h: SCHEME:IDENTIFIER?KEY), file
  // URLs of pane bundles and of files the legacy identifier map knows, and URLs whose
  // scheme a pane declares. Nothing is returned: a request that cannot be served ends
  // quietly, or with an alert for a pane that is known but cannot be shown. URLs are
  // parsed by the platform's URL wrapper; the key string is everything after the first
  // "?" of the recomposed URL, fragment included. The routing logs at info level with
  // the URL private.

  // openingDeepLink is true from the start of a routing until the pane it selected is on
  // screen, or until that selection ends otherwise (refused, failed, replaced), or until
  // the routing ends without a selection. The install assistant takes the files that no
  // pane opens (CenterServices::insert).

  // Before the sidebar is ready the request waits in pendingOpenURL; afterwards it is
  // routed in a main-actor task, after this returns.
  void openURL(const std::string& url, std::optional<Settings::VEDescCodable> passThruParams,
               openURLSource source);
  // The readiness declarations replay the waiting request through here. A replay before
  // the final one acts only when the URL resolves to a pane to select (and so settles
  // it); the final one settles it whatever it ends in (an alert, a forward to an
  // extension, the install assistant) and empties pendingOpenURL.
  void replayPendingOpenURL(Final final);
  // Reports an own-scheme open to analytics: under the key string when it is a
  // registered "com.velmora." identifier, else under the pane; nothing for `search`.
  void reportNavigation(const std::string& bundleID, openURLSource source,
                        const std::optional<std::string>& keyString);
  // The install assistant's hand-back once a bundle is installed at `atPath`.
  void openInstalledPane(const std::string& atPath, const std::string& bundleID);

 private:
  // handleTrustedVE once the sender is checked; the replays of a stashed open come here.
  bool handleTrustedVE(const std::string& open, std::shared_ptr<OpenBundleArguments> arguments);

  // Discovery: one extension's steps on the main actor, and what it hands on.
  struct Discovered;
  static platform::runtime::Task<void> discoverHolding(std::shared_ptr<RzCenter> self);
  // The steps of one extension, in their order and with their log lines, on the main
  // actor: its bundle, the location rule, the initial pane, then (with the managed
  // verdict asked ahead for an extension that gets that far) the disabled entry and its
  // registration. Its legacy names are recorded before.
  // What the scan knows of an extension before its steps.
  struct ExtensionFacts {
    bool hasBundle = false;
    bool onSystemVolume = false;
    // The managed verdict, when it was asked ahead.
    std::optional<bool> disabledByMDM;
  };
  platform::runtime::Task<void> discover(Settings::SettingsExtension extension, ExtensionFacts facts,
                                         Discovered& into);
  // The extension's own bundle, one object per identifier: `disabled` (the managed
  // entry) when it is there, else the registered one, which then takes the managed
  // verdict. Registers it.
  std::shared_ptr<RzExtensionBundle> ownBundle(const Settings::SettingsExtension& extension,
                                               const std::shared_ptr<RzExtensionBundle>& disabled);

  // The second phase may start now; starts it when discovery has ended.
  void allowSecondPhase();
  // Runs delayedInit, at most once per centre.
  void startSecondPhase(std::optional<std::vector<Settings::SettingsExtension>> personalityExtensions,
                        std::optional<std::vector<Settings::SettingsExtension>> conditionalExtensions);
  static platform::runtime::Task<void> delayedInitHolding(
      std::shared_ptr<RzCenter> self,
      std::optional<std::vector<Settings::SettingsExtension>> personalityExtensions,
      std::optional<std::vector<Settings::SettingsExtension>> conditionalExtensions);
  bool secondPhaseMayStart_ = false;
  bool secondPhaseStarted_ = false;
  platform::runtime::Timer secondPhaseTimeout_;
  // Lets the job that starts discovery tell whether the centre still lives.
  std::shared_ptr<int> lifeToken_ = std::make_shared<int>(0);

  void removeUndoActions(const BundlePtr& target);
  // addBundles over `list`, a working copy of availablePanes, which it then writes once.
  void addBundles(const std::vector<BundlePtr>& bundles, std::vector<BundlePtr> list);
  // A legacy pane registered before at another path gives way to the new entry, in the
  // registry and in place in `list`.
  void replaceMovedLegacyPanes(const std::vector<BundlePtr>& panes, std::vector<BundlePtr>& list);
  // The steps after the unselect reply of the selection `generation`.
  enum class UnselectReply { proceed, refuse };
  bool unselectReplied(PaneSelection::Generation generation, UnselectReply reply);
  // The finishing steps of the load of `generation`, once its pane object is made.
  void finishLoading(PaneSelection::Generation generation);
  void applyArguments(const BundlePtr& bundle, const std::shared_ptr<OpenBundleArguments>& arguments);
  // A load ended without a pane object (refused, failed, a disabled pane shown as it
  // is): it never begins hosting, so the launch must not wait for it.
  void loadEndedWithoutPaneObject();
  void rememberFailed(const std::string& identifier);

  // URL routing: how far a routing may go (see replayPendingOpenURL), and its routes.
  enum class Settling { fresh, selectionOnly, final };
  struct Routing;
  // The routing task holds the centre, so that the centre outlives it.
  static platform::runtime::Task<void> routeHolding(std::shared_ptr<RzCenter> self, std::string url,
                                                    openURLSource source,
                                                    std::optional<Settings::VEDescCodable> passThruParams,
                                                    Settling settling);
  platform::runtime::Task<void> route(std::string url, openURLSource source,
                                      std::optional<Settings::VEDescCodable> passThruParams,
                                      Settling settling);
  platform::runtime::Task<void> routeOwnScheme(Routing& r);
  platform::runtime::Task<void> routeFile(Routing& r);
  platform::runtime::Task<void> handOffToInstaller(Routing& r);
  void routeDeclaredScheme(Routing& r, const std::string& scheme);

  // An extension's availability answer, on the main actor.
  void applyAvailabilityAnswer(const std::shared_ptr<RzExtensionBundle>& bundle,
                               Settings::AvailabilityType answer);
  // Availability: the verdicts kept apart (see above) and the notification observers.
  void observeAvailabilityNotifications();
  // Takes entries that others made in rzDisabledBundleMap as managed verdicts.
  void adoptDisabledEntries();
  void applyDisabledState(const BundlePtr& pane);
  static ManagedPaneKind managedKind(const BundlePtr& pane);
  // The managed verdict of each pane, on the main actor, as a reload gives it.
  platform::runtime::Task<void> applyManagedVerdicts(std::vector<BundlePtr> panes);
  // The way the notification observers reach the centre: the centre cuts it when it
  // goes, so a delivery can never reach a centre that is gone.
  struct ObserverLink {
    platform::runtime::Mutex mutex;
    RzCenter* center QX_GUARDED_BY(mutex) = nullptr;
  };
  const std::shared_ptr<ObserverLink> observerLink_ = std::make_shared<ObserverLink>();
  std::set<std::string> managedDisabledIDs_;
  std::set<std::string> requestDisabledIDs_;
  uint64_t mdmReloadGeneration_ = 0;

  friend class PaneSelection;
  platform::observe::Published<BundlePtr> currentBundleFinal_{*this, nullptr};
  std::optional<bool> allowDevelopment_;
  // What is on screen and what is on its way there; the only writer of selectedBundleID,
  // currentBundle, currentBundleFinal and openingDeepLink.
  PaneSelection selection_{*this};
};

}  // namespace mendrel
