/*
 * Checks the log from the format parser up to the sinks: rendering and redaction, level and
 * signpost switches, held entries, and the text that reaches stderr, the journal fields and the
 * trace file. Where loggers write under a TestPlatform, its capture sink keeps the records for
 * comparison, and a setting changed on it takes effect for loggers that already exist, since they
 * look the service up at each call. The production sinks are driven more directly, with a service
 * or a Record built by hand.
 */
#include "platform/log/Log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/log/Sinks.h"
#include "platform/log/TraceWriter.h"
#include "platform/testing/TestPlatform.h"

namespace platform::log {
namespace {

using testing::TestPlatform;
using Privacy = Arg::Privacy;

// ---- Rendering

struct RenderCase {
  const char* format;
  std::vector<Arg> args;
  const char* message;
  const char* redacted;
};

TEST(LogRender, FormatsArgumentsAndRedactsPrivateOnes) {
  const RenderCase cases[] = {
      {"%{public}s", {"Indexing done."}, "Indexing done.", "Indexing done."},
      {"%{private}s", {"user@host"}, "user@host", "<private>"},
      {"Found %s", {"secret"}, "Found secret", "Found <private>"},
      {"%d items", {3}, "3 items", "3 items"},
      {"%{private}d|%{public}u|%{private}ld|%{public}lu",
       {1, 2u, 3L, 4ul},
       "1|2|3|4",
       "<private>|2|<private>|4"},
      {"%ld %lld %llu", {-5L, -6LL, 7ull}, "-5 -6 7", "-5 -6 7"},
      {"%f", {1.5}, "1.500000", "1.500000"},
      {"100%% done", {}, "100% done", "100% done"},
      // Status codes are unsigned: a negative one shows as the unsigned number of its width.
      {"code %u", {-1}, "code 4294967295", "code 4294967295"},
      {"code %lu", {-1L}, "code 18446744073709551615", "code 18446744073709551615"},
      {"%{public}s:%ld %{public}s %{public}s",
       {"/src/a.cpp", 12L, "run()", ""},
       "/src/a.cpp:12 run() ",
       "/src/a.cpp:12 run() "},
      {"%s:%ld %s %{private}s",
       {"/src/a.cpp", 12L, "run()", ""},
       "/src/a.cpp:12 run() ",
       "<private>:12 <private> <private>"},
      // Short, surplus and mismatched arguments.
      {"%s and %{public}s", {"a"}, "a and ", "<private> and "},
      {"plain", {"surplus"}, "plain", "plain"},
      {"%d", {"text"}, "text", "text"},
      // Formats it does not understand are copied and use no argument.
      {"%q %d", {5}, "%q 5", "%q 5"},
      {"%5d", {5}, "%5d", "%5d"},
      {"%lls", {"x"}, "%lls", "%lls"},
      {"%{sensitive}s", {"x"}, "%{sensitive}s", "%{sensitive}s"},
      {"%{public", {"x"}, "%{public", "%{public"},
      {"%{public}", {"x"}, "%{public}", "%{public}"},
      {"ends with %", {}, "ends with %", "ends with %"},
      {"ends with %l", {1}, "ends with %l", "ends with %l"},
      {"", {"x"}, "", ""},
  };
  for (const auto& c : cases) {
    // render writes the privacy into the arguments, so each const case hands over a copy.
    std::vector<Arg> args = c.args;
    std::string message, redacted;
    render(c.format, args, message, redacted);
    EXPECT_EQ(message, c.message) << "format " << c.format;
    EXPECT_EQ(redacted, c.redacted) << "format " << c.format;
  }
}

TEST(LogRender, MarksEachUsedArgumentWithItsPrivacy) {
  std::vector<Arg> args = {"a", "b", "c", 1, 2, "surplus"};
  std::string message, redacted;
  // Five conversions meet six arguments: the unmarked %s becomes Private, the unmarked %d Public,
  // and the sixth argument keeps Unspecified because nothing used it.
  render("%s %{public}s %{private}s %d %{private}d", args, message, redacted);
  std::vector<Privacy> privacy;
  for (const auto& a : args) privacy.push_back(a.privacy);
  EXPECT_EQ(privacy, (std::vector<Privacy>{Privacy::Private, Privacy::Public, Privacy::Private,
                                           Privacy::Public, Privacy::Private, Privacy::Unspecified}));
}

// ---- Levels and settings

TEST(LogService, ConfigFromSettings) {
  struct Case {
    std::map<std::string, std::string> settings;
    Level level;
    bool signposts;
    std::string traceFile;
  };
  const Case cases[] = {
      {{}, Level::Default, false, ""},
      {{{"log.level", "debug"}}, Level::Debug, false, ""},
      {{{"log.level", "info"}}, Level::Info, false, ""},
      {{{"log.level", "default"}}, Level::Default, false, ""},
      {{{"log.level", "error"}}, Level::Error, false, ""},
      {{{"log.level", "loud"}}, Level::Default, false, ""},
      {{{"log.signposts", "on"}, {"log.traceFile", "/tmp/t.json"}}, Level::Default, true, "/tmp/t.json"},
      {{{"log.signposts", "0"}}, Level::Default, false, ""},
  };
  for (const auto& c : cases) {
    auto config = LogService::configFromSettings(c.settings);
    EXPECT_EQ(config.minimumLevel, c.level);
    EXPECT_EQ(config.signposts, c.signposts);
    EXPECT_EQ(config.traceFile, c.traceFile);
  }
  // With Debug as fallback the result can only come from the parameter, as the cases above fall
  // back to Default.
  EXPECT_EQ(LogService::configFromSettings({}, Level::Debug).minimumLevel, Level::Debug);
}

TEST(LogService, WritesOnlyEnabledLevels) {
  TestPlatform tp;
  Logger logger("com.example.sub", "cat");
  // One entry per level, each with the level's name as its text, so the captured list shows
  // directly which levels passed.
  auto logAll = [&] {
    logger.log(Level::Debug, "debug");
    logger.log(Level::Info, "info");
    logger.log(Level::Default, "default");
    logger.log(Level::Error, "error");
    logger.log(Level::Fault, "fault");
  };
  // A test platform writes every level until told otherwise.
  logAll();
  EXPECT_EQ(tp.log().messages(), (std::vector<std::string>{"debug", "info", "default", "error", "fault"}));

  // The capture sink keeps adding, so it is emptied before each new level; otherwise the earlier
  // entries would stay in the comparison.
  tp.log().clear();
  tp.setSetting("log.level", "info");
  EXPECT_FALSE(logger.isEnabled(Level::Debug));
  logAll();
  EXPECT_EQ(tp.log().messages(), (std::vector<std::string>{"info", "default", "error", "fault"}));

  tp.log().clear();
  tp.setSetting("log.level", "error");
  logAll();
  EXPECT_EQ(tp.log().messages(), (std::vector<std::string>{"error", "fault"}));
}

TEST(LogService, RecordsCarryTheLoggerAndTheCallSite) {
  TestPlatform tp;
  Logger("com.example.sub", "cat").log(Level::Info, "%{public}s %s", {"shown", "hidden"});
  // Must stay on the line right after the log call, whose own line it works out.
  int line = __LINE__ - 1;
  defaultLog().log(Level::Error, "plain");

  auto records = tp.log().records();
  ASSERT_EQ(records.size(), 2u);
  const Record& r = records[0];
  EXPECT_EQ(r.kind, Kind::Message);
  EXPECT_EQ(r.subsystem, "com.example.sub");
  EXPECT_EQ(r.category, "cat");
  EXPECT_EQ(r.level, Level::Info);
  EXPECT_EQ(r.format, "%{public}s %s");
  EXPECT_EQ(r.message, "shown hidden");
  EXPECT_EQ(r.redacted, "shown <private>");
  EXPECT_EQ(r.file, __FILE__);
  EXPECT_EQ(r.line, uint32_t(line));
  // Only part of the name is compared, since compilers spell the full signature differently;
  // TestBody is the method googletest makes from a TEST.
  EXPECT_NE(r.function.find("TestBody"), std::string::npos);
  EXPECT_EQ(r.threadID, uint64_t(::gettid()));

  EXPECT_EQ(records[1].subsystem, "");
  EXPECT_EQ(tp.log().messages(""), (std::vector<std::string>{"plain"}));
  EXPECT_EQ(tp.log().messages("com.example.sub"), (std::vector<std::string>{"shown hidden"}));
  EXPECT_TRUE(tp.log().contains("plain"));
  EXPECT_FALSE(tp.log().contains("plai"));
}

TEST(LogService, LoggingFromManyThreadsKeepsEveryRecord) {
  TestPlatform tp;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) defaultLog().log(Level::Default, "%d-%d", {t, i});
    });
  for (auto& th : threads) th.join();
  // Four threads times 200 entries; the joins above make sure that the writes are done before the
  // count.
  EXPECT_EQ(tp.log().records().size(), 800u);
  EXPECT_TRUE(tp.log().contains("3-199"));
}

