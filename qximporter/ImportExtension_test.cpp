// The reindex-all road: the search service asks the request handler, in this process,
// through the service's own test hook.

#include "qximporter/ImportExtension.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "app/testing/TestBundleFixtures.h"
#include "platform/prefs/Store.h"
#include "platform/search/SearchTesting.h"
#include "qximporter/ImporterTestSupport.h"

namespace mendrel {

namespace {

using namespace importer_test;
using ::testing::Contains;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;
namespace prefs = platform::prefs;
namespace search = platform::search;

constexpr const char* kModule = "com.velmora.mendrel";
constexpr const char* kFullIndex = "Perform full index.";
constexpr const char* kLegacyOnly = "Only indexing legacy panes.";

class ReindexAllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    applyCommonSettings(tp);
    tp.setSetting("process.name", "qximporter");
    tp.setSetting("process.uid", "501");
    copySampleSystem(tp);
  }

  // Sends the service's request and waits for the acknowledgement, then lets the run
  // finish what it does after it.
  void requestReindexAll(ImportExtension& handler) {
    int acks = 0;
    search::testing::requestReindexAll(handler, index, [&] { ++acks; });
    ASSERT_TRUE(tp.runtime().runUntil([&] { return acks > 0; }));
    tp.runtime().runUntilIdle();
    EXPECT_EQ(acks, 1);
  }

  void storeBatch(std::vector<search::QxSearchableItem> items, const std::string& clientState) {
    importer_test::storeBatch(tp, index, std::move(items), clientState);
  }

  std::optional<std::string> lastClientState() {
    bool done = false;
    std::optional<search::ClientState> state;
    index.fetchLastClientState([&](std::optional<search::ClientState> s, platform::OptionalError) {
      state = std::move(s);
      done = true;
    });
    EXPECT_TRUE(tp.runtime().runUntil([&] { return done; }));
    if (!state) return std::nullopt;
    return std::string(state->begin(), state->end());
  }

  std::vector<std::string> moduleLog() { return tp.log().messages(kModule); }
  bool coordinatorWasUsed() { return tp.log().contains("Indexing coordinator registered"); }

  std::optional<plist::Value> status(const std::string& suffix) {
    return prefs::store().value("qximporter-indexing " + suffix, kStatusDomain, prefs::Host::Current);
  }

  static search::QxSearchableItem item(std::string uid, std::string domain, std::string title) {
    return titledItem(std::move(uid), std::move(domain), std::move(title));
  }

  void expectAFullIndexRan() {
    EXPECT_EQ(status("done"), plist::Value("success"));
    auto dict = status("status");
    ASSERT_TRUE(dict && dict->dictionary());
    EXPECT_EQ(dict->dictionary()->size(), indexedSampleExtensions().size() + 1);  // with the skipped one
    EXPECT_EQ(lastClientState(), "fullIndexComplete");
    EXPECT_EQ(itemsByOwner(tp).count("com.velmora.Date-Time-Settings.extension"), 1u);
  }

  TestPlatform tp;
  search::QxSearchableIndex index{"QxSearchableIndexExtension"};
};

class RoleAccountTest : public ReindexAllTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RoleAccountTest, OnlyAcknowledges) {
  tp.setSetting("process.uid", GetParam());
  // A fetch would show as its error line.
  tp.setSetting("search.testing.failFetchLastClientState", "1");
  ImportExtension handler;
  EXPECT_TRUE(handler.runningAsRoleAccount);
  requestReindexAll(handler);

