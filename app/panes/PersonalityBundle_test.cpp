// Personality entries: identity and title item, the item's report, mirroring the host,
// hosting through the host, and how the pane centre merges an extension's items.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
using Settings::SidebarItem;

// Gives each test a fresh window side and one extension host, registered with the centre under its
// identifier. `tp` is declared first, so it is destroyed last, after the host and the backend that
// were made with it.
class PersonalityBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend = installScripted(tp);
    host = std::make_shared<RzExtensionBundle>(
        makeExtension(tp, "/Library/Addonry/Extensions/Home.appex", "com.example.home"));
    RzCenter::shared().rzBundleMap[host->identifier] = host;
  }
  TestWindowSide tp;
  std::shared_ptr<Settings::ScriptedHostingBackend> backend;
  std::shared_ptr<RzExtensionBundle> host;
};

TEST_F(PersonalityBundleTest, IdentityTitleItemAndTheItemsReport) {
  auto p = PersonalityBundle::make(
      host, SidebarItem(std::string("Ana"), std::string("Organizer"), "U1", "com.example.person"));
  // The identifier joins the host's identifier and the item's UUID with "*". The later tests find
  // and compare entries by this form.
  EXPECT_EQ(p->identifier, "com.example.home*U1");
  EXPECT_EQ(p->hostIdentifier, "com.example.home");
  EXPECT_FALSE(p->providesSidebarItems);
  EXPECT_EQ(p->iconLabel.get(), "Ana");
  EXPECT_EQ(p->navigationTitle.get(), "Ana");
  EXPECT_EQ(p->iconSubLabel.get(), "Organizer");
  EXPECT_EQ(p->isIcon.get(), platform::ui::Icon::forContentType("com.example.person"));
  EXPECT_TRUE(p->canLoad());
  EXPECT_TRUE(p->hasRemoteView());

  auto item = p->searchableItem();
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->uniqueIdentifier, "com.example.home*U1*title");
  EXPECT_EQ(item->domainIdentifier, "com.example.home.title");

  std::vector<SidebarItem> sent;
  // The subscription starts after `make` has already sent the first item. Since `sent` ends up
  // with the renamed item alone, the publisher does not replay earlier ones.
  auto sub = p->representingItemToPublisher.sink([&](const SidebarItem& i) { sent.push_back(i); });
  // No name: an empty label; no icon type: the icon stays.
  SidebarItem renamed(std::nullopt, std::nullopt, "U1", "");
  // Same UUID but other contents: the entry keeps its identity and takes over the new item. The
  // result is checked without running the loop, as update works at once.
  p->update(renamed);
  EXPECT_EQ(p->iconLabel.get(), "");
  EXPECT_EQ(p->navigationTitle.get(), "");
  EXPECT_EQ(p->iconSubLabel.get(), std::nullopt);
  EXPECT_EQ(p->isIcon.get(), platform::ui::Icon::forContentType("com.example.person"));
  EXPECT_EQ(p->representingItem, renamed);
  EXPECT_EQ(sent, (std::vector<SidebarItem>{renamed}));
  EXPECT_EQ(p->icon(), std::nullopt);
}