TEST(HeldLog, HoldsThisThreadsEntriesUntilReleasedInOrder) {
  TestPlatform tp;
  // Turns Debug off, so that the entry at that level is dropped before the HeldLog could take it.
  tp.setSetting("log.level", "info");
  Logger logger("com.example.sub", "cat");
  HeldLog held;
  uint64_t holder = 0;
  uint32_t line = 0;
  // The work runs on a thread of its own to show that the hold covers only that thread and that
  // the entries can be released from another.
  std::thread worker([&] {
    holder = uint64_t(::gettid());
    HeldLog::Hold hold(held);
    logger.log(Level::Info, "first %{public}s", {"one"});
    line = __LINE__ - 1;
    logger.log(Level::Debug, "not enabled");
    {
      // Declared before its Hold and so destroyed after it: the Hold first puts the outer log
      // back, then the inner log goes away with its unreleased entry.
      HeldLog inner;
      HeldLog::Hold innerHold(inner);
      logger.log(Level::Default, "dropped with the inner log");
    }
    defaultLog().log(Level::Error, "second");
  });
  // Needed before held, holder and line are read here; the worker has also ended its Hold by then.
  worker.join();
  logger.log(Level::Default, "not held");  // another thread: written at once
  EXPECT_EQ(tp.log().messages(), (std::vector<std::string>{"not held"}));

  // Two entries are held, so a count of 1 writes "first one" and leaves "second" for the next
  // release.
  held.release(1);
  EXPECT_EQ(tp.log().messages(), (std::vector<std::string>{"not held", "first one"}));
  held.release();
  EXPECT_EQ(tp.log().messages(), (std::vector<std::string>{"not held", "first one", "second"}));
  auto records = tp.log().records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].subsystem, "com.example.sub");
  EXPECT_EQ(records[1].level, Level::Info);
  EXPECT_EQ(records[1].line, line);
  // The releasing thread is not the writer; the record must still name the worker.
  EXPECT_EQ(records[1].threadID, holder);
  EXPECT_EQ(records[2].subsystem, "");

  // Released once: a second release writes nothing more.
  held.release();
  EXPECT_EQ(tp.log().records().size(), 3u);
}

