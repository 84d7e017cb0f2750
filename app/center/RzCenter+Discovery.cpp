// RzCenter: discovering the settings extensions at launch.

#include <algorithm>

#include "app/Shared/AppLog.h"
#include "app/Shared/FeatureFlags.h"
#include "app/Shared/SettingsRepresentation.h"
#include "app/center/CenterServices.h"
#include "app/center/RzCenter.h"
#include "app/panes/ExtensionMap.h"
#include "platform/core/Platform.h"
#include "platform/runtime/Executor.h"

namespace mendrel {

namespace fs = std::filesystem;
using platform::extensions::YpExtensionIdentity;
using platform::extensions::YpExtensionRecord;
using platform::runtime::Continuation;
using platform::runtime::MainActor;
using platform::runtime::Task;
using platform::runtime::withContinuation;
using Attr = Settings::SettingsExtension::SettingsAttributes;

namespace {

constexpr const char* kAccountPane = "com.velmora.mendrel.VelmoraIDSettings";

void signpost(std::string_view message) {
  AppLog::shared().emitEvent(AppLog::SignpostName::AppLaunch, message);
}

// A String, else the non-empty entries of a list of String.
std::vector<std::string> legacyNames(const YpExtensionRecord& record, std::string_view key) {
  if (auto one = RzCenter::settingsExtensionAttribute<std::string>(key, record)) return {*one};
  std::vector<std::string> names;
  if (auto list = RzCenter::settingsExtensionAttribute<std::vector<std::string>>(key, record)) {
    for (auto& name : *list)
      if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

// Writes each entry on the map's actor, one switch per entry, and comes back.
Task<void> recordLegacyNames(std::vector<std::string> names, std::string recordID, bool identifiers) {
  auto& map = ExtensionMap::shared();
  for (const std::string& name : names) {
    co_await map.executor();
    (identifiers ? map.legacyBundleIDMap : map.legacyBundleNameMap)[name] = recordID;
    co_await platform::runtime::concurrentExecutor();
  }
}

bool flag(const Settings::SettingsExtension& extension, Attr attribute) {
  return extension.attribute<bool>(attribute).value_or(false);
}

// A fresh main-actor turn: other main-actor work may run before the caller goes on.
Task<void> nextMainTurn() {
  co_await platform::runtime::concurrentExecutor();
  co_await MainActor{};
}

}  // namespace

struct RzCenter::Discovered {
  std::vector<BundlePtr> launch;
  std::vector<Settings::SettingsExtension> personality;
  std::vector<Settings::SettingsExtension> conditional;
};

bool RzCenter::isOnSystemVolume(const fs::path& location) {
  std::error_code error;
  const fs::path system =
      fs::weakly_canonical(platform::Platform::current().paths().resolve("/System"), error);
  if (error) return false;
  const fs::path canonical = fs::weakly_canonical(location, error);
  if (error) return false;
  // Whole components: "<root>/SystemX" is not inside "<root>/System".
  auto inner = canonical.begin();
  for (auto outer = system.begin(); outer != system.end(); ++outer, ++inner) {
    if (outer->empty()) continue;  // a trailing separator
    if (inner == canonical.end() || *inner != *outer) return false;
  }
  return inner != canonical.end();
}

Task<void> RzCenter::discoverHolding(std::shared_ptr<RzCenter> self) {
  co_await self->discoverSettingsExtensions();
}

Task<void> RzCenter::discoverSettingsExtensions() {
  using Records = std::vector<YpExtensionIdentity>;
  Records records = co_await withContinuation<Records>([](Continuation<Records> c) {
    platform::extensions::YpQuery query{Settings::SettingsExtension::UIExtensionPointIdentifier};
    platform::extensions::YpQueryController::execute(std::move(query),
                                                     [c](Records found) { c.resume(std::move(found)); });
  });
  signpost("_YpQueryController execute done");

  Discovered found;
  for (const YpExtensionIdentity& identity : records) {
    const YpExtensionRecord& record = identity.record();
    const std::string recordID = record.bundleIdentifier();
    co_await recordLegacyNames(legacyNames(record, "legacyBundleIdentifier"), recordID, true);
    co_await recordLegacyNames(legacyNames(record, "legacyPrefPaneBundleName"), recordID, false);

    Settings::SettingsExtension extension(identity);
    const std::string id = extension.id();
    appLog("Found extension pref " + id + "...");
    auto onDisk = extension.bundle();
    if (!onDisk) {
      appLog(id + " doesnt have bundle, ignoring", LogLevel::Error);
      continue;
    }
    const bool onSystemVolume = isOnSystemVolume(onDisk->location());

    co_await MainActor{};
    if (!onSystemVolume) {
      if (!allowDevelopment()) {
        appLog(id + " is not on Root volume, ignoring", LogLevel::Error);
        co_await platform::runtime::concurrentExecutor();
        continue;
      }
      appLog(id + " is not on Root volume, allowing for development");
    }
    std::shared_ptr<RzExtensionBundle> initial = initialBundle;
    co_await platform::runtime::concurrentExecutor();

    const bool disabled = co_await isDisabledByMDM(id);
    if (initial && initial->identifier == recordID) {
      // Already registered; the managed lists reach it all the same.
      if (disabled) {
        co_await MainActor{};
        setDisabledByManagedLists(initial, true);
        co_await platform::runtime::concurrentExecutor();
      }
      continue;
    }
    std::shared_ptr<RzExtensionBundle> entry;
    if (disabled) {
      entry = std::make_shared<RzExtensionBundle>(extension);
      entry->isDisabled.set(true);
      co_await MainActor{};
      setDisabledByManagedLists(entry, true);
      co_await platform::runtime::concurrentExecutor();
    }
    co_await discover(std::move(extension), std::move(entry), found);
    co_await platform::runtime::concurrentExecutor();
  }

  co_await MainActor{};
  addBundles(found.launch);
  co_await nextMainTurn();
  setSidebarReady(false);
  co_await nextMainTurn();
  finishInitialSetup(std::move(found.personality), std::move(found.conditional));
  co_await platform::runtime::concurrentExecutor();
  signpost("initial setup is done");
}

std::shared_ptr<RzExtensionBundle> RzCenter::ownBundle(const Settings::SettingsExtension& extension,
                                                       const std::shared_ptr<RzExtensionBundle>& disabled) {
  if (disabled && !rzBundleMap.contains(extension.id())) addBundle(disabled);
  std::shared_ptr<RzExtensionBundle> own = bundle(extension);
  // Another entry was registered first: it takes the managed verdict, so that what
  // mirrors it (the extension's sidebar-item panes) is disabled too.
  if (own && disabled && own != disabled) setDisabledByManagedLists(own, true);
  return own;
}

Task<void> RzCenter::discover(Settings::SettingsExtension extension,
                              std::shared_ptr<RzExtensionBundle> disabled, Discovered& into) {
  const std::string recordID = extension.identity().bundleIdentifier();
  const std::string id = extension.id();
  const YpExtensionRecord& record = extension.identity().record();

  co_await MainActor{};
  if (FeatureFlags(FeatureFlags::extensible_enablement).isEnabled()) {
    if (auto aliases = settingsExtensionAttribute<std::vector<std::string>>("url_alias", record)) {
      for (const std::string& alias : *aliases) urlAliases[alias] = recordID;
    }
  }
  if (std::find(embeddedBundleIDs.begin(), embeddedBundleIDs.end(), recordID) != embeddedBundleIDs.end()) {
    embeddedBundles[recordID] = disabled ? disabled : std::make_shared<RzExtensionBundle>(extension);
    co_return;
  }
  if (FFManager::shared().isHiddenInSidebar(recordID)) co_return;
  appLog("Adding " + recordID + "...");

  if (auto scenes = settingsExtensionAttribute<Scenes>("scenes", record)) {
    for (const auto& [name, configuration] : *scenes) {
      auto scene = std::make_shared<RzExtensionBundle>(extension, name, configuration);
      // A scene pane's managed verdict is its extension's.
      if (disabled) setDisabledByManagedLists(scene, true);
      into.launch.push_back(std::move(scene));
    }
  }

  std::weak_ptr<RzCenter> weak = weak_from_this();
  if (flag(extension, Attr::hasPersonalities)) {
    if (id == kAccountPane) {
      if (disabled) ownBundle(extension, disabled);
      co_await addPersonalityExtension(extension);
      co_await MainActor{};
    } else {
      auto representation = SettingsRepresentation::make(
          extension, [weak, id](const std::shared_ptr<SettingsRepresentation>& changed) {
            appLog("notify: " + id);
            if (auto self = weak.lock())
              self->updateSidebar(changed->sidebarItems().value_or(std::vector<Settings::SidebarItem>{}), id,
                                  false);
          });
      if (representation) {
        auto host = ownBundle(extension, disabled);
        if (!host) co_return;
        centerServices().disableCaching(id);
        if (auto items = representation->sidebarItems()) updateSidebar(*items, host->identifier, false);
        co_return;
      }
      into.personality.push_back(extension);
    }
    auto cached = centerServices().cachedSubItems(id);
    if (!cached || cached->empty()) co_return;
    auto host = ownBundle(extension, disabled);
    if (!host) co_return;
    for (const Settings::SidebarItem& item : *cached)
      into.launch.push_back(PersonalityBundle::make(host, item));
    co_return;
  }

  if (flag(extension, Attr::hasAvailabilityCheck)) {
    std::shared_ptr<RzExtensionBundle> pane =
        disabled ? disabled : std::make_shared<RzExtensionBundle>(extension);
    auto representation = SettingsRepresentation::make(
        extension, [weak, id](const std::shared_ptr<SettingsRepresentation>& changed) {
          if (auto self = weak.lock())
            self->setPaneEnabled(id, changed->isAvailable() == Settings::AvailabilityType::available);
        });
    if (representation) {
      centerServices().disableCaching(id);
      if (representation->isAvailable() == Settings::AvailabilityType::available) {
        into.launch.push_back(pane);
      } else {
        setPane(pane, false, availablePanes);
      }
      if (rzDisabledBundleMap.contains(id)) pane->isDisabled.set(true);
      co_return;
    }
    into.conditional.push_back(extension);
    if (centerServices().hasCachedItem(id)) into.launch.push_back(pane);
    co_return;
  }

  into.launch.push_back(disabled ? disabled : std::make_shared<RzExtensionBundle>(extension));
}

}  // namespace mendrel
