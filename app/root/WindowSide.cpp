/*
 * Builds the window side's instances, or takes them from Parts, and provides them to the current
 * Platform. Small adapters join them: requests from the sidebar, the suggestions and the pane
 * entries go through references to the centre and its neighbours, while the centre's own requests
 * go through shared() lookups. The difference follows the construction order: the centre is made
 * before some of what it calls, whereas the other adapters are made once their targets exist. The
 * adapters with references own nothing, so their targets must outlive them.
 */
#include "app/root/WindowSide.h"

#include "app/alerts/AlertManager.h"
#include "app/alerts/VelmoraAccountAlertManager.h"
#include "app/analytics/Analytics.h"
#include "app/center/CenterServices.h"
#include "app/center/RzCenter.h"
#include "app/install/InstallAssistant.h"
#include "app/panes/PaneServices.h"
#include "app/sidebar/BadgeController.h"
#include "app/sidebar/HistoryManager.h"
#include "app/sidebar/MenuCache.h"
#include "app/sidebar/SearchBar.h"
#include "app/sidebar/SidebarCenter.h"
#include "app/sidebar/SidebarCache.h"
#include "app/sidebar/SidebarModel.h"
#include "app/sidebar/SidebarViewModel.h"
#include "Tessaly/SearchSuggestionsModel.h"
#include "Tessaly/SuggestionsCenter.h"
#include "platform/core/Platform.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"

namespace mendrel {

namespace {

// Analytics records a navigation on its own executor; nobody waits for it.
void reportNavigation(Analytics& analytics, const std::string& bundleID, NavigationMethods method) {
  // Both the pane services and the centre services report through here, so a navigation is
  // recorded the same way from either side. The caller gets no result back and goes on at once.
  platform::runtime::detach(analytics.navigated(bundleID, method), platform::runtime::concurrentExecutor());
}

// The sidebar's view of the centre.
class InstalledSidebarCenter final : public SidebarCenter {
 public:
  explicit InstalledSidebarCenter(RzCenter& center) : center_(center) {}

  std::string initialBundleID() override { return RzCenter::initialBundleID(); }
  BundlePtr registeredBundle(const std::string& id) override {
    // Looked up with find(), so an id that is not registered gives null and callers have to check
    // for it.
    auto found = center_.rzBundleMap.find(id);
    return found == center_.rzBundleMap.end() ? nullptr : found->second;
  }
  bool isEmbedded(const std::string& id) override { return center_.embeddedBundles.contains(id); }
  BundlePtr embeddedBundle(const std::string& id) override {
    auto found = center_.embeddedBundles.find(id);
    // The map holds RzExtensionBundle pointers; the one found is converted to BundlePtr on return
    // and shares ownership with the map's entry.
    return found == center_.embeddedBundles.end() ? nullptr : found->second;
  }
  BundlePtr registeredOrEmbedded(const std::string& id) override { return center_.registeredOrEmbedded(id); }
  BundlePtr availablePane(const BundlePtr& forBundle) override { return center_.availablePane(forBundle); }
  std::optional<std::string> parentBundleID(const std::string& ofEmbedded) override {
    return center_.parentBundleID(ofEmbedded);
  }
  // Hands out the centre's own map by reference, as registeredBundles() does, so a caller sees
  // later changes through it and should not hold iterators while bundles may be added or removed.
  const InsertionOrderedMap<std::shared_ptr<RzExtensionBundle>>& embeddedBundles() override {
    return center_.embeddedBundles;
  }
  const InsertionOrderedMap<BundlePtr>& registeredBundles() override { return center_.rzBundleMap; }

  // The state getters read the centre on each call and keep no copy here, so two calls in a row
  // may differ if the selection changed in between.
  std::optional<std::string> selectedBundleID() override { return center_.selectedBundleID; }
  BundlePtr currentBundle() override { return center_.currentBundle; }
  BundlePtr currentBundleFinal() override { return center_.currentBundleFinal(); }
  bool openingDeepLink() override { return center_.openingDeepLink; }
  bool sidebarIsFinallyReady() override { return center_.sidebarIsFinallyReady; }

