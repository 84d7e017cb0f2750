/*
 * Sends events and search records through the production backends into a temporary state
 * directory, then reads the JSON lines back and compares them with what was sent. Other tests
 * drive `JsonLinesFile` directly to pin down rotation, links, cut lines and several processes
 * writing at once. Tests that send first make a `TestPlatform`, because `send` and
 * `EventStore::current()` find their backend through the installed Platform. The last test swaps
 * in the recording backends, which must happen before the first send.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/analytics/AnalyticsReporter.h"
#include "platform/analytics/EventStore.h"
#include "platform/analytics/JsonLinesFile.h"
#include "platform/testing/TestPlatform.h"

namespace platform::analytics {

namespace {

namespace fs = std::filesystem;

// Parsing throws on a malformed line, so a damaged file fails the calling test instead of being
// skipped over.
std::vector<nlohmann::json> parsedLines(const fs::path& path) {
  std::vector<nlohmann::json> out;
  for (const auto& line : readJsonLines(path)) out.push_back(nlohmann::json::parse(line));
  return out;
}

TEST(AnalyticsFilesTest, EventsAndRecordsParseBackFromTheStateDirectory) {
  testing::TestPlatform tp;
  // Together these cover the four field types, an event without fields, and text whose line feed
  // and quotes must be escaped to stay on one line. The whole number 480.0 must come back as a
  // double: read as an integer it would fill another variant alternative and compare unequal.
  const AnalyticsEvent events[] = {
      {"com.example.navigation", {{"bundleID", std::string("com.example.a")}, {"usesLegacyWidth", true}}},
      {"com.example.struggle",
       {{"contentClickCount", int64_t{3}}, {"sessionDuration", 480.0}, {"durationAtTerminalBundle", 0.25}}},
      {"com.example.empty", {}},
      {"com.example.text", {{"state", std::string("line\nfeed \"quoted\" \xC3\xA9")}}},
  };
  for (const auto& event : events) send(event.name, event.fields);

  auto lines = parsedLines(tp.paths().stateHome / "analytics.jsonl");
  ASSERT_EQ(lines.size(), std::size(events));
  for (size_t i = 0; i < lines.size(); ++i) {
    // The stored line also has a top-level "time", which the reader has to tolerate, so it is
    // checked separately on the next line.
    EXPECT_EQ(analyticsEventFrom(lines[i]), events[i]) << lines[i].dump();
    EXPECT_TRUE(lines[i]["time"].is_number());
  }

  const OvCorvaneSearchTerms records[] = {
      {"blue", {}},
      {"bluetooth",
       {{"com.example.bt:Devices", "Bluetooth", 0}, {"x-velmora.mendrel://com.example.a", "A", 4}}},
  };
  auto source = EventStore::current().settings().searchTerms().source();
  for (const auto& record : records) source->send(record);
  auto stored = parsedLines(tp.paths().stateHome / "events.jsonl");
  ASSERT_EQ(stored.size(), std::size(records));
  for (size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i]["stream"], "Corvane.SearchTerms");
    EXPECT_EQ(OvCorvaneSearchTerms::fromJson(stored[i]["record"]), records[i]);
  }

  // Masking with 0777 drops the file type bits and leaves the permissions, which must be exactly
  // read and write for the owner.
  struct stat st {};
  ASSERT_EQ(::stat((tp.paths().stateHome / "events.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AnalyticsFilesTest, ReadersRejectOtherShapes) {
  // In turn: not an object, a name that is not text, no "fields", a null field and an array field.
  // One bad field rejects the whole event.
  const char* events[] = {R"([1])", R"({"event": 1, "fields": {}})", R"({"event": "e"})",
                          R"({"event": "e", "fields": {"k": null}})",
                          R"({"event": "e", "fields": {"k": [1]}})"};
  for (const char* text : events)
    EXPECT_EQ(analyticsEventFrom(nlohmann::json::parse(text)), std::nullopt) << text;
  // In turn: no list of clicks, a click without its keys, and an index of 1.5, which must be
  // refused rather than truncated to 1.
  const char* records[] = {R"({"searchTerm": "a"})", R"({"searchTerm": "a", "searchResultsClickedOn": [{}]})",
                           R"({"searchTerm": "a", "searchResultsClickedOn": [{"bundleIDwithAnchor": "b",
                               "searchResultTitle": "t", "index": 1.5}]})"};
  for (const char* text : records)
    EXPECT_EQ(OvCorvaneSearchTerms::fromJson(nlohmann::json::parse(text)), std::nullopt) << text;
}

TEST(JsonLinesFileTest, RotatesAtTheLimitAndKeepsOnePredecessor) {
  testing::TestPlatform tp;
  // With a limit of 100, three 27-byte lines (newline included) make 81 bytes and a fourth would
  // make 108, so twelve lines force several rotations.
  JsonLinesFile file(tp.tempDir() / "state" / "log.jsonl", 100);
  std::vector<std::string> written;
  for (int i = 0; i < 12; ++i) {
    written.push_back(R"({"n":)" + std::to_string(i) + R"(,"pad":"0123456789"})");  // about 28 bytes a line
    // `append` returns an error code, so false means the line was written. The size is checked
    // after every append because rotation has to come before the write that would pass the limit.
    ASSERT_FALSE(file.append(written.back()));
    EXPECT_LE(fs::file_size(file.path()), 100u);
  }
  auto current = readJsonLines(file.path());
  auto rotated = readJsonLines(file.rotatedPath());
  ASSERT_FALSE(current.empty());
  ASSERT_FALSE(rotated.empty());
  // The two files end with the newest lines, in order, nothing missing between them.
  std::vector<std::string> both = rotated;
  both.insert(both.end(), current.begin(), current.end());
  std::vector<std::string> newest(written.end() - static_cast<long>(both.size()), written.end());
  EXPECT_EQ(both, newest);
}

TEST(JsonLinesFileTest, APlantedLinkIsNotFollowedAndACutLastLineIsSkipped) {
  testing::TestPlatform tp;
  fs::path dir = tp.tempDir() / "state";
  fs::create_directories(dir);
  fs::path victim = tp.tempDir() / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, dir / "log.jsonl");
  JsonLinesFile file(dir / "log.jsonl", 1000);
  // Here true is the expected outcome: appending through the symbolic link must report an error
  // and leave the target's text alone.
  EXPECT_TRUE(file.append(R"({"a":1})"));
  std::ifstream in(victim);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "keep");

  // The second object has no closing brace and no newline, as if its writer had stopped midway.
  // Only the first line may come back.
  std::ofstream(dir / "cut.jsonl") << "{\"a\":1}\n{\"b\":";
  EXPECT_EQ(readJsonLines(dir / "cut.jsonl"), std::vector<std::string>{R"({"a":1})"});
}

// A FIFO at a file's name (anything but a regular file) is refused at once: the event
// is logged and dropped, and nothing waits for a reader to come.
TEST(JsonLinesFileTest, AFifoAtTheFileIsRefusedWithoutWaiting) {
  testing::TestPlatform tp;
  const fs::path fifos[] = {tp.paths().stateHome / "analytics.jsonl", tp.paths().stateHome / "events.jsonl"};
  // The FIFOs must exist before the first send, so that the backends meet them when they write.
  for (const fs::path& fifo : fifos) ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto sendBoth = [] {
    send("com.example.navigation", {{"bundleID", std::string("com.example.a")}});
    EventStore::current().settings().searchTerms().source()->send({"blue", {}});
  };
  // First in a child that may hang, so that a wait fails the test instead of stopping it.
  int child = testing::forkChild(tp, [&] {
    sendBoth();
    return 0;
  });
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // WNOHANG keeps this process from blocking on a stuck child. After the deadline the child is
  // killed and reaped before FAIL leaves the test.
  while (::waitpid(child, &status, WNOHANG) != child) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      FAIL() << "sending still waits after 60 s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Sent again in this process, now that the child has shown that it returns, so that the messages
  // are in the log examined below.
  sendBoth();
  for (const fs::path& fifo : fifos) {
    EXPECT_TRUE(tp.log().contains("Cannot write " + fifo.string() + ": not a regular file")) << fifo;
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO is left as it was";
  }
}

// A line cut by a killed writer is kept apart from the next one: only the cut line is
// lost.
TEST(JsonLinesFileTest, ALineAfterACutOneStartsOnItsOwnLine) {
  testing::TestPlatform tp;
  fs::path path = tp.paths().stateHome / "analytics.jsonl";
  // The file ends without a newline, so a plain append would join the new event to the cut one and
  // lose both.
  std::ofstream(path) << "{\"event\": \"com.example.first\", \"fields\": {}}\n{\"event\": \"com.exa";
  send("com.example.next", {{"k", int64_t{1}}});
  std::vector<std::string> read;
  for (const auto& line : readJsonLines(path)) {
    // Parsing without exceptions turns a broken line into a discarded value, which
    // `analyticsEventFrom` answers with none.
    auto event = analyticsEventFrom(nlohmann::json::parse(line, nullptr, false));
    if (event) read.push_back(event->name);
  }
  EXPECT_EQ(read, (std::vector<std::string>{"com.example.first", "com.example.next"}));
}

TEST(JsonLinesFileTest, LinesOfSeveralProcessesNeverInterleave) {
  testing::TestPlatform tp;
  constexpr int kLines = 300;
  // The padding makes a line at most 527 bytes. All 900 lines take under 475,000 bytes and fit the
  // 1 MiB limit, while 16 KiB holds 31 lines and has to rotate.
  const std::string pad(500, 'x');
  // Without rotation every line arrives; with it (about 30 lines a file) the kept lines
  // are still whole and in each writer's order.
  for (uint64_t limit : {uint64_t{1} << 20, uint64_t{16} * 1024}) {
    fs::path path = tp.tempDir() / "state" / ("shared-" + std::to_string(limit) + ".jsonl");
    auto writer = [&](int who) {
      // Made inside the writer, so each process has its own object and they share nothing but the
      // path.
      JsonLinesFile file(path, limit);
      for (int i = 0; i < kLines; ++i) {
        nlohmann::json line = {{"who", who}, {"i", i}, {"pad", pad}};
        if (file.append(line.dump())) return 1;
      }
      return 0;
    };
    // Both children start before this process writes, so three writers compete. All must have
    // finished before the files are read.
    int a = testing::forkChild(tp, [&] { return writer(1); });
    int b = testing::forkChild(tp, [&] { return writer(2); });
    EXPECT_EQ(writer(0), 0);
    EXPECT_EQ(testing::waitChild(a), 0);
    EXPECT_EQ(testing::waitChild(b), 0);

    // Starting at -1 lets each writer's first line, 0, pass the strictly greater check.
    std::map<int, int> last{{0, -1}, {1, -1}, {2, -1}};
    size_t count = 0;
    // The rotated file holds the older lines, so it is read first to keep each writer's numbers
    // rising.
    for (const fs::path& file : {JsonLinesFile(path, limit).rotatedPath(), path}) {
      for (const auto& text : readJsonLines(file)) {
        auto line = nlohmann::json::parse(text);
        int who = line["who"];
        int i = line["i"];
        EXPECT_GT(i, last[who]) << limit;
        last[who] = i;
        EXPECT_EQ(line["pad"], pad);
        ++count;
      }
    }
    if (limit == uint64_t{1} << 20) {
      EXPECT_EQ(count, 3u * kLines);
    } else {
      EXPECT_LE(fs::file_size(path), limit);
      // A full rotated file of 31 lines plus at least one line in the current file gives 32 or
      // more.
      EXPECT_GT(count, 30u);
    }
  }
}

TEST(RecordingBackendsTest, KeepWhatWasSentInOrder) {
  testing::TestPlatform tp;
  auto reporter = RecordingAnalyticsReporter::install();
  auto store = RecordingEventStore::install();
  send("a", {{"k", int64_t{1}}});
  send("b", {});
  send("a", {{"k", int64_t{2}}});
  EventStore::current().settings().searchTerms().source()->send({"q", {}});
  EXPECT_EQ(reporter->events("a"),
            (std::vector<AnalyticsEvent>{{"a", {{"k", int64_t{1}}}}, {"a", {{"k", int64_t{2}}}}}));
  EXPECT_EQ(reporter->events().size(), 3u);
  EXPECT_EQ(store->records<OvCorvaneSearchTerms>(), (std::vector<OvCorvaneSearchTerms>{{"q", {}}}));
  // Shows that the recording reporter replaced the file backend rather than running beside it.
  EXPECT_FALSE(fs::exists(tp.paths().stateHome / "analytics.jsonl"));
}

}  // namespace

}  // namespace platform::analytics