TEST_F(PersonalityBundleTest, ItMirrorsTheHostsSevenValuesOnTheMainQueue) {
  // These are set before the entry exists, to tell apart the values taken over at subscription
  // from the one that is skipped, the title.
  host->navigationTitle.set("Home");
  host->isDisabled.set(true);
  host->navigationTitlePrimary.set("Kitchen");
  std::vector<std::string> told;
  auto sub =
      RzCenter::shared().navigationStackDidChangeSubject.sink([&](auto b) { told.push_back(b->identifier); });

  auto p = PersonalityBundle::make(host, SidebarItem(std::string("Ana"), std::nullopt, "U1", ""));
  EXPECT_FALSE(p->isDisabled.get());  // delivered on the main queue, not yet
  // Delivers the initial values. Until then the entry still had its own default for isDisabled,
  // although the host was already disabled.
  tp.runtime().runUntilIdle();
  // The host's title at subscription is not taken: the item's name stays.
  EXPECT_EQ(p->navigationTitle.get(), "Ana");
  EXPECT_TRUE(p->isDisabled.get());
  EXPECT_EQ(p->navigationTitlePrimary.get(), "Kitchen");
  EXPECT_EQ(told, (std::vector<std::string>{"com.example.home*U1"}));  // the initial pushed state

  // Several host values change before the loop runs once, so one pass has to deliver them all. The
  // configuration has a subtitle only: "Sub" is taken, and the title "Home 2" from the host's own
  // property is kept.
  host->navigationTitle.set("Home 2");
  host->hasPushedContent.set(true);
  host->navigationSubtitleAttributed.set(StyledText("styled"));
  host->titlebarConfiguration.set(
      Settings::TitlebarConfiguration{std::nullopt, "Sub", std::nullopt, std::nullopt});
  tp.runtime().runUntilIdle();
  EXPECT_EQ(p->navigationTitle.get(), "Home 2");
  EXPECT_TRUE(p->hasPushedContent.get());
  EXPECT_EQ(told.back(), "com.example.home*U1");  // reported for the personality
  EXPECT_EQ(p->navigationSubtitleAttributed.get(), StyledText("styled"));
  EXPECT_EQ(p->navigationSubTitle.get(), StyledText("Sub"));
  EXPECT_EQ(p->navigationTitle.get(), "Home 2");  // no title in the configuration

  // The reverse case, a title without a subtitle: the title is replaced and the earlier "Sub" is
  // cleared, not kept.
  host->titlebarConfiguration.set(
      Settings::TitlebarConfiguration{"Titled", std::nullopt, std::nullopt, std::nullopt});
  tp.runtime().runUntilIdle();
  EXPECT_EQ(p->navigationTitle.get(), "Titled");
  EXPECT_EQ(p->navigationSubTitle.get(), std::nullopt);
  // The host's own subtitle reaches the same property as the configuration's. It was delivered
  // last, so "copied" replaces the empty value.
  host->navigationSubTitle.set(StyledText("copied"));
  tp.runtime().runUntilIdle();
  EXPECT_EQ(p->navigationSubTitle.get(), StyledText("copied"));
  // Removing the configuration clears the entry's subtitle, although the host's own property still
  // holds "copied".
  host->titlebarConfiguration.set(std::nullopt);
  tp.runtime().runUntilIdle();
  EXPECT_EQ(p->navigationSubTitle.get(), std::nullopt);

  // Once gone, deliveries reach nothing.
  std::weak_ptr<PersonalityBundle> weak = p;
  // Drops the last owner. If a subscription held the entry strongly, the weak pointer would not
  // expire here. The change that follows then has to pass without touching the destroyed entry.
  p.reset();
  EXPECT_TRUE(weak.expired());
  host->isDisabled.set(false);
  tp.runtime().runUntilIdle();
}

TEST_F(PersonalityBundleTest, ItIsHostedThroughItsHostOnItsItem) {
  auto p = PersonalityBundle::make(host, SidebarItem(std::string("Ana"), std::nullopt, "U1", ""));
  int completions = 0;
  // With null arguments the entry makes a record itself. The UUID still reaches the extension as
  // itemIdentifier, and the anchor is null because there is no key string.
  p->instantiate(nullptr, [&](const platform::OptionalError&) { ++completions; });
  tp.runtime().runUntilIdle();
  EXPECT_EQ(completions, 1);
  auto open = backend->latest("hosting")->received("open").at(0);
  EXPECT_EQ(open["extensionIdentifier"], "com.example.home");
  EXPECT_EQ(open["parameters"]["itemIdentifier"], "U1");
  EXPECT_EQ(open["parameters"]["anchor"], nullptr);
  // The entry has no pane object of its own: opening it fills the host's.
  EXPECT_NE(host->object(), nullptr);

  // Given arguments are changed in place and passed on.
  auto arguments = std::make_shared<OpenBundleArguments>("Chores");
  // The personality is already written when the call returns, before the loop runs. The key string
  // "Chores" becomes the anchor of the open request.
  p->instantiate(arguments, nullptr);
  EXPECT_EQ(arguments->personality, "U1");
  tp.runtime().runUntilIdle();
  EXPECT_EQ(backend->latest("hosting")->received("open").at(0)["parameters"]["anchor"], "Chores");

  // apply and pop go to the host's pane object.
  auto pane = std::make_shared<RecordingPane>();
  // Swaps in a recorder for the host's pane object, so the calls forwarded by the entry can be
  // seen in order.
  host->setObject(pane);
  p->apply(std::make_shared<OpenBundleArguments>("Key"), Reveal::show);
  p->popNavigationStack();
  EXPECT_EQ(pane->calls, (std::vector<std::string>{"reveal Key", "popNavigationStack"}));

  // With a subpane open on the host, popping closes it and records the host.
  host->subpaneExtensionViewController = std::make_shared<Settings::SettingsExtensionHostViewController>();
  p->popNavigationStack();
  tp.runtime().runUntilIdle();
  EXPECT_EQ(host->subpaneExtensionViewController, nullptr);
  // Still the two calls from before: the pop was used up by closing the subpane and did not reach
  // the pane as well.
  EXPECT_EQ(pane->calls.size(), 2u);
  // Checked as an assertion, because back() on an empty history is undefined.
  ASSERT_FALSE(HistoryManager::shared().history.empty());
  EXPECT_EQ(HistoryManager::shared().history.back()->bundleID, "com.example.home");
}

