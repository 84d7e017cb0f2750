/*
 * Logs and signposts under a TestPlatform, then compares the records it captured with the expected
 * ones. A test builds its platform first, sets "log.level" or "log.signposts" if needed, makes the
 * calls and reads the records back last. Expected call-site lines come from __LINE__ right beside
 * the logging call, so code must not be inserted between the two. The signpost tests share a
 * helper that drops plain messages and checks the id and subsystem of what remains.
 */
#include "app/Shared/AppLog.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/testing/TestPlatform.h"

namespace mendrel {

namespace {

using platform::log::Kind;
using platform::log::Level;
using platform::log::Record;
using platform::testing::TestPlatform;

const std::string kSubsystem = "com.velmora.mendrel";

// Call sites whose function names the location form must shorten.
namespace sites {
// Returns the line of its own appLog call, computed as __LINE__ - 1. The return must stay directly
// below the call, or the location test expects the wrong number.
uint32_t freeFunction() {
  appLog("");
  return __LINE__ - 1;
}
// The test instantiates this with an int. The expected text is plain "templateFunction()", so
// nothing of the template argument may show in the logged name.
template <class T>
uint32_t templateFunction(T) {
  appLog("");
  return __LINE__ - 1;
}
struct QxIndexer {
  // A constructor cannot return its line, so the location test checks just the name for this
  // message and not the whole text.
  QxIndexer() { appLog(""); }
  uint32_t cancelSearchQuery() const {
    appLog("");
    return __LINE__ - 1;
  }
  // The message is logged from a lambda that is called on the spot, yet the expected name is that
  // of the enclosing search(). The parameter list has parentheses and template brackets of its
  // own, which the shortening must not mistake for the end of the name.
  uint32_t search(std::string_view, const std::function<void(std::vector<int>)>&) {
    return [] {
      appLog("");
      return uint32_t(__LINE__ - 1);
    }();
  }
  static uint32_t shared() {
    appLog("");
    return __LINE__ - 1;
  }
};
}  // namespace sites

TEST(AppLog, NonEmptyMessagesAreOneArgumentFormats) {
  struct Case {
    bool isPrivate;
    std::string message;
    const char* format;
    const char* redacted;
  };
  const Case cases[] = {
      {false, "Indexing done.", "%{public}s", "Indexing done."},
      // Leading tabs and trailing blanks are the message's own.
      {false, "\tAdding title item for legacy bundle ", "%{public}s",
       "\tAdding title item for legacy bundle "},
      // A message is never a format.
      {false, "100% of %s", "%{public}s", "100% of %s"},
      {true, "x-velmora.mendrel://pane?user", "%{private}s", "<private>"},
  };
  for (const auto& c : cases) {
    // A fresh platform for each case keeps the capture empty at the start, so the one record found
    // below belongs to this case.
    TestPlatform tp;
    if (c.isPrivate) appLogPrivate(c.message);
    else appLog(c.message);
    auto records = tp.log().records();
    ASSERT_EQ(records.size(), 1u) << c.message;
    const Record& r = records[0];
    EXPECT_EQ(r.subsystem, kSubsystem);
    EXPECT_EQ(r.category, "app");
    EXPECT_EQ(r.level, Level::Default);
    EXPECT_EQ(r.format, c.format);
    EXPECT_EQ(r.args.size(), 1u);
    // `message` is the text with its arguments filled in, while `redacted` is what a reader
    // without access to private data sees. They differ only in the private case, where the whole
    // text becomes "<private>".
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.redacted, c.redacted);
  }
}

TEST(AppLog, EmptyMessageWritesTheCallSite) {
  TestPlatform tp;
  appLog("", LogLevel::Info);
  // Taken on the line after the call, hence the minus one. The private call below is paired with
  // its line in the same way.
  std::string line = std::to_string(__LINE__ - 1);
  AppLog::shared().logPrivate("", LogLevel::Error);
  std::string privateLine = std::to_string(__LINE__ - 1);

  auto records = tp.log().records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].format, "%{public}s:%ld %{public}s %{public}s");
  EXPECT_EQ(records[0].level, Level::Info);
  EXPECT_EQ(records[0].message, std::string(__FILE__) + ":" + line + " TestBody() ");
  EXPECT_EQ(records[0].redacted, records[0].message);

  EXPECT_EQ(records[1].format, "%s:%ld %s %{private}s");
  EXPECT_EQ(records[1].level, Level::Error);
  EXPECT_EQ(records[1].message, std::string(__FILE__) + ":" + privateLine + " TestBody() ");
  // Strings without a public mark are redacted too, so file, function and message all turn into
  // "<private>". The number is kept, which leaves the line readable.
  EXPECT_EQ(records[1].redacted, "<private>:" + privateLine + " <private> <private>");
}

