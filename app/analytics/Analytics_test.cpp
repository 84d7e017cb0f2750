/*
 * Checks how Analytics turns navigations, clicks and search input into events, with time moved by
 * hand on a virtual clock. The fixture installs recording backends beside a window side; its
 * helpers start work and drain what is ready, and debounces and time-outs fall due only when the
 * clock is advanced. Navigation, struggle and abandonment events are read back from the reporter,
 * search records from the store. State carries over between the steps of a test, so moving a step
 * changes the sums that later expectations rest on.
 */
#include "app/analytics/Analytics.h"

#include <gtest/gtest.h>

#include <set>

#include "app/center/RzCenter.h"
#include "app/testing/TestBundleFixtures.h"
#include "app/testing/TestWindowSide.h"
#include "platform/analytics/AnalyticsReporter.h"
#include "platform/analytics/EventStore.h"
#include "platform/extensions/HostingTypes.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/testing/TestPlatform.h"

namespace mendrel {

namespace {

using namespace std::chrono_literals;
using platform::analytics::AnalyticsEvent;
using platform::analytics::Fields;
using platform::analytics::OvCorvaneSearchTerms;
using platform::analytics::RecordingAnalyticsReporter;
using platform::analytics::RecordingEventStore;
namespace runtime = platform::runtime;

// What RzCenter::initialBundleID() gives by default; with the UpdatedPrimaryListOrdering flag set
// it gives kGeneral instead. The first-pane tests assert both before relying on them.
constexpr const char* kAppearance = "com.velmora.Appearance-Settings.extension";
constexpr const char* kGeneral = "com.velmora.mendrel.GeneralSettings";

TEST(NavigationMethodsTest, CodesAndRawValues) {
  // The row order is part of the check: the loop expects codes to count up from 0 in this order,
  // so redirect, the ninth row, has code 8.
  const std::pair<NavigationMethods, std::string_view> cases[] = {
      {NavigationMethods::quenbySearch, "Quenby Search"},
      {NavigationMethods::viewMenu, "View Menu"},
      {NavigationMethods::sidebar, "Side Bar"},
      {NavigationMethods::typingInSearchField, "Typing in Search Field"},
      {NavigationMethods::searchSuggestion, "Search Suggestion"},
      {NavigationMethods::openViaURL, "Open via URL"},
      {NavigationMethods::prefPaneBundlePath, "Pref Pane bundle path"},
      {NavigationMethods::dock, "Dock"},
      {NavigationMethods::redirect, "Redirect"},
      {NavigationMethods::history, "History"},
  };
  int code = 0;
  for (auto [method, raw] : cases) {
    EXPECT_EQ(method.code(), code++);
    EXPECT_EQ(method.rawValue(), raw);
    EXPECT_EQ(NavigationMethods::fromRawValue(raw), method);
  }
  EXPECT_EQ(NavigationMethods(NavigationMethods::redirect).code(), 8);
  // The lookup is exact: a different case, a missing inner space, a trailing space and an empty
  // text each give no method.
  for (const char* wrong : {"side bar", "SideBar", "", "Redirect "}) {
    EXPECT_EQ(NavigationMethods::fromRawValue(wrong), std::nullopt) << wrong;
  }
}

TEST(AnalyticsIdentifiersTest, ShortenedIdentifiersAndAbandonmentStates) {
  // The result ends at the first '?' or '&'. A "*p1" part before that point survives for the
  // Battery and Pressmark identifiers but is dropped from com.example.a. A '*' after the cut, as
  // in "?q=*x", plays no part.
  const std::pair<const char*, const char*> cases[] = {
      {"com.example.a&Key", "com.example.a"},
      {"com.velmora.Battery-Settings.extension*p1?q=1", "com.velmora.Battery-Settings.extension*p1"},
      {"com.velmora.Pressmark-Settings.extension*p1&Key", "com.velmora.Pressmark-Settings.extension*p1"},
      {"com.example.a*p1?q=1", "com.example.a"},
      {"com.velmora.Battery-Settings.extension?q=*x", "com.velmora.Battery-Settings.extension"},
      {"com.example.a?q&k*p", "com.example.a"},
      {"com.example.a&k*p?q", "com.example.a"},
      {"", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(analyticsBundleID(in), out) << in;

  for (auto [state, raw] : {std::pair{SearchAbandonmentState::timeOut, "timeOut"},
                            std::pair{SearchAbandonmentState::searchCleared, "searchCleared"},
                            std::pair{SearchAbandonmentState::appQuit, "appQuit"}}) {
    EXPECT_EQ(SearchAbandonmentState(state).rawValue(), raw);
    EXPECT_EQ(SearchAbandonmentState::fromRawValue(raw), SearchAbandonmentState(state));
  }
  // Matching is case-sensitive, so "timeout" does not stand for "timeOut".
  EXPECT_EQ(SearchAbandonmentState::fromRawValue("timeout"), std::nullopt);
}

TEST(AnalyticsTest, NavigatedRecordsTheNavigationOnTheActor) {
  TestWindowSide tp;
  auto& analytics = Analytics::shared();
  platform::runtime::detach(analytics.navigated("com.example.a", NavigationMethods::redirect));
  platform::runtime::detach(analytics.navigated("com.example.b", NavigationMethods::history));
  // Both navigations run without the clock moving, so neither report has left yet and the second
  // has replaced the first in the pending slot.
  tp.runtime().runUntilIdle();
  auto pending = platform::runtime::syncWait(analytics.pendingNavigation());
  EXPECT_EQ(pending, (Analytics::Navigation{"com.example.b", NavigationMethods::history}));
}

// The window side with recording analytics backends, on the virtual clock.
class AnalyticsEventsTest : public ::testing::Test {
 protected:
  // Members are initialized in declaration order: the window side exists before the recorders are
  // installed and before Analytics::shared() is first reached through the fixture. Keep tp first.
  TestWindowSide tp;
  std::shared_ptr<RecordingAnalyticsReporter> reporter = RecordingAnalyticsReporter::install();
  std::shared_ptr<RecordingEventStore> store = RecordingEventStore::install();
  Analytics& analytics = Analytics::shared();

  // Starts the task and runs it as far as it gets without time passing. A task that sleeps is
  // still suspended when this returns, and a later advance() resumes it.
  void run(runtime::Task<void> task) {
    runtime::detach(std::move(task));
    tp.runtime().runUntilIdle();
  }
  void navigate(std::optional<std::string> id, NavigationMethods method = NavigationMethods::sidebar) {
    run(analytics.navigated(std::move(id), method));
  }
  // Posts the click as a notification, then drains, so that work the notification starts is done
  // before the next step of the test.
  void click() {
    platform::notify::NotificationCenter::defaultCenter().post(
        Settings::kRemoteViewControllerServiceViewReceivedLeftMouseDownNotification);
    tp.runtime().runUntilIdle();
  }
  void advance(runtime::Duration d) { tp.runtime().advance(d); }

  std::vector<AnalyticsEvent> events(const char* name) { return reporter->events(name); }
  // The "bundleID" of each navigation event.
  std::vector<std::string> navigations() {
    std::vector<std::string> out;
    for (const auto& e : events(AnalyticsEvents::navigation))
      out.push_back(std::get<std::string>(e.fields.at("bundleID")));
    return out;
  }
  std::vector<std::string> abandonments() {
    std::vector<std::string> out;
    for (const auto& e : events(AnalyticsEvents::searchAbandonment))
      out.push_back(std::get<std::string>(e.fields.at("state")));
    return out;
  }
};

TEST_F(AnalyticsEventsTest, ABurstOfNavigationsSendsOneEventForTheLastPane) {
  navigate("com.velmora.a");
  advance(1s);
  navigate("com.velmora.b&Key", NavigationMethods::viewMenu);
  advance(2499ms);
  EXPECT_TRUE(events(AnalyticsEvents::navigation).empty());
  advance(1ms);
  EXPECT_EQ(events(AnalyticsEvents::navigation),
            (std::vector<AnalyticsEvent>{{AnalyticsEvents::navigation,
                                          {{"navigationMethod", std::string("View Menu")},
                                           {"bundleID", std::string("com.velmora.b")}}}}));
  // Sending the event empties the pending slot.
  EXPECT_EQ(runtime::syncWait(analytics.pendingNavigation()), std::nullopt);

  // A, B, A again: one event, for A. A repeat of the pane last scheduled neither
  // schedules nor pushes the pending event back.
  reporter->clear();
  navigate("com.velmora.a");
  advance(1s);
  navigate("com.velmora.b");
  advance(1s);
  navigate("com.velmora.a");
  advance(1s);
  // The event is due 2.5 s after the a at 2 s, which is 4.5 s and exactly where the next advance
  // ends. Had this repeat at 3 s restarted the wait, it would be due at 5.5 s and the expectation
  // would fail.
  navigate("com.velmora.a");
  advance(1500ms);
  EXPECT_EQ(navigations(), std::vector<std::string>{"com.velmora.a"});
  // The pane last scheduled is remembered after its event has gone out, so the repeat sends
  // nothing. A navigation without an identifier sends nothing either.
  navigate("com.velmora.a");
  navigate(std::nullopt);
  advance(10s);
  EXPECT_EQ(navigations(), std::vector<std::string>{"com.velmora.a"});
}

// The rule changes at 1 s and the event leaves at 1 + 1.5 = 2.5 s carrying the new value, so the
// field is read on sending, not on navigating. The com.velmora.b event in the burst test has no
// such field.
TEST_F(AnalyticsEventsTest, OtherPanesCarryTheWidthRuleAsItIsWhenTheEventGoesOut) {
  navigate("org.example.legacy*p&Key", NavigationMethods::openViaURL);
  advance(1s);
  RzCenter::shared().usesLegacyWidth.set(true);  // the centre's rule after the pane loaded
  advance(1500ms);
  EXPECT_EQ(events(AnalyticsEvents::navigation),
            (std::vector<AnalyticsEvent>{{AnalyticsEvents::navigation,
                                          {{"navigationMethod", std::string("Open via URL")},
                                           {"bundleID", std::string("org.example.legacy")},
                                           {"usesLegacyWidth", true}}}}));
}

TEST_F(AnalyticsEventsTest, TheFirstPaneIsTheCentresInitialPane) {
  // The centre's first pane is Appearance here: navigating to it sends nothing.
  ASSERT_EQ(RzCenter::initialBundleID(), kAppearance);
  // The initial pane counts as already reported, so 3 s, longer than the 2.5 s debounce, pass
  // without an event.
  navigate(kAppearance);
  advance(3s);
  EXPECT_TRUE(navigations().empty());
  navigate(kGeneral);
  advance(3s);
  EXPECT_EQ(navigations(), std::vector<std::string>{kGeneral});
}

// Does not use the fixture, whose members reach Analytics::shared() before a test body runs. Here
// the flag file is written before the initial pane is asked for and before analytics is used.
TEST(AnalyticsFirstPaneTest, WithTheNewTopLevelOrderAppearanceIsReportedAtOnce) {
  TestWindowSide tp;
  tp.writeFile("/etc/featureflags.plist",
               fixtures::xml(platform::plist::Dictionary{
                   {"MendrelApp", platform::plist::Dictionary{{"UpdatedPrimaryListOrdering", true}}}}));
  auto reporter = RecordingAnalyticsReporter::install();
  ASSERT_EQ(RzCenter::initialBundleID(), kGeneral);
  // General is now the initial pane and sends nothing; Appearance differs from it and is sent.
  // Each gets 3 s, so neither supersedes the other within the debounce, and one event in all is
  // expected.
  for (const char* id : {kGeneral, kAppearance}) {
    runtime::detach(Analytics::shared().navigated(id, NavigationMethods::sidebar));
    tp.runtime().advance(3s);
  }
  auto sent = reporter->events(AnalyticsEvents::navigation);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].fields.at("bundleID"), platform::analytics::FieldValue(std::string(kAppearance)));
}

// The identifier is taken by value so that it lives in the coroutine across the sleep. Analytics
// is held by reference and must outlive the task.
runtime::Task<void> navigateAfter(runtime::Duration delay, Analytics& analytics, std::string id) {
  co_await runtime::sleep(delay);
  co_await analytics.navigated(std::move(id), NavigationMethods::sidebar);
}

TEST_F(AnalyticsEventsTest, ANavigationAtTheDebouncesEdgeKeepsItsOwnPendingEvent) {
  // B arrives on the actor after A's report has left it and before that report comes
  // back to clear the pending slot: the slot then holds B's report, which C replaces.
  run(navigateAfter(2500ms, analytics, "com.velmora.b"));
  navigate("com.velmora.a");
  advance(2500ms);
  EXPECT_EQ(navigations(), std::vector<std::string>{"com.velmora.a"});
  // A's report, on coming back, must leave the slot alone when it holds another report. If it
  // cleared the slot here, C would find nothing to replace and B's event could go out as well.
  EXPECT_EQ(runtime::syncWait(analytics.pendingNavigation()),
            (Analytics::Navigation{"com.velmora.b", NavigationMethods::sidebar}));
  navigate("com.velmora.c");
  advance(10s);
  EXPECT_EQ(navigations(), (std::vector<std::string>{"com.velmora.a", "com.velmora.c"}));
}

// A session ends 480 s after its last navigation and then sends one event for each distinct
// identifier, in order of first visit. Navigations fall at 0, 100, 200, 500 and 979.999 s, so the
// events leave at 979.999 + 480 = 1459.999 s.
TEST_F(AnalyticsEventsTest, AQuietSessionSendsOneStruggleEventPerPane) {
  click();  // before any navigation: counts nowhere
  navigate("com.example.a&Key");
  click();
  advance(100s);
  navigate("com.velmora.b");
  click();
  click();
  advance(100s);
  navigate("com.example.a&Key");
  click();
  advance(300s);
  navigate("com.example.a");  // another entry than the one with the key
  advance(479999ms);          // just short of the time-out: this navigation extends the session
  EXPECT_TRUE(events(AnalyticsEvents::struggle).empty());
  // Navigating again to the same pane also restarts the time-out, although such a repeat sends no
  // navigation event of its own.
  navigate("com.example.a");
  advance(479999ms);
  EXPECT_TRUE(events(AnalyticsEvents::struggle).empty());
  advance(1ms);

  auto sent = events(AnalyticsEvents::struggle);
  ASSERT_EQ(sent.size(), 3u);
  const double session = 100 + 100 + 300 + 479.999 + 480;
  // Clicks add up over visits: the first pane has one at 0 s and one at 200 s, so 2. Identifiers
  // keep their "&Key" here, unlike in navigation events, which makes the last row a separate entry
  // with no clicks.
  const std::tuple<const char*, int64_t> expected[] = {
      {"com.example.a&Key", 2}, {"com.velmora.b", 2}, {"com.example.a", 0}};
  std::string uuid = std::get<std::string>(sent[0].fields.at("sessionUUID"));
  EXPECT_EQ(uuid.size(), 36u);
  // 36 characters are 32 hexadecimal digits and 4 hyphens; this line adds that the letters among
  // them are not lower case.
  EXPECT_EQ(uuid.find_first_of("abcdef"), std::string::npos);
  for (size_t i = 0; i < sent.size(); ++i) {
    const Fields& f = sent[i].fields;
    // The lines below check six different fields, so together with this count an added field fails
    // the test too.
    EXPECT_EQ(f.size(), 6u);
    EXPECT_EQ(std::get<std::string>(f.at("bundleID")), std::get<0>(expected[i]));
    EXPECT_EQ(std::get<int64_t>(f.at("contentClickCount")), std::get<1>(expected[i]));
    EXPECT_EQ(std::get<std::string>(f.at("sessionUUID")), uuid);
    EXPECT_NEAR(std::get<double>(f.at("sessionDuration")), session, 1e-3);
    // Measured from the last navigation, the repeated one at 979.999 s, and not from the first
    // arrival at that pane at 500 s.
    EXPECT_NEAR(std::get<double>(f.at("durationAtTerminalBundle")), 480, 1e-3);
    EXPECT_EQ(std::get<std::string>(f.at("terminalBundleID")), "com.example.a");
  }

  // After the session: a click counts nowhere; the next session has its own UUID.
  reporter->clear();
  click();
  navigate("com.example.c");
  // One navigation starts the session and is also its last, so the whole session lasts just the
  // 480 s time-out.
  advance(480s);
  sent = events(AnalyticsEvents::struggle);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<int64_t>(sent[0].fields.at("contentClickCount")), 0);
  EXPECT_NE(std::get<std::string>(sent[0].fields.at("sessionUUID")), uuid);
  EXPECT_NEAR(std::get<double>(sent[0].fields.at("sessionDuration")), 480, 1e-3);
}

// Publishing is per visit, not per pane: the second click in a row adds nothing, but returning to
// the first pane and clicking publishes it again. The click before any navigation publishes
// nothing.
TEST_F(AnalyticsEventsTest, TheFirstClickInAPanePublishesIt) {
  // Declared before the subscription, which captures it by reference, so that it is destroyed
  // after it.
  std::vector<std::string> visited;
  auto sub = analytics.visitedPaneSubject().sink([&](const std::string& id) { visited.push_back(id); });
  click();
  navigate("com.example.a");
  click();
  click();
  navigate("com.example.b");
  click();
  navigate("com.example.a");
  click();
  EXPECT_EQ(visited, (std::vector<std::string>{"com.example.a", "com.example.b", "com.example.a"}));
}

// Each changed text restarts the 120 s wait. The last change comes at 20 s, so the time-out is due
// at 140 s; a wait counted from the first text would have ended at 120 s and failed the empty
// check at 139.999 s.
TEST_F(AnalyticsEventsTest, SearchTextsTimeOutOrAreCleared) {
  run(analytics.searchTextChanged("b"));
  advance(10s);
  run(analytics.searchTextChanged("bl"));
  advance(10s);
  run(analytics.searchTextChanged("blu"));
  advance(119999ms);
  EXPECT_TRUE(abandonments().empty());
  advance(1ms);
  EXPECT_EQ(abandonments(), std::vector<std::string>{"timeOut"});

  // An empty text with no timer running only starts one; clearing while it runs
  // reports at once and starts it anew.
  reporter->clear();
  run(analytics.searchTextChanged(""));
  EXPECT_TRUE(abandonments().empty());
  run(analytics.searchTextChanged("wi"));
  run(analytics.searchTextChanged(""));
  EXPECT_EQ(abandonments(), std::vector<std::string>{"searchCleared"});
  // The clearing restarted the timer, so a second report follows 120 s later even though the text
  // is empty.
  advance(120s);
  EXPECT_EQ(abandonments(), (std::vector<std::string>{"searchCleared", "timeOut"}));
}

TEST_F(AnalyticsEventsTest, ARowChosenWhileTypingStopsTheAbandonmentTimerOnceItsEventGoesOut) {
  run(analytics.searchTextChanged("wi"));
  navigate("com.velmora.wifi", NavigationMethods::typingInSearchField);
  // The navigation's event leaves at 2.5 s and stops the timer. The next 200 s go well past the
  // 120 s at which it would have reported.
  advance(2500ms);
  advance(200s);
  EXPECT_TRUE(abandonments().empty());

  // Superseded within 2.5 s by another navigation: the timer keeps running.
  run(analytics.searchTextChanged("bl"));
  navigate("com.velmora.bluetooth", NavigationMethods::typingInSearchField);
  advance(1s);
  navigate("com.velmora.sound", NavigationMethods::sidebar);
  // 1 + 119 = 120 s after the text. The sidebar navigation's own event went out at 3.5 s and did
  // not stop the timer, so the method of the event that is sent decides.
  advance(119s);
  EXPECT_EQ(abandonments(), std::vector<std::string>{"timeOut"});
}

TEST_F(AnalyticsEventsTest, QueriesBecomeSearchTermsRecordsWithTheirChosenRows) {
  // Left as it is: a row chosen while no query is open goes out with the next query.
  run(analytics.searchResultSelected("com.velmora.early", "Early", 3, "Top"));
  // Text that grows stays one query, so these three calls lead to a single record, under the
  // longest text, "blu".
  for (const char* text : {"b", "bl", "blu"}) run(analytics.searchQueryChanged(text));
  // The identifier and the anchor are joined with ':', which remains when the anchor is empty:
  // "com.velmora.bt:". The form below that takes a URL records it unchanged.
  run(analytics.searchResultSelected("com.velmora.bt", "Bluetooth", 0, ""));
  run(analytics.searchResultSelected(std::string("x-velmora.mendrel://com.velmora.bt?Devices"), "Devices",
                                     2));
  run(analytics.searchQueryChanged("bl"));  // shrinks: the longer query is done
  run(analytics.endSearchQuery());
  run(analytics.endSearchQuery());  // nothing open: nothing happens

  using Clicked = platform::analytics::OvCorvaneSearchTermsSearchResultClickedOn;
  EXPECT_EQ(store->records<OvCorvaneSearchTerms>(),
            (std::vector<OvCorvaneSearchTerms>{
                {"blu",
                 {Clicked{"com.velmora.early:Top", "Early", 3}, Clicked{"com.velmora.bt:", "Bluetooth", 0},
                  Clicked{"x-velmora.mendrel://com.velmora.bt?Devices", "Devices", 2}}},
                {"bl", {}}}));

  // The typed text is written only where private data may go.
  std::vector<std::string> lines;
  for (const auto& r : tp.log().records()) {
    // rfind with position 0 can match only at the start, so this skips messages that do not begin
    // with the prefix.
    if (r.message.rfind("OMBREL", 0) != 0) continue;
    lines.push_back(r.message);
    if (r.message.find("blu") != std::string::npos || r.message.find("'bl'") != std::string::npos)
      EXPECT_EQ(r.redacted.find("bl"), std::string::npos) << r.redacted;
  }
  // The row chosen before any query is logged with an empty query, hence the two spaces. The
  // second endSearchQuery() adds no line.
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          "OMBREL adding clickedOnResult for query:  with label:Early index:3 anchor:com.velmora.early:Top",
          "OMBREL adding clickedOnResult for query: blu with label:Bluetooth index:0 anchor:com.velmora.bt:",
          "OMBREL adding clickedOnResult for query: blu with label:Devices index:2 "
          "anchor:x-velmora.mendrel://com.velmora.bt?Devices",
          "OMBREL reporting clickedOnResults: '[{bundleIDwithAnchor: \"com.velmora.early:Top\", "
          "searchResultTitle: \"Early\", index: 3}, {bundleIDwithAnchor: \"com.velmora.bt:\", "
          "searchResultTitle: \"Bluetooth\", index: 0}, {bundleIDwithAnchor: "
          "\"x-velmora.mendrel://com.velmora.bt?Devices\", searchResultTitle: \"Devices\", index: 2}]'",
          "OMBREL 'bl' no results selected"}));
}

}  // namespace

}  // namespace mendrel
