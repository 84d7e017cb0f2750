/*
 * Tests the model against a real preferences store and the trimming function on its own. Visits go
 * in through a subject and take effect when the runtime has run its posted work; the results are
 * read from the model and from the written file. The trimming cases are built as full logs of 50
 * entries with one visit added.
 */
#include "Tessaly/SearchSuggestionsModel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/center/RzCenter.h"
#include "app/testing/TestWindowSide.h"
#include "platform/observe/PassthroughSubject.h"
#include "platform/plist/Value.h"
#include "platform/prefs/Store.h"

namespace mendrel {
namespace {

using Log = std::vector<std::string>;

// Repeats the pattern up to n entries: B, A, A with n 5 gives B, A, A, B, A. The pattern must not
// be empty when n is above zero.
Log cycle(const Log& pattern, size_t n) {
  Log out;
  for (size_t i = 0; i < n; ++i) out.push_back(pattern[i % pattern.size()]);
  return out;
}

// Logs run newest first, so the entry added at the end is the oldest.
Log plus(Log log, const std::string& last) {
  log.push_back(last);
  return log;
}

class SuggestionsModelTest : public ::testing::Test {
 protected:
  // Comes first because the store reference and the domain below are taken from the platform it
  // sets up.
  TestWindowSide tp;
  platform::observe::PassthroughSubject<std::string> visits;
  platform::prefs::Store& store = platform::prefs::store();
  const std::string domain = store.applicationDomain();

  std::shared_ptr<SearchSuggestionsModel> make() { return SearchSuggestionsModel::make(visits.publisher()); }

