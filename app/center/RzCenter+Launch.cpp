// RzCenter: the start-up phases, window readiness and the initial pane.

#include "app/Shared/AppLog.h"
#include "app/center/CenterServices.h"
#include "app/center/RzCenter.h"
#include "platform/core/Platform.h"
#include "platform/extensions/ExtensionRegistry.h"
#include "platform/runtime/Executor.h"
#include "platform/system/ThreadPriority.h"

namespace mendrel {

using platform::runtime::MainActor;
using platform::runtime::Task;
using Extensions = std::vector<Settings::SettingsExtension>;

namespace {

// Takes the centre from the end of extension discovery to final sidebar readiness.
// finishInitialSetup keeps the discovered lists until a pane begins hosting, the initial pane
// turns out to have no extension record, or a timer runs out; allowSecondPhase then starts
// delayedInit, once. That coroutine queries the extensions, loads the legacy panes and calls
// setSidebarReady after each stage, which replays window and open requests that came too early.
// The readiness flags, pending requests and selection are worked on in main-actor turns, while the
// work between them goes to the concurrent executor.
void signpost(std::string_view message) {
  AppLog::shared().emitEvent(AppLog::SignpostName::AppLaunch, message);
}

const char* text(bool value) { return value ? "true" : "false"; }

// ["a", "b"]
std::string identifiers(const Extensions& extensions) {
  std::string out = "[";
  for (size_t i = 0; i < extensions.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + extensions[i].id() + "\"";
  }
  return out + "]";
}

}  // namespace

// Called several times in a launch: with Final::no whenever more panes may have turned up, and
// with Final::yes at the end. Each call replays at most one pending open, the trusted one before
// the URL, so a URL that arrived alongside a trusted open waits for a later call.
void RzCenter::setSidebarReady(Final final) {
  appLog(text(final == Final::yes));
  sidebarIsReady = true;
  if (showWindowWhenSidebarIsReady.value_or(false)) showWindowIfReady(Force::no);
  if (pendingTrustedVE) {
    auto [open, arguments] = *pendingTrustedVE;
    if (handleTrustedVE(open, arguments)) showWindowIfReady(Force::no);
  } else if (pendingOpenURL) {
    replayPendingOpenURL(final);
  }
  if (final == Final::no) return;

  sidebarIsFinallyReady = true;
  platform::runtime::detach(centerServices().updateBadges(), platform::runtime::mainExecutor());
  // After the final declaration no later call will replay an open, so requests that still found no
  // pane are dropped.
  pendingOpenURL.reset();
  pendingTrustedVE.reset();
  platform::system::setMainThreadUIPriority(false);
  if (!currentBundleFinal())
    appLog("Falling back to Appearance because nothing was loaded?", LogLevel::Error);
  ensureInitialBundle();
}

// If the second phase is already allowed, the lists go straight to it. Otherwise they are stored,
// and allowSecondPhase picks them up.
void RzCenter::finishInitialSetup(Extensions personalityExtensions, Extensions conditionalExtensions) {
  if (secondPhaseMayStart_) {
    startSecondPhase(std::move(personalityExtensions), std::move(conditionalExtensions));
    return;
  }
  initPersonalityExtensions = std::move(personalityExtensions);
  initConditionalExtensions = std::move(conditionalExtensions);
  // Should the first pane neither begin hosting nor end its load, the second phase
  // starts all the same.
  std::weak_ptr<RzCenter> weak = weak_from_this();
  secondPhaseTimeout_ =
      platform::runtime::Timer::oneShot(kSecondPhaseTimeout, platform::runtime::mainExecutor(), [weak] {
        if (auto self = weak.lock()) {
          appLog("No pane began hosting in time; starting the second launch phase", LogLevel::Error);
          self->allowSecondPhase();
        }
      });
  // Comes last because ensureInitialBundle can call allowSecondPhase before it returns; by then
  // the lists must be stored and the timer armed, so that the phase can start and cancel it.
  if (pendingOpenURL || pendingTrustedVE) ensureInitialBundle();
}

void RzCenter::allowSecondPhase() {
  secondPhaseMayStart_ = true;
  // Before discovery has ended, finishInitialSetup starts it.
  if (initPersonalityExtensions && initConditionalExtensions)
    startSecondPhase(initPersonalityExtensions, initConditionalExtensions);
}

// Hosting, the timeout and a missing initial bundle can each lead here, so the flag lets only the
// first caller through. A pane that begins hosting after the timeout therefore does not run the
// phase again.
void RzCenter::startSecondPhase(std::optional<Extensions> personalityExtensions,
                                std::optional<Extensions> conditionalExtensions) {
  if (secondPhaseStarted_) return;
  secondPhaseStarted_ = true;
  secondPhaseTimeout_.cancel();
  auto self = weak_from_this().lock();
  if (!self) return;
  platform::runtime::detach(
      delayedInitHolding(std::move(self), std::move(personalityExtensions), std::move(conditionalExtensions)),
      platform::runtime::concurrentExecutor());
}

// The self parameter lives in this coroutine's frame and keeps the centre alive until delayedInit
// ends; delayedInit itself holds only a plain this across its suspensions.
Task<void> RzCenter::delayedInitHolding(std::shared_ptr<RzCenter> self,
                                        std::optional<Extensions> personalityExtensions,
                                        std::optional<Extensions> conditionalExtensions) {
  co_await self->delayedInit(std::move(personalityExtensions), std::move(conditionalExtensions));
}

Task<void> RzCenter::delayedInit(std::optional<Extensions> personalityExtensions,
                                 std::optional<Extensions> conditionalExtensions) {
  co_await platform::runtime::concurrentExecutor();
  signpost("Start updating personality extensions");
  if (personalityExtensions) {
    appLog("personalityExtensions " + identifiers(*personalityExtensions));
    // Each await lasts until the question has been sent, not until it is answered. Items can
    // therefore arrive after the readiness declarations below, and updateSidebar retries a waiting
    // trusted open by itself.
    for (const auto& extension : *personalityExtensions) co_await addPersonalityExtension(extension);
  }
  co_await platform::runtime::concurrentExecutor();
  signpost("Start updating conditional extensions");
  if (conditionalExtensions) {
    appLog("conditionalExtensions " + identifiers(*conditionalExtensions));
    for (const auto& extension : *conditionalExtensions) co_await addConditionalExtension(extension);
  }
  co_await MainActor{};
  setSidebarReady(Final::no);
  co_await platform::runtime::concurrentExecutor();

  signpost("Start loading 3rd party");
  co_await loadLegacy();
  co_await platform::runtime::concurrentExecutor();
  signpost("updateViewMenu");
  co_await MainActor{};
  centerServices().updateViewMenu();
  // Second declaration of this phase: an open that waited for a pane from loadLegacy can find it
  // now.
  setSidebarReady(Final::no);
  co_await platform::runtime::concurrentExecutor();
  signpost("Done");

  // A cancelled wait ends at once; the final readiness follows all the same.
  (void)co_await platform::runtime::sleep(std::chrono::seconds(1));
  co_await MainActor{};
  setSidebarReady(Final::yes);
  co_await platform::runtime::concurrentExecutor();
  co_await MainActor{};
  centerServices().updateCacheIfNeeded();
  // The first value comes at once: the cache is asked a second time right here.
  cancellables.insert(availablePanes.publisher().removeDuplicates().sink(
      [](const std::vector<BundlePtr>&) { centerServices().updateCacheIfNeeded(); }));
  initPersonalityExtensions.reset();
  initConditionalExtensions.reset();
}

// Every hosting forces a window show, but only the first one marks the launch as finished and
// allows the second phase.
void RzCenter::bundleDidBeginHosting(BundlePtr bundle) {
  appLog(bundle->identifier);
  showWindowIfReady(Force::yes);
  if (!finishedExtendedAppLaunch.get()) {
    finishedExtendedAppLaunch.set(true);
    allowSecondPhase();
  }
  selection_.hostingBegan(bundle);
}

// Without force, the signal is toggled only while it is false, so repeated requests show the
// window once. A forced request toggles it whatever its value.
void RzCenter::showWindowIfReady(Force force) {
  if (!sidebarIsReady) {
    appLog("Show window request but sidebar is not ready!", LogLevel::Error);
    // Only the wish is kept, not the force: two early requests, one of them forced, become a
    // single unforced show when setSidebarReady runs.
    showWindowWhenSidebarIsReady = true;
    return;
  }
  auto& window = WindowManager::shared();
  bool signal = window.openWindowSignal.get();
  appLog(std::string("openWindowSignal: ") + text(signal) + " force:" + text(force == Force::yes));
  if (!signal || force == Force::yes) {
    window.toggleOpenWindowSignal();
    showWindowWhenSidebarIsReady.reset();
    signpost("Show window");
  }
}

// Does nothing while a pane is current or loading, so it can be called repeatedly. A registered
// initial pane goes through select; otherwise the bundle is built directly from its path, without
// waiting for discovery to register it.
void RzCenter::ensureInitialBundle() {
  // A pane is being loaded, or was loaded last: nothing else is started.
  if (currentBundle || selection_.isLoading()) return;
  const std::string initialID = initialBundleID();
  if (rzBundleMap.contains(initialID)) {
    (void)select(initialID, nullptr);  // a refusal is select's to report
    return;
  }
  auto record = platform::extensions::YpExtensionRecord::forBundle(
      platform::Platform::current().paths().resolve(initialBundlePath()));
  // Both levels are checked: the lookup may yield no result, or a result that holds no record.
  if (!record || !*record) {
    // No pane will begin hosting for it: the launch goes on without.
    allowSecondPhase();
    return;
  }
  auto bundle = std::make_shared<RzExtensionBundle>(
      Settings::SettingsExtension(platform::extensions::YpExtensionIdentity(*record)));
  initialBundle = bundle;
  // The selection is told of the bundle before instantiate, so it already knows which pane is
  // loading when the outcome arrives.
  selection_.startDirect(bundle);
  signpost("AppearanceBundle instantiate start");
  // It goes on screen when it begins hosting (bundleDidBeginHosting).
  bundle->instantiate(nullptr, nullptr);
  addBundles({bundle});
}

}  // namespace mendrel
