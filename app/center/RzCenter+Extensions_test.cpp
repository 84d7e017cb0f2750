// Extension-provided sidebar items and availability answers, through the extension's
// service as the scripted backend plays it.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "app/center/RzCenter.h"
#include "app/testing/TestExtensionFixtures.h"
#include "app/testing/TestWindowSide.h"
#include "platform/search/QxSearchQuery.h"

namespace mendrel {

namespace {

using namespace fixtures;
using nlohmann::json;
using Settings::ScriptedHostingBackend;
using BundlePtr = std::shared_ptr<SettingsBundle>;
using Strings = std::vector<std::string>;

constexpr const char* kHost = "com.example.home";

json items(const Strings& uuids) {
  json out = json::array();
  for (const std::string& u : uuids) out.push_back({{"uuid", u}, {"name", "Room " + u}});
  return out;
}

class ExtensionItemsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend = installScripted(tp);
    backend->onMessage = [this](ScriptedHostingBackend::Connection& c, const json& m) {
      if (m["type"] == "getSidebarItems")
        c.emit({{"type", "sidebarItems"}, {"id", m["id"]}, {"items", answerItems}});
      if (m["type"] == "isAvailable")
        c.emit({{"type", "availability"}, {"id", m["id"]}, {"value", availability}});
    };
    extension = makeExtension(tp, "/Library/Addonry/Extensions/Home.appex", kHost);
    host = center.bundle(*extension);
    initial = std::make_shared<ReadyBundle>(RzCenter::initialBundleID());
    center.rzBundleMap[initial->identifier] = initial;
    writesSub = center.availablePanes.sink([this](const auto&) { ++writes; });
    writes = 0;
  }

  void ask() {
    platform::runtime::detach(center.addPersonalityExtension(*extension), platform::runtime::mainExecutor());
    tp.runtime().runUntilIdle();
  }
  // The extension pushes its list through its host callback.
  void push(const Strings& uuids) {
    if (!backend->latest("service")) host->service()->openURL("x-example:connect");
    backend->latest("service")->emit({{"type", "updateSidebar"}, {"items", items(uuids)}});
    tp.runtime().runUntilIdle();
  }
  Strings listed() {
    Strings out;
    for (const BundlePtr& b : center.availablePanes.get()) out.push_back(b->identifier);
    return out;
  }
  // The title items the application's search index holds in the host's ".title" domain.
  Strings titleItems() {
    Strings out;
    bool done = false;
    platform::search::QxSearchQuery query("title == \"*\"", {"title"});
    query.setFoundItemsHandler([&](auto hits) {
      for (const auto& h : hits)
        if (h->domainIdentifier == std::string(kHost) + ".title") out.push_back(h->uniqueIdentifier);
    });
    query.setCompletionHandler([&](platform::OptionalError e) {
      EXPECT_FALSE(e);
      done = true;
    });
    query.start();
    EXPECT_TRUE(tp.runtime().runUntil([&] { return done; }));
    std::sort(out.begin(), out.end());
    return out;
  }

  TestWindowSide tp;
  RzCenter& center = RzCenter::shared();
  std::shared_ptr<ScriptedHostingBackend> backend;
  std::optional<Settings::SettingsExtension> extension;
  std::shared_ptr<RzExtensionBundle> host;
  std::shared_ptr<ReadyBundle> initial;
  json answerItems = json::array();
  int availability = 1;
  int writes = 0;
  platform::observe::Cancellable writesSub;
};

TEST_F(ExtensionItemsTest, ItemListsAreReconciledAndIndexedByUUID) {
  // The centre's own question: A and C.
  answerItems = items({"A", "C"});
  ask();
  EXPECT_EQ(listed(), (Strings{"com.example.home*A", "com.example.home*C"}));
  EXPECT_EQ(writes, 2);
  EXPECT_EQ(titleItems(), (Strings{"com.example.home*A*title", "com.example.home*C*title"}));
  BundlePtr a = center.availablePanes.get()[0];
  center.selectedBundleID = "com.example.home*C";

  // Pushed by the extension: A stays where it was, B comes, C goes after the selection
  // moved to the initial pane. A repeated UUID makes no second pane.
  writes = 0;
  push({"B", "A", "B"});
  EXPECT_EQ(listed(), (Strings{"com.example.home*A", "com.example.home*B"}));
  EXPECT_EQ(center.availablePanes.get()[0], a);
  EXPECT_EQ(writes, 2);
  EXPECT_EQ(center.rzBundleMap.count("com.example.home*C"), 0u);
  EXPECT_EQ(center.selectedBundleID, RzCenter::initialBundleID());
  EXPECT_EQ(initial->instantiations, 1);
  EXPECT_EQ(titleItems(), (Strings{"com.example.home*A*title", "com.example.home*B*title"}));

  // Once the extension has pushed its own list, an answer to the centre's question is
  // ignored.
  writes = 0;
  answerItems = items({"X"});
  ask();
  EXPECT_EQ(listed(), (Strings{"com.example.home*A", "com.example.home*B"}));
  EXPECT_EQ(writes, 0);
  EXPECT_TRUE(wasLogged(
      tp, platform::log::Level::Default,
      R"(com.example.home getSidebarItems [SidebarItem(uuid: X, name: "Room X", subtext: nil, icon: )])"));

  // The same items again: nothing is written; an empty list removes every sub-pane.
  push({"A", "B"});
  EXPECT_EQ(writes, 0);
  push({});
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(writes, 2);
  EXPECT_TRUE(titleItems().empty());
}

