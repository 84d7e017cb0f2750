// RzCenter: discovering the settings extensions at launch.

#include <algorithm>
#include <atomic>
#include <coroutine>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/Shared/AppLog.h"
#include "app/Shared/FeatureFlags.h"
#include "app/Shared/PaneIdentifiers.h"
#include "app/Shared/SettingsRepresentation.h"
#include "app/center/CenterServices.h"
#include "app/center/RzCenter.h"
#include "app/panes/ExtensionMap.h"
#include "platform/core/Platform.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Mutex.h"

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

// Extensions registered per main-actor turn.
constexpr size_t kDiscoveryBatch = 32;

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

// Which of the legacy map's tables the names go to.
enum class LegacyNames { bundleIdentifiers, bundleNames };

// Writes each entry on the map's actor, one switch per entry, and comes back.
Task<void> recordLegacyNames(std::vector<std::string> names, std::string recordID, LegacyNames kind) {
  auto& map = ExtensionMap::shared();
  for (const std::string& name : names) {
    co_await map.executor();
    auto& table = kind == LegacyNames::bundleIdentifiers ? map.legacyBundleIDMap : map.legacyBundleNameMap;
    table[name] = recordID;
    co_await platform::runtime::concurrentExecutor();
  }
}

bool flag(const Settings::SettingsExtension& extension, Attr attribute) {
  return extension.attribute<bool>(attribute).value_or(false);
}

// A fresh main-actor turn for a caller on the main actor: other main-actor work may
// run first.
struct NextMainTurn {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) const {
    platform::runtime::mainExecutor().post([h] { h.resume(); });
  }
  void await_resume() const noexcept {}
};

// The canonical <root>/System, none when it cannot be had.
std::optional<fs::path> canonicalSystemFolder() {
  std::error_code error;
  fs::path system = fs::weakly_canonical(platform::Platform::current().paths().resolve("/System"), error);
  if (error) return std::nullopt;
  return system;
}

// Canonical forms of the folders the extensions lie in, resolved once per scan.
using CanonicalFolders = std::map<fs::path, fs::path>;

// The canonical location; a bundle folder that is no link, in a folder resolved ahead,
// needs no walk of its own.
std::optional<fs::path> canonicalLocation(const fs::path& location, const CanonicalFolders* folders) {
  std::error_code error;
  if (folders) {
    auto folder = folders->find(location.parent_path());
    const fs::path name = location.filename();
    if (folder != folders->end() && !name.empty() && name != "." && name != "..") {
      fs::file_status status = fs::symlink_status(location, error);
      if (!error && status.type() != fs::file_type::symlink) return folder->second / name;
    }
  }
  fs::path canonical = fs::weakly_canonical(location, error);
  if (error) return std::nullopt;
  return canonical;
}

bool isInside(const fs::path& location, const std::optional<fs::path>& system,
              const CanonicalFolders* folders = nullptr) {
  if (!system) return false;
  const std::optional<fs::path> resolved = canonicalLocation(location, folders);
  if (!resolved) return false;
  const fs::path& canonical = *resolved;
  // Whole components: "<root>/SystemX" is not inside "<root>/System".
  auto inner = canonical.begin();
  for (auto outer = system->begin(); outer != system->end(); ++outer, ++inner) {
    if (outer->empty()) continue;  // a trailing separator
    if (inner == canonical.end() || *inner != *outer) return false;
  }
  return inner != canonical.end();
}

// What the pool prepares for one extension ahead of its registration: its own pane
// entry (no scene; most of the work is reading its bundle's localized name), none
// without a bundle, and whether the bundle lies in the system folder.
struct Prepared {
  std::shared_ptr<RzExtensionBundle> own;
  bool onSystemVolume = false;
};

// The pool's builders prepare the extensions in the registry's order, each taking the
// next one not yet taken; registration takes them in that order as soon as they are
// ready, while the builders go on with the later ones.
class Preparation : public std::enable_shared_from_this<Preparation> {
 public:
  Preparation(std::vector<YpExtensionIdentity> records, std::optional<fs::path> systemFolder)
      : records_(std::move(records)), systemFolder_(std::move(systemFolder)), built_(records_.size()),
        done_(records_.size(), false) {
    // The registry lists the bundles folder by folder: a folder is looked up when it
    // differs from the previous bundle's.
    std::string_view previous;
    for (const YpExtensionIdentity& identity : records_) {
      const std::string& location = identity.record().location().native();
      const size_t slash = location.rfind('/');
      const std::string_view folderText =
          slash == std::string::npos ? std::string_view() : std::string_view(location).substr(0, slash);
      if (slash != std::string::npos && !previous.empty() && folderText == previous) continue;
      previous = folderText;
      fs::path folder = identity.record().location().parent_path();
      if (folders_.count(folder)) continue;
      std::error_code error;
      fs::path canonical = fs::weakly_canonical(folder, error);
      if (!error) folders_.emplace(std::move(folder), std::move(canonical));
    }
  }