  // What the preference file holds after the store has written it out.
  platform::plist::Dictionary storedFile() {
    // The store returns an error or nothing, so false here means that the write succeeded.
    EXPECT_FALSE(store.synchronize(domain));
    auto value = platform::plist::readFile(store.userFile(domain, platform::prefs::Host::Any));
    EXPECT_TRUE(value.ok());
    return value.ok() && value->dictionary() ? *value->dictionary() : platform::plist::Dictionary{};
  }
};

TEST_F(SuggestionsModelTest, VisitsFromThePublisherAreStoredAndRankedWithoutBlocklistOrSelectedPane) {
  auto model = make();
  // Each default pane occurs once, so the ranking falls back to log order.
  EXPECT_EQ(model->suggestions(), model->defaultRecentPanes);

  for (const char* id : {"X", "Y", "X", "com.velmora.mendrel.GeneralSettings", "", "Z", "Y", "X"})
    visits.send(id);
  EXPECT_EQ(model->recentPanes(), model->defaultRecentPanes) << "visits are applied on the main actor";
  tp.runtime().runUntilIdle();

  // The newest visit comes first, so the recorded visits X, Y, X, Z, Y, X appear reversed, ahead
  // of the defaults.
  Log expectedLog = {"X", "Y", "Z", "X", "Y", "X"};
  expectedLog.insert(expectedLog.end(), model->defaultRecentPanes.begin(), model->defaultRecentPanes.end());
  EXPECT_EQ(model->recentPanes(), expectedLog) << "blocklisted and empty identifiers are not recorded";

  auto file = storedFile();
  ASSERT_TRUE(file.contains("recentPanes"));
  EXPECT_EQ(file.at("recentPanes").stringArray(), expectedLog);
  ASSERT_TRUE(file.contains("recentPanesVersion") && file.at("recentPanesVersion").integer());
  EXPECT_EQ(*file.at("recentPanesVersion").integer(), 1);

  const auto& d = model->defaultRecentPanes;
  // X has 3 visits, Y 2 and Z 1. The defaults tie with Z at 1 but stand later in the log, and two
  // of them fit within five.
  EXPECT_EQ(model->suggestions(), (Log{"X", "Y", "Z", d[0], d[1]}));
  RzCenter::shared().selectedBundleID = "X";
  // The selected pane is left out before the list is cut to five, so a third default moves up.
  EXPECT_EQ(model->suggestions(), (Log{"Y", "Z", d[0], d[1], d[2]}));
}

TEST_F(SuggestionsModelTest, EqualCountsRankByFirstPositionAndStoredBlocklistedPanesAreNeverSuggested) {
  auto model = make();
  // Setting the log directly skips the filter for visits. The blocklisted pane has the most
  // entries, 3, and still must not appear; Y and X tie at 2 and Y comes first.
  model->setRecentPanes({"com.velmora.Family-Settings.extension", "Y", "X", "Y", "X",
                         "com.velmora.Family-Settings.extension", "com.velmora.Family-Settings.extension"});
  EXPECT_EQ(model->suggestions(), (Log{"Y", "X"}));
}

TEST_F(SuggestionsModelTest, StoredLogIsReadBackOnlyAsStringsWithVersionOne) {
  struct Case {
    const char* name;
    std::optional<platform::plist::Value> version;
    platform::plist::Value panes;
    bool accepted;
  };
  const platform::plist::Array strings{platform::plist::Value("A"), platform::plist::Value("B")};
  const platform::plist::Array mixed{platform::plist::Value("A"), platform::plist::Value(int64_t(2))};
  const std::vector<Case> cases = {
      {"version 1", platform::plist::Value(int64_t(1)), strings, true},
      {"no version", std::nullopt, strings, false},
      {"version 2", platform::plist::Value(int64_t(2)), strings, false},
      {"version as text", platform::plist::Value("1"), strings, false},
      {"a string, not a list", platform::plist::Value(int64_t(1)), platform::plist::Value("A"), false},
      {"a list with a number", platform::plist::Value(int64_t(1)), mixed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the version from the case before would still be stored, and "no version" would
    // not test what it says.
    ASSERT_FALSE(store.remove("recentPanesVersion", domain));
    if (c.version) ASSERT_FALSE(store.set("recentPanesVersion", *c.version, domain));
    ASSERT_FALSE(store.set("recentPanes", c.panes, domain));
    // The preferences are read in the constructor, so each case needs a new model.
    auto model = make();
    // One number in the list rejects all of it; the valid "A" beside it is not kept.
    EXPECT_EQ(model->recentPanes(), c.accepted ? (Log{"A", "B"}) : model->defaultRecentPanes);
  }
}

TEST(SuggestionsLogTest, TrimmingAtFiftyEntries) {
  struct Case {
    const char* name;
    Log old;  // 50 entries, newest first
    std::string visit;
    size_t removed;  // index into visit + old of the entry that goes
  };
  // After the visit A the newest 50 hold A 33 times and B 17 times. The last A is at index 47 of
  // the old log, so at 48 with the visit in front.
  Log twoPanes = plus(cycle({"B", "A", "A"}, 49), "C");  // newest 50 after the visit: A most, B; then C
  Log twoPanesWithC = twoPanes;
  // Index 10 held an A, so C now also occurs among the newest 50 and trimming the oldest entry
  // does not lose that pane.
  twoPanesWithC[10] = "C";
  // In the tie A and B have 25 entries each; the last B is at 48 and the last A at 49, so 49 goes.
  // With four panes A leads with 14 entries, the last also at 49.
  const std::vector<Case> cases = {
      {"five panes among the newest fifty: the oldest goes", cycle({"P1", "P2", "P3", "P4", "P5"}, 50), "P1",
       50},
      {"two panes, oldest elsewhere: A's last occurrence goes", twoPanes, "A", 48},
      {"the oldest pane also among the newest fifty: the oldest goes", twoPanesWithC, "A", 50},
      {"a tie: the later of the last occurrences goes", plus(cycle({"A", "B"}, 49), "C"), "B", 49},
      {"four panes is still few", plus(cycle({"A", "B", "C", "D"}, 49), "E"), "A", 49},
      {"the oldest pane equal to the newest fifty's only pane", plus(cycle({"A"}, 49), "A"), "A", 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.old.size(), 50u);
    Log expected = c.old;
    // The visit goes in before the erase because the removed index counts it as position 0.
    expected.insert(expected.begin(), c.visit);
    expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(c.removed));
    EXPECT_EQ(appendingVisit(c.visit, c.old), expected);
  }
  EXPECT_EQ(appendingVisit("A", {"B"}), (Log{"A", "B"})) << "a short log only grows";
}

}  // namespace
}  // namespace mendrel
