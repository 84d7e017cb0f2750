/*
 * Fills search indexes from the test process, then runs the built qxfind as a separate process and
 * compares its exit status, stdout and stderr. Items are stored under the application identifier
 * set at that moment, so the order of the setting and the put calls decides which application owns
 * them. Each put waits for its indexing to finish, so the tool is started only after the items are
 * in.
 */
#include <gtest/gtest.h>

#include <future>

#include "platform/search/QxSearchableIndex.h"
#include "platform/testing/TestPlatform.h"

namespace {

using namespace platform;
using platform::testing::TestPlatform;

using ToolRun = platform::testing::ProcessOutput;

ToolRun qxfind(TestPlatform& tp, const std::vector<std::string>& args) {
  return platform::testing::runProcess(tp, platform::testing::binDir() / "qxfind", args);
}

// The three arguments are the three columns the tool prints for a hit. The title is given in
// English only.
search::QxSearchableItem item(std::string uid, std::string domain, std::string title) {
  search::QxSearchableItemAttributeSet a("com.velmora.mendrel.prefpane");
  a.title = search::QxLocalizedString({{"en", title}});
  return search::QxSearchableItem(std::move(uid), std::move(domain), std::move(a));
}

// Indexing reports back through the runtime, so the queue is run until idle before the result is
// checked. The handler holds `done` by reference and must have run before this function returns.
void put(TestPlatform& tp, const std::string& indexName, std::vector<search::QxSearchableItem> items) {
  search::QxSearchableIndex index(indexName);
  bool done = false;
  index.indexSearchableItems(std::move(items), [&](OptionalError e) {
    EXPECT_FALSE(e);
    done = true;
  });
  tp.runtime().runUntilIdle();
  ASSERT_TRUE(done);
}

// The first two items go in before the setting changes and are found under "com.velmora.mendrel".
// The third goes into an index of the same name as the second, but for "com.other.app", and must
// not show up in the first query although its title also begins with D.
TEST(Qxfind, PrintsTheHitsOfAnApplicationsIndexes) {
  TestPlatform tp;
  put(tp, "QxSearchableIndexExtension", {item("com.x*title", "com.x.title", "Display\tSettings")});
  put(tp, "com.velmora.settings", {item("com.y*title", "com.y.title", "Dock")});
  tp.setSetting("app.identifier", "com.other.app");
  put(tp, "com.velmora.settings", {item("other", "other", "Different app")});

  ToolRun r = qxfind(tp, {"--app", "com.velmora.mendrel", R"(title == "d*"cd)"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The lower-case "d*" with the flags cd finds both capitalised titles. The tab in
  // "Display\tSettings" comes out as a space, as it would otherwise look like a fourth column.
  EXPECT_EQ(r.out, "com.x*title\tcom.x.title\tDisplay Settings\ncom.y*title\tcom.y.title\tDock\n");

  // Without --app the platform setting names the application.
  r = qxfind(tp, {R"(title == "d*"cd)"});
  EXPECT_EQ(r.out, "other\tother\tDifferent app\n");
}

// The closing quote is missing from the query itself, which is a parse error and gives 1; no query
// at all is wrong usage and gives 2.
TEST(Qxfind, RefusesABadQuery) {
  TestPlatform tp;
  ToolRun r = qxfind(tp, {R"(title == "unterminated)"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Unterminated quoted value"), std::string::npos) << r.err;
  EXPECT_EQ(qxfind(tp, {}).status, 2);
}

TEST(Qxfind, TakesAQueryThatBeginsWithADashAfterDoubleDash) {
  TestPlatform tp;
  put(tp, "com.velmora.settings", {item("dash", "dash", "-dash")});
  // The query reaches the parser, which refuses it; without "--" it is an unknown option.
  ToolRun r = qxfind(tp, {"--", R"(-x == "a")"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qxfind: Expected an attribute name at offset 0 of the query.\n");
  r = qxfind(tp, {R"(-x == "a")"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "usage: qxfind [--app ID] [--] QUERY\n");

  // The dash now stands inside the quoted pattern and the query begins with "title", so this
  // checks the match on "-dash" and that "--" may follow an option with a value.
  r = qxfind(tp, {"--app", "com.velmora.mendrel", "--", R"(title == "-d*")"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "dash\tdash\t-dash\n");
}

}  // namespace