  platform::observe::Publisher<std::vector<BundlePtr>> availablePanes() override {
    return center_.availablePanes.publisher();
  }
  platform::observe::Publisher<BundlePtr> currentBundleFinalPublisher() override {
    return center_.currentBundleFinalPublisher();
  }
  platform::observe::Publisher<std::string> historyNavigationEvents() override {
    return center_.historyNavigationEvent.publisher();
  }
  platform::observe::Publisher<std::optional<std::string>> selectionOutsideHistory() override {
    return center_.selectionOutsideHistory.publisher();
  }

  bool select(std::optional<std::string> bundleID, std::shared_ptr<OpenBundleArguments> arguments) override {
    return center_.select(std::move(bundleID), std::move(arguments));
  }
  // The sidebar names the origin with its own Source enum, which is translated to the centre's
  // before the call. The centre's second argument is left empty, as the sidebar's interface has no
  // value for it.
  void openURL(const std::string& url, Source source) override {
    center_.openURL(url, std::nullopt, centerSource(source));
  }
  void navigationStackDidChange(BundlePtr bundle) override { center_.navigationStackDidChange(std::move(bundle)); }

 private:
  // Maps by enumerator, not by a numeric cast, so the two enums may order their values
  // differently. For example, Source::search returns openURLSource::search from inside the switch,
  // while Source::url breaks out and reaches the final return. There is no default label, which
  // lets a compiler warn when a new Source is not handled.
  static RzCenter::openURLSource centerSource(Source source) {
    switch (source) {
      case Source::viewMenu: return RzCenter::openURLSource::viewMenu;
      case Source::search: return RzCenter::openURLSource::search;
      case Source::url: break;
    }
    return RzCenter::openURLSource::url;
  }

  RzCenter& center_;
};

// The suggestions' view of the centre.
class InstalledSuggestionsCenter final : public SuggestionsCenter {
 public:
  explicit InstalledSuggestionsCenter(RzCenter& center) : center_(center) {}
  // Read from the centre on each call, so the suggestions see the selection as it is at that
  // moment.
  std::optional<std::string> selectedBundleID() override { return center_.selectedBundleID; }

 private:
  RzCenter& center_;
};

// The pane entries' neighbours, as the installed instances implement them.
class InstalledPaneServices final : public PaneServices {
 public:
  // The neighbours are passed in, not looked up, so a fake given in Parts is what the pane entries
  // reach. All five must exist before this is built, which is why install() makes it after the
  // history.
  InstalledPaneServices(RzCenter& center, HistoryManager& history, AlertManager& alerts, Analytics& analytics,
                        SidebarCache& sidebarCache)
      : center_(center),
        history_(history),
        alerts_(alerts),
        analytics_(analytics),
        sidebarCache_(sidebarCache) {}

  bool select(std::optional<std::string> bundleID, std::shared_ptr<OpenBundleArguments> arguments) override {
    return center_.select(std::move(bundleID), std::move(arguments));
  }
  std::string initialBundleID() override { return RzCenter::initialBundleID(); }
  BundlePtr bundle(const std::optional<std::string>& forID, IdentifierMatch match) override {
    return center_.bundle(forID, match);
  }
  void navigationStackDidChange(BundlePtr bundle) override {
    center_.navigationStackDidChange(std::move(bundle));
  }
  void bundleDidBeginHosting(BundlePtr bundle) override { center_.bundleDidBeginHosting(std::move(bundle)); }
  void updateSidebar(const std::vector<Settings::SidebarItem>& items, const std::string& forIdentifier,
                     SearchIndexTitles titles) override {
    center_.updateSidebar(items, forIdentifier, titles);
  }
  void setPaneShown(const BundlePtr& bundle, Shown shown) override { center_.setPaneShown(bundle, shown); }
  void process(const nlohmann::json& request) override { center_.process(request); }
  // The centre holds the undo manager weakly. lock() gives the caller shared ownership for as long
  // as it keeps the result, or null when the manager is already gone.
  std::shared_ptr<platform::ui::UndoManager> undoManager() override { return center_.undoManger.lock(); }