  auto log = moduleLog();
  EXPECT_THAT(log, Contains("Running as role account, so do nothing."));
  EXPECT_THAT(log, Not(Contains(kFullIndex)));
  EXPECT_THAT(log, Not(Contains(kLegacyOnly)));
  EXPECT_FALSE(coordinatorWasUsed());
  EXPECT_FALSE(prefs::store().values(kStatusDomain, prefs::Host::Current));
  EXPECT_THAT(find(tp, "title == \"*\""), testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Uids, RoleAccountTest, ::testing::Values("248", "92"));

TEST_F(ReindexAllTest, AFailedFetchRunsAFullIndex) {
  tp.setSetting("search.testing.failFetchLastClientState", "1");
  ImportExtension handler;
  EXPECT_FALSE(handler.runningAsRoleAccount);
  requestReindexAll(handler);

  auto log = moduleLog();
  auto errorLine = std::find(log.begin(), log.end(),
                             "Error while fetching clientState The last client state could not be "
                             "read.. Perform full index.");
  ASSERT_NE(errorLine, log.end());
  ASSERT_NE(errorLine + 1, log.end());
  EXPECT_EQ(*(errorLine + 1), kFullIndex);
  tp.setSetting("search.testing.failFetchLastClientState", "0");  // for the checks below
  expectAFullIndexRan();
}

TEST_F(ReindexAllTest, ACompleteLastBatchRunsOnlyTheLegacyPass) {
  storeBatch({item("gone.pane*title", kLegacyPaneDomain, "Gone Pane"),
              item("com.velmora.Date-Time-Settings.extension*title",
                   "com.velmora.Date-Time-Settings.extension.title", "Stale Date")},
             "fullIndexComplete");
  ImportExtension handler;
  requestReindexAll(handler);

  auto log = moduleLog();
  EXPECT_THAT(log, Contains(kLegacyOnly));
  EXPECT_THAT(log, Not(Contains(kFullIndex)));
  // The legacy domain is replaced, outside any batch; the extensions stay as they were.
  auto owners = itemsByOwner(tp);
  EXPECT_THAT(owners[kLegacyPaneDomain], UnorderedElementsAreArray(keptSampleLegacyItems()));
  EXPECT_THAT(owners["com.velmora.Date-Time-Settings.extension"],
              UnorderedElementsAreArray({"com.velmora.Date-Time-Settings.extension*title"}));
  // It holds the session's indexing flag while it runs.
  EXPECT_TRUE(tp.log().contains("Indexing started"));
  EXPECT_EQ(flagState(), 0u);
  EXPECT_FALSE(prefs::store().values(kStatusDomain, prefs::Host::Current));
  EXPECT_EQ(lastClientState(), "fullIndexComplete");
}

class OtherClientStateTest : public ReindexAllTest,
                             public ::testing::WithParamInterface<std::optional<std::string>> {};

TEST_P(OtherClientStateTest, RunsAFullIndex) {
  if (GetParam()) storeBatch({}, *GetParam());
  ImportExtension handler;
  requestReindexAll(handler);

  auto log = moduleLog();
  EXPECT_THAT(log, Contains(kFullIndex));
  EXPECT_THAT(log, Not(Contains(kLegacyOnly)));
  EXPECT_TRUE(tp.log().contains("Indexing stopped"));
  expectAFullIndexRan();
}

INSTANTIATE_TEST_SUITE_P(States, OtherClientStateTest,
                         ::testing::Values(std::nullopt, std::string("partial"),
                                           std::string("fullIndexComplet"),
                                           std::string("fullIndexComplete ")));

// The run reads the bundles ahead on other threads; what each read logs still comes in
// its extension's turn, once.
TEST(FullIndexTest, WhatAnExtensionsReadLogsComesInItsTurn) {
  TestPlatform tp{{.threadedRuntime = true}};
  applyCommonSettings(tp);
  tp.setSetting("process.name", "qximporter");
  tp.setSetting("process.uid", "501");
  std::vector<std::string> ids;
  for (int k = 0; k < 24; ++k) {
    std::string n = std::to_string(k);
    fixtures::Extension e;
    e.id = "com.example.Order" + n;
    e.termsFile = "Order" + n;
    e.settingsAttributes = {{"searchTermsFileName", e.termsFile}};
    e.localizations = {
        {"en",
         {{"JbBundleDisplayName", "Order " + n}},
         fixtures::terms({{"Anchor", {fixtures::entry("Entry " + n, "keyword")}}}),
         {}},
        // No search terms here: the read logs an error naming the file.
        {"de", {{"JbBundleDisplayName", "Ordnung " + n}}, std::nullopt, {}},
    };
    fixtures::write(tp, e);
    ids.push_back(e.id);
  }

  ImportExtension handler;
  std::promise<void> acknowledged;
  handler.searchableIndex(search::QxSearchableIndex("QxSearchableIndexExtension"), std::nullopt,
                          [&] { acknowledged.set_value(); });
  acknowledged.get_future().get();

  auto log = tp.log().messages(kModule);
  for (size_t k = 0; k < ids.size(); ++k) {
    SCOPED_TRACE(ids[k]);
    std::string missing = "no resource in bundle for Order" + std::to_string(k) + " de";
    auto begin = std::find(log.begin(), log.end(), "Add to index " + ids[k]);
    ASSERT_NE(begin, log.end());
    auto end = std::find(begin, log.end(), "Added new index items for " + ids[k]);
    ASSERT_NE(end, log.end());
    EXPECT_NE(std::find(begin, end, missing), end);
    EXPECT_EQ(std::count(log.begin(), log.end(), missing), 1);
  }
}

}  // namespace

}  // namespace mendrel
