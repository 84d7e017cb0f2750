// The initial pane: selected when registered, else built from its bundle path and
// started directly; nothing while another pane is being loaded.

#include <gtest/gtest.h>

#include "app/center/RzCenter.h"
#include "app/testing/TestBundleFixtures.h"
#include "app/testing/TestCenterFixtures.h"

namespace mendrel {

namespace {

using namespace fixtures;
using BundlePtr = RzCenter::BundlePtr;

// The identifier the checks expect to be selected first. The registered and built cases both
// depend on it being the one ensureInitialBundle looks for, and kAppearancePath on being the place
// it looks.
constexpr const char* kAppearance = "com.velmora.Appearance-Settings.extension";
constexpr const char* kAppearancePath = "/System/Library/Addonry/Extensions/Appearance.appex";

// Matches on kind, name and the whole message, so an ordinary log line with the same text doesn't
// count.
bool signposted(TestWindowSide& tp, const std::string& message) {
  for (const auto& r : tp.log().records())
    if (r.kind == platform::log::Kind::SignpostEvent && r.signpostName == "AppLaunch" && r.message == message)
      return true;
  return false;
}

TEST_F(CenterTest, NothingStartsWhileAPaneIsBeingLoaded) {
  auto initial = add(kAppearance);
  auto loading = add("com.example.loading");
  // Keeps the pane in its loading state until finishLoad(), so the first call below meets a
  // selection with nothing loaded yet.
  loading->holdLoad = true;
  ASSERT_TRUE(center.select(loading->identifier, nullptr));
  center.ensureInitialBundle();  // loading, none loaded yet
  EXPECT_EQ(initial->instantiations, 0);
  EXPECT_EQ(center.selectedBundleID, loading->identifier);

  loading->finishLoad();
  tp.runtime().runUntilIdle();
  // The selection has finished loading by now, and a loaded pane holds the initial one back just
  // as a loading one does.
  center.ensureInitialBundle();  // loaded
  EXPECT_EQ(initial->instantiations, 0);
}

TEST_F(CenterTest, ARegisteredInitialPaneIsSelected) {
  auto initial = add(kAppearance);
  center.ensureInitialBundle();
  EXPECT_EQ(center.selectedBundleID, kAppearance);
  EXPECT_EQ(initial->instantiations, 1);
  EXPECT_EQ(initial->lastArguments, nullptr);
  // Selecting a registered pane leaves initialBundle null; it is filled only when the pane had to
  // be built from its path.
  EXPECT_EQ(center.initialBundle, nullptr);
}

TEST_F(CenterTest, AnUnregisteredInitialPaneIsBuiltFromItsPathAndStarted) {
  // Set before the call, as the AppLaunch signpost is emitted during it and looked up in the log
  // afterwards.
  tp.setSetting("log.signposts", "1");
  auto backend = installScripted(tp);
  makeExtension(tp, kAppearancePath, kAppearance);
  center.sidebarIsReady = true;

  center.ensureInitialBundle();
  ASSERT_NE(center.initialBundle, nullptr);
  EXPECT_EQ(center.initialBundle->identifier, kAppearance);
  EXPECT_EQ(center.currentBundle, center.initialBundle);
  EXPECT_EQ(center.selectedBundleID, kAppearance);
  EXPECT_EQ(center.rzBundleMap.at(kAppearance), center.initialBundle);
  EXPECT_EQ(center.availablePanes.get(), std::vector<BundlePtr>{center.initialBundle});
  EXPECT_TRUE(signposted(tp, "AppearanceBundle instantiate start"));

  auto first = center.initialBundle;
  // The executor has not run since the first call, so the pane is still starting. A second build
  // would show up as a new object or a second list entry.
  center.ensureInitialBundle();  // it is being loaded
  EXPECT_EQ(center.initialBundle, first);
  EXPECT_EQ(center.availablePanes.get().size(), 1u);

  // It goes on screen once it begins hosting.
  tp.runtime().runUntilIdle();
  EXPECT_EQ(center.currentBundleFinal(), nullptr);
  backend->latest("hosting")->emit({{"type", "didBeginHosting"}});
  tp.runtime().runUntilIdle();
  EXPECT_EQ(center.currentBundleFinal(), first);
}

TEST_F(CenterTest, WithoutABundleAtTheInitialPathNothingHappens) {
  // No extension was written at the path, and that counts as a normal outcome: no selection, no
  // list entry and no error in the log.
  center.ensureInitialBundle();
  EXPECT_EQ(center.initialBundle, nullptr);
  EXPECT_EQ(center.currentBundle, nullptr);
  EXPECT_EQ(center.selectedBundleID, std::nullopt);
  EXPECT_TRUE(center.availablePanes.get().empty());
  EXPECT_TRUE(logged(tp, platform::log::Level::Error).empty());
}

}  // namespace

}  // namespace mendrel
