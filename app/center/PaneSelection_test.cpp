// What is on screen, driven through the centre's own operations: selections, their
// unselect replies, their loads' completions and hostings, routed opens and the
// readiness declarations, in the orders that race in the window. A completion of a
// selection that a later one replaced changes nothing; a routed load, however it ends,
// ends the deep link.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <thread>

#include "app/center/RzCenter.h"
#include "app/testing/TestBundleFixtures.h"
#include "app/testing/TestCenterFixtures.h"

namespace mendrel {

namespace {

using namespace fixtures;
using BundlePtr = RzCenter::BundlePtr;
using Answer = UnselectingPane::Answer;

constexpr const char* kExtensionDict = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>nowhere</key>
  <dict><key>bundleid</key><string>com.example.unregistered</string><key>openOnly</key><true/></dict>
</dict>
</plist>
)";

// One row's world: the pane "o" is on screen, and its pane object answers the unselect
// question as the row sets it; "a" and "b" load when the row finishes them; "d" is
// disabled; "f" cannot load. Every pane but "o" is listed.
struct Row : CenterWorld {
  Row() {
    tp.writeFile("/System/Applications/Corvane.app/Resources/ExtensionDict.xml", kExtensionDict);
    for (const char* name : {"o", "a", "b", "d", "f"}) panes[name] = add(std::string("com.example.") + name);
    panes["a"]->holdLoad = panes["b"]->holdLoad = true;
    panes["d"]->isDisabled.set(true);
    panes["f"]->loadable = false;
    show(panes["o"]);
    object = std::make_shared<UnselectingPane>();
    panes["o"]->setObject(object);
    for (const char* name : {"a", "b", "d", "f"}) center.setPaneShown(panes[name], Shown::yes);
  }
  std::map<std::string, std::shared_ptr<CenterPane>> panes;
  std::shared_ptr<UnselectingPane> object;
};

using Step = std::function<void(Row&)>;

Step select(const char* name) {
  return [name](Row& r) { r.center.select("com.example." + std::string(name), nullptr); };
}
Step selectNone() {
  return [](Row& r) { r.center.select(std::nullopt, nullptr); };
}
// The pane's instantiation completes (with an error: it failed), then the main queue runs.
Step finish(const char* name, bool failed = false) {
  return [name, failed](Row& r) {
    r.panes.at(name)->finishLoad(failed ? platform::OptionalError(platform::Error("test", 1, "failed"))
                                        : platform::OptionalError());
    r.tp.runtime().runUntilIdle();
  };
}
Step host(const char* name) {
  return [name](Row& r) { r.center.bundleDidBeginHosting(r.panes.at(name)); };
}
Step run() {
  return [](Row& r) { r.tp.runtime().runUntilIdle(); };
}
Step answerLater() {
  return [](Row& r) { r.object->answer = Answer::later; };
}
// The held unselect reply, answered on the thread that answers it.
Step reply(bool proceed, bool otherThread = false) {
  return [proceed, otherThread](Row& r) {
    auto answer = [&r, proceed] { r.object->answerHeld(r.object->held.size() - 1, proceed); };
    if (otherThread) {
      std::thread(answer).join();
    } else {
      answer();
    }
  };
}
// An outside application opens a URL once the sidebar is ready.
Step open(const char* url) {
  return [url](Row& r) {
    r.center.sidebarIsReady = true;
    r.center.openURL(url, std::nullopt, RzCenter::openURLSource::dock);
    r.tp.runtime().runUntilIdle();
  };
}
// A URL that arrived before the sidebar, then the launch's four readiness declarations.
Step earlyOpenAndLaunch(const char* url) {
  return [url](Row& r) {
    r.center.openURL(url, std::nullopt, RzCenter::openURLSource::dock);
    for (RzCenter::Final final :
         {RzCenter::Final::no, RzCenter::Final::no, RzCenter::Final::no, RzCenter::Final::yes}) {
      r.center.setSidebarReady(final);
      r.tp.runtime().runUntilIdle();
    }
  };
}
// What the row expects at this point.
Step expect(std::function<void(Row&)> check) { return check; }

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::optional<std::string> selected, current, onScreen;
};

TEST(PaneSelectionTest, ACompletionCountsOnlyForTheSelectionStillCurrent) {
  const std::optional<std::string> none;
  const Case cases[] = {
      // A replaced selection's late load and hosting.
      {"a, then b; b loads and hosts, then a's slow load ends and a hosts",
       {select("a"), select("b"), finish("b"), host("b"), finish("a"), host("a")},
       "b",
       "b",
       "b"},
      {"a, then no selection; a's load ends and a hosts",
       {select("a"), selectNone(), finish("a"), host("a")},
       none,
       none,
       none},
      {"the disabled d, then b before d is shown",
       {select("d"), select("b"), run()},
       "b",
       "o",
       "o"},
      {"a loads; b asked for; a's hosting begins late",
       {select("a"), finish("a"), select("b"), host("a")},
       "b",
       "a",
       "o"},
      // However a routed load ends, the deep link is over.
      {"a routed open of a pane that cannot load, once the pane on screen lets go",
       {answerLater(), open("x-velmora.mendrel:com.example.f"), reply(true)},
       "f",
       "o",
       "o"},
      {"a routed open whose instantiation fails",
       {open("x-velmora.mendrel:com.example.a"), finish("a", true)},
       "a",
       "o",
       "o"},
      {"a routed open that the pane on screen refuses later",
       {answerLater(), open("x-velmora.mendrel:com.example.a"), reply(false)},
       "o",
       "o",
       "o"},
      {"a routed open replaced by a selection that fails",
       {open("x-velmora.mendrel:com.example.a"), select("b"), finish("b", true), finish("a")},
       "b",
       "o",
       "o"},
      // An early file redirect to a pane that is not registered: the final declaration
      // alone tries it, once.
      {"an early file redirect to an unregistered pane",
       {earlyOpenAndLaunch("file:///Users/me/Home.nowhere"), expect([](Row& r) {
          EXPECT_EQ(r.services->navigations.size(), 1u);
          auto errors = logged(r.tp, platform::log::Level::Error);
          EXPECT_EQ(std::count(errors.begin(), errors.end(), "com.example.unregistered is nil or not in bundleMap!"),
                    1);
        })},
       "o",
       "o",
       "o"},
      // An unselect reply that comes later, from another thread, is applied on the main
      // actor.
      {"a later unselect reply from another thread",
       {answerLater(), select("a"), reply(true, true), expect([](Row& r) {
          EXPECT_EQ(r.panes.at("a")->instantiations, 0) << "loaded off the main actor";
          EXPECT_EQ(r.center.currentBundle, r.panes.at("o"));
        }),
        run(), finish("a")},
       "a",
       "a",
       "o"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Row r;
    for (const Step& step : c.steps) step(r);
    r.tp.runtime().runUntilIdle();
    auto id = [](const std::optional<std::string>& name) -> std::optional<std::string> {
      if (!name) return std::nullopt;
      return "com.example." + *name;
    };
    auto idOf = [](const BundlePtr& pane) -> std::optional<std::string> {
      if (!pane) return std::nullopt;
      return pane->identifier;
    };
    EXPECT_EQ(r.center.selectedBundleID, id(c.selected));
    EXPECT_EQ(idOf(r.center.currentBundle), id(c.current));
    EXPECT_EQ(idOf(r.center.currentBundleFinal()), id(c.onScreen));
    EXPECT_FALSE(r.center.openingDeepLink);
  }
}

}  // namespace

}  // namespace mendrel