// ---- The production service's sinks

TEST(LogService, DefaultServiceFollowsTheStderrSettings) {
  struct Case {
    std::map<std::string, std::string> settings;
    bool expectLine;
  };
  const Case cases[] = {
      {{}, true},
      {{{"log.stderr", "0"}}, false},
      {{{"log.stderr", "1"}}, true},
  };
  for (const auto& c : cases) {
    TestPlatform tp;
    // Set before makeDefault, which reads the settings while it builds the service.
    for (const auto& [k, v] : c.settings) tp.platform().setSetting(k, v);
    // Called directly because service() would give the test platform's own service with its
    // capture sink.
    auto service = LogService::makeDefault();
    EXPECT_TRUE(service->isEnabled(Level::Default));
    EXPECT_FALSE(service->isEnabled(Level::Info));  // stderr starts at "default"
    EXPECT_FALSE(service->signpostsEnabled());
    // Filled by hand, so the two texts need not come from render: a sink that wrote the wrong one
    // would show "the secret". Kind, level and names keep their defaults, hence the bare
    // "default:" in the expected line.
    Record r;
    r.message = "the secret";
    r.redacted = "the <private>";
    ::testing::internal::CaptureStderr();
    service->write(r);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("the secret"), std::string::npos);
    EXPECT_EQ(err.find("default: the <private>") != std::string::npos, c.expectLine) << "stderr was: " << err;
  }
}

TEST(LogService, WithoutAPlatformEntriesStillReachStderr) {
  // A platform still installed at this point would take the entry away from the fallback service.
  ASSERT_FALSE(Platform::isInstalled());
  ::testing::internal::CaptureStderr();
  defaultLog().log(Level::Error, "no platform %{public}s", {"yet"});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("error: no platform yet\n"), std::string::npos) << err;
}

// ---- Stderr sink

