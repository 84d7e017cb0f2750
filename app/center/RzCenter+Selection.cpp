// RzCenter: selection, loading and going back inside the pane on screen.

#include <algorithm>
#include <atomic>

#include "app/Shared/AppLog.h"
#include "app/alerts/AlertManager.h"
#include "app/alerts/VelmoraAccountAlertManager.h"
#include "app/center/CenterServices.h"
#include "app/center/RzCenter.h"
#include "platform/core/Platform.h"
#include "platform/extensions/BoundedJson.h"
#include "platform/prefs/Store.h"
#include "platform/runtime/Executor.h"

namespace mendrel {

using platform::ui::Text;

namespace {

// The accounts store of this system keeps the primary cloud (Skelvo) account as a
// platform setting; an empty value is no account.
constexpr const char* kPrimaryAccountSetting = "accounts.skelvo.primary";

bool hasPrimarySkelvoAccount() {
  auto account = platform::Platform::current().setting(kPrimaryAccountSetting);
  return account && !account->empty();
}

std::shared_ptr<RzExtensionBundle> requiringSignIn(const RzCenter::BundlePtr& pane) {
  auto extension = std::dynamic_pointer_cast<RzExtensionBundle>(pane);
  if (extension && extension->ext.attribute<bool>("requiresVelmoraIDSignIn").value_or(false))
    return extension;
  return nullptr;
}

// The width the legacy-pane window keeps beside a legacy pane's own minimum width.
constexpr double kLegacyWidthMargin = 215 + 1;

void logIfFailed(const platform::OptionalError& error) {
  if (error) appLog(error->localizedDescription, LogLevel::Error);
}

}  // namespace

bool RzCenter::select(std::optional<std::string> bundleID, std::shared_ptr<OpenBundleArguments> arguments) {
  if (!arguments || !arguments->historyEvent) selectionOutsideHistory.send(bundleID);
  if (!bundleID) {
    selection_.clear();
    return false;
  }
  if (selectedBundleID && *selectedBundleID == *bundleID) {
    // A request for the pane whose load still runs joins that load: its arguments reach
    // the pane being loaded, not the one loaded before.
    if (selection_.isLoading() && selection_.pane() && selection_.pane()->identifier == *bundleID) {
      if (arguments) selection_.join(std::move(arguments));
      return true;
    }
    if (!currentBundle) return true;
    if (!arguments) {
      popNavigationStack(currentBundle);
      return true;
    }
    applyArguments(currentBundle, arguments);
    return true;
  }
  BundlePtr pane = registeredOrEmbedded(*bundleID);
  if (!pane) {
    appLog(Settings::excerptText(*bundleID) + " is nil or not in bundleMap!", LogLevel::Error);
    return false;
  }
  if (auto extension = requiringSignIn(pane); extension && !hasPrimarySkelvoAccount()) {
    if (arguments) {
      openArgumentStash.insert_or_assign(pane->identifier, arguments);
    } else {
      openArgumentStash.erase(pane->identifier);
    }
    VelmoraAccountAlertManager::shared().present(extension);
    return false;
  }

  if (!arguments) {
    if (auto stashed = openArgumentStash.find(pane->identifier); stashed != openArgumentStash.end()) {
      arguments = stashed->second;
    }
  }
  openArgumentStash.erase(pane->identifier);

  auto object = currentBundle ? currentBundle->object() : nullptr;
  const PaneSelection::Generation generation = selection_.begin(
      pane, arguments, object ? PaneSelection::AskPrevious::yes : PaneSelection::AskPrevious::no);
  if (!object) return loadCurrentBundle(pane, arguments);

  // A reply given before shouldUnselect returns decides the answer and is taken at once;
  // one that comes later (from the pane's own announcement, on whatever thread posts it)
  // is taken on the main actor.
  struct Reply {
    std::atomic<bool> returned{false};
    std::optional<bool> selected;  // the answer of a reply given at once
  };
  auto reply = std::make_shared<Reply>();
  std::weak_ptr<RzCenter> weak = weak_from_this();
  object->shouldUnselect([weak, generation, reply](bool proceed) {
    const UnselectReply answer = proceed ? UnselectReply::proceed : UnselectReply::refuse;
    if (!reply->returned.load() && platform::runtime::isMainThread()) {
      auto self = weak.lock();
      reply->selected = self && self->unselectReplied(generation, answer);
      return;
    }
    platform::runtime::mainExecutor().post([weak, generation, answer] {
      if (auto self = weak.lock()) self->unselectReplied(generation, answer);
    });
  });
  reply->returned.store(true);
  return reply->selected.value_or(true);
}

bool RzCenter::unselectReplied(PaneSelection::Generation generation, UnselectReply reply) {
  // A reply for a selection that a later one replaced changes nothing.
  if (reply == UnselectReply::refuse) {
    if (selection_.refused(generation)) loadEndedWithoutPaneObject();
    return false;
  }
  if (!selection_.proceed(generation)) return false;
  return loadCurrentBundle(selection_.pane(), selection_.arguments());
}

bool RzCenter::loadCurrentBundle(BundlePtr bundle, std::shared_ptr<OpenBundleArguments> arguments) {
  // Called for the selection under way; a call of its own starts one.
  if (!selection_.isLoading() || selection_.phase() != PaneSelection::Phase::loading ||
      selection_.pane() != bundle)
    selection_.begin(bundle, arguments, PaneSelection::AskPrevious::no);
  const PaneSelection::Generation generation = selection_.generation();
  auto& main = platform::runtime::mainExecutor();
  const std::string& id = bundle->identifier;
  if (!bundle->canLoad()) rememberFailed(id);
  if (std::find(failedPrefPanes.begin(), failedPrefPanes.end(), id) != failedPrefPanes.end()) {
    main.post([bundle] {
      AlertManager::shared().show(bundle, Text::localized("Preferences Error"), std::nullopt);
    });
    selection_.loadEnded(generation);
    loadEndedWithoutPaneObject();
    return false;
  }
  if (!bundle->hasRemoteView()) {
    std::string label = bundle->iconLabel.get();
    main.post([label] {
      AlertManager::shared().show(nullptr, Text::localized("CouldNotLoad_ArchMisMatch %@", {label}),
                                  std::nullopt);
    });
    rememberFailed(id);
    selection_.loadEnded(generation);
    loadEndedWithoutPaneObject();
    return false;
  }
  std::weak_ptr<RzCenter> weak = weak_from_this();
  if (bundle->isDisabled.get()) {
    // Shown without being instantiated.
    main.post([weak, generation] {
      auto self = weak.lock();
      if (!self) return;
      if (self->selection_.isCurrent(generation)) {
        self->removeUndoActions(self->currentBundle);
        self->selection_.shownAsIs(generation);
      }
      self->loadEndedWithoutPaneObject();
    });
    return true;
  }
  bundle->instantiate(arguments, [weak, generation](const platform::OptionalError& error) {
    // Any thread; the finishing steps always run in a later turn of the main queue.
    platform::runtime::mainExecutor().post([weak, generation, failed = error.has_value()] {
      auto self = weak.lock();
      if (!self) return;
      // A failed instantiation has been reported by the pane entry; the current pane stays.
      if (failed) {
        self->selection_.loadEnded(generation);
        self->loadEndedWithoutPaneObject();
        return;
      }
      self->finishLoading(generation);
    });
  });
  return true;
}

void RzCenter::finishLoading(PaneSelection::Generation generation) {
  // The load of a selection that a later one replaced changes nothing.
  if (!selection_.isCurrent(generation) || !selection_.isLoading()) return;
  const BundlePtr bundle = selection_.pane();
  const std::shared_ptr<OpenBundleArguments> arguments = selection_.arguments();
  removeUndoActions(currentBundle);

  const bool legacy = bundle->isLegacyPane();
  if (usesLegacyWidth.get() != legacy) usesLegacyWidth.set(legacy);
  if (legacy) {
    auto legacyBundle = std::dynamic_pointer_cast<RzLegacyBundle>(bundle);
    auto minimum = legacyBundle ? legacyBundle->minimumWidth() : std::nullopt;
    if (minimum && *minimum <= centerServices().defaultWindowWidth() - kLegacyWidthMargin)
      usesLegacyWidth.set(false);
  }

  std::vector<std::shared_ptr<OpenBundleArguments>> joined;
  selection_.loaded(generation, &joined);
  if (arguments && arguments->historyEvent) historyNavigationEvent.send(bundle->identifier);

  auto& store = platform::prefs::store();
  const std::string& domain = store.applicationDomain();
  logIfFailed(store.remove(kCurrentExtensionURL, domain));
  if (auto extension = std::dynamic_pointer_cast<RzExtensionBundle>(bundle)) {
    if (auto onDisk = extension->ext.bundle()) {
      logIfFailed(
          store.set(kCurrentExtensionURL, platform::plist::Value(onDisk->location().string()), domain));
    }
  }

  if (auto host = hostBundle(bundle->identifier)) {
    host->hasPushedContent.set(true);
    navigationStackDidChange(host);
  }

  for (const auto& later : joined) applyArguments(bundle, later);
}

void RzCenter::applyArguments(const BundlePtr& bundle,
                              const std::shared_ptr<OpenBundleArguments>& arguments) {
  // A document is opened instead of revealing the key.
  bundle->apply(arguments, arguments->documentURL ? Reveal::skip : Reveal::show);
  WindowManager::shared().toggleOpenWindowSignal();
}

void RzCenter::loadEndedWithoutPaneObject() { allowSecondPhase(); }

void RzCenter::rememberFailed(const std::string& identifier) {
  if (std::find(failedPrefPanes.begin(), failedPrefPanes.end(), identifier) == failedPrefPanes.end())
    failedPrefPanes.push_back(identifier);
}

void RzCenter::popNavigationStack(BundlePtr forBundle) {
  if (!forBundle) return;
  BundlePtr onScreen = currentBundleFinal();
  if (!onScreen) {
    appLog("Should never happen!", LogLevel::Error);
    return;
  }
  if (onScreen->identifier == forBundle->identifier) {
    forBundle->popNavigationStack();
    return;
  }
  if (parentBundleID(onScreen->identifier) == forBundle->identifier) {
    // The host has finished loading but its embedded pane is still on screen.
    appLog("currentBundle and currentBundleFinal differ. Error in flow above.", LogLevel::Error);
    return;
  }
  appLog("Do not know how to pop stack for " + forBundle->identifier, LogLevel::Error);
}

}  // namespace mendrel