TEST(AppLog, LocationFormNamesTheEnclosingFunction) {
  TestPlatform tp;
  struct Expect {
    uint32_t line;
    const char* function;
  };
  // This adds message 0 before the table is filled, which is why the loop below compares entry i
  // with message i + 1.
  sites::QxIndexer indexer;  // its constructor logs first
  // The elements of a braced list are evaluated from left to right, so the calls log in the order
  // of the rows.
  const Expect expected[] = {
      {sites::freeFunction(), "freeFunction()"},
      {sites::templateFunction(3), "templateFunction()"},
      {indexer.cancelSearchQuery(), "cancelSearchQuery()"},
      {indexer.search("", {}), "search()"},
      {sites::QxIndexer::shared(), "shared()"},
  };
  auto messages = tp.log().messages(kSubsystem);
  // One message from the constructor and five from the table. The ASSERT stops the test before the
  // indexing below could run past the end.
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_NE(messages[0].find(" QxIndexer() "), std::string::npos) << messages[0];
  for (size_t i = 0; i < std::size(expected); ++i)
    EXPECT_EQ(messages[i + 1], std::string(__FILE__) + ":" + std::to_string(expected[i].line) + " " +
                                   expected[i].function + " ");
}

TEST(AppLog, LevelsMapAndFilter) {
  TestPlatform tp;
  const std::pair<LogLevel, Level> levels[] = {{LogLevel::Default, Level::Default},
                                               {LogLevel::Info, Level::Info},
                                               {LogLevel::Debug, Level::Debug},
                                               {LogLevel::Error, Level::Error}};
  for (auto [level, platformLevel] : levels) {
    // Emptied on each round, so the size check counts just the message of the level being tried.
    tp.log().clear();
    appLog("m", level);
    auto records = tp.log().records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, platformLevel);
  }

  tp.log().clear();
  // With the threshold at "default", Info and Debug are dropped and Default and Error pass. The
  // dropped calls cover the plain, the empty and the private form, so the filter is shown to apply
  // to all three.
  tp.setSetting("log.level", "default");
  appLog("debug", LogLevel::Debug);
  appLog("", LogLevel::Info);
  appLogPrivate("private info", LogLevel::Info);
  appLog("kept", LogLevel::Default);
  appLog("error", LogLevel::Error);
  EXPECT_EQ(tp.log().messages(), (std::vector<std::string>{"kept", "error"}));
}

TEST(AppLog, SharedIsOnePerPlatform) {
  TestPlatform tp;
  EXPECT_EQ(&AppLog::shared(), &AppLog::shared());
  EXPECT_EQ(AppLog::shared().logger().subsystem(), kSubsystem);
  EXPECT_EQ(AppLog::shared().logger().category(), "app");
}

// ---- Signposts

struct Signpost {
  // The four fields of a captured record that the signpost tests compare. Id and subsystem are
  // left out because the helper below checks them itself.
  Kind kind;
  std::string name;
  std::string format;
  std::string message;
  // Compares all four fields, which lets a test compare whole vectors, order included.
  bool operator==(const Signpost&) const = default;
};

// googletest prints values through this operator when a comparison fails. The kind appears as its
// number.
std::ostream& operator<<(std::ostream& os, const Signpost& s) {
  return os << int(s.kind) << " " << s.name << " " << s.format << " " << s.message;
}

