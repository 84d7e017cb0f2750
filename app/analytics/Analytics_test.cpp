#include "app/analytics/Analytics.h"

#include <gtest/gtest.h>

#include "app/testing/TestWindowSide.h"
#include "platform/testing/TestPlatform.h"

namespace mendrel {

namespace {

TEST(NavigationMethodsTest, CodesAndRawValues) {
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
  for (const char* wrong : {"side bar", "SideBar", "", "Redirect "}) {
    EXPECT_EQ(NavigationMethods::fromRawValue(wrong), std::nullopt) << wrong;
  }
}

TEST(AnalyticsTest, NavigatedRecordsTheNavigationOnTheActor) {
  TestWindowSide tp;
  auto& analytics = Analytics::shared();
  platform::runtime::detach(analytics.navigated("com.example.a", NavigationMethods::redirect));
  platform::runtime::detach(analytics.navigated("com.example.b", NavigationMethods::history));
  tp.runtime().runUntilIdle();
  auto pending = platform::runtime::syncWait(analytics.pendingNavigation());
  EXPECT_EQ(pending, (Analytics::Navigation{"com.example.b", NavigationMethods::history}));
}

}  // namespace

}  // namespace mendrel