  void appendToHistory(const BundlePtr& bundle, std::optional<std::string> personality,
                       std::optional<Settings::NavigationToken> token) override {
    history_.appendToHistory(bundle, std::move(personality), std::move(token));
  }
  void subpaneShown(const std::string& bundleID, const std::string& title,
                    const std::string& parentIdentifier, const std::string& sceneID) override {
    history_.subpaneShown(bundleID, title, parentIdentifier, sceneID);
  }
  bool goBack() override {
    // With nothing to go back to, the history is left untouched and the caller learns it from the
    // false result. True means that the step was asked for; what goBack() itself did is not
    // examined.
    if (!history_.canGoBack.get()) return false;
    history_.goBack();
    return true;
  }
  std::vector<Settings::SettingsNavigationPath> navigationPaths(
      const std::string& forBundleID, std::optional<std::string> personality) override {
    return history_.navigationPaths(forBundleID, std::move(personality));
  }
  void removeNavigationPathsFromHistory(
      const std::string& forBundleID, std::optional<std::string> personality,
      std::optional<std::vector<Settings::SettingsNavigationPath>> paths) override {
    // The optional list is passed on as it came, so an absent list and an empty one remain
    // distinct for the history.
    history_.removeNavigationPathsFromHistory(forBundleID, std::move(personality), std::move(paths));
  }

  void showAlert(const platform::OptionalError& error) override { alerts_.show(error); }
  void showAlert(const BundlePtr& bundle, platform::ui::Text title,
                 std::optional<platform::ui::Text> description) override {
    alerts_.show(bundle, std::move(title), std::move(description));
  }

  void navigated(const std::string& bundleID, NavigationMethods method) override {
    reportNavigation(analytics_, bundleID, method);
  }

  // No test is made here: the pane entry reports a possible change, and the cache decides whether
  // there is anything to update.
  void sidebarRowsMayHaveChanged() override { sidebarCache_.updateCacheIfNeeded(); }

