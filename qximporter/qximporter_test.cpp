// End to end: the built importer run as a process over a fixture root, seen the way
// outside readers see it (the prefs and qxfind tools, the session's indexing flag).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <regex>

#include "platform/notify/Notify.h"
#include "platform/search/QxSearchableIndex.h"
#include "qximporter/ImporterTestSupport.h"

namespace {

using namespace importer_test;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
namespace notify = platform::notify;
namespace search = platform::search;

constexpr const char* kPauseName = "importer-tests.pause";

std::string key(const std::string& suffix, const std::string& process = "qximporter") {
  return process + "-indexing " + suffix;
}

bool isStatusTime(const std::optional<std::string>& text) {
  static const std::regex form(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2}))");
  return text && std::regex_match(*text, form);
}

class ImporterProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { applyCommonSettings(tp); }

  Finished runImporter() { return runTool(tp, "qximporter"); }

  // The importer's index as the test process reaches it.
  search::QxSearchableIndex importerIndex() {
    return search::QxSearchableIndex("QxSearchableIndexExtension");
  }

  // Stores items and a client state in the importer's index, as an earlier run would.
  void seedIndex(std::vector<search::QxSearchableItem> items, const std::string& clientState) {
    auto index = importerIndex();
    storeBatch(tp, index, std::move(items), clientState);
  }

  std::optional<std::string> lastClientState() {
    auto index = importerIndex();
    bool done = false;
    std::optional<search::ClientState> state;
    index.fetchLastClientState(
        [&](std::optional<search::ClientState> s, platform::OptionalError e) {
          EXPECT_FALSE(e);
          state = std::move(s);
          done = true;
        });
    EXPECT_TRUE(tp.runtime().runUntil([&] { return done; }));
    if (!state) return std::nullopt;
    return std::string(state->begin(), state->end());
  }

  static search::QxSearchableItem item(std::string uid, std::string domain, std::string title) {
    return titledItem(std::move(uid), std::move(domain), std::move(title));
  }

  // Starts an importer that holds its run before the end of its batch, and waits until it
  // got there.
  Child startPausedImporter() {
    tp.setSetting("importer.testing.pauseBeforeBatchEnd", kPauseName);
    auto paused = std::make_shared<std::atomic<bool>>(false);
    int token = 0;
    EXPECT_EQ(notify::notify_register_dispatch(std::string(kPauseName) + ".paused", &token,
                                               tp.runtime().mainExecutor(),
                                               [paused](int) { paused->store(true); }),
              notify::NOTIFY_STATUS_OK);
    Child importer = spawnLogged(tp, kImporterTestBuild, {});
    tp.setSetting("importer.testing.pauseBeforeBatchEnd", "");  // later children run through
    bool reached = tp.runtime().runUntil([&] { return paused->load(); }, std::chrono::seconds(120));
    EXPECT_EQ(notify::notify_cancel(token), notify::NOTIFY_STATUS_OK);
    if (!reached) {
      ::kill(importer.pid, SIGKILL);
      ADD_FAILURE() << "the importer never reached its pause:\n" << finish(importer).err;
    }
    return importer;
  }

  void resume() {
    EXPECT_EQ(notify::notify_post(std::string(kPauseName) + ".resume"), notify::NOTIFY_STATUS_OK);
  }

  TestPlatform tp;
};

TEST_F(ImporterProcessTest, IndexesTheSampleSystemAndRecordsItsStatus) {
  copySampleSystem(tp);
  Finished run = runImporter();
  ASSERT_EQ(run.status, 0) << run.err;

  EXPECT_EQ(statusString(tp, key("done")), "success");
  EXPECT_TRUE(isStatusTime(statusString(tp, key("start time"))))
      << *statusString(tp, key("start time"));
  EXPECT_TRUE(isStatusTime(statusString(tp, key("completed time"))));
  std::map<std::string, std::string> expected;
  for (const auto& id : indexedSampleExtensions())
    expected[id] = "Deleted old index items. Added new index items";
  EXPECT_EQ(statusDictionary(tp, key("status")), expected);

  // The extension with representations is skipped: no status text, no items.
  EXPECT_TRUE(logHas(run.err, std::string("Found representation for ") +
                                  kRepresentedSampleExtension + ". Skipping."));
  auto owners = itemsByOwner(tp);
  EXPECT_EQ(owners.count(kRepresentedSampleExtension), 0u);
  for (const auto& id : indexedSampleExtensions()) EXPECT_EQ(owners.count(id), 1u) << id;

  // The legacy pass keeps the other developers' panes and the platform's developer tool.
  EXPECT_THAT(owners[kLegacyPaneDomain], UnorderedElementsAreArray(keptSampleLegacyItems()));

  EXPECT_EQ(lastClientState(), "fullIndexComplete");
  EXPECT_EQ(flagState(), 0u);
}