std::string readAll(const std::string& path) {
  // Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty text, on
  // which readTrace throws because it is not JSON.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(StderrSink, WritesRedactedLines) {
  TestPlatform tp;
  std::string path = (tp.tempDir() / "stderr.txt").string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // The sink writes to this file instead of the process's stderr; the test closes the descriptor
  // itself after the last write.
  auto sink = std::make_shared<StderrSink>(fd);
  LogService service(LogService::Config{Level::Debug, true, ""});
  service.addSink(sink);

  // Builds the record without a Logger, so nothing depends on call site or thread. render still
  // fills both texts, which keeps the redaction real.
  auto record = [](Kind kind, const char* subsystem, const char* category, Level level, const char* format,
                   std::vector<Arg> args) {
    Record r;
    r.kind = kind;
    r.subsystem = subsystem;
    r.category = category;
    r.level = level;
    r.args = std::move(args);
    render(format, r.args, r.message, r.redacted);
    r.signpostName = kind == Kind::Message ? "" : "Search";
    return r;
  };
  service.write(
      record(Kind::Message, "com.velmora.mendrel", "app", Level::Default, "%{public}s", {"Indexing done."}));
  service.write(record(Kind::Message, "com.velmora.mendrel", "app", Level::Info, "Opened %s for %{public}s",
                       {"/home/u/secret", "pane"}));
  service.write(
      record(Kind::Message, "", "", Level::Error, "notify_register_check returned error code %u", {5u}));
  service.write(record(Kind::SignpostBegin, "com.velmora.mendrel", "app", Level::Default, "%{public}s",
                       {"Search query start."}));
  ::close(fd);

  std::string prefix = std::string(program_invocation_short_name) + "[" + std::to_string(::getpid()) + "] ";
  // An entry without a subsystem has its colon right after the level; a signpost shows the word
  // signpost in place of the level, then its name and phase before the message.
  EXPECT_EQ(readAll(path), prefix + "default com.velmora.mendrel:app: Indexing done.\n" + prefix +
                               "info com.velmora.mendrel:app: Opened <private> for pane\n" + prefix +
                               "error: notify_register_check returned error code 5\n" + prefix +
                               "signpost com.velmora.mendrel:app: Search begin: Search query start.\n");
}

// ---- Journal fields

TEST(JournalSink, FieldsOfARecord) {
  Record r;
  r.subsystem = "com.velmora.mendrel";
  r.category = "app";
  r.level = Level::Error;
  r.args = {"user@host"};
  render("Failed for %s", r.args, r.message, r.redacted);
  r.file = "/src/x.cpp";
  r.line = 42;
  r.function = "void run()";
  // The whole list is compared, so the order counts too. MESSAGE carries the redacted text, and
  // Error becomes syslog priority 3.
  EXPECT_EQ(journalFields(r),
            (std::vector<std::string>{"MESSAGE=Failed for <private>", "PRIORITY=3",
                                      "SUBSYSTEM=com.velmora.mendrel", "CATEGORY=app", "CODE_FILE=/src/x.cpp",
                                      "CODE_LINE=42", "CODE_FUNC=void run()"}));

  r.subsystem.clear();
  r.category.clear();
  // Empty names must leave their fields out altogether, not send them empty. rfind from position 0
  // returns 0 only when the field starts with that text.
  for (const auto& f : journalFields(r)) {
    EXPECT_NE(f.rfind("SUBSYSTEM=", 0), 0u) << f;
    EXPECT_NE(f.rfind("CATEGORY=", 0), 0u) << f;
  }

  // Syslog gives the more severe entries the lower numbers, 7 for debug and 2 for critical, so the
  // priority falls as the level rises.
  const std::pair<Level, int> priorities[] = {
      {Level::Debug, 7}, {Level::Info, 6}, {Level::Default, 5}, {Level::Error, 3}, {Level::Fault, 2}};
  for (auto [level, priority] : priorities) EXPECT_EQ(syslogPriority(level), priority);
}

TEST(JournalSink, StderrIsTheJournalOnlyWhenJournalStreamNamesItsFile) {
  TestPlatform tp;
  std::string path = (tp.tempDir() / "stream").string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  // The matching value is device and inode joined by a colon, the form systemd gives
  // JOURNAL_STREAM. The other strings are wrong in one way each: another inode, another device, a
  // trailing character, no device, no inode or nothing at all.
  const std::pair<std::string, bool> cases[] = {
      {dev + ":" + ino, true},
      {dev + ":" + std::to_string(st.st_ino + 1), false},
      {std::to_string(st.st_dev + 1) + ":" + ino, false},
      {dev + ":" + ino + "x", false},
      {":" + ino, false},
      {dev, false},
      {"", false},
  };
  for (const auto& [stream, expected] : cases) EXPECT_EQ(isJournalStream(fd, stream), expected) << stream;
  ::close(fd);
  // The string still names the file, but the closed descriptor can no longer be matched to it.
  EXPECT_FALSE(isJournalStream(fd, dev + ":" + ino)) << "a closed descriptor";
}

// ---- Signposts and the trace file

nlohmann::json readTrace(const std::filesystem::path& path) {
  return nlohmann::json::parse(readAll(path.string()));  // throws when not valid JSON
}