TEST_F(PersonalityBundleTest, TheCentreMergesAnExtensionsItemsIntoItsPersonalities) {
  auto& center = RzCenter::shared();
  auto initial = std::make_shared<SettingsBundle>(RzCenter::initialBundleID());
  // The initial pane has to be in the map for two later steps: the selection falls back to it once
  // the selected entry is gone, and it serves as the pane that is not an extension.
  center.rzBundleMap[initial->identifier] = initial;
  auto item = [](const std::string& uuid, const std::string& name) {
    return SidebarItem(name, std::nullopt, uuid, "");
  };
  center.updateSidebar({item("A", "Ana"), item("C", "Cy")}, "com.example.home", SearchIndexTitles::keep);
  auto listed = center.availablePanes.get();
  ASSERT_EQ(listed.size(), 2u);
  // Kept as pointers, so that the checks below can tell an entry updated in place from a new one
  // with the same identifier.
  auto a = listed[0], c = listed[1];
  EXPECT_EQ(center.rzBundleMap.at("com.example.home*C"), c);
  // Selects the entry that the next update leaves out, to see where the selection goes.
  center.selectedBundleID = "com.example.home*C";

  int writes = 0;
  auto sub = center.availablePanes.sink([&](auto) { ++writes; });
  // Reset after subscribing, so that a value delivered by the subscription itself does not count
  // as a write.
  writes = 0;
  // Makes the host count as disabled for the centre. The next update has to pass this on to A,
  // which exists already, and to B, which it creates.
  center.rzDisabledBundleMap["com.example.home"] = host;
  // A stays and is renamed to "Anna", B is new and C is missing. The list becomes A, B, not B, A
  // as given: existing entries keep their place and new ones go to the end.
  center.updateSidebar({item("B", "Ben"), item("A", "Anna")}, "com.example.home", SearchIndexTitles::keep);
  listed = center.availablePanes.get();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], a);  // updated in place
  EXPECT_EQ(a->iconLabel.get(), "Anna");
  EXPECT_TRUE(a->isDisabled.get());
  EXPECT_EQ(listed[1]->identifier, "com.example.home*B");
  EXPECT_TRUE(listed[1]->isDisabled.get());
  // The entry must leave the map too, or its identifier could still be looked up after it is off
  // the list.
  EXPECT_EQ(center.rzBundleMap.count("com.example.home*C"), 0u);
  EXPECT_EQ(center.selectedBundleID, RzCenter::initialBundleID());  // C was selected
  EXPECT_EQ(writes, 2);                                             // B appended, C removed

  // The same items again, in another order: nothing is written.
  writes = 0;
  center.updateSidebar({item("A", "Anna"), item("B", "Ben")}, "com.example.home", SearchIndexTitles::keep);
  EXPECT_EQ(writes, 0);
  // Items for a pane that is not an extension pane change nothing.
  center.updateSidebar({item("X", "X")}, RzCenter::initialBundleID(), SearchIndexTitles::keep);
  // "X" was given for a plain SettingsBundle, so no entry is made for it and the list still holds
  // A and B.
  EXPECT_EQ(center.availablePanes.get().size(), 2u);
}

}  // namespace

}  // namespace mendrel
