/*
 * Collects navigations, clicks in hosted panes and sidebar searches, and turns them into usage
 * events. The public operations hop onto the actor before they touch its state, and the timers run
 * on its executor. Three timer slots (pending navigation, struggle session, search session) draw
 * from one generation counter, and a callback acts only if its slot still carries the number it
 * was started with. A navigation feeds both the struggle session and the delayed report, and that
 * report can stop the search timer.
 */
#include "app/analytics/Analytics.h"

#include <chrono>

#include "app/Shared/AppLog.h"
#include "app/Shared/PaneIdentifiers.h"
#include "app/center/RzCenter.h"
#include "platform/analytics/AnalyticsReporter.h"
#include "platform/core/Platform.h"
#include "platform/extensions/HostingTypes.h"
#include "platform/runtime/Executor.h"

namespace mendrel {

namespace runtime = platform::runtime;
using platform::analytics::Fields;

namespace {

double secondsSince1970() {
  return std::chrono::duration<double>(runtime::wallNow().time_since_epoch()).count();
}

// A click task holds the actor weakly: one that outlives it does nothing.
runtime::Task<void> reportClick(std::weak_ptr<Analytics> weak) {
  // The locked pointer lives across the await, so the actor stays alive until the click is
  // counted.
  if (auto analytics = weak.lock()) co_await analytics->contentClicked();
}

}  // namespace

Analytics& Analytics::shared() {
  return *platform::Platform::current().installed<Analytics>("Analytics::shared()");
}

Analytics::Analytics() : Actor("Analytics") {
  // Registered for the actor's life; each click is counted in a task of its own.
  clickObservation_ = platform::notify::NotificationCenter::defaultCenter().observe(
      Settings::kRemoteViewControllerServiceViewReceivedLeftMouseDownNotification, nullptr,
      [this](const platform::notify::NotificationCenter::Notification&) {
        // Asked for at each click, not captured at registration: inside the constructor no
        // shared_ptr owns the actor yet and the weak pointer would be empty.
        runtime::detach(reportClick(weak_from_this()), runtime::concurrentExecutor());
      });
}

Analytics::~Analytics() = default;

Analytics::SearchTermsSource& Analytics::ombrelSource() {
  // Looked up at the first finished query and kept from then on.
  if (!ombrelSource_)
    ombrelSource_ = platform::analytics::EventStore::current().settings().searchTerms().source();
  return *ombrelSource_;
}

void Analytics::cancel(Pending& pending) {
  pending.timer.cancel();
  // Zero is never handed out, because the counter is incremented before use. It marks the slot as
  // unset and makes a callback that is already on its way fail its generation check.
  pending.generation = 0;
}

// --- Clicks and navigations ---------------------------------------------------------

runtime::Task<void> Analytics::contentClicked() {
  co_await hop();
  recordContentClick();
  // Publishes when the pane differs from the one published last: clicks in A, A, B, A send A, B,
  // A. Without a session there is no destination, and the click has no effect.
  if (struggleLastDestination && lastVisited != struggleLastDestination) {
    lastVisited = struggleLastDestination;
    visitedPaneSubject_.send(*lastVisited);
  }
}

runtime::Task<void> Analytics::navigated(std::optional<std::string> bundleID, NavigationMethods method) {
  co_await hop();
  if (!bundleID) co_return;
  // The first pane counts as reported; read here, not at creation, so that the centre's
  // choice of it is made with the flags the window side starts with.
  if (!lastReportedBundleIDRead_) {
    lastReportedBundleIDRead_ = true;
    lastReportedBundleID = RzCenter::initialBundleID();
  }
  // Comes before the duplicate check, so going to the same pane again still extends the struggle
  // session although it schedules no report.
  updateStruggleSession(*bundleID);
  // Compares with the pane last scheduled, not last sent. Going from A to B and back to A within
  // 2.5 s replaces B's report with one for A.
  if (lastReportedBundleID == *bundleID) co_return;
  cancel(navigationDispatchItem);
  lastReportedBundleID = *bundleID;
  pendingNavigation_ = Navigation{*bundleID, method};
  uint64_t generation = nextGeneration();
  navigationDispatchItem.generation = generation;
  navigationDispatchItem.timer =
      runtime::Timer::oneShot(navigationDelay, executor(), [weak = weak_from_this(), generation] {
        auto self = weak.lock();
        if (!self || self->navigationDispatchItem.generation != generation) return;
        // A matching generation means the navigation is set: both are filled together and cleared
        // together.
        Navigation navigation = *self->pendingNavigation_;
        // A search that ended in a chosen row was not abandoned.
        if (navigation.method == NavigationMethods::typingInSearchField)
          self->cancel(self->searchSessionEndTask);
        // The slot stays filled while the event is sent, so pendingNavigation() still returns this
        // navigation until sendNavigation clears it.
        runtime::detach(sendNavigation(self, std::move(navigation), generation),
                        runtime::concurrentExecutor());
      });
}

runtime::Task<void> Analytics::sendNavigation(std::shared_ptr<Analytics> self, Navigation navigation,
                                              uint64_t generation) {
  Fields fields{{AnalyticsKeys::navigationMethod, std::string(navigation.method.rawValue())},
                {AnalyticsKeys::bundleID, analyticsBundleID(navigation.bundleID)}};
  // Panes with this prefix are reported without the width field.
  if (!navigation.bundleID.starts_with("com.velmora.")) {
    // The centre sets the width rule a main-queue turn after the pane loads, so it is
    // read now, when the event goes out, not at the navigation.
    co_await runtime::MainActor{};
    bool usesLegacyWidth = RzCenter::shared().usesLegacyWidth.get();
    // Leaves the main actor again before the event is sent.
    co_await runtime::concurrentExecutor();
    fields[AnalyticsKeys::usesLegacyWidth] = usesLegacyWidth;
  }
  platform::analytics::send(AnalyticsEvents::navigation, fields);
  // Back on the actor, since the slot may be read and changed only there.
  co_await self->hop();
  // A newer navigation may have taken the slot meanwhile; it is not ours to clear.
  if (self->navigationDispatchItem.generation == generation) {
    self->navigationDispatchItem = Pending{};
    self->pendingNavigation_.reset();
  }
}

runtime::Task<std::optional<Analytics::Navigation>> Analytics::pendingNavigation() {
  co_await hop();
  co_return pendingNavigation_;
}

// --- Struggle sessions ----------------------------------------------------------------

void Analytics::updateStruggleSession(const std::string& bundleID) {
  // A pane reached again keeps its count: two clicks in A, a visit to B and a return to A leave A
  // at 2.
  if (struggleVisitationList.find(bundleID) == struggleVisitationList.end())
    struggleVisitationList.insert_or_assign(bundleID, 0);
  // Must be asked before the cancel below, which would make each navigation look like the start of
  // a session.
  if (!struggleSessionEndTask.isSet()) struggleStartTime = secondsSince1970();
  struggleLastDestination = bundleID;
  struggleLastDestinationTime = secondsSince1970();
  cancel(struggleSessionEndTask);
  uint64_t generation = nextGeneration();
  struggleSessionEndTask.generation = generation;
  struggleSessionEndTask.timer =
      runtime::Timer::oneShot(struggleTimeOut, executor(), [weak = weak_from_this(), generation] {
        if (auto self = weak.lock()) self->endStruggleSession(generation);
      });
}

void Analytics::recordContentClick() {
  // Clicks count towards a pane only while a session is open; ending one clears the destination.
  if (!struggleLastDestination) return;
  auto entry = struggleVisitationList.find(*struggleLastDestination);
  if (entry != struggleVisitationList.end()) ++entry->second;
}

void Analytics::endStruggleSession(uint64_t generation) {
  // Only the timer of the session as it stands ends it.
  if (struggleSessionEndTask.generation != generation) return;
  // Navigations at 0 s, 100 s and 300 s let the timer fire at about 780 s: the session lasted 780
  // s, of which 480 s were spent at the last pane.
  double now = secondsSince1970();
  double sessionDuration = struggleStartTime ? now - *struggleStartTime : 0;
  double durationAtTerminalBundle = struggleLastDestinationTime ? now - *struggleLastDestinationTime : 0;
  // Drawn once, outside the loop, so that the events of one session can be joined.
  std::string sessionUUID = platform::analytics::randomUUIDString();
  if (struggleLastDestination) {
    std::string terminalBundleID = analyticsBundleID(*struggleLastDestination);
    for (const auto& [bundleID, clicks] : struggleVisitationList) {
      platform::analytics::send(AnalyticsEvents::struggle,
                                {{AnalyticsKeys::bundleID, bundleID},
                                 {AnalyticsKeys::contentClickCount, clicks},
                                 {AnalyticsKeys::sessionUUID, sessionUUID},
                                 {AnalyticsKeys::sessionDuration, sessionDuration},
                                 {AnalyticsKeys::durationAtTerminalBundle, durationAtTerminalBundle},
                                 {AnalyticsKeys::terminalBundleID, terminalBundleID}});
    }
  }
  struggleVisitationList.clear();
  // Makes the slot unset, so the next navigation takes a new start time.
  struggleSessionEndTask = Pending{};
  struggleLastDestination.reset();
  struggleLastDestinationTime.reset();
  struggleStartTime.reset();
}

// --- Search abandonment and search terms ---------------------------------------------

runtime::Task<void> Analytics::searchTextChanged(std::string text) {
  co_await hop();
  // The running timer is what marks an open search, so this test has to come before the cancel
  // below. Clearing a field whose search was already reported sends nothing.
  if (text.empty() && searchSessionEndTask.isSet())
    reportSearchAbandonment(SearchAbandonmentState::searchCleared);
  cancel(searchSessionEndTask);
  uint64_t generation = nextGeneration();
  searchSessionEndTask.generation = generation;
  // Each text starts the wait anew: changes at 0 s and 30 s time out at 150 s.
  searchSessionEndTask.timer =
      runtime::Timer::oneShot(searchSessionTimeOut, executor(), [weak = weak_from_this(), generation] {
        auto self = weak.lock();
        if (self && self->searchSessionEndTask.generation == generation)
          self->reportSearchAbandonment(SearchAbandonmentState::timeOut);
      });
}

void Analytics::reportSearchAbandonment(SearchAbandonmentState state) {
  // Unsets the slot first, so that one search is not reported both as cleared and as timed out.
  cancel(searchSessionEndTask);
  platform::analytics::send(AnalyticsEvents::searchAbandonment,
                            {{AnalyticsKeys::state, std::string(state.rawValue())}});
}

runtime::Task<void> Analytics::searchQueryChanged(std::string text) {
  co_await hop();
  // A text that extends the current one belongs to the same query: "blu" then "blue" is one query,
  // recorded as "blue". "wifi" after that, or going back to "blu", ends it first.
  if (ombrelSearchQuery && !text.starts_with(*ombrelSearchQuery)) endSearchQueryIsolated();
  ombrelSearchQuery = std::move(text);
}

runtime::Task<void> Analytics::endSearchQuery() {
  co_await hop();
  endSearchQueryIsolated();
}

void Analytics::endSearchQueryIsolated() {
  // Ending twice is harmless: the query is reset below, so the second call returns here.
  if (!ombrelSearchQuery) return;
  // What the user typed stays out of persistent logs.
  if (ombrelResults.empty()) {
    appLogPrivate("OMBREL '" + *ombrelSearchQuery + "' no results selected", LogLevel::Debug);
  } else {
    appLog("OMBREL reporting clickedOnResults: '" + describeList(ombrelResults) + "'", LogLevel::Debug);
  }
  // Sent before the two resets that empty what it reads. A query without a chosen row goes out
  // too, with an empty list.
  ombrelSource().send({*ombrelSearchQuery, ombrelResults});
  ombrelResults.clear();
  ombrelSearchQuery.reset();
}

runtime::Task<void> Analytics::searchResultSelected(std::string bundleID, std::string label, int64_t index,
                                                    std::string anchor) {
  co_await hop();
  // The separator is added even for an empty anchor, which gives an id ending in ":".
  std::string bundleIDwithAnchor = bundleID + ":" + anchor;
  addClickedResult({bundleIDwithAnchor, std::move(label), index}, bundleIDwithAnchor);
}

runtime::Task<void> Analytics::searchResultSelected(std::string url, std::string label, int64_t index) {
  co_await hop();
  addClickedResult({url, std::move(label), index}, url);
}

void Analytics::addClickedResult(ClickedResult result, std::string_view printedAnchor) {
  appLogPrivate("OMBREL adding clickedOnResult for query: " + ombrelSearchQuery.value_or("") +
                    " with label:" + result.searchResultTitle + " index:" + std::to_string(result.index) +
                    " anchor:" + std::string(printedAnchor),
                LogLevel::Info);
  // Moved last, because the log line above still reads the title and the index.
  ombrelResults.push_back(std::move(result));
}

}  // namespace mendrel
