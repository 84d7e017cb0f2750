// Managed availability and enablement requests from extensions.
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "app/Shared/AppLog.h"
#include "app/Shared/ManagedLists.h"
#include "app/Shared/PaneIdentifier.h"
#include "app/alerts/AlertManager.h"
#include "app/center/RzCenter.h"
#include "app/panes/ExtensionMap.h"
#include "platform/extensions/BoundedJson.h"
#include "platform/prefpanes/KwPrefPanesCenter.h"
#include "platform/prefpanes/KwPreferencePane.h"
#include "platform/prefs/Store.h"
#include "platform/runtime/Executor.h"

namespace mendrel {

using platform::notify::DistributedNotificationCenter;
using platform::runtime::Task;
using Notification = DistributedNotificationCenter::Notification;

namespace {

// The extension a pane belongs to, for a scene or a personality pane too.
std::string extensionPart(const std::string& identifier) { return PaneIdentifier(identifier).base(); }

bool contains(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// Whether one of the legacy identifiers maps to `identifier` in the map that discovery
// fills; for an extension pane an identifier that is no key of the map maps to nothing,
// a legacy pane is also named by its own identifier.
Task<bool> anyMapsTo(std::vector<std::string> legacyIdentifiers, std::string identifier,
                     RzCenter::ManagedPaneKind kind) {
  // A legacy pane listed under its own name is settled here, before any hop to the map's executor.
  // An extension pane skips this shortcut: an entry "com.example.a" does not match the extension
  // com.example.a unless the map holds that text as a key leading to it.
  if (kind == RzCenter::ManagedPaneKind::legacy && contains(legacyIdentifiers, identifier)) co_return true;
  ExtensionMap& map = ExtensionMap::shared();
  // The map is read only after moving to its own executor. The caller is suspended meanwhile and
  // other main actor work can run, which is why the loops that apply verdicts compare generations
  // after every await.
  co_await map.executor();
  for (const std::string& legacy : legacyIdentifiers) {
    // Keys are legacy identifiers and values the identifiers they lead to, so each list entry is
    // looked up as a key and its value compared. An unknown entry is skipped without ending the
    // search.
    auto it = map.legacyBundleIDMap.find(legacy);
    if (it != map.legacyBundleIDMap.end() && it->second == identifier) co_return true;
  }
  co_return false;
}

// Keeps the centre alive for a reload that a notification started.
Task<void> reload(std::shared_ptr<RzCenter> center) { co_await center->reloadAvailablePanesForMDM(); }

}  // namespace

// --- The managed lists ---------------------------------------------------------------

std::optional<std::vector<std::string>> RzCenter::mdmDisabledExtensionIDs() {
  // An absent list and an empty one mean different things to isDisabledByMDM, so the optional has
  // to be kept: absent passes the decision on to the legacy lists, while empty settles it with
  // nothing disabled.
  return managedList(kDisabledCorvaneKey);
}

std::optional<std::vector<std::string>> RzCenter::mdmEnabledPrefPaneIDs() {
  // Empty is the strictest value here: it disables each pane that is not exempt. Turning an absent
  // list into an empty one would therefore disable nearly everything.
  return managedList(kEnabledPreferencePanesKey);
}

std::optional<std::vector<std::string>> RzCenter::mdmDisabledPrefPaneIDs() {
  // For this list absent and empty come to the same result, nothing disabled by it.
  return managedList(kDisabledPreferencePanesKey);
}

// The reading lives in this coroutine's frame and is passed on by reference, so the inner call has
// to be awaited here rather than returned as an unfinished task.
Task<bool> RzCenter::isDisabledByMDM(std::string identifier, ManagedPaneKind kind) {
  ManagedListsReading lists;
  co_return co_await isDisabledByMDM(std::move(identifier), lists, kind);
}

// Works through the lists in order of precedence and stops at the first that decides: exemption,
// DisabledCorvane, EnabledPreferencePanes, DisabledPreferencePanes. With no DisabledCorvane and
// both legacy lists naming a pane's legacy identifier, the pane passes the enabled list and is
// then disabled by the last one.
Task<bool> RzCenter::isDisabledByMDM(std::string identifier, ManagedListsReading& lists, ManagedPaneKind kind) {
  // Scene and personality panes get their extension's verdict: "com.example.a:scene" and
  // "com.example.a*U1" are both looked up as "com.example.a".
  const std::string subject = extensionPart(identifier);
  if (isExemptFromManagedLists(subject)) co_return false;
  // "DisabledCorvane", when present (also empty), alone decides.
  if (const auto& disabled = lists.disabledExtensionIDs()) co_return contains(*disabled, subject);
  // Once this list is present, a pane has to be matched by it to stay enabled. Being matched is
  // not the final word, since the disabled list below is still consulted.
  if (const auto& enabled = lists.enabledPrefPaneIDs()) {
    if (enabled->empty()) co_return true;
    bool kept = co_await anyMapsTo(*enabled, subject, kind);
    if (!kept) co_return true;
  }
  const auto& disabledLegacy = lists.disabledPrefPaneIDs();
  if (!disabledLegacy || disabledLegacy->empty()) co_return false;
  co_return co_await anyMapsTo(*disabledLegacy, subject, kind);
}

// The kind only matters for the legacy lists, where a legacy pane may also be named by its own
// identifier; anything that is not an RzLegacyBundle counts as an extension.
RzCenter::ManagedPaneKind RzCenter::managedKind(const BundlePtr& pane) {
  return std::dynamic_pointer_cast<RzLegacyBundle>(pane) ? ManagedPaneKind::legacy : ManagedPaneKind::extension;
}

// Judges just the panes it is given. The vector is taken by value so that the panes stay alive
// across the awaits. It reads the reload generation without advancing it, so a reload cuts this
// run short, but this run never cancels a reload.
Task<void> RzCenter::applyManagedVerdicts(std::vector<BundlePtr> panes) {
  co_await platform::runtime::MainActor{};
  const uint64_t generation = mdmReloadGeneration_;
  for (const BundlePtr& pane : panes) {
    bool disabled = co_await isDisabledByMDM(pane->identifier, managedKind(pane));
    // A reload started meanwhile read newer lists; it visits every pane itself.
    if (generation != mdmReloadGeneration_) co_return;
    setDisabledByManagedLists(pane, disabled ? ManagedVerdict::disabled : ManagedVerdict::enabled);
  }
}

// --- The disabled state --------------------------------------------------------------

void RzCenter::adoptDisabledEntries() {
  // Entries put into the map directly, without a recorded source, are counted as managed so that a
  // later managed verdict can lift them. Identifiers disabled by a request are skipped; otherwise
  // a request's disable would turn into a managed one and outlive the request that ends it.
  for (const auto& [id, pane] : rzDisabledBundleMap)
    if (!requestDisabledIDs_.count(id)) managedDisabledIDs_.insert(id);
}

// Derives the visible state from the two sets: a pane is disabled while either names it. The map
// entry and the pane's flag are written together here, so change the sets first and then call
// this. Calling it without adoptDisabledEntries first would erase an entry that neither set knows
// about.
void RzCenter::applyDisabledState(const BundlePtr& pane) {
  const std::string& id = pane->identifier;
  bool disabled = managedDisabledIDs_.count(id) || requestDisabledIDs_.count(id);
  if (disabled) rzDisabledBundleMap[id] = pane;
  else rzDisabledBundleMap.erase(id);
  pane->isDisabled.set(disabled);
}

void RzCenter::setDisabledByManagedLists(const BundlePtr& pane, ManagedVerdict verdict, VerdictLog log) {
  // Has to come before the comparison below. For an entry that only the map holds, an enabled
  // verdict would otherwise compare 0 with 0, return early and leave the pane disabled.
  adoptDisabledEntries();
  const std::string& id = pane->identifier;
  const bool disabled = verdict == ManagedVerdict::disabled;
  // An unchanged verdict stops here, so repeated reloads neither log again nor set the pane's flag
  // again.
  if (managedDisabledIDs_.count(id) == static_cast<size_t>(disabled)) return;
  if (disabled) {
    managedDisabledIDs_.insert(id);
    if (log == VerdictLog::withIdentifier) appLog("Disabling..." + id);
  } else {
    // Drops only the managed reason; applyDisabledState keeps the pane disabled if a request still
    // names it.
    managedDisabledIDs_.erase(id);
    if (log == VerdictLog::withIdentifier) appLog("enabling..." + id);
  }
  applyDisabledState(pane);
}

Task<void> RzCenter::reloadAvailablePanesForMDM() {
  co_await platform::runtime::MainActor{};
  // Advancing the counter makes every older run stop at its next check, so the latest reload is
  // the one whose verdicts stand.
  const uint64_t generation = ++mdmReloadGeneration_;
  platform::prefs::Store& store = platform::prefs::store();
  // An error is logged and the reload carries on with what the store then holds.
  if (auto error = store.synchronize(store.applicationDomain()))
    appLog(error->localizedDescription, LogLevel::Error);

  // Every registered pane, each once: a personality pane stands for its host.
  std::vector<BundlePtr> targets;
  // Raw pointers are enough for telling panes apart, because targets holds a shared pointer to
  // each one visited.
  std::set<const SettingsBundle*> visited;
  // A personality pane without a host is passed over. A pane found in several collections, such as
  // the list and rzBundleMap, is taken once, at its first place.
  auto visit = [&](const BundlePtr& pane) {
    BundlePtr target = pane;
    if (auto personality = std::dynamic_pointer_cast<PersonalityBundle>(pane))
      target = personality->hostBundle;
    if (target && visited.insert(target.get()).second) targets.push_back(target);
  };
  for (const BundlePtr& pane : availablePanes.get()) visit(pane);
  for (const auto& [id, pane] : rzBundleMap) visit(pane);
  for (const auto& [id, pane] : embeddedBundles) visit(pane);
  // The targets are gathered completely before any verdict is applied: applying one inserts into
  // or erases from this very map, and the awaits let other work change the rest.
  for (const auto& [id, pane] : rzDisabledBundleMap) visit(pane);

  for (const BundlePtr& target : targets) {
    bool disabled = co_await isDisabledByMDM(target->identifier, managedKind(target));
    // A newer reload read newer lists; it visits every pane itself.
    if (generation != mdmReloadGeneration_) co_return;
    setDisabledByManagedLists(target, disabled ? ManagedVerdict::disabled : ManagedVerdict::enabled);
  }
}

// Refuses only identifiers in the disabled map; an unregistered one passes. The label is copied
// now and the alert shown in a later main executor turn, so the caller has its answer before the
// alert appears.
bool RzCenter::canOpenPane(const std::string& identifier) {
  auto it = rzDisabledBundleMap.find(identifier);
  if (it == rzDisabledBundleMap.end()) return true;
  std::string label = it->second->iconLabel.get();
  platform::runtime::mainExecutor().post([label] {
    AlertManager::shared().show(nullptr, platform::ui::Text::localized("PREF_PANE_HIDDEN_TITLE %@", {label}),
                                platform::ui::Text::localized("MDMDisabledSettingsPane"));
  });
  return false;
}

// --- Notifications -------------------------------------------------------------------

void RzCenter::observeAvailabilityNotifications() {
  {
    platform::runtime::MutexLock lock(observerLink_->mutex);
    observerLink_->center = this;
  }
  // The destructor removes the observers first, then cuts the link; the work a handler
  // starts holds the centre weakly.
  auto through = [link = observerLink_](void (*handle)(RzCenter&, const Notification&)) {
    // The lock is held while the handler runs, so the link cannot be cut halfway through it.
    // Handlers should stay short, and must not take this mutex again.
    return [link, handle](const Notification& n) {
      platform::runtime::MutexLock lock(link->mutex);
      if (link->center) handle(*link->center, n);
    };
  };
  auto& center = DistributedNotificationCenter::defaultCenter();
  notifObservers.push_back(center.addObserver(
      kProfilePreferencesChangedNotification, &platform::runtime::mainExecutor(),
      through([](RzCenter& c, const Notification& n) { c.profilePreferencesChanged(n); })));
  // The two loader notifications are registered without an executor, unlike the profile one; their
  // handler therefore moves to the main executor itself before it looks at the centre's maps.
  notifObservers.push_back(
      center.addObserver(platform::prefpanes::kKwPreferencePrefPaneIsAvailableNotification, nullptr,
                         through([](RzCenter& c, const Notification& n) {
                           c.prefPaneAvailabilityChanged(n, PaneAvailability::available);
                         })));
  notifObservers.push_back(
      center.addObserver(platform::prefpanes::kKwPreferencePrefPaneUnavailableNotification, nullptr,
                         through([](RzCenter& c, const Notification& n) {
                           c.prefPaneAvailabilityChanged(n, PaneAvailability::unavailable);
                         })));
}

void RzCenter::profilePreferencesChanged(const Notification& notification) {
  if (!notification.userInfo) return;
  auto types = notification.userInfo->find("ProfileTypes");
  if (types == notification.userInfo->end()) return;
  auto list = types->second.stringArray();
  // The payload lists the domains that a profile touched, and only this application's own domain
  // starts a reload. A missing or wrongly typed list is ignored.
  if (!list || !contains(*list, preferencesDomain)) return;
  if (auto self = weak_from_this().lock())
    platform::runtime::detach(reload(std::move(self)), platform::runtime::mainExecutor());
}

void RzCenter::prefPaneAvailabilityChanged(const Notification& notification, PaneAvailability availability) {
  if (!notification.userInfo) return;
  const bool available = availability == PaneAvailability::available;
  auto named = notification.userInfo->find("bundle-id");
  // A bundle-id that is absent or not a string ends here, before any work is queued.
  if (named == notification.userInfo->end() || !named->second.string()) return;
  std::string identifier = *named->second.string();
  std::weak_ptr<RzCenter> weak = weak_from_this();
  // Any local process can post these: only a registered legacy pane is acted on, and only
  // once the loader's own listing says the same (installed, or gone).
  platform::runtime::mainExecutor().post([weak, identifier, available] {
    auto self = weak.lock();
    if (!self) return;
    auto it = self->rzBundleMap.find(identifier);
    auto legacy =
        it == self->rzBundleMap.end() ? nullptr : std::dynamic_pointer_cast<RzLegacyBundle>(it->second);
    if (!legacy) return;
    auto& loader = platform::prefpanes::KwPrefPanesCenter::shared();
    // Takes three steps: find the pane on the main executor, let the loader refresh its listing,
    // then return to the main executor to act. Only weak references to the centre are carried
    // between them, so a pending check does not keep it alive.
    loader.loadPreferencePanes([weak, legacy, available, &loader] {
      auto panes = loader.preferencePanes();
      bool installed = std::any_of(panes.begin(), panes.end(), [&](const auto& pane) {
        // The path has to match too, so another pane installed elsewhere under the same identifier
        // does not confirm this one.
        return pane->identifier() == legacy->identifier && pane->path() == legacy->rzBundle->path();
      });
      // Acts only when notice and listing agree: "unavailable" for a pane still installed gives
      // true against false and is dropped.
      if (installed != available) return;
      platform::runtime::mainExecutor().post([weak, legacy, available] {
        auto self = weak.lock();
        if (!self) return;
        // The registration is looked up again because it may have been removed or replaced while
        // the loader worked.
        auto registered = self->rzBundleMap.find(legacy->identifier);
        if (registered == self->rzBundleMap.end() || registered->second != legacy) return;
        if (available) self->setPaneShown(legacy, Shown::yes);
        else self->setPaneEnabled(legacy->identifier, Enabled::no);
      });
    });
  });
}

// --- Enablement requests -------------------------------------------------------------

void RzCenter::process(const nlohmann::json& request) {
  // The request is an extension's: quoted within bounds, as private data.
  const std::string text = Settings::excerpt(request);
  auto drop = [&](const std::string& why) {
    appLogPrivate("Dropping request " + text + " (" + why + ")", LogLevel::Error);
  };
  // The checks run in a fixed order, each with its own reason in the log: identifier,
  // registration, then state. A request for an unknown pane that also lacks a state is reported as
  // not found. Nothing is changed until all three pass.
  if (!request.is_object() || !request.contains("settings_identifier") ||
      !request["settings_identifier"].is_string()) {
    drop("missing `settings_identifier`");
    return;
  }
  std::string id = request["settings_identifier"].get<std::string>();
  auto it = rzBundleMap.find(id);
  if (it == rzBundleMap.end()) {
    drop("can not find " + id);
    return;
  }
  if (!request.contains("enabled_state") || !request["enabled_state"].is_boolean()) {
    drop("missing `enabled_state`");
    return;
  }
  BundlePtr pane = it->second;
  // Gives nullopt for a missing or non-text value, so a disable request without labels clears
  // those of the one before.
  auto textOf = [&](const char* key) -> std::optional<std::string> {
    if (request.contains(key) && request[key].is_string()) return request[key].get<std::string>();
    return std::nullopt;
  };
  // Has to run before the request set changes. An entry that only the map holds is thereby
  // recorded as managed; without that, an enable request would erase it, and a disable request
  // would hide it from later adoption.
  adoptDisabledEntries();
  // Only the request's own verdict changes: a managed disable stays.
  if (request["enabled_state"].get<bool>()) {
    requestDisabledIDs_.erase(id);
    applyDisabledState(pane);
    // The labels belong to requests, so they are cleared even when a managed verdict keeps the
    // pane disabled.
    pane->disabledLabel.set(std::nullopt);
    pane->disabledSubLabel.set(std::nullopt);
  } else {
    requestDisabledIDs_.insert(id);
    applyDisabledState(pane);
    pane->disabledLabel.set(textOf("body_title"));
    pane->disabledSubLabel.set(textOf("body_subtitle"));
  }
}

}  // namespace mendrel