  void start() {
    constexpr size_t kBuilders = 8;
    for (size_t i = 0; i < std::min(kBuilders, records_.size()); ++i) {
      platform::runtime::concurrentExecutor().post([self = shared_from_this()] { self->build(); });
    }
  }

  const std::vector<YpExtensionIdentity>& records() const { return records_; }

  // Resumes `c` once the extensions before `end` are prepared (at once when they are).
  void whenPrepared(size_t end, Continuation<void> c) {
    {
      platform::runtime::MutexLock lock(mutex_);
      if (prepared_ < end) {
        waiting_.emplace(end, std::move(c));
        return;
      }
    }
    c.resume();
  }

  // One extension's preparation, once it is ready; taken once.
  Prepared take(size_t at) { return std::move(built_[at]); }

 private:
  void build() {
    for (size_t at = next_++; at < records_.size(); at = next_++) {
      Settings::SettingsExtension extension(records_[at]);
      if (auto onDisk = extension.bundle()) {
        built_[at].onSystemVolume = isInside(onDisk->location(), systemFolder_, &folders_);
        built_[at].own = std::make_shared<RzExtensionBundle>(extension);
      }
      finished(at);
    }
  }

  void finished(size_t at) {
    std::optional<Continuation<void>> ready;
    {
      platform::runtime::MutexLock lock(mutex_);
      done_[at] = true;
      while (prepared_ < done_.size() && done_[prepared_]) ++prepared_;
      if (waiting_ && prepared_ >= waiting_->first) {
        ready = std::move(waiting_->second);
        waiting_.reset();
      }
    }
    if (ready) ready->resume();
  }

  const std::vector<YpExtensionIdentity> records_;
  const std::optional<fs::path> systemFolder_;
  CanonicalFolders folders_;
  // Each entry is written by the builder that took it, before it counts as prepared.
  std::vector<Prepared> built_;
  std::atomic<size_t> next_{0};
  platform::runtime::Mutex mutex_;
  std::vector<bool> done_ QX_GUARDED_BY(mutex_);
  // How many extensions from the first on are prepared.
  size_t prepared_ QX_GUARDED_BY(mutex_) = 0;
  std::optional<std::pair<size_t, Continuation<void>>> waiting_ QX_GUARDED_BY(mutex_);
};

}  // namespace

struct RzCenter::Discovered {
  // The own entry of the extension being registered, built ahead; taken once.
  std::shared_ptr<RzExtensionBundle> own;
  std::shared_ptr<RzExtensionBundle> takeOwn(const Settings::SettingsExtension& extension) {
    if (own) return std::exchange(own, nullptr);
    return std::make_shared<RzExtensionBundle>(extension);
  }

  std::vector<BundlePtr> launch;
  std::vector<Settings::SettingsExtension> personality;
  std::vector<Settings::SettingsExtension> conditional;
};

bool RzCenter::isOnSystemVolume(const fs::path& location) {
  return isInside(location, canonicalSystemFolder());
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
  auto preparation = std::make_shared<Preparation>(std::move(records), canonicalSystemFolder());
  preparation->start();
  // Read once for the whole scan.
  ManagedListsReading managedLists;
  managedLists.readAll();
  // Each extension's steps in order, one extension after the other, on the main actor
  // but for the legacy map writes, which are made on the map's actor; a batch per
  // main-actor turn. Its managed check is asked ahead for each extension with a bundle
  // (the location rule may yet end it).
  co_await MainActor{};
  const std::vector<YpExtensionIdentity>& all = preparation->records();
  for (size_t at = 0; at < all.size(); ++at) {
    if (at % kDiscoveryBatch == 0) {
      const size_t end = std::min(at + kDiscoveryBatch, all.size());
      auto whenReady = [&preparation, &end](Continuation<void> c) { preparation->whenPrepared(end, std::move(c)); };
      co_await withContinuation<void>(whenReady);
    }
    const YpExtensionIdentity& identity = all[at];
    const YpExtensionRecord& record = identity.record();
    const std::string recordID = record.bundleIdentifier();
    // Most extensions have no legacy names: they skip the round trip to the map's actor.
    if (auto ids = legacyNames(record, "legacyBundleIdentifier"); !ids.empty())
      co_await recordLegacyNames(std::move(ids), recordID, LegacyNames::bundleIdentifiers);
    if (auto names = legacyNames(record, "legacyPrefPaneBundleName"); !names.empty())
      co_await recordLegacyNames(std::move(names), recordID, LegacyNames::bundleNames);

    Settings::SettingsExtension extension(identity);
    Prepared prepared = preparation->take(at);
    const bool hasBundle = prepared.own != nullptr;
    std::optional<bool> disabledByMDM;
    if (hasBundle) disabledByMDM = co_await isDisabledByMDM(extension.id(), managedLists);
    found.own = std::move(prepared.own);
    co_await discover(
        std::move(extension),
        {.hasBundle = hasBundle, .onSystemVolume = prepared.onSystemVolume, .disabledByMDM = disabledByMDM},
        found);
  }

  co_await MainActor{};
  addBundles(found.launch);
  co_await NextMainTurn{};
  setSidebarReady(Final::no);
  co_await NextMainTurn{};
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
  if (own && disabled && own != disabled)
    setDisabledByManagedLists(own, ManagedVerdict::disabled, VerdictLog::none);
  return own;
}