// An extension that cannot answer leaves its sub-panes as they are; only a list it sends
// itself changes them.
TEST_F(ExtensionItemsTest, AnAnswerThatNeverCameLeavesTheSubPanes) {
  const Strings subPanes{"com.example.home*A", "com.example.home*C"};
  const Strings titles{"com.example.home*A*title", "com.example.home*C*title"};
  auto answers = backend->onMessage;
  enum class Fault { exits, silent, malformed };
  for (Fault fault : {Fault::exits, Fault::silent, Fault::malformed}) {
    SCOPED_TRACE(static_cast<int>(fault));
    backend->onMessage = answers;
    answerItems = items({"A", "C"});
    ask();
    ASSERT_EQ(listed(), subPanes);
    ASSERT_EQ(titleItems(), titles);

    backend->onMessage = [fault](ScriptedHostingBackend::Connection& c, const json& m) {
      if (m["type"] != "getSidebarItems") return;
      if (fault == Fault::exits) c.exit();
      if (fault == Fault::malformed) c.emit({{"type", "sidebarItems"}, {"id", m["id"]}, {"items", "none"}});
    };
    writes = 0;
    ask();
    if (fault == Fault::silent) {
      tp.runtime().advance(Settings::limits::kAnswerTimeout);
      tp.runtime().runUntilIdle();
    }
    EXPECT_EQ(listed(), subPanes);
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(titleItems(), titles);
  }

  // An empty list that the extension sends as its answer removes them.
  backend->onMessage = answers;
  answerItems = json::array();
  ask();
  EXPECT_TRUE(listed().empty());
  EXPECT_TRUE(titleItems().empty());
}

TEST_F(ExtensionItemsTest, SubPanesOfADisabledHostAreDisabled) {
  center.rzDisabledBundleMap[kHost] = host;
  host->isDisabled.set(true);
  push({"A"});
  EXPECT_TRUE(center.availablePanes.get().at(0)->isDisabled.get());
  center.rzDisabledBundleMap.clear();
  host->isDisabled.set(false);
  push({"A", "B"});
  for (const BundlePtr& b : center.availablePanes.get()) EXPECT_FALSE(b->isDisabled.get()) << b->identifier;
}

TEST_F(ExtensionItemsTest, AvailabilityAnswersListAndUnlistThePane) {
  struct Case {
    int answer;
    bool listedBefore;
    bool listedAfter;
    int writes;
  };
  const Case cases[] = {
      {1, false, true, 1},  {1, true, true, 1}, {3, true, false, 1},
      {3, false, false, 1}, {0, true, true, 0}, {2, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    center.setPaneShown(host, c.listedBefore ? Shown::yes : Shown::no);
    writes = 0;
    availability = c.answer;
    platform::runtime::detach(center.addConditionalExtension(*extension), platform::runtime::mainExecutor());
    tp.runtime().runUntilIdle();
    Strings now = listed();
    EXPECT_EQ(std::count(now.begin(), now.end(), kHost), c.listedAfter ? 1 : 0);
    EXPECT_EQ(writes, c.writes);
    EXPECT_EQ(center.rzBundleMap.at(kHost), host);  // registered either way
  }
  EXPECT_TRUE(wasLogged(tp, platform::log::Level::Debug, kHost));
  EXPECT_TRUE(wasLogged(tp, platform::log::Level::Default, "com.example.home isAvailable 3"));

  // A pane entered as disabled is disabled whatever it answers.
  center.rzDisabledBundleMap[kHost] = host;
  availability = 1;
  platform::runtime::detach(center.addConditionalExtension(*extension), platform::runtime::mainExecutor());
  tp.runtime().runUntilIdle();
  EXPECT_TRUE(host->isDisabled.get());
}

}  // namespace

}  // namespace mendrel