TEST(Signposts, WrittenOnlyWhileEnabled) {
  TestPlatform tp;
  Logger logger("com.example.sub", "cat");
  EXPECT_FALSE(logger.signpostsEnabled());
  logger.signpost(Kind::SignpostEvent, "Milestone", 7, "%{public}s", {"off"});
  EXPECT_TRUE(tp.log().records().empty());

  tp.setSetting("log.signposts", "1");
  logger.signpost(Kind::SignpostEvent, "Milestone", 7, "%{public}s", {"on"});
  auto records = tp.log().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, Kind::SignpostEvent);
  EXPECT_EQ(records[0].signpostName, "Milestone");
  EXPECT_EQ(records[0].signpostID, 7u);
  EXPECT_EQ(records[0].message, "on");
}

TEST(Signposts, TraceFileStaysValidJSONAfterEachEvent) {
  TestPlatform tp;
  auto path = tp.tempDir() / "trace.json";
  tp.setSetting("log.signposts", "1");
  tp.setSetting("log.traceFile", path.string());
  Logger logger("com.example.sub", "cat");

  EXPECT_FALSE(std::filesystem::exists(path));  // made at the first event
  logger.signpost(Kind::SignpostBegin, "Search", kExclusiveSignpostID, "%{public}s", {"Search query start."});
  // Parsing after each event and not only at the end shows that the array is closed each time.
  EXPECT_EQ(readTrace(path).size(), 1u);
  // Moves the test clock by 1.5 ms without waiting; the timestamps are in microseconds, so the two
  // ts values below must differ by exactly 1500.
  tp.runtime().advance(std::chrono::microseconds(1500));
  logger.log(Level::Default, "messages are not trace events");
  logger.signpost(Kind::SignpostEnd, "Search", kExclusiveSignpostID, "%s", {"user data"});
  // Still two: the plain message in between went to the sinks, but write() gives the trace file
  // signposts only.
  EXPECT_EQ(readTrace(path).size(), 2u);
  // The byte 0xff is never valid in UTF-8, and JSON text must be UTF-8, so it has to be replaced
  // on the way; the last check expects U+FFFD, whose bytes are EF BF BD.
  defaultLog().signpost(Kind::SignpostEvent, "AppLaunch", kExclusiveSignpostID, "%{public}s",
                        {"bad \xff byte"});

  nlohmann::json trace = readTrace(path);
  ASSERT_EQ(trace.size(), 3u);
  std::vector<std::string> phases;
  for (const auto& e : trace) phases.push_back(e.at("ph"));
  // In the Chrome trace format b and e begin and end an async interval, paired through its id, and
  // i is an instant event.
  EXPECT_EQ(phases, (std::vector<std::string>{"b", "e", "i"}));

  const auto& begin = trace[0];
  EXPECT_EQ(begin.at("name"), "Search");
  EXPECT_EQ(begin.at("cat"), "com.example.sub");
  EXPECT_EQ(begin.at("id"), "0x51a7000000000e01");
  EXPECT_EQ(begin.at("pid"), ::getpid());
  EXPECT_EQ(begin.at("tid"), ::gettid());
  EXPECT_EQ(begin.at("args").at("message"), "Search query start.");
  EXPECT_EQ(trace[1].at("ts").get<int64_t>() - begin.at("ts").get<int64_t>(), 1500);
  EXPECT_EQ(trace[1].at("args").at("message"), "<private>");
  // The default log has no subsystem, so the trace names its category "default".
  EXPECT_EQ(trace[2].at("cat"), "default");
  EXPECT_EQ(trace[2].at("args").at("message"), "bad \xEF\xBF\xBD byte");
}

TEST(Signposts, FailingTraceFileIsReportedOnceAndIgnored) {
  TestPlatform tp;
  // The test never creates missing-dir, so opening the file fails.
  auto path = tp.tempDir() / "missing-dir" / "trace.json";
  tp.setSetting("log.signposts", "1");
  tp.setSetting("log.traceFile", path.string());
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i)
    defaultLog().signpost(Kind::SignpostEvent, "AppLaunch", 1, "%{public}s", {"tick"});
  std::string err = ::testing::internal::GetCapturedStderr();

  size_t first = err.find(path.string());
  ASSERT_NE(first, std::string::npos) << err;
  // Three events fail to reach the file, yet its path may appear only once: this second search
  // starts just past the first hit.
  EXPECT_EQ(err.find(path.string(), first + 1), std::string::npos) << err;
  EXPECT_EQ(tp.log().records().size(), 3u);  // the other sinks go on
}

}  // namespace
}  // namespace platform::log