 private:
  RzCenter& center_;
  HistoryManager& history_;
  AlertManager& alerts_;
  Analytics& analytics_;
  SidebarCache& sidebarCache_;
};

// The centre's neighbours above it, found at call time.
class InstalledCenterServices final : public CenterServices {
 public:
  // The lookup has to stay inside the method body. This object is provided before the sidebar
  // model, the install assistant and the badge controller, so a shared() call in a constructor
  // would abort.
  void detachBundle(const std::string& withID) override { SidebarModel::shared().detachBundle(withID); }
  void updateViewMenu() override { SidebarModel::shared().updateViewMenu(); }
  // The mendrel:: qualifier is needed: without it the name would resolve to this method, which
  // would then call itself without end.
  double defaultWindowWidth() override { return mendrel::defaultWindowWidth(); }
  // A coroutine that finishes only after the controller's update has finished, so a caller
  // awaiting it waits for the badges too. insert() below needs no coroutine of its own, as it
  // returns the assistant's task directly.
  platform::runtime::Task<void> updateBadges() override { co_await BadgeController::shared().update(); }
  void updateCacheIfNeeded() override { SidebarCache::shared().updateCacheIfNeeded(); }
  bool hasCachedItem(const std::string& forIdentifier) override {
    return SidebarCache::shared().cachedItem(forIdentifier).has_value();
  }
  std::optional<std::vector<Settings::SidebarItem>> cachedSubItems(
      const std::string& forIdentifier) override {
    return SidebarCache::shared().cachedSubItems(forIdentifier);
  }
  void disableCaching(const std::string& identifier) override { SidebarCache::shared().disable(identifier); }
  platform::runtime::Task<bool> insert(std::string bundleURL) override {
    return InstallAssistant::shared().insert(std::move(bundleURL));
  }
  void navigated(const std::string& bundleID, NavigationMethods method) override {
    reportNavigation(Analytics::shared(), bundleID, method);
  }
};

// Keeps a given instance and makes a default one for null. T needs a default constructor, so
// install() handles the parts that are built with arguments or through a make() function
// separately.
template <class T>
std::shared_ptr<T> orNew(std::shared_ptr<T> given) {
  return given ? std::move(given) : std::make_shared<T>();
}

}  // namespace

// Takes parts by value and moves each field out once. The instances that later steps need are also
// kept in locals, because the fields are empty after the move.
void WindowSide::install(Parts parts) {
  auto& platform = platform::Platform::current();
  auto windowManager = orNew(std::move(parts.windowManager));
  platform.provide(windowManager);
  auto alerts = orNew(std::move(parts.alerts));
  platform.provide(alerts);
  platform.provide(orNew(std::move(parts.accountAlerts)));
  auto analytics = orNew(std::move(parts.analytics));
  platform.provide(analytics);
  auto sidebarCache = orNew(std::move(parts.sidebarCache));
  platform.provide(sidebarCache);
  // Registered under the interface type, whichever implementation is used. It has to precede the
  // centre, whose constructor may use it; the default can be made this early because it holds no
  // references.
  platform.provide<CenterServices>(parts.centerServices ? std::move(parts.centerServices)
                                                        : std::make_shared<InstalledCenterServices>());
  auto center = orNew(std::move(parts.center));
  platform.provide(center);
  // Installed right after the centre so that the menu cache and the sidebar model, made below, can
  // already use this view in their constructors.
  SidebarCenter::install(std::make_shared<InstalledSidebarCenter>(*center));
  // The assistant's callback captures a weak pointer so that it does not keep the centre alive. A
  // hand-off that arrives after the centre is gone does nothing. An assistant given in Parts keeps
  // its own callback and is not connected here.
  std::weak_ptr<RzCenter> weakCenter = center;
  platform.provide(parts.installAssistant ? std::move(parts.installAssistant)
                                          : std::make_shared<InstallAssistant>(
                                                [weakCenter](const std::string& path, const std::string& id) {
                                                  if (auto c = weakCenter.lock())
                                                    c->openInstalledPane(path, id);
                                                }));
  platform.provide(orNew(std::move(parts.menuCache)));
  std::shared_ptr<SidebarModel> sidebar = std::move(parts.sidebar);
  if (!sidebar) {
    auto model = SidebarViewModel::make();
    // Provided under its concrete type first, since the move on the next line empties model. The
    // same object is then provided again as SidebarModel, so both lookups reach one instance.
    platform.provide(model);
    sidebar = std::move(model);
  }
  platform.provide(sidebar);
  auto history = parts.history ? std::move(parts.history) : HistoryManager::make();
  platform.provide(history);
  SuggestionsCenter::install(std::make_shared<InstalledSuggestionsCenter>(*center));
  // Subscribes to the same analytics instance that was provided above, so a fake one from Parts
  // feeds the default model too. A model given in Parts is installed as it is, without this
  // publisher.
  platform.provide(parts.searchSuggestions ? std::move(parts.searchSuggestions)
                                           : SearchSuggestionsModel::make(analytics->visitedPaneSubject().publisher()));
  // The default takes references, not shared pointers. When the locals go out of scope at the end
  // of install(), other owners must keep these five instances alive for as long as the services
  // are used.
  auto services = parts.paneServices ? std::move(parts.paneServices)
                                     : std::make_shared<InstalledPaneServices>(*center, *history, *alerts,
                                                                               *analytics, *sidebarCache);
  PaneServices::install(std::move(services));
  // Comes last, so its constructor may use everything above. Until this point a call to the centre
  // services' updateBadges() would find no controller.
  platform.provide(orNew(std::move(parts.badges)));
}

}  // namespace mendrel