TEST_F(ImporterProcessTest, ExtensionItemsAreFoundByPrefixInTwoLocalizations) {
  copySampleSystem(tp);
  ASSERT_EQ(runImporter().status, 0);

  struct Case {
    const char* prefix;
    const char* uid;
  };
  const Case cases[] = {
      {"Calibrate the l", "com.velmora.AmbientLight-Settings.extension*Sensor*1"},
      {"Lichtsensor", "com.velmora.AmbientLight-Settings.extension*Sensor*1"},
      {"Umgebungsl", "com.velmora.AmbientLight-Settings.extension*title"},
      {"time zo", "com.velmora.Date-Time-Settings.extension*TimeZone*3"},
      {"zeitzone", "com.velmora.Date-Time-Settings.extension*TimeZone*3"},
      {"Shared cal", "com.velmora.Household-Settings.extension*Sharing*2"},
      {"calendriers", "com.velmora.Household-Settings.extension*Sharing*2"},
      {"pinch", "com.velmora.InputGestures-Settings.extension*Pinch*0"},
      {"zum zoomen", "com.velmora.InputGestures-Settings.extension*Pinch*0"},
      {"Low power", "com.velmora.PowerBudget-Settings.extension*Saver*2"},
      {"mode basse", "com.velmora.PowerBudget-Settings.extension*Saver*2"},
      {"Quiet Hours", "com.velmora.QuietHours-Settings.extension*Main*title*1"},
      {"ruhezeiten", "com.velmora.QuietHours-Settings.extension*Main*title*1"},
      {"choose a cl", "net.quillon.Keyclick-Settings.extension*Sound*1"},
      {"Klickgerausch w", "net.quillon.Keyclick-Settings.extension*Sound*1"},
      {"Tastenk", "net.quillon.Keyclick-Settings.extension*title"},
  };
  for (const Case& c : cases) {
    std::string query = std::string("title == \"") + c.prefix + "*\"cd";
    EXPECT_THAT(uidsOf(find(tp, query)), Contains(c.uid)) << query;
  }
  // The skipped extension's entries are in no localization.
  EXPECT_THAT(find(tp, "title == \"Pair a new*\"cd"), IsEmpty());
}

TEST_F(ImporterProcessTest, AProcessNameWithABlankKeepsItInEveryKey) {
  copySampleSystem(tp);
  tp.setSetting("process.name", "qx importer");
  ASSERT_EQ(runImporter().status, 0);
  EXPECT_EQ(statusString(tp, key("done", "qx importer")), "success");
  EXPECT_TRUE(statusDictionary(tp, key("status", "qx importer")));
  EXPECT_TRUE(isStatusTime(statusString(tp, key("start time", "qx importer"))));
  EXPECT_TRUE(isStatusTime(statusString(tp, key("completed time", "qx importer"))));
  EXPECT_FALSE(statusValue(tp, key("done")));
}

TEST_F(ImporterProcessTest, AnEmptySystemWritesAnEmptyStatusAndStillClearsTheLegacyDomain) {
  seedIndex({item("gone.pane*title", kLegacyPaneDomain, "Gone Pane")}, "older");
  Finished run = runImporter();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(statusString(tp, key("done")), "success");
  EXPECT_EQ(statusDictionary(tp, key("status")), (std::map<std::string, std::string>{}));
  EXPECT_TRUE(isStatusTime(statusString(tp, key("completed time"))));
  EXPECT_THAT(find(tp, "title == \"*\""), IsEmpty());
  EXPECT_EQ(lastClientState(), "fullIndexComplete");
}

TEST_F(ImporterProcessTest, AFailedBatchEndIsRecordedAndTheRunStillEnds) {
  copySampleSystem(tp);
  seedIndex({item("earlier*title", "earlier.title", "Earlier")}, "older");
  tp.setSetting("search.testing.failEndIndexBatch", "1");
  Finished run = runTool(tp, kImporterTestBuild);
  ASSERT_EQ(run.status, 0) << run.err;

  EXPECT_TRUE(
      logHas(run.err, "Error occurred while ending batch: The index batch could not be stored.."));
  EXPECT_EQ(statusString(tp, key("done")), "The index batch could not be stored.");
  auto status = statusDictionary(tp, key("status"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->size(), indexedSampleExtensions().size());
  EXPECT_TRUE(isStatusTime(statusString(tp, key("completed time"))));
  // Nothing of the batch was stored.
  EXPECT_THAT(uidsOf(find(tp, "title == \"*\"")), UnorderedElementsAreArray({"earlier*title"}));
  EXPECT_EQ(lastClientState(), "older");
  EXPECT_EQ(flagState(), 0u);
}

// A status value that cannot be stored is logged; the run still indexes and ends.
TEST_F(ImporterProcessTest, AFailedStatusWriteIsLoggedAndTheRunStillIndexes) {
  copySampleSystem(tp);
  // A file where this host's preference folder belongs.
  fs::create_directories(tp.paths().configHome / "Preferences");
  std::ofstream(tp.paths().configHome / "Preferences/ByHost") << "in the way";
  Finished run = runImporter();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("Could not store the indexing status: "), std::string::npos) << run.err;
  EXPECT_TRUE(logHas(run.err, "Indexing done."));
  EXPECT_EQ(lastClientState(), "fullIndexComplete");
  EXPECT_EQ(flagState(), 0u);
}

