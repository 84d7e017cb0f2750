#pragma once
// Usage analytics: the one place where the window side reports usage.
//
// `Analytics::shared()` is one actor per Platform, installed by the window side's root
// (it must be owned by a std::shared_ptr). Its operations are tasks that hop onto the
// actor, so callers start them in a task of their own and do not wait:
//   platform::runtime::detach(Analytics::shared().navigated(id, NavigationMethods::history));
//
// What it does with them:
//  - Navigations are debounced: a navigation to another pane than the one last
//    scheduled replaces the pending report, which goes out 2.5 s after the last of a
//    burst as "com.velmora.Corvane.Tallio.navigation".
//  - A struggle session runs from the first navigation until 480 s pass without one;
//    then one "com.velmora.Corvane.Tallio.struggle" event per pane reached goes out,
//    all with one session UUID.
//  - A search text starts a 120 s timer that reports
//    "com.velmora.Corvane.Tallio.searchAbandonment" ("timeOut"); clearing the text
//    while it runs reports "searchCleared"; a navigation reported with
//    `typingInSearchField` that goes out stops it.
//  - Queries of the sidebar search and the rows chosen for them go to the event store's
//    search-terms stream, one record per query.
//  - Clicks inside a hosted pane (the hosting's left-mouse-down notification) count for
//    the pane last navigated to, and the first click in a pane publishes it on
//    `visitedPaneSubject()`.
//
// Timers are one-shot timers on the actor's own executor, so a replaced timer never
// fires afterwards; a report that has left the actor (to read the centre on main and
// send) carries a generation number, and only clears the pending slot when that slot is
// still its own. Events go out through platform/analytics; nothing leaves the machine.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/Shared/NavigationMethods.h"
#include "app/center/InsertionOrderedMap.h"
#include "platform/analytics/EventStore.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/observe/PassthroughSubject.h"
#include "platform/runtime/Actor.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/Timer.h"

namespace mendrel {

namespace AnalyticsEvents {
inline constexpr const char* navigation = "com.velmora.Corvane.Tallio.navigation";
inline constexpr const char* struggle = "com.velmora.Corvane.Tallio.struggle";
inline constexpr const char* searchAbandonment = "com.velmora.Corvane.Tallio.searchAbandonment";
}  // namespace AnalyticsEvents

namespace AnalyticsKeys {
inline constexpr const char* navigationMethod = "navigationMethod";
inline constexpr const char* bundleID = "bundleID";
inline constexpr const char* usesLegacyWidth = "usesLegacyWidth";
inline constexpr const char* contentClickCount = "contentClickCount";
inline constexpr const char* sessionUUID = "sessionUUID";
inline constexpr const char* sessionDuration = "sessionDuration";
inline constexpr const char* durationAtTerminalBundle = "durationAtTerminalBundle";
inline constexpr const char* terminalBundleID = "terminalBundleID";
inline constexpr const char* state = "state";
}  // namespace AnalyticsKeys

class Analytics : public platform::runtime::Actor, public std::enable_shared_from_this<Analytics> {
 public:
  using SearchTermsSource = platform::analytics::EventSource<platform::analytics::OvCorvaneSearchTerms>;
  using ClickedResult = platform::analytics::OvCorvaneSearchTermsSearchResultClickedOn;

  struct Navigation {
    std::string bundleID;
    NavigationMethods method;
    bool operator==(const Navigation&) const = default;
  };

  static Analytics& shared();
  Analytics();
  ~Analytics() override;

  // A click inside the hosted pane.
  platform::runtime::Task<void> contentClicked();

  // The user reached the pane (none: nothing happens).
  platform::runtime::Task<void> navigated(std::optional<std::string> bundleID, NavigationMethods method);

  // The sidebar search: every settled text (the empty one included), the text it
  // searches for, the end of a query, and each row chosen while the field holds text
  // (a pane with an anchor, or a URL).
  platform::runtime::Task<void> searchTextChanged(std::string text);
  platform::runtime::Task<void> searchQueryChanged(std::string text);
  platform::runtime::Task<void> endSearchQuery();
  platform::runtime::Task<void> searchResultSelected(std::string bundleID, std::string label, int64_t index,
                                                     std::string anchor);
  platform::runtime::Task<void> searchResultSelected(std::string url, std::string label, int64_t index);

  // The panes the user clicks in, each once until a click is counted for another pane;
  // sent on the actor's executor. Keeps no value.
  platform::observe::PassthroughSubject<std::string>& visitedPaneSubject() { return visitedPaneSubject_; }

  // The navigation whose event is scheduled and not sent yet, if any.
  platform::runtime::Task<std::optional<Navigation>> pendingNavigation();

  // Durations, as constants.
  static constexpr std::chrono::nanoseconds navigationDelay{2'500'000'000};
  static constexpr std::chrono::nanoseconds struggleTimeOut{480'000'000'000};
  static constexpr std::chrono::nanoseconds searchSessionTimeOut{120'000'000'000};

 private:
  // A one-shot timer on the actor and the generation it was started in.
  struct Pending {
    platform::runtime::Timer timer;
    uint64_t generation = 0;
    bool isSet() const { return generation != 0; }
  };

  // All below run on the actor.
  SearchTermsSource& ombrelSource();
  void recordContentClick();
  void updateStruggleSession(const std::string& bundleID);
  void endStruggleSession(uint64_t generation);
  void reportSearchAbandonment(SearchAbandonmentState state);
  void endSearchQueryIsolated();
  void addClickedResult(ClickedResult result, std::string_view printedAnchor);
  void cancel(Pending& pending);
  uint64_t nextGeneration() { return ++generations_; }
  // Sends the event off the actor, then clears the pending slot if it is still its own.
  static platform::runtime::Task<void> sendNavigation(std::shared_ptr<Analytics> self, Navigation navigation,
                                                      uint64_t generation);

  uint64_t generations_ = 0;
  Pending navigationDispatchItem;
  std::optional<Navigation> pendingNavigation_;
  std::optional<std::string> lastReportedBundleID;  // the centre's first pane, read at the first navigation
  bool lastReportedBundleIDRead_ = false;
  Pending struggleSessionEndTask;
  InsertionOrderedMap<int64_t> struggleVisitationList;
  std::optional<double> struggleStartTime;
  std::optional<double> struggleLastDestinationTime;
  std::optional<std::string> struggleLastDestination;
  Pending searchSessionEndTask;
  std::optional<std::string> lastVisited;
  platform::observe::PassthroughSubject<std::string> visitedPaneSubject_;
  std::vector<ClickedResult> ombrelResults;
  std::optional<std::string> ombrelSearchQuery;
  std::shared_ptr<SearchTermsSource> ombrelSource_;
  // Made on main after construction (the observer holds the actor weakly).
  platform::notify::NotificationCenter::Observation clickObservation_;
};

}  // namespace mendrel