// Keeps the captured order and skips plain log messages. It uses EXPECT rather than ASSERT because
// an ASSERT needs a function returning void.
std::vector<Signpost> signposts(TestPlatform& tp) {
  std::vector<Signpost> out;
  for (const auto& r : tp.log().records()) {
    if (r.kind == Kind::Message) continue;
    EXPECT_EQ(r.signpostID, platform::log::kExclusiveSignpostID);
    EXPECT_EQ(r.subsystem, kSubsystem);
    out.push_back({r.kind, r.signpostName, r.format, r.message});
  }
  return out;
}

TEST(AppLog, SignpostNames) {
  EXPECT_STREQ(AppLog::name(AppLog::SignpostName::AppLaunch), "AppLaunch");
  EXPECT_STREQ(AppLog::name(AppLog::SignpostName::PrefPaneLaunch), "PrefPaneLaunch");
  EXPECT_STREQ(AppLog::name(AppLog::SignpostName::Search), "Search");
}

// The first end call closes the interval with its own text. For the second, the text "again" is
// discarded and the fixed error text is expected in its place.
TEST(AppLog, IntervalEndsOnceThenReportsAnError) {
  TestPlatform tp;
  tp.setSetting("log.signposts", "1");
  AppLog& log = AppLog::shared();
  log.emitEvent(AppLog::SignpostName::AppLaunch, "Launch milestone");
  auto end = log.beginInterval(AppLog::SignpostName::Search, "Search query start.");
  end("Search query end.");
  end("again");

  EXPECT_EQ(
      signposts(tp),
      (std::vector<Signpost>{
          {Kind::SignpostEvent, "AppLaunch", "%{public}s", "Launch milestone"},
          {Kind::SignpostBegin, "Search", "%{public}s", "Search query start."},
          {Kind::SignpostEnd, "Search", "%{public}s", "Search query end."},
          {Kind::SignpostEnd, "Search", "[Error] Interval already ended", "[Error] Interval already ended"},
      }));
  // The error text is itself the format, so that record carries no argument, unlike the
  // "%{public}s" ones before it.
  EXPECT_TRUE(tp.log().records().back().args.empty());
}

TEST(AppLog, EndMayComeFromAnotherThread) {
  TestPlatform tp;
  tp.setSetting("log.signposts", "1");
  auto end = AppLog::shared().beginInterval(AppLog::SignpostName::PrefPaneLaunch, "begin");
  // Joining before the next call fixes the order: the other thread's call is the first and ends
  // the interval, so "late" must be the error.
  std::thread([&] { end("ended elsewhere"); }).join();
  end("late");
  auto s = signposts(tp);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[1].message, "ended elsewhere");
  EXPECT_EQ(s[2].format, "[Error] Interval already ended");
}

TEST(AppLog, WithSignpostsOffNothingIsEmittedAndTheIntervalStaysOpen) {
  TestPlatform tp;
  AppLog& log = AppLog::shared();
  log.emitEvent(AppLog::SignpostName::AppLaunch, "event");
  auto end = log.beginInterval(AppLog::SignpostName::PrefPaneLaunch, "Instantiate begin for x.");
  // Even with signposts off the returned operation must be callable, since an empty std::function
  // would throw when called.
  ASSERT_TRUE(bool(end));
  end("first");
  end("second");
  EXPECT_TRUE(tp.log().records().empty());

  // Calls while off consumed nothing: the first call after turning them on ends it.
  tp.setSetting("log.signposts", "1");
  end("now");
  EXPECT_EQ(signposts(tp),
            (std::vector<Signpost>{{Kind::SignpostEnd, "PrefPaneLaunch", "%{public}s", "now"}}));
}

TEST(AppLog, EndOperationOutlivesItsPlatform) {
  AppLog::EndInterval end;
  {
    TestPlatform first;
    first.setSetting("log.signposts", "1");
    // The begin record goes to the first platform, which is destroyed at the end of this scope
    // while `end` stays alive.
    end = AppLog::shared().beginInterval(AppLog::SignpostName::Search, "start");
  }
  TestPlatform second;
  second.setSetting("log.signposts", "1");
  end("finished");
  // Only the end record is expected here: it lands on the platform installed at the time of the
  // call, not on the one where the interval began.
  EXPECT_EQ(signposts(second),
            (std::vector<Signpost>{{Kind::SignpostEnd, "Search", "%{public}s", "finished"}}));
}

}  // namespace

}  // namespace mendrel