// The importer of a real system takes no test switch from its configuration file.
TEST_F(ImporterProcessTest, TestSwitchesInThePlatformConfigurationChangeNothing) {
  copySampleSystem(tp);
  tp.platform().setSetting("search.testing.failEndIndexBatch", "1");
  tp.platform().setSetting("importer.testing.pauseBeforeBatchEnd", kPauseName);
  Finished run = runImporter();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(statusString(tp, key("done")), "success");
  EXPECT_EQ(lastClientState(), "fullIndexComplete");
}

// Started without arguments it runs (every test above); with any it only answers.
TEST_F(ImporterProcessTest, AnswersHelpAndVersionAndRefusesArgumentsWithoutRunning) {
  copySampleSystem(tp);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;  // the beginning of the output
    const char* err;  // the beginning of the error output
  } cases[] = {
      {{"--help"}, 0, "usage: qximporter\n", ""},
      {{"--version"}, 0, "qximporter ", ""},
      {{"--reindex"}, 2, "", "usage: qximporter\n"},
      {{"now"}, 2, "", "usage: qximporter\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Finished run = runTool(tp, "qximporter", c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out.rfind(c.out, 0), 0u) << run.out;
    EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
    if (*c.out == '\0') {
      EXPECT_EQ(run.out, "");
    }
    if (*c.err == '\0') {
      EXPECT_EQ(run.err, "");
    }
  }
  EXPECT_FALSE(statusString(tp, key("done")));
  EXPECT_THAT(find(tp, "title == \"*\""), IsEmpty());
}

TEST_F(ImporterProcessTest, ASecondImporterSkipsWhileOneIndexes) {
  copySampleSystem(tp);
  ASSERT_EQ(runImporter().status, 0);
  auto previousCompletion = statusString(tp, key("completed time"));
  ASSERT_TRUE(previousCompletion);

  Child first = startPausedImporter();
  // While a run is under way: a fresh start time, the previous completion time, and
  // neither done nor status.
  auto start = statusString(tp, key("start time"));
  EXPECT_TRUE(isStatusTime(start));
  EXPECT_EQ(statusString(tp, key("completed time")), previousCompletion);
  EXPECT_FALSE(statusValue(tp, key("done")));
  EXPECT_FALSE(statusValue(tp, key("status")));
  EXPECT_EQ(flagState(), 1u);

  Finished second = runImporter();
  EXPECT_EQ(second.status, 0);
  EXPECT_TRUE(logHas(second.err, "Another process is already indexing. Skipping this one."));
  EXPECT_FALSE(logHas(second.err, "Indexing started"));
  EXPECT_EQ(statusString(tp, key("start time")), start) << "the skipped run wrote a status value";
  EXPECT_FALSE(statusValue(tp, key("done")));

  resume();
  Finished done = finish(first);
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(statusString(tp, key("done")), "success");
  EXPECT_EQ(flagState(), 0u);
}

TEST_F(ImporterProcessTest, AKilledImporterLeavesTheIndexAsItWasAndTheNextRunIndexes) {
  copySampleSystem(tp);
  seedIndex({item("earlier*title", "earlier.title", "Earlier"),
             item("net.quillon.Keyclick-Settings.extension*title",
                  "net.quillon.Keyclick-Settings.extension.title", "Old Key Clicks")},
            "older");

  Child killed = startPausedImporter();
  ::kill(killed.pid, SIGKILL);
  EXPECT_EQ(finish(killed).status, 128 + SIGKILL);

  // The batch of the killed run, with its deletes and adds, never reached the index.
  EXPECT_THAT(uidsOf(find(tp, "title == \"*\"")),
              UnorderedElementsAreArray(
                  {"earlier*title", "net.quillon.Keyclick-Settings.extension*title"}));
  EXPECT_THAT(find(tp, "title == \"Old Key*\""), testing::SizeIs(1));
  EXPECT_EQ(lastClientState(), "older");

  // The flag the dead run left set does not keep the next one out.
  Finished next = runImporter();
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_FALSE(logHas(next.err, "Another process is already indexing. Skipping this one."));
  EXPECT_EQ(statusString(tp, key("done")), "success");
  EXPECT_THAT(find(tp, "title == \"Old Key*\""), IsEmpty());
  EXPECT_THAT(uidsOf(find(tp, "title == \"Key Clicks*\"")),
              Contains("net.quillon.Keyclick-Settings.extension*title"));
  EXPECT_EQ(lastClientState(), "fullIndexComplete");
  EXPECT_EQ(flagState(), 0u);
}

}  // namespace
