// End to end: the built importer run as a process over a fixture root, seen the way
// outside readers see it (the prefs and qxfind tools, the session's indexing flag).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <regex>

#include "app/Shared/QxIndexer.h"
#include "app/testing/TestBundleFixtures.h"
#include "platform/notify/Notify.h"
#include "platform/search/QxSearchableIndex.h"
#include "platform/search/SearchTesting.h"
#include "qximporter/ImportExtension.h"
#include "qximporter/ImporterTestSupport.h"

namespace mendrel {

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
    index.fetchLastClientState([&](std::optional<search::ClientState> s, platform::OptionalError e) {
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
    EXPECT_EQ(
        notify::notify_register_dispatch(std::string(kPauseName) + ".paused", &token,
                                         tp.runtime().mainExecutor(), [paused](int) { paused->store(true); }),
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
  EXPECT_TRUE(isStatusTime(statusString(tp, key("start time")))) << *statusString(tp, key("start time"));
  EXPECT_TRUE(isStatusTime(statusString(tp, key("completed time"))));
  std::map<std::string, std::string> expected;
  for (const auto& id : indexedSampleExtensions())
    expected[id] = "Deleted old index items. Added new index items";
  expected[kRepresentedSampleExtension] = "Deleted old index items. Skipped for its representations";
  EXPECT_EQ(statusDictionary(tp, key("status")), expected);

  // The extension with representations is skipped: its items are removed, none added.
  EXPECT_TRUE(logHas(run.err,
                     std::string("Found representation for ") + kRepresentedSampleExtension + ". Skipping."));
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

  EXPECT_TRUE(logHas(run.err, "Error occurred while ending batch: The index batch could not be stored.."));
  EXPECT_EQ(statusString(tp, key("done")), "The index batch could not be stored.");
  auto status = statusDictionary(tp, key("status"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->size(), indexedSampleExtensions().size() + 1);  // with the skipped one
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
              UnorderedElementsAreArray({"earlier*title", "net.quillon.Keyclick-Settings.extension*title"}));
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

// --- What a run deletes, keeps and says ---------------------------------------------------

namespace fx = fixtures;

// A bundle of the fixtures written under a folder name of its own, so that the registry
// lists it in that name's order.
void writeExtension(TestPlatform& tp, const fx::Extension& e, const std::string& folder) {
  fx::write(tp, e);
  fs::path from = tp.paths().resolve(fx::bundlePath(e));
  fs::rename(from, from.parent_path() / folder);
}

fx::Extension plainExtension(std::string id, std::string title, std::string anchor) {
  fx::Extension e;
  e.id = std::move(id);
  e.localizations = {{"en",
                      {{"JbBundleDisplayName", title}},
                      fx::terms({{anchor, {fx::entry(title + " entry", "keyword")}}}),
                      {}}};
  return e;
}

// The registry lists the helper before the tool; the tool's update must not delete the
// helper's fresh items, which lie below the tool's identifier.
TEST_F(ImporterProcessTest, AnUpdateDeletesOnlyWhatItsExtensionOwns) {
  writeExtension(tp, plainExtension("org.x.tool.helper", "Helper", "Main"), "Helper.appex");
  writeExtension(tp, plainExtension("org.x.tool", "Tool", "Main"), "Tool.appex");
  seedIndex({item("org.x.tool*Main*7", "org.x.tool.Main.7", "Stale tool entry"),
             item("org.x.tool.helper*Old*3", "org.x.tool.helper.Old.3", "Stale helper entry")},
            "older");
  Finished run = runImporter();
  ASSERT_EQ(run.status, 0) << run.err;

  auto owners = itemsByOwner(tp);
  EXPECT_THAT(owners["org.x.tool.helper"],
              UnorderedElementsAreArray({"org.x.tool.helper*title", "org.x.tool.helper*Main*0"}));
  EXPECT_THAT(owners["org.x.tool"], UnorderedElementsAreArray({"org.x.tool*title", "org.x.tool*Main*0"}));
  EXPECT_EQ(statusDictionary(tp, key("status")),
            (std::map<std::string, std::string>{
                {"org.x.tool", "Deleted old index items. Added new index items"},
                {"org.x.tool.helper", "Deleted old index items. Added new index items"}}));
}

TEST_F(ImporterProcessTest, AFailedBatchLeavesNoStatusTextThatClaimsItsItems) {
  copySampleSystem(tp);
  tp.setSetting("search.testing.failEndIndexBatch", "1");
  ASSERT_EQ(runTool(tp, kImporterTestBuild).status, 0);
  auto status = statusDictionary(tp, key("status"));
  ASSERT_TRUE(status);
  const std::string failed = "Error deleting old index items: The index batch could not be stored.. ";
  for (const auto& id : indexedSampleExtensions())
    EXPECT_EQ((*status)[id], failed + "Error adding new index items: The index batch could not be stored.");
  EXPECT_EQ((*status)[kRepresentedSampleExtension], failed + "Skipped for its representations");
}

// An extension that was indexed and is then left out, by a managed list or by gaining
// representations, loses its items in the next run.
TEST_F(ImporterProcessTest, ALeftOutExtensionLosesItsItems) {
  copySampleSystem(tp);
  const std::string keyclick = "net.quillon.Keyclick-Settings.extension";
  seedIndex({item(std::string(kRepresentedSampleExtension) + "*title",
                  std::string(kRepresentedSampleExtension) + ".title", "Nearby Devices")},
            "older");
  ASSERT_EQ(runImporter().status, 0);
  ASSERT_EQ(itemsByOwner(tp).count(keyclick), 1u);

  tp.writeFile("/etc/managed/com.velmora.mendrel.plist",
               fx::xml(fx::Dictionary{{"DisabledCorvane", fx::Array{keyclick}}}));
  Finished run = runImporter();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(logHas(run.err, "MDM disabled " + keyclick));

  auto owners = itemsByOwner(tp);
  EXPECT_EQ(owners.count(keyclick), 0u);
  EXPECT_EQ(owners.count(kRepresentedSampleExtension), 0u);
  EXPECT_EQ(owners.count("com.velmora.Date-Time-Settings.extension"), 1u);
  auto status = statusDictionary(tp, key("status"));
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)[keyclick], "Deleted old index items. MDM disabled");
  EXPECT_EQ((*status)[kRepresentedSampleExtension],
            "Deleted old index items. Skipped for its representations");
}

// The legacy pass alone (the search service's reindex-all after a complete batch) holds
// the session's flag: while another importer indexes, it does nothing.
TEST_F(ImporterProcessTest, TheLegacyPassAloneWaitsItsTurnBehindARunningImporter) {
  copySampleSystem(tp);
  seedIndex({item("gone.pane*title", kLegacyPaneDomain, "Gone Pane")}, "fullIndexComplete");
  tp.setSetting("process.uid", "501");
  Child running = startPausedImporter();

  ImportExtension handler;
  int acks = 0;
  search::testing::requestReindexAll(handler, importerIndex(), [&] { ++acks; });
  ASSERT_TRUE(tp.runtime().runUntil([&] { return acks > 0; }));
  tp.runtime().runUntilIdle();
  EXPECT_EQ(acks, 1);
  auto log = tp.log().messages("com.velmora.mendrel");
  EXPECT_THAT(log, Contains("Only indexing legacy panes."));
  EXPECT_THAT(log, Contains("Another process is already indexing. Skipping this one."));
  EXPECT_THAT(log, ::testing::Not(Contains("Indexing legacy panes...")));
  EXPECT_THAT(uidsOf(find(tp, "title == \"Gone*\"")), UnorderedElementsAreArray({"gone.pane*title"}));
  EXPECT_EQ(flagState(), 1u);

  resume();
  Finished done = finish(running);
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(statusString(tp, key("done")), "success");
}

// Two legacy panes with one identifier: the first found (the system's, then the shared
// ones, then the user's) is indexed, the other logged and left out.
TEST_F(ImporterProcessTest, OfTwoLegacyPanesWithOneIdentifierTheFirstFoundIsIndexed) {
  copySampleSystem(tp);
  const std::string copy = "~/Library/PreferencePanes/MyWeather.prefpane";
  tp.writeFile(copy + "/Info.plist",
               fx::xml(fx::Dictionary{{"JbBundleIdentifier", "net.tidewater.WeatherStation"},
                                      {"KwPrefPaneIconLabel", "Imposter"}}));
  Finished run = runImporter();
  ASSERT_EQ(run.status, 0) << run.err;

  EXPECT_TRUE(
      logHas(run.err, "Skipping legacy pane " + tp.paths().resolve(copy).string() +
                          ": net.tidewater.WeatherStation was found first at " +
                          tp.paths().resolve("/Library/PreferencePanes/WeatherStation.prefpane").string()))
      << run.err;
  EXPECT_THAT(uidsOf(find(tp, "title == \"Imposter*\"")), IsEmpty());
  EXPECT_THAT(uidsOf(find(tp, "title == \"Weather*\"")), Contains("net.tidewater.WeatherStation*title"));
  EXPECT_THAT(itemsByOwner(tp)[kLegacyPaneDomain], UnorderedElementsAreArray(keptSampleLegacyItems()));
}

// A localization of the application whose strings lack "GENERAL" describes no item of a
// General-pane member with the key itself.
TEST_F(ImporterProcessTest, AMissingGeneralTitleIsNeverTheKey) {
  copySampleSystem(tp);
  tp.writeFile("/System/Applications/Corvane.app/Contents/Localizations/fr/Localizable.strings",
               fx::xml(fx::Dictionary{{"OTHER", "Autre"}}));
  ASSERT_EQ(runImporter().status, 0);

  const std::string zone = "com.velmora.Date-Time-Settings.extension*TimeZone*3";
  const std::string query = "title == \"*\"";
  std::string german = textsFor(tp, query, "contentDescription", "de")[zone];
  EXPECT_EQ(german.rfind("Allgemein \u2192 ", 0), 0u) << german;
  std::string french = textsFor(tp, query, "contentDescription", "fr")[zone];
  EXPECT_EQ(french.find("GENERAL"), std::string::npos) << french;
  EXPECT_EQ(french, textsFor(tp, query, "contentDescription", "en")[zone]);
}

// Titles and entries share the canonical key ("iw" is "he"); a localized name beats an
// unlocalized display name; entry counts that differ between localizations are logged.
TEST_F(ImporterProcessTest, TitlesAndEntriesShareOneLocalizationKey) {
  fx::Extension e;
  e.id = "com.example.Langs";
  e.info = {{"JbBundleName", "Quiet"}, {"JbBundleDisplayName", "Quiet Display"}};
  e.localizations = {
      {"de",
       {{"JbBundleName", "Ruhig"}},
       fx::terms({{"A", {fx::entry("Eins", "1"), fx::entry("Zwei", "2")}}}),
       {}},
      {"en", {{"JbBundleDisplayName", "Calm"}}, fx::terms({{"A", {fx::entry("One", "1")}}}), {}},
      {"iw",
       {{"JbBundleDisplayName", "\u05e9\u05e7\u05d8"}},
       fx::terms(
           {{"A", {fx::entry("\u05d0\u05d7\u05d3", "1"), fx::entry("\u05e9\u05ea\u05d9\u05d9\u05dd", "2")}}}),
       {}},
  };
  fx::write(tp, e);
  Finished run = runImporter();
  ASSERT_EQ(run.status, 0) << run.err;

  const std::string title = "com.example.Langs*title";
  const std::string query = "title == \"*\"";
  EXPECT_EQ(textsFor(tp, query, "title", "de")[title], "Ruhig");
  EXPECT_EQ(textsFor(tp, query, "title", "en")[title], "Calm");
  EXPECT_EQ(textsFor(tp, query, "title", "he")[title], "\u05e9\u05e7\u05d8");
  EXPECT_EQ(textsFor(tp, query, "title", "he")["com.example.Langs*A*0"], "\u05d0\u05d7\u05d3");
  EXPECT_TRUE(logHas(run.err,
                     "Search terms of com.example.Langs differ between localizations de and en: "
                     "anchor \"A\" has 2 and 1 entries"))
      << run.err;
}

// The application's index: a query that ends in an error says so with the hits it got,
// and a reindex request is answered at once.
TEST_F(ImporterProcessTest, TheApplicationsSearchTellsAFailedQueryFromACompleteOne) {
  copySampleSystem(tp);
  ASSERT_EQ(runImporter().status, 0);

  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failing query" : "complete query");
    tp.setSetting("search.testing.failQuery", failing ? "1" : "0");
    std::optional<std::vector<QxItem>> hits;
    platform::OptionalError error;
    QxIndexer::shared().search("time zo", [&](std::vector<QxItem> found, platform::OptionalError e) {
      hits = std::move(found);
      error = std::move(e);
    });
    ASSERT_TRUE(tp.runtime().runUntil([&] { return hits.has_value(); }));
    EXPECT_FALSE(hits->empty());
    EXPECT_EQ(error.has_value(), failing);
    if (error) {
      EXPECT_EQ(error->localizedDescription, "The query could not be completed.");
    }
  }

  int acks = 0;
  search::testing::requestDelegateReindexAll(QxIndexer::shared().searchableIndex(), [&] { ++acks; });
  search::testing::requestDelegateReindex(QxIndexer::shared().searchableIndex(), {"x"}, [&] { ++acks; });
  EXPECT_TRUE(tp.runtime().runUntil([&] { return acks == 2; }));
}

// The role accounts come from the platform's configuration, 248 and 92 by default.
TEST_F(ImporterProcessTest, RoleAccountsAreConfigured) {
  struct Case {
    const char* uid;
    std::optional<std::string> roleAccounts;
    bool isRoleAccount;
  } cases[] = {
      {"248", std::nullopt, true}, {"92", std::nullopt, true}, {"501", std::nullopt, false},
      {"501", "501, 502", true},   {"248", "501", false},      {"92", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.uid) + " with " + c.roleAccounts.value_or("<unset>"));
    TestPlatform local;
    applyCommonSettings(local);
    local.setSetting("process.uid", c.uid);
    if (c.roleAccounts) local.setSetting("system.roleAccountUIDs", *c.roleAccounts);
    Finished run = runTool(local, "qximporter");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(logHas(run.err, std::string("Checking user ID: ") + c.uid)) << run.err;
    EXPECT_TRUE(logHas(run.err, std::string("Is role account: ") + (c.isRoleAccount ? "true" : "false")));
  }
}

}  // namespace

}  // namespace mendrel
