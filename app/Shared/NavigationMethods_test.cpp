/*
 * Checks that the abandonment states and their raw strings convert both ways, and that
 * analyticsBundleID shortens identifiers to the form events report. Both tests are tables of
 * literal inputs and expected results, so a changed spelling or cut shows up as a failing row.
 */
#include "app/Shared/NavigationMethods.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace mendrel {

namespace {

TEST(SearchAbandonmentStateTest, RawValuesBuildBackExactly) {
  const std::pair<SearchAbandonmentState, std::string_view> cases[] = {
      {SearchAbandonmentState::timeOut, "timeOut"},
      {SearchAbandonmentState::searchCleared, "searchCleared"},
      {SearchAbandonmentState::appQuit, "appQuit"},
  };
  // The set goes through the std::hash specialization, which hashes the raw value; three entries
  // at the end show that no two states compare equal.
  std::unordered_set<SearchAbandonmentState> seen;
  for (const auto& [state, raw] : cases) {
    EXPECT_EQ(state.rawValue(), raw);
    EXPECT_EQ(SearchAbandonmentState::fromRawValue(raw), state);
    seen.insert(state);
  }
  EXPECT_EQ(seen.size(), 3u);
  // Near misses in case, spacing and length, the empty text included, must give none rather than
  // the closest state.
  for (const char* wrong : {"timeout", "TimeOut", "search cleared", "", "appQuit "}) {
    EXPECT_EQ(SearchAbandonmentState::fromRawValue(wrong), std::nullopt) << wrong;
  }
}

TEST(AnalyticsBundleIDTest, CutsKeyPersonalityAndQuery) {
  const std::string battery = "com.velmora.Battery-Settings.extension";
  const std::string pressmark = "com.velmora.Pressmark-Settings.extension";
  const std::pair<std::string, std::string> cases[] = {
      {"com.example.pane&anchor&Title", "com.example.pane"},
      {"com.example.pane", "com.example.pane"},
      {"com.example.pane*UUID-1?q=1", "com.example.pane"},
      {battery + "*UUID-1?q=1", battery + "*UUID-1"},
      {pressmark + "*UUID-2&key", pressmark + "*UUID-2"},
      // The "*" inside the query cuts s1 short of the special identifier.
      {battery + "?q=a*b", battery},
      {"com.example.pane?q&key*x", "com.example.pane"},
      {"com.example.pane&key*x?q", "com.example.pane"},
      {battery, battery},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(analyticsBundleID(input), expected) << input;
}

}  // namespace

}  // namespace mendrel