Task<void> RzCenter::discover(Settings::SettingsExtension extension, ExtensionFacts facts, Discovered& into) {
  const std::string recordID = extension.identity().bundleIdentifier();
  const std::string id = extension.id();
  const YpExtensionRecord& record = extension.identity().record();

  co_await MainActor{};
  appLog("Found extension pref " + id + "...");
  if (!facts.hasBundle) {
    appLog(id + " doesnt have bundle, ignoring", LogLevel::Error);
    co_return;
  }
  if (!facts.onSystemVolume) {
    if (!allowDevelopment()) {
      appLog(id + " is not on Root volume, ignoring", LogLevel::Error);
      co_return;
    }
    appLog(id + " is not on Root volume, allowing for development");
  }
  std::optional<bool> disabledByMDM = facts.disabledByMDM;
  if (!disabledByMDM) {
    // Asked ahead for every extension that gets this far; this is only a fallback.
    disabledByMDM = co_await isDisabledByMDM(id);
    co_await MainActor{};
  }
  if (initialBundle && initialBundle->identifier == recordID) {
    // Already registered; the managed lists reach it all the same.
    if (*disabledByMDM) setDisabledByManagedLists(initialBundle, ManagedVerdict::disabled, VerdictLog::none);
    co_return;
  }
  // The disabled entry, the one object of this identifier.
  std::shared_ptr<RzExtensionBundle> disabled;
  if (*disabledByMDM) {
    disabled = into.takeOwn(extension);
    setDisabledByManagedLists(disabled, ManagedVerdict::disabled, VerdictLog::none);
    appLog("Disabling...");
  }
  if (FeatureFlags(FeatureFlags::extensible_enablement).isEnabled()) {
    if (auto aliases = settingsExtensionAttribute<std::vector<std::string>>("url_alias", record)) {
      for (const std::string& alias : *aliases) urlAliases[alias] = recordID;
    }
  }
  if (std::find(embeddedBundleIDs.begin(), embeddedBundleIDs.end(), recordID) != embeddedBundleIDs.end()) {
    embeddedBundles[recordID] = disabled ? disabled : into.takeOwn(extension);
    co_return;
  }
  if (FFManager::shared().isHiddenInSidebar(recordID)) co_return;
  appLog("Adding " + recordID + "...");

  if (auto scenes = settingsExtensionAttribute<Scenes>("scenes", record)) {
    for (const auto& [name, configuration] : *scenes) {
      auto scene = std::make_shared<RzExtensionBundle>(extension, name, configuration);
      // A scene pane's managed verdict is its extension's.
      if (disabled) setDisabledByManagedLists(scene, ManagedVerdict::disabled, VerdictLog::none);
      into.launch.push_back(std::move(scene));
    }
  }

  std::weak_ptr<RzCenter> weak = weak_from_this();
  if (flag(extension, Attr::hasPersonalities)) {
    if (id == kAccountPaneID) {
      if (disabled) ownBundle(extension, disabled);
      co_await addPersonalityExtension(extension);
      co_await MainActor{};
    } else {
      auto representation = SettingsRepresentation::make(
          extension, [weak, id](const std::shared_ptr<SettingsRepresentation>& changed) {
            appLog("notify: " + id);
            if (auto self = weak.lock())
              self->updateSidebar(changed->sidebarItems().value_or(std::vector<Settings::SidebarItem>{}), id,
                                  SearchIndexTitles::keep);
          });
      if (representation) {
        auto host = ownBundle(extension, disabled);
        if (!host) co_return;
        centerServices().disableCaching(id);
        if (auto items = representation->sidebarItems()) updateSidebar(*items, host->identifier, SearchIndexTitles::keep);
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
    std::shared_ptr<RzExtensionBundle> pane = disabled ? disabled : into.takeOwn(extension);
    auto representation = SettingsRepresentation::make(
        extension, [weak, id](const std::shared_ptr<SettingsRepresentation>& changed) {
          if (auto self = weak.lock())
            self->setPaneEnabled(id, changed->isAvailable() == Settings::AvailabilityType::available
                                         ? Enabled::yes
                                         : Enabled::no);
        });
    if (representation) {
      centerServices().disableCaching(id);
      if (representation->isAvailable() == Settings::AvailabilityType::available) {
        into.launch.push_back(pane);
      } else {
        setPane(pane, Shown::no, availablePanes);
      }
      if (rzDisabledBundleMap.contains(id)) pane->isDisabled.set(true);
      co_return;
    }
    into.conditional.push_back(extension);
    if (centerServices().hasCachedItem(id)) into.launch.push_back(pane);
    co_return;
  }

  into.launch.push_back(disabled ? disabled : into.takeOwn(extension));
}

}  // namespace mendrel
