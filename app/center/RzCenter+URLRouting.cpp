// Trusted inter-application opens and URL routing.
#include <algorithm>
#include <cctype>
#include <filesystem>

#include "app/Shared/AppLog.h"
#include "app/Shared/OwnSchemeURL.h"
#include "app/Shared/PaneIdentifiers.h"
#include "app/alerts/AlertManager.h"
#include "app/center/CenterServices.h"
#include "app/center/RzCenter.h"
#include "app/panes/ExtensionMap.h"
#include "platform/plist/Value.h"
#include "platform/prefpanes/KwPrefPaneBundle.h"
#include "platform/prefs/Store.h"
#include "platform/runtime/Executor.h"
#include "platform/system/URL.h"

namespace mendrel {

using platform::runtime::Task;
using platform::ui::Text;

namespace {

namespace fs = std::filesystem;

// handleTrustedVE turns this one down, with or without a further part after the bundle identifier.
constexpr const char* kFollowUpExtension = "com.velmora.FollowUpSettings.FollowUpSettingsExtension";
// Given as the key of an own-scheme URL, it opens the pane only if its identifier is not yet in
// the list stored under the next key.
constexpr const char* kOpenIfNotSeen = "__OpenIfNotSeen";
constexpr const char* kDidShowPrefBundleIDsKey = "DidShowPrefBundleIDs";
// What the legacy identifier map gives for a legacy preference-pane file.
constexpr const char* kLegacyPaneMarker = "com.velmora.preference";

using Source = RzCenter::openURLSource;

// A source without a method, as search is, goes unreported by reportSource.
std::optional<NavigationMethods> navigationMethod(Source source) {
  switch (source) {
    case Source::url: return NavigationMethods::openViaURL;
    case Source::coreQuenby: return NavigationMethods::quenbySearch;
    case Source::dock: return NavigationMethods::dock;
    case Source::viewMenu: return NavigationMethods::viewMenu;
    case Source::search: return std::nullopt;
  }
  return std::nullopt;
}

void report(const std::string& bundleID, NavigationMethods method) {
  centerServices().navigated(bundleID, method);
}

void reportSource(const std::string& bundleID, Source source) {
  if (auto method = navigationMethod(source)) report(bundleID, *method);
}

std::string lowercased(std::string text) {
  // tolower is undefined for negative values, hence the unsigned char.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The file path of a URL's path without a trailing "/", so that a bundle folder's URL
// has its name as its last component.
fs::path withoutTrailingSlash(const std::string& path) {
  // "/a/B.prefPane//" becomes "/a/B.prefPane", while "/" alone stays. With the slash left on,
  // filename() would be empty.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  return fs::path(trimmed);
}

std::string extensionOf(const fs::path& path) {
  std::string extension = path.extension().string();
  // "Foo.PrefPane" gives "prefpane". A name without an extension gives an empty string, which must
  // not reach substr(1), as that would throw.
  return lowercased(extension.empty() ? extension : extension.substr(1));
}

// For the log: the size of the data stands in for its content.
std::string describe(const std::optional<Settings::VEDescCodable>& parameters) {
  if (!parameters) return "nil";
  return "VEDescCodable(descriptorType: " + std::to_string(parameters->descriptorType) +
         ", data: " + std::to_string(parameters->data.size()) + " bytes)";
}

// The map is read only after the switch to its own executor. The identifier is taken by value
// because the coroutine may outlive the caller's string.
Task<std::optional<std::string>> legacyBundleID(std::string identifier) {
  ExtensionMap& map = ExtensionMap::shared();
  co_await map.executor();
  auto it = map.legacyBundleIDMap.find(identifier);
  co_return it == map.legacyBundleIDMap.end() ? std::nullopt : std::optional<std::string>(it->second);
}

Task<std::optional<std::string>> legacyBundleName(std::string fileName) {
  ExtensionMap& map = ExtensionMap::shared();
  co_await map.executor();
  auto it = map.legacyBundleNameMap.find(fileName);
  co_return it == map.legacyBundleNameMap.end() ? std::nullopt : std::optional<std::string>(it->second);
}

}  // namespace

// --- Trusted inter-application opens -------------------------------------------------

std::optional<VerifiedSender> RzCenter::verifySender(const std::string& senderIdentifier) {
  // Only a sender registered as an extension pane and signed accordingly gets a VerifiedSender; an
  // unknown identifier or a legacy pane gives nullopt.
  auto registered = rzBundleMap.find(senderIdentifier);
  if (registered == rzBundleMap.end()) return std::nullopt;
  auto extension = std::dynamic_pointer_cast<RzExtensionBundle>(registered->second);
  if (!extension || !extension->isSignedByVelmora()) return std::nullopt;
  return VerifiedSender(senderIdentifier);
}

// The sender's value is not read. The parameter obliges the caller to hold a VerifiedSender, as
// verifySender returns.
bool RzCenter::handleTrustedVE(const VerifiedSender&, const std::string& open,
                               std::shared_ptr<OpenBundleArguments> arguments) {
  return handleTrustedVE(open, std::move(arguments));
}

// False means put off or refused. True means the request was passed to select, whose own answer is
// not looked at, so the pane may still not open.
bool RzCenter::handleTrustedVE(const std::string& open, std::shared_ptr<OpenBundleArguments> arguments) {
  appLog("", LogLevel::Info);
  if (!sidebarIsReady) {
    // One request is kept: a later one that comes before the sidebar is ready replaces it.
    pendingTrustedVE = {open, std::move(arguments)};
    return false;
  }
  appLog("requested BundleID " + open);
  // Refused before any lookup, also when a pane is registered under that very identifier.
  if (bundlePart(open) == kFollowUpExtension) return false;

  BundlePtr pane;
  // An identifier with an entry of its own is judged by that entry alone; prefix and base look-ups
  // are for identifiers without one.
  if (auto registered = rzBundleMap.find(open); registered != rzBundleMap.end()) {
    pane = availablePane(registered->second);
  } else {
    pane = availablePane(bundle(open, IdentifierMatch::orPrefix));
    if (!pane) {
      // The registered base pane itself, listed or not (it is listed below).
      if (auto base = bundlePartIfPersonality(open)) {
        if (auto it = rzBundleMap.find(*base); it != rzBundleMap.end()) pane = it->second;
      }
    }
  }
  if (!pane) {
    // No pane answers to the identifier itself, so it may be one embedded in a host. The host is
    // what must be allowed and listed, yet the embedded identifier is what gets selected. Without
    // a host the call ends and leaves pendingTrustedVE as it was.
    std::optional<std::string> host = parentBundleID(open);
    if (!host) return false;
    pendingTrustedVE.reset();
    if (!canOpenPane(*host)) return false;
    if (auto it = rzBundleMap.find(*host);
        it != rzBundleMap.end() && std::dynamic_pointer_cast<RzExtensionBundle>(it->second))
      setPaneShown(it->second, Shown::yes);
    select(open, std::move(arguments));
    return true;
  }
  // Dropped before the permission check, so a request refused there is not kept for another try.
  pendingTrustedVE.reset();
  if (!canOpenPane(pane->identifier)) return false;
  setPaneShown(pane, Shown::yes);
  select(pane->identifier, std::move(arguments));
  return true;
}

// --- URL routing ---------------------------------------------------------------------

struct RzCenter::Routing {
  std::string url;  // as received
  openURLSource source;
  std::optional<Settings::VEDescCodable> passThruParams;
  // fresh is a request routed on arrival, selectionOnly a replay that may be followed by another,
  // and final the last replay, after which the request is dropped.
  Settling settling;
  platform::system::URLComponents components;
  // The selection the routing asked for, if one was accepted.
  std::optional<PaneSelection::Generation> selected;

