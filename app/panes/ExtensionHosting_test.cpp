// Extension panes hosting the sample extension out of process: what the pane centre
// opens reaches the extension, and what the extension sends reaches the entry on the
// main actor; an extension that dies ends its hosting with an alert, never a hang.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/alerts/AlertManager.h"
#include "app/analytics/Analytics.h"
#include "app/center/RzCenter.h"
#include "app/panes/RzBundle.h"
#include "app/sidebar/HistoryManager.h"
#include "app/testing/TestExtensionFixtures.h"
#include "app/testing/TestWindowSide.h"

namespace mendrel {

namespace {

using namespace fixtures;
using platform::testing::TestPlatform;
using platform::ui::StyledText;

class ExtensionHostingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    household = std::make_shared<RzExtensionBundle>(stageHousehold(tp));
    center.rzBundleMap[household->identifier] = household;
    center.undoManger = undo;
  }
  bool waitFor(const std::function<bool()>& done) { return tp.runtime().runUntil(done); }
  bool logged(const std::string& text) { return tp.log().contains(text); }

  TestWindowSide tp;
  RzCenter& center = RzCenter::shared();
  HistoryManager& history = HistoryManager::shared();
  std::shared_ptr<platform::ui::UndoManager> undo = std::make_shared<platform::ui::UndoManager>();
  std::shared_ptr<RzExtensionBundle> household;
};

TEST_F(ExtensionHostingTest, TheSampleExtensionTalksToItsEntry) {
  auto member = PersonalityBundle::make(
      household, Settings::SidebarItem(std::string("Ben"), std::nullopt, "member-ben", ""));
  center.rzBundleMap[member->identifier] = member;
  const std::string key = member->identifier;  // the history's key of this hosting

  // Opened on an item with a key: both reach the extension.
  center.select(member->identifier, std::make_shared<OpenBundleArguments>("Chores"));
  ASSERT_TRUE(waitFor([&] {
    return household->object() && household->hasPushedContent.get() == false &&
           logged(std::string(kHousehold) +
                  " signal: init item=member-ben anchor=Chores role=nil path=nil") &&
           !history.history.empty();
  }));
  // Titles and the titlebar, on the main actor.
  // (The history records the pane as soon as it is on screen, which may come first.)
  ASSERT_TRUE(waitFor([&] {
    return household->titlebarConfiguration.get().has_value() &&
           household->navigationTitlePrimary.get().has_value();
  }));
  EXPECT_EQ(household->navigationTitle.get(), "Household");
  EXPECT_EQ(household->navigationSubTitle.get(), StyledText("2 members") + StyledText::symbol("person.fill") +
                                                     StyledText(" Ana") + StyledText::symbol("person") +
                                                     StyledText(" Ben"));
  EXPECT_EQ(household->navigationTitlePrimary.get(), "Household");
  EXPECT_EQ(history.history.back()->bundleID, key);
  // The hosting began: the pane centre heard of it.
  ASSERT_TRUE(waitFor([&] { return center.finishedExtendedAppLaunch.get(); }));
  tp.runtime().runUntilIdle();
  EXPECT_EQ(member->navigationSubTitle.get(), household->navigationSubTitle.get());

  // Revealing pushes a page and registers an undo action.
  member->apply(std::make_shared<OpenBundleArguments>("Ana"), Reveal::show);
  ASSERT_TRUE(waitFor([&] { return undo->actionCount() == 1 && household->hasPushedContent.get(); }));
  EXPECT_EQ(undo->undoActionName(), "Show Ana");
  EXPECT_EQ(household->navigationTitlePrimary.get(), "Ana");
  EXPECT_EQ(history.history.size(), 2u);

  // A document and an event go through; the key is not revealed again.
  member->apply(
      std::make_shared<OpenBundleArguments>("Ben", "file:///tmp/list.txt", Settings::VEDescCodable{7, {1}}),
      Reveal::skip);
  ASSERT_TRUE(waitFor([&] {
    return logged(std::string(kHousehold) + " signal: handleOpenParameter 7") &&
           logged(std::string(kHousehold) + " signal: openDocument file:///tmp/list.txt");
  }));
  EXPECT_EQ(household->navigationTitlePrimary.get(), "Ana");

  // Undo reaches the extension's own undo, which goes back to its root.
  undo->undo();
  ASSERT_TRUE(waitFor([&] { return !household->hasPushedContent.get(); }));
  EXPECT_EQ(history.history.size(), 3u);

  // "cmd_goback": back to the page before, which the extension shows again.
  member->apply(std::make_shared<OpenBundleArguments>("cmd:goback"), Reveal::show);
  ASSERT_TRUE(waitFor([&] { return history.currentIndex == 1 && household->hasPushedContent.get(); }));
  EXPECT_EQ(household->navigationTitlePrimary.get(), "Ana");
  EXPECT_EQ(history.history.size(), 3u);

  // A subpane: another scene, hosted by a controller of its own.
  member->apply(std::make_shared<OpenBundleArguments>(std::string("cmd:subpane:") + kHousehold + ":Members"),
                Reveal::show);
  ASSERT_TRUE(waitFor([&] { return logged(std::string(kHousehold) + " signal: subpane shown"); }));
  ASSERT_NE(household->subpaneView.get(), nullptr);
  EXPECT_EQ(household->subpaneViewTitle.get(), "Household");
  EXPECT_TRUE(logged(std::string(kHousehold) + " signal: init item=nil anchor=nil role=Members path=nil"));
  auto subpaneEntry = std::dynamic_pointer_cast<HistorySubpaneItem>(history.history.back());
  ASSERT_NE(subpaneEntry, nullptr);
  EXPECT_EQ(subpaneEntry->sceneID, "Members");
  household->popNavigationStack();
  tp.runtime().runUntilIdle();
  EXPECT_EQ(household->subpaneView.get(), nullptr);

  // Switching to another pane, with a key.
  auto other = std::make_shared<ReadyBundle>("com.example.other");
  center.rzBundleMap[other->identifier] = other;
  member->apply(std::make_shared<OpenBundleArguments>("cmd:switch:com.example.other?Feeding"), Reveal::show);
  ASSERT_TRUE(waitFor([&] { return other->lastArguments != nullptr; }));
  EXPECT_EQ(other->lastArguments->keyString, "Feeding");
  EXPECT_EQ(platform::runtime::syncWait(Analytics::shared().pendingNavigation()),
            (Analytics::Navigation{"com.example.other", NavigationMethods::redirect}));

  // The extension ends its hosting with an error: the user is told.
  household->apply(std::make_shared<OpenBundleArguments>("cmd:fail:7"), Reveal::show);
  ASSERT_TRUE(waitFor([&] { return AlertManager::shared().isPresented(); }));
  EXPECT_EQ(AlertManager::shared().description(),
            platform::ui::Text::verbatim("The household could not be loaded."));
}

