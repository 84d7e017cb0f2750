/*
 * Pins down how a plain SettingsBundle behaves: its starting values, its identity, what it
 * forwards to a pane object and what it leaves undone. Each test first makes a TestWindowSide,
 * through which the log and the runtime are read, and then drives entries held by shared pointer.
 * closeSubpane needs that ownership, because it hands shared_from_this() to the pane centre.
 */
#include "app/panes/RzBundle.h"

#include <gtest/gtest.h>

#include "app/center/RzCenter.h"
#include "app/testing/TestExtensionFixtures.h"
#include "app/testing/TestWindowSide.h"
#include "platform/testing/TestPlatform.h"

namespace mendrel {

namespace {

using fixtures::RecordingPane;
using platform::testing::TestPlatform;

TEST(SettingsBundleTest, ANewEntryStartsEmpty) {
  TestWindowSide tp;
  auto b = std::make_shared<SettingsBundle>("com.example.pane");
  EXPECT_EQ(b->id, "com.example.pane");
  EXPECT_EQ(b->hostIdentifier, "com.example.pane");
  EXPECT_FALSE(b->providesSidebarItems);
  EXPECT_EQ(b->iconLabel.get(), "???");
  EXPECT_EQ(b->navigationTitle.get(), "");
  EXPECT_FALSE(b->isDisabled.get());
  EXPECT_FALSE(b->hasPushedContent.get());
  EXPECT_EQ(b->object(), nullptr);
  EXPECT_EQ(b->corvaneExtensionsDomainID, "com.velmora.corvane.extensions");
  // The base answers as an entry with nothing behind it.
  EXPECT_TRUE(b->hasRemoteView());
  EXPECT_FALSE(b->canLoad());
  EXPECT_FALSE(b->isLegacyPane());
  EXPECT_FALSE(b->isSignedByVelmora());
  EXPECT_EQ(b->urlSchemes(), std::nullopt);

  auto hosted = std::make_shared<SettingsBundle>("x*uuid", SettingsBundle::hostIsSelf,
                                                 SettingsBundle::ProvidesSidebarItems::yes);
  // With no host given, the host identifier falls back to the entry's whole identifier; the part
  // before the star is not split off.
  EXPECT_EQ(hosted->hostIdentifier, "x*uuid");
  EXPECT_TRUE(hosted->providesSidebarItems);
  EXPECT_EQ(std::make_shared<SettingsBundle>("x*uuid", "x", SettingsBundle::ProvidesSidebarItems::no)
                ->hostIdentifier,
            "x");
}

TEST(SettingsBundleTest, EqualIdentifiersHashAlikeButAreDifferentEntries) {
  TestWindowSide tp;
  auto a = std::make_shared<SettingsBundle>("same");
  auto b = std::make_shared<SettingsBundle>("same");
  // The hash comes from the identifier and equality from the address, so an unordered container
  // can hold both entries side by side.
  EXPECT_EQ(a->hash(), b->hash());
  EXPECT_EQ(SettingsBundleHash()(a), SettingsBundleHash()(b));
  EXPECT_FALSE(*a == *b);
  EXPECT_TRUE(*a == *a);
}

TEST(SettingsBundleTest, DidUnselectForwardsInOrderAndOnlyLogsWithoutObject) {
  TestWindowSide tp;
  auto b = std::make_shared<SettingsBundle>("p");
  b->didUnselect();
  ASSERT_EQ(tp.log().messages("com.velmora.mendrel").size(), 1u);
  // didUnselect passes an empty text to appLog, so the method name found here is put in by the
  // logging side.
  EXPECT_NE(tp.log().messages("com.velmora.mendrel")[0].find("didUnselect()"), std::string::npos);

  auto pane = std::make_shared<RecordingPane>();
  b->setObject(pane);
  b->didUnselect();
  b->popNavigationStack();
  // The first didUnselect ran before the pane was set, so the three unselect calls appear once,
  // followed by the pop.
  EXPECT_EQ(pane->calls, (std::vector<std::string>{"willResignActive", "willUnselect", "didUnselect",
                                                   "popNavigationStack"}));
}

TEST(SettingsBundleTest, CloseSubpaneAlwaysResetsAndTellsTheCentre) {
  TestWindowSide tp;
  auto b = std::make_shared<SettingsBundle>("p");
  b->hasPushedContent.set(true);
  std::vector<std::shared_ptr<SettingsBundle>> told;
  auto sub =
      RzCenter::shared().navigationStackDidChangeSubject.sink([&](auto bundle) { told.push_back(bundle); });
  // No subpane is open here, yet the flag is cleared and the centre is told; the second close
  // below brings the count to two.
  b->closeSubpane();
  EXPECT_FALSE(b->hasPushedContent.get());
  EXPECT_EQ(told, (std::vector<std::shared_ptr<SettingsBundle>>{b}));

  b->subpaneExtensionViewController = std::make_shared<Settings::SettingsExtensionHostViewController>();
  b->subpaneView.set(
      std::make_shared<Settings::SettingsExtensionHostView>(b->subpaneExtensionViewController));
  b->closeSubpane();
  EXPECT_EQ(b->subpaneExtensionViewController, nullptr);
  EXPECT_EQ(b->subpaneView.get(), nullptr);
  EXPECT_EQ(told.size(), 2u);
}

TEST(SettingsBundleTest, TheBaseNeverCompletesAndApplyOnlyLogs) {
  TestWindowSide tp;
  auto b = std::make_shared<SettingsBundle>("p");
  int calls = 0;
  b->instantiate(nullptr, [&](const platform::OptionalError&) { ++calls; });
  b->select([&](const platform::OptionalError&) { ++calls; });
  // Draining the runtime lets a completion that was merely postponed show up in the count, so zero
  // means it was not called at all.
  tp.runtime().runUntilIdle();
  EXPECT_EQ(calls, 0);

  b->apply(nullptr, Reveal::show);
  b->apply(std::make_shared<OpenBundleArguments>("key"), Reveal::skip);
  EXPECT_TRUE(tp.log().contains("Should not be called nil"));
  EXPECT_TRUE(tp.log().contains("Should not be called Optional(OpenBundleArguments)"));
}

TEST(SettingsBundleTest, SubscribersSeeAChangeBeforeItIsStored) {
  TestWindowSide tp;
  auto b = std::make_shared<SettingsBundle>("p");
  std::vector<std::pair<std::string, std::string>> seen;  // (delivered, stored at delivery)
  int willChange = 0;
  auto w = b->objectWillChange.sink([&](auto) { ++willChange; });
  auto s = b->iconLabel.sink([&](const std::string& v) { seen.emplace_back(v, b->iconLabel.get()); });
  b->iconLabel.set("Weather");
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"???", "???"}, {"Weather", "???"}}));
  EXPECT_EQ(willChange, 1);
}

}  // namespace

}  // namespace mendrel