  // Whether the routing may end in something else than a selection: an alert, a
  // forward to an extension, the install assistant, the initial pane.
  bool maySettleOtherwise() const { return settling != Settling::selectionOnly; }
};

// Returns before the routing is done, as that runs detached on the main executor. Before the
// sidebar is ready only the newest URL is kept, for replayPendingOpenURL.
void RzCenter::openURL(const std::string& url, std::optional<Settings::VEDescCodable> passThruParams,
                       openURLSource source) {
  if (!sidebarIsReady) {
    pendingOpenURL = PendingOpenURL{url, source, std::move(passThruParams)};
    return;
  }
  auto self = weak_from_this().lock();
  if (!self) return;
  platform::runtime::detach(
      routeHolding(std::move(self), url, source, std::move(passThruParams), Settling::fresh),
      platform::runtime::mainExecutor());
}

void RzCenter::replayPendingOpenURL(Final final) {
  if (!pendingOpenURL) return;
  auto self = weak_from_this().lock();
  if (!self) return;
  // Copied and left in place: a replay that finds no pane yet leaves the request for the next one,
  // and the routing clears it once it is dealt with.
  PendingOpenURL pending = *pendingOpenURL;
  Settling settling = final == Final::yes ? Settling::final : Settling::selectionOnly;
  platform::runtime::detach(
      routeHolding(std::move(self), pending.url, pending.source, pending.passThruParams, settling),
      platform::runtime::mainExecutor());
}

// route is a member coroutine and holds only a bare this. The shared pointer in this frame keeps
// the center alive until route has finished, across each suspension.
Task<void> RzCenter::routeHolding(std::shared_ptr<RzCenter> self, std::string url, openURLSource source,
                                  std::optional<Settings::VEDescCodable> passThruParams, Settling settling) {
  co_await self->route(std::move(url), source, std::move(passThruParams), settling);
}

Task<void> RzCenter::route(std::string url, openURLSource source,
                           std::optional<Settings::VEDescCodable> passThruParams, Settling settling) {
  auto components = platform::system::parseURLComponents(url);
  if (!components) {
    // Even a URL that can't be parsed uses up the final replay.
    if (settling == Settling::final) pendingOpenURL.reset();
    co_return;
  }
  appLogPrivate(url, LogLevel::Info);
  // Paired with routingEnded below. The early return comes before it, and the routes called from
  // here return to this function, so a begun routing is also ended.
  selection_.routingBegan();
  // Lives in this coroutine's frame, so the routes can take it by reference across their
  // suspensions. They report an accepted selection through r.selected.
  Routing r{std::move(url),         source,      std::move(passThruParams), settling,
            std::move(*components), std::nullopt};
  const std::string& scheme = r.components.scheme;
  if (scheme == kOwnScheme) {
    co_await routeOwnScheme(r);
  } else if (scheme == "file") {
    co_await routeFile(r);
  } else if (!scheme.empty()) {
    routeDeclaredScheme(r, scheme);
  }
  // The final replay settles the request, whatever it ended in.
  if (settling == Settling::final) pendingOpenURL.reset();
  // The deep link lasts while the selection it asked for is on its way to the screen.
  selection_.routingEnded(r.selected);
}

Task<void> RzCenter::routeOwnScheme(Routing& r) {
  // The form with "//" names no pane (OwnSchemeURL.h).
  const std::optional<OwnSchemeURL> own = OwnSchemeURL::fromComponents(r.components);
  std::optional<std::string> path = own ? own->identifier() : std::nullopt;
  if (!path || path->empty()) co_return;
  std::string requested = *path;
  std::optional<std::string> alias;
  // An alias is swapped for the identifier it stands for, but remembered: it becomes part of the
  // key further down.
  if (auto it = urlAliases.find(requested); it != urlAliases.end()) {
    alias = requested;
    requested = it->second;
  }

  BundlePtr found;
  // From the narrowest match to the widest: the exact entry, a prefix match, the base of a
  // personality identifier, and last the legacy map, which needs a switch of executor.
  if (auto it = rzBundleMap.find(requested); it != rzBundleMap.end()) found = it->second;
  if (!found) found = bundle(requested, IdentifierMatch::orPrefix);
  if (!found) {
    if (auto base = bundlePartIfPersonality(requested)) found = bundle(*base, IdentifierMatch::exact);
  }
  if (!found) {
    std::optional<std::string> mapped = co_await legacyBundleID(requested);
    if (mapped) {
      if (auto it = rzBundleMap.find(*mapped); it != rzBundleMap.end()) found = it->second;
      if (!found) found = bundle(*mapped, IdentifierMatch::orPrefix);
      if (!found) {
        if (auto it = embeddedBundles.find(*mapped); it != embeddedBundles.end()) found = it->second;
      }
    } else if (auto it = embeddedBundles.find(requested); it != embeddedBundles.end()) {
      found = it->second;
    }
  }

  if (BundlePtr pane = availablePane(found)) {
    // A reachable pane settles the request, even if the check that follows turns it down.
    pendingOpenURL.reset();
    // Only URLs that came in as such must meet both conditions; requests from the dock, the view
    // menu or a search skip them. A refusal here shows nothing.
    if (r.source == openURLSource::url &&
        !(pane->isSignedByVelmora() && pane->allowsXVelmoraMendrelURLScheme()))
      co_return;
    std::optional<std::string> key = own->keyString();
    const bool openIfNotSeen = key == kOpenIfNotSeen;
    auto& store = platform::prefs::store();
    std::vector<std::string> shown;
    if (openIfNotSeen) {
      auto value = store.value(kDidShowPrefBundleIDsKey, store.applicationDomain());
      // A missing value, or one that is not a list of strings, counts as nothing shown yet.
      if (auto list = value ? value->stringArray() : std::nullopt) shown = *list;
      if (std::find(shown.begin(), shown.end(), pane->identifier) != shown.end()) {
        // Shown before, so the pane is not selected again; the initial one is made sure of
        // instead.
        ensureInitialBundle();
        co_return;
      }
      // The marker is an instruction to this routing and must not reach the pane as a key to
      // reveal.
      key.reset();
    }
    // For alias "a" and key "k" the pane gets "a?k"; without a key it gets "a".
    if (alias) key = key ? *alias + "?" + *key : *alias;
    // A refused selection, for instance one that waits for a sign-in, leaves r.selected empty, so
    // nothing is recorded as shown below.
    if (select(pane->identifier, OpenBundleArguments::withKey(key))) r.selected = selection_.generation();
    // Recorded only once the pane was opened.
    if (openIfNotSeen && r.selected) {
      shown.push_back(pane->identifier);
      platform::plist::Array list(shown.begin(), shown.end());
      auto error = store.set(kDidShowPrefBundleIDsKey, std::move(list), store.applicationDomain());
      // Synchronized only after a successful set, so the error logged is the first one that
      // occurred.
      if (!error) error = store.synchronize(store.applicationDomain());
      if (error) appLog(error->localizedDescription, LogLevel::Error);
    }
    // This and the report follow whatever select answered.
    if (r.source != openURLSource::search) pendingURLOpenedBundleID.set(pane->identifier);
    reportNavigation(pane->identifier, r.source, key);
    co_return;
  }
  // Either nothing was found, or this replay may only select. A pending request stays in place, so
  // a later replay can find a pane registered by then.
  if (!found || !r.maySettleOtherwise()) co_return;

  const std::string id = found->identifier;
  auto registered = rzBundleMap.find(id);
  auto extension = registered == rzBundleMap.end()
                       ? nullptr
                       : std::dynamic_pointer_cast<RzExtensionBundle>(registered->second);
  // The pane is known but can't be shown, so its extension gets the whole URL as received.
  // Requests from coreQuenby go on to the alert instead.
  if (extension && r.source != openURLSource::coreQuenby && extension->isSignedByVelmora() &&
      extension->allowsXVelmoraMendrelURLScheme()) {
    appLogPrivate(id + " " + r.url, LogLevel::Info);
    extension->service()->openURL(r.url);
    reportSource(id, r.source);
    co_return;
  }
  // Known but not listed, and it cannot take the URL itself.
  std::string name = id;
  // The alert names the pane by the label of its registered or disabled entry, and by its bare
  // identifier if it has neither.
  if (registered != rzBundleMap.end()) {
    name = registered->second->iconLabel.get();
  } else if (auto disabled = rzDisabledBundleMap.find(id); disabled != rzDisabledBundleMap.end()) {
    name = disabled->second->iconLabel.get();
  }
  AlertManager::shared().show(nullptr, Text::localized("PREF_PANE_HIDDEN_TITLE %@", {name}), std::nullopt);
}

// The file's extension decides: no redirect goes to the installer, a pane identifier opens that
// pane with the file as its document, and the legacy marker starts a second look-up by file name.
Task<void> RzCenter::routeFile(Routing& r) {
  std::optional<std::string> path = platform::system::percentDecoded(r.components.path);
  // A path that can't be percent-decoded can't be matched to a pane, so the installer gets the URL
  // as it is.
  if (r.components.string.empty() || !path) {
    co_await handOffToInstaller(r);
    co_return;
  }
  const fs::path file = withoutTrailingSlash(*path);
  std::optional<std::string> redirect =
      co_await ExtensionMap::shared().extensionBundleID(extensionOf(file), *path);
  if (!redirect) {
    co_await handOffToInstaller(r);
    co_return;
  }
  appLogPrivate(r.components.string, LogLevel::Info);

  if (*redirect != kLegacyPaneMarker) {
    // Before the final declaration a redirect acts only once its pane is registered; the
    // final one tries it whatever it finds, once.
    if (r.settling == Settling::selectionOnly && !registeredOrEmbedded(*redirect)) co_return;
    if (rzDisabledBundleMap.count(*redirect)) {
      if (!r.maySettleOtherwise()) co_return;
      canOpenPane(*redirect);  // shows the managed-pane alert
      co_await handOffToInstaller(r);
      co_return;
    }
    // The pending request is cleared only once the selection is accepted; a refused one stays for
    // a later replay, unless this was the final one.
    if (select(*redirect, OpenBundleArguments::withDocument(r.url))) {
      r.selected = selection_.generation();
      pendingOpenURL.reset();
    }
    reportSource(*redirect, r.source);
    co_return;
  }

  // A legacy pane's file: the pane that replaces it is found by the file's name.
  const std::string fileName = file.filename().string();
  std::optional<std::string> target = co_await legacyBundleName(fileName);
  if (!target) {
    // No pane replaces this file. If it is a readable bundle that is not allowed, the routing ends
    // at the initial pane; an allowed or unreadable one goes to the installer.
    auto paneBundle = platform::prefpanes::KwPrefPaneBundle::make(*path);
    if (paneBundle && !isAllowedLegacyPane(*paneBundle)) {
      if (r.maySettleOtherwise()) ensureInitialBundle();
      co_return;
    }
    co_await handOffToInstaller(r);
    co_return;
  }
  BundlePtr found = bundle(*target, IdentifierMatch::orPrefix);
  std::optional<std::string> targetIdentifier;
  if (!found) {
    // The target may have no entry and only be hosted by an extension. The host is then selected,
    // and the target's identifier travels in the arguments and is the one reported.
    found = hostBundle(*target);
    targetIdentifier = *target;
  }
  appLogPrivate("legacyName: " + fileName + " redirectBundleID: " + *target +
                    " targetBundleIdentifier: " + targetIdentifier.value_or("nil") +
                    " bundle.id: " + (found ? found->identifier : std::string("nil")) +
                    " passThruParams: " + describe(r.passThruParams),
                LogLevel::Info);
  // The pending request is kept here, as the pane or its host may be registered before the next
  // replay.
  if (!found) co_return;
  pendingOpenURL.reset();
  auto arguments = OpenBundleArguments::forLegacyFile(targetIdentifier, r.passThruParams);
  if (select(found->identifier, std::move(arguments))) r.selected = selection_.generation();
  // Reported as opened by a pane file, whatever source the request came from.
  report(targetIdentifier.value_or(found->identifier), NavigationMethods::prefPaneBundlePath);
}

Task<void> RzCenter::handOffToInstaller(Routing& r) {
  // A replay that may only select ends here and keeps its request, so the installer is not asked
  // before the final replay.
  if (!r.maySettleOtherwise()) co_return;
  ensureInitialBundle();
  bool taken = co_await centerServices().insert(r.url);
  // If the installer does not take the file, a pane that declares the "file" scheme may still open
  // it.
  if (!taken) routeDeclaredScheme(r, "file");
}

// Only the first pane that declares the scheme is considered: if it is turned down, no other is
// tried. The pending request is cleared as soon as one is found, so such a refusal is not
// replayed.
void RzCenter::routeDeclaredScheme(Routing& r, const std::string& scheme) {
  BundlePtr declaring = bundle(scheme);
  if (!declaring) return;
  pendingOpenURL.reset();
  if (!declaring->isSignedByVelmora()) return;
  const auto& listed = availablePanes.get();
  bool isListed = std::any_of(listed.begin(), listed.end(),
                              [&](const BundlePtr& b) { return b->identifier == declaring->identifier; }) ||
                  embeddedBundles.count(declaring->identifier) > 0;
  if (!isListed) return;
  if (select(declaring->identifier, OpenBundleArguments::withKey(urlKeyString(r.components))))
    r.selected = selection_.generation();
  reportSource(declaring->identifier, r.source);
}

void RzCenter::reportNavigation(const std::string& bundleID, openURLSource source,
                                const std::optional<std::string>& keyString) {
  // A key string stands for the pane only when it names a registered pane.
  std::string reported = bundleID;
  // rfind from position 0 tests for a prefix. A key that names a known pane is reported in place
  // of the pane that was opened; one that merely looks like an identifier is not.
  if (keyString && keyString->rfind("com.velmora.", 0) == 0 && registeredOrEmbedded(*keyString))
    reported = *keyString;
  reportSource(reported, source);
}

namespace {

Task<void> openInstalled(std::shared_ptr<RzCenter> center, std::string path, std::string bundleID) {
  // Comes first so that the newly installed pane is registered by the time select looks it up.
  co_await center->loadLegacy();
  std::error_code error;
  // With the error code a missing path counts as a file instead of throwing.
  bool directory = fs::is_directory(path, error);
  std::string fileURL = platform::system::fileURL(
      path, directory ? platform::system::PathKind::Directory : platform::system::PathKind::File);
  std::optional<std::string> redirect =
      co_await ExtensionMap::shared().extensionBundleID(extensionOf(withoutTrailingSlash(path)), path);
  if (!redirect) co_return;
  // A legacy pane is opened by its own identifier, as loadLegacy has just taken it in; for other
  // kinds the redirect names the pane, and the file is its document.
  if (*redirect == kLegacyPaneMarker) {
    center->select(bundleID, nullptr);
  } else {
    center->select(*redirect, OpenBundleArguments::withDocument(fileURL));
  }
}

}  // namespace

// Returns at once. The coroutine owns copies of both strings and a reference to the center, so the
// caller need not keep them.
void RzCenter::openInstalledPane(const std::string& atPath, const std::string& bundleID) {
  auto self = weak_from_this().lock();
  if (!self) return;
  platform::runtime::detach(openInstalled(std::move(self), atPath, bundleID),
                            platform::runtime::mainExecutor());
}

}  // namespace mendrel