TEST_F(ExtensionHostingTest, AnExtensionThatDiesEndsItsHostingWithAnAlert) {
  center.select(household->identifier, nullptr);
  ASSERT_TRUE(waitFor([&] { return household->object() != nullptr; }));
  household->apply(std::make_shared<OpenBundleArguments>("cmd:crash"), Reveal::show);
  ASSERT_TRUE(waitFor([&] { return AlertManager::shared().isPresented(); }));
  EXPECT_EQ(
      AlertManager::shared().description(),
      platform::ui::Text::verbatim(std::string("The extension ") + kHousehold + " exited with status 3."));
  // Whatever is sent to it now goes nowhere.
  household->apply(std::make_shared<OpenBundleArguments>("Ana"), Reveal::show);
  tp.runtime().runUntilIdle();
}

TEST_F(ExtensionHostingTest, AnExtensionThatDiesBeforeItIsReadyFailsTheLoadWithAnAlert) {
  auto quitter = makeExtension(tp, "/Library/Addonry/Extensions/Quitter.appex", "com.example.quitter", {},
                               Dictionary{{"JbBundleExecutable", "run"}});
  tp.writeFile("/Library/Addonry/Extensions/Quitter.appex/Code/run", "#!/bin/sh\nexit 4\n");
  ::chmod(tp.paths().resolve("/Library/Addonry/Extensions/Quitter.appex/Code/run").c_str(), 0755);
  auto b = std::make_shared<RzExtensionBundle>(quitter);
  center.rzBundleMap[b->identifier] = b;

  center.select(b->identifier, nullptr);
  ASSERT_TRUE(waitFor([&] { return AlertManager::shared().isPresented(); }));
  tp.runtime().runUntilIdle();
  // The load failed: the pane centre does not take the pane as its current one.
  EXPECT_EQ(center.currentBundle, nullptr);
  EXPECT_EQ(b->object(), nullptr);
  EXPECT_EQ(AlertManager::shared().description(),
            platform::ui::Text::verbatim("The extension com.example.quitter exited with status 4."));
}

// The resident set of this process, from /proc.
size_t residentBytes() {
  std::ifstream in("/proc/self/statm");
  size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

TEST_F(ExtensionHostingTest, AFloodOfRequestsWaitsInItsConnectionNotOnTheMainThread) {
  auto flood = makeExtension(tp, "/Library/Addonry/Extensions/Flood.appex", "com.example.hostile.floodreads", {},
                             Dictionary{{"JbBundleExecutable", "hostile"}});
  fs::copy_file(fs::path(QX_BINARY_DIR) / "bin/qxhostileextension",
                tp.paths().resolve("/Library/Addonry/Extensions/Flood.appex/Code/hostile"));
  auto b = std::make_shared<RzExtensionBundle>(flood);
  center.rzBundleMap[b->identifier] = b;
  center.select(b->identifier, nullptr);
  ASSERT_TRUE(waitFor([&] { return b->object() != nullptr; }));

  // The extension asks for its navigation paths as fast as it can while the main thread
  // is busy elsewhere: what waits for the main thread does not grow with the flood.
  const size_t before = residentBytes();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const size_t grown = residentBytes() - std::min(residentBytes(), before);
#ifndef QX_SANITIZE_BUILD
  EXPECT_LT(grown, size_t(64) << 20);
#endif

  // The next job for the main thread runs after a few of the extension's, not after
  // everything that it sent.
  auto answered = [&] {
    size_t n = 0;
    for (const auto& m : tp.log().messages("com.velmora.mendrel")) n += m == "[]";
    return n;
  };
  const size_t answeredBefore = answered();
  std::optional<size_t> answeredAhead;
  std::chrono::steady_clock::time_point ran;
  const auto posted = std::chrono::steady_clock::now();
  platform::runtime::mainExecutor().post([&] {
    ran = std::chrono::steady_clock::now();
    answeredAhead = answered() - answeredBefore;
    // Enough: the flood ends with its hosting.
    Settings::SettingsExtensionHostViewController::shared()->endHosting();
  });
  ASSERT_TRUE(tp.runtime().runUntil([&] { return answeredAhead.has_value(); }, std::chrono::seconds(120)));
  EXPECT_LT(ran - posted, std::chrono::seconds(5));
  // Some of the flood was answered before, far from all of it.
  EXPECT_GT(*answeredAhead, 0u);
  EXPECT_LE(*answeredAhead, 1024u) << "grown by " << (grown >> 20) << " MiB";
  b->didUnselect();
  center.rzBundleMap.clear();
}

}  // namespace

}  // namespace mendrel
