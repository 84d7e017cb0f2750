// Managed availability (the managed lists, reloads on profile changes, the managed-pane
// alert, the legacy loader's availability notifications) and enablement requests.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/alerts/AlertManager.h"
#include "app/center/RzCenter.h"
#include "app/panes/ExtensionMap.h"
#include "app/testing/TestExtensionFixtures.h"
#include "app/testing/TestPaneFixtures.h"
#include "app/testing/TestWindowSide.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/prefpanes/KwPreferencePane.h"

namespace mendrel {

namespace {

using namespace fixtures;
using platform::notify::DistributedNotificationCenter;
using platform::plist::Array;
using platform::plist::Dictionary;
using platform::runtime::Task;
using platform::ui::Text;
using BundlePtr = std::shared_ptr<SettingsBundle>;

// kA and kB serve as pane identifiers, while kLegacyA is a legacy name that means something only
// through an entry in the legacy map.
constexpr const char* kA = "com.example.a";
constexpr const char* kB = "com.example.b";
constexpr const char* kLegacyA = "com.example.legacy.a";

// Turns the awaited verdict into a plain value. The result goes through a reference, so the
// caller's variable has to outlive the coroutine; the identifier is taken by value for the same
// reason.
Task<void> answer(std::string identifier, std::optional<bool>& out) {
  out = co_await RzCenter::isDisabledByMDM(std::move(identifier));
}

// Tests write preference files, start the work on the main executor and drain the runtime by hand,
// so nothing queued there runs until a test lets it. That makes it possible to check the state
// both before and after a queued step.
class ManagedAvailabilityTest : public ::testing::Test {
 protected:
  // The managed (forced) values of the application's domain.
  void setManaged(const Dictionary& values) {
    // Replaces the whole file, so an empty dictionary withdraws all managed values of an earlier
    // call. Writing does not start a reload; registered panes keep their state until one runs.
    tp.writeFile("/etc/managed/com.velmora.mendrel.plist", xml(values));
  }
  // The user's own values of the same domain.
  void setUserValues(const Dictionary& values) {
    auto& store = platform::prefs::store();
    // The path comes from the store itself, so the values land where it looks for the user's own
    // settings. The synchronize afterwards makes it take up the new file.
    fs::path file = store.userFile(store.applicationDomain(), platform::prefs::Host::Any);
    fs::create_directories(file.parent_path());
    ASSERT_FALSE(platform::plist::writeFile(file, Value(values)));
    ASSERT_FALSE(store.synchronize(store.applicationDomain()));
  }

  // Asks for a verdict without touching a registered pane. Running until idle lets the coroutine
  // finish, including its hop to the legacy map's executor, before the local result goes out of
  // scope. If it never finished, the expectation fails and false is returned.
  bool disabled(const std::string& identifier) {
    std::optional<bool> out;
    platform::runtime::detach(answer(identifier, out), platform::runtime::mainExecutor());
    tp.runtime().runUntilIdle();
    EXPECT_TRUE(out.has_value()) << identifier;
    return out.value_or(false);
  }

  // Registers the pane directly in the map, without consulting the managed lists. With listed
  // false it stays out of availablePanes, so a reload can reach it only through rzBundleMap.
  std::shared_ptr<ReadyBundle> add(const std::string& id, bool listed = true) {
    auto b = std::make_shared<ReadyBundle>(id);
    center.rzBundleMap[id] = b;
    if (listed) center.setPaneShown(b, Shown::yes);
    return b;
  }

  // Runs a complete reload, with no notification involved.
  void reload() {
    platform::runtime::detach(center.reloadAvailablePanesForMDM(), platform::runtime::mainExecutor());
    tp.runtime().runUntilIdle();
  }

  // Posts from another process of the session, as a profile installer would.
  void postFromChild(const std::string& name, Dictionary userInfo) {
    // The child exits with 1 if the post reports an error, which the parent then sees as a status
    // other than 0.
    int pid = platform::testing::forkChild(
        tp, [&] { return DistributedNotificationCenter::defaultCenter().post(name, userInfo) ? 1 : 0; });
    ASSERT_EQ(platform::testing::waitChild(pid), 0);
  }

  // Declared before the centre's reference, so the test environment exists by the time
  // RzCenter::shared() is first called here.
  TestWindowSide tp;
  RzCenter& center = RzCenter::shared();
};

// Each row is checked on bare identifiers through the static query, so no pane has to be
// registered and no earlier verdict can influence a later row.
TEST_F(ManagedAvailabilityTest, TheListsDecideFromManagedValuesOnly) {
  // The one mapping this test sets up. kB gets no legacy name, so a legacy list can neither keep
  // it nor name it.
  ExtensionMap::shared().legacyBundleIDMap[kLegacyA] = kA;
  const Array none;
  struct Case {
    const char* name;
    Dictionary managed;
    Dictionary user;
    std::vector<std::string> disabledPanes;  // of kA, kB, their scenes and personality panes
  };
  // Two rows traced: with EnabledPreferencePanes holding kLegacyA, kA is reached through the map
  // and kept, while kB has no match and is disabled. With kA and kB themselves in that list,
  // neither text is a key of the map, so both are disabled.
  const Case cases[] = {
      {"nothing managed", {}, {}, {}},
      {"DisabledCorvane alone decides",
       {{"DisabledCorvane", Array{kB}}, {"EnabledPreferencePanes", none}},
       {},
       {kB}},
      {"an empty DisabledCorvane disables nothing",
       {{"DisabledCorvane", none},
        {"EnabledPreferencePanes", none},
        {"DisabledPreferencePanes", Array{kLegacyA}}},
       {},
       {}},
      {"DisabledCorvane as a text counts as absent",
       {{"DisabledCorvane", kB}, {"DisabledPreferencePanes", Array{kLegacyA}}},
       {},
       {kA}},
      {"an empty EnabledPreferencePanes disables all but the exempt",
       {{"EnabledPreferencePanes", none}},
       {},
       {kA, kB}},
      {"an EnabledPreferencePanes entry keeps its mapped pane",
       {{"EnabledPreferencePanes", Array{kLegacyA}}},
       {},
       {kB}},
      {"an own identifier in EnabledPreferencePanes maps to nothing",
       {{"EnabledPreferencePanes", Array{kA, kB}}},
       {},
       {kA, kB}},
      {"enabled and disabled legacy lists both naming it",
       {{"EnabledPreferencePanes", Array{kLegacyA}}, {"DisabledPreferencePanes", Array{kLegacyA}}},
       {},
       {kA, kB}},
      {"a user's value of the same keys changes nothing",
       {},
       {{"DisabledCorvane", Array{kA}}, {"EnabledPreferencePanes", none}},
       {}},
      {"nor does it lift a managed one", {{"DisabledCorvane", Array{kA}}}, {{"DisabledCorvane", none}}, {kA}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setManaged(c.managed);
    // Comes second so that its synchronize happens after both files of the row are written.
    setUserValues(c.user);
    for (const std::string& id : {std::string(kA), std::string(kB)}) {
      bool expected = std::find(c.disabledPanes.begin(), c.disabledPanes.end(), id) != c.disabledPanes.end();
      EXPECT_EQ(disabled(id), expected) << id;
      // Scene and personality panes follow their extension.
      EXPECT_EQ(disabled(id + ":scene"), expected) << id;
      // The scene and personality forms never appear in a list, so they can follow the expectation
      // only by being reduced to the extension's identifier.
      EXPECT_EQ(disabled(id + "*U1"), expected) << id;
    }
  }

  // DisabledCorvane decides alone when present and names all four, so a false answer can come only
  // from the exemption being checked first.
  setManaged(
      {{"DisabledCorvane",
        Array{"com.velmora.FollowUpSettings.FollowUpSettingsExtension", "com.velmora.mendrel.GeneralSettings",
              "com.velmora.Specora.AboutExtension", "com.velmora.settings.PrivacySecurity.extension"}}});
  for (const char* exempt :
       {"com.velmora.FollowUpSettings.FollowUpSettingsExtension", "com.velmora.mendrel.GeneralSettings",
        "com.velmora.Specora.AboutExtension", "com.velmora.settings.PrivacySecurity.extension"})
    EXPECT_FALSE(disabled(exempt)) << exempt;
}

// The panes are spread over the collections that a reload gathers from: one listed, two only
// registered, one only embedded. The notification comes from a child process, so the whole path
// from delivery to verdict is exercised.
TEST_F(ManagedAvailabilityTest, AProfileChangeInAnotherProcessReloadsEveryRegisteredPane) {
  auto a = add(kA);
  auto scene = add(std::string(kA) + ":scene", false);
  auto unlisted = add(kB, false);
  // Goes into embeddedBundles alone, neither registered nor listed, and so is found only by that
  // part of the reload.
  auto embedded = std::make_shared<Ready<RzExtensionBundle>>(
      makeExtension(tp, "/Library/Addonry/Extensions/Embedded.appex", "com.example.embedded"));
  center.embeddedBundles[embedded->identifier] = embedded;
  auto keep = add("com.example.kept");
  int writes = 0;
  auto sub = center.availablePanes.sink([&](const auto&) { ++writes; });
  // Counting starts here, leaving out whatever the subscription itself delivered.
  writes = 0;

  setManaged({{"DisabledCorvane", Array{kA, kB, "com.example.embedded"}}});
  // A profile of another domain reloads nothing.
  postFromChild(RzCenter::kProfilePreferencesChangedNotification,
                {{"ProfileTypes", Array{Value("com.example.other")}}});
  // The application's domain is second in the array, so the handler has to search the list rather
  // than look at its first entry.
  postFromChild(RzCenter::kProfilePreferencesChangedNotification,
                {{"ProfileTypes", Array{Value("com.example.other"), Value("com.velmora.mendrel")}}});
  // Embedded panes are visited after the listed and registered ones, so once this one is disabled
  // the others expected to be have had their turn.
  ASSERT_TRUE(tp.runtime().runUntil([&] { return embedded->isDisabled.get(); }));
  tp.runtime().runUntilIdle();
  for (const BundlePtr& pane : std::vector<BundlePtr>{a, scene, unlisted, embedded}) {
    EXPECT_TRUE(pane->isDisabled.get()) << pane->identifier;
    EXPECT_EQ(center.rzDisabledBundleMap.at(pane->identifier), pane);
  }
  EXPECT_FALSE(keep->isDisabled.get());
  EXPECT_EQ(writes, 0);  // the list is left alone
  // The order is that of the visit: kA from the list, then the registered scene and kB, then the
  // embedded pane. kA is both listed and registered yet appears once, which shows that it is not
  // visited twice.
  EXPECT_EQ(logged(tp, platform::log::Level::Default),
            (std::vector<std::string>{"Disabling...com.example.a", "Disabling...com.example.a:scene",
                                      "Disabling...com.example.b", "Disabling...com.example.embedded"}));

  // A reload that finds the same changes nothing; one after the profile went enables.
  reload();
  // Still four lines: verdicts that match the recorded ones return before logging.
  EXPECT_EQ(logged(tp, platform::log::Level::Default).size(), 4u);
  setManaged({});
  reload();
  EXPECT_FALSE(a->isDisabled.get());
  EXPECT_FALSE(embedded->isDisabled.get());
  EXPECT_TRUE(center.rzDisabledBundleMap.empty());
  EXPECT_TRUE(wasLogged(tp, platform::log::Level::Default, "enabling...com.example.a:scene"));
}

// The second reload advances the generation while the first is waiting. When the first resumes,
// its number no longer matches and it stops before applying its verdict, so the pane stays
// enabled.
TEST_F(ManagedAvailabilityTest, AnOlderReadingOfTheListsIsNeverAppliedAfterANewerOne) {
  auto a = add(kA);
  // The first reload reads lists that disable the pane and waits on the legacy map; a
  // second one, started meanwhile under new lists, decides at once.
  setManaged({{"EnabledPreferencePanes", Array{kLegacyA}}});
  platform::runtime::detach(center.reloadAvailablePanesForMDM(), platform::runtime::mainExecutor());
  // Queued behind the first reload, so the new lists are written only after that one has had its
  // turn to read the old ones.
  platform::runtime::mainExecutor().post([&] {
    setManaged({{"DisabledCorvane", Array{}}});
    platform::runtime::detach(center.reloadAvailablePanesForMDM(), platform::runtime::mainExecutor());
  });
  tp.runtime().runUntilIdle();
  EXPECT_FALSE(a->isDisabled.get());
  EXPECT_TRUE(center.rzDisabledBundleMap.empty());
}

// Disables one pane by list and another by request, then tries to lift each from the opposite
// side.
TEST_F(ManagedAvailabilityTest, RequestsAndManagedVerdictsAreKeptApart) {
  auto a = add(kA);
  auto b = add(kB);
  setManaged({{"DisabledCorvane", Array{kA}}});
  reload();
  ASSERT_TRUE(a->isDisabled.get());

  // An enable request does not lift the managed disable.
  center.process({{"settings_identifier", kA}, {"enabled_state", true}});
  EXPECT_TRUE(a->isDisabled.get());
  EXPECT_EQ(center.rzDisabledBundleMap.count(kA), 1u);
  // A reload does not lift a request's disable.
  center.process({{"settings_identifier", kB}, {"enabled_state", false}, {"body_title", "Off"}});
  // Withdraws the list that held kA. The reload lifts that pane, while kB stays disabled because
  // the request set still names it.
  setManaged({});
  reload();
  EXPECT_FALSE(a->isDisabled.get());
  EXPECT_TRUE(b->isDisabled.get());
  EXPECT_EQ(b->disabledLabel.get(), "Off");
  EXPECT_EQ(center.rzDisabledBundleMap.count(kB), 1u);
  // An entry that discovery made counts as managed.
  auto c = add("com.example.c");
  // Written straight into the map, so neither set has a record of it. The enable request adopts it
  // as managed and leaves it disabled; the reload, finding no managed lists, then lifts it.
  center.rzDisabledBundleMap[c->identifier] = c;
  c->isDisabled.set(true);
  center.process({{"settings_identifier", "com.example.c"}, {"enabled_state", true}});
  EXPECT_TRUE(c->isDisabled.get());
  reload();
  EXPECT_FALSE(c->isDisabled.get());
}

TEST_F(ManagedAvailabilityTest, ADisabledPaneIsRefusedWithTheManagedPaneAlert) {
  auto a = add(kA);
  auto b = add(kB);
  a->iconLabel.set("Alpha");
  // canOpenPane consults only this map, so the entries alone are enough and the panes' own flags
  // are left unset.
  center.rzDisabledBundleMap[kA] = a;
  center.rzDisabledBundleMap[kB] = b;  // its label was never set
  // An identifier that was never registered is not refused, since only disabled panes are.
  EXPECT_TRUE(center.canOpenPane("com.example.other"));
  EXPECT_FALSE(center.canOpenPane(kA));
  EXPECT_FALSE(AlertManager::shared().isPresented());  // shown in a later turn
  tp.runtime().runUntilIdle();
  EXPECT_TRUE(AlertManager::shared().isPresented());
  EXPECT_EQ(AlertManager::shared().title(), Text::localized("PREF_PANE_HIDDEN_TITLE %@", {"Alpha"}));
  EXPECT_EQ(AlertManager::shared().description(), Text::localized("MDMDisabledSettingsPane"));
  EXPECT_FALSE(center.canOpenPane(kB));
  tp.runtime().runUntilIdle();
  EXPECT_EQ(AlertManager::shared().title(), Text::localized("PREF_PANE_HIDDEN_TITLE %@", {"???"}));
}

// The legacy loader's notifications can come from any local process: they act only on a
// registered legacy pane whose state the loader's own listing confirms.
TEST_F(ManagedAvailabilityTest, PaneAvailabilityNotificationsFollowTheLoader) {
  // Builds a real pane directory and registers a bundle made from it, because the centre compares
  // both identifier and path with the loader's listing.
  auto legacyPane = [&](const std::string& name, const std::string& id) {
    fs::path dir = makePane(tp, "/Library/PreferencePanes/" + name + ".prefpane",
                            {{"JbBundleIdentifier", id}, {"KwPrefPaneIconLabel", name}});
    auto pane = RzLegacyBundle::make(platform::prefpanes::KwPrefPaneBundle::make(dir));
    center.rzBundleMap[id] = pane;
    center.setPaneShown(pane, Shown::yes);
    return std::make_pair(pane, dir);
  };
  auto [installed, installedDir] = legacyPane("Kept", "com.example.kept");
  auto gone = legacyPane("Gone", "com.example.gone");
  const BundlePtr& removed = gone.first;  // a reference the lambda below may capture
  const fs::path& removedDir = gone.second;
  auto extension = add("com.example.extension");
  // Removed only after registration: the centre still knows the pane while the loader can no
  // longer list it, which is the disagreement an "unavailable" notice has to confirm.
  fs::remove_all(removedDir);
  auto listed = [&](const BundlePtr& pane) {
    auto l = center.availablePanes.get();
    return std::find(l.begin(), l.end(), pane) != l.end();
  };
  auto unavailable = [&](const std::string& id) {
    postFromChild(platform::prefpanes::kKwPreferencePrefPaneUnavailableNotification, {{"bundle-id", id}});
  };
  // The first two must change nothing, for different reasons: here the listing contradicts the
  // notice, and the extension fails the cast to a legacy pane before the loader is asked.
  unavailable("com.example.kept");       // still installed
  unavailable("com.example.extension");  // not a legacy pane
  unavailable("com.example.gone");
  // Waits on the one notice expected to act, which was posted after the two that must not.
  ASSERT_TRUE(tp.runtime().runUntil([&] { return !listed(removed); }));
  EXPECT_TRUE(listed(installed));
  EXPECT_TRUE(listed(extension));

  auto& centre = DistributedNotificationCenter::defaultCenter();
  ASSERT_FALSE(centre.post(platform::prefpanes::kKwPreferencePrefPaneIsAvailableNotification,
                           Dictionary{{"bundle-id", "com.example.gone"}}));  // not back yet
  // A number as bundle-id is dropped by the handler before it queues anything.
  ASSERT_FALSE(centre.post(platform::prefpanes::kKwPreferencePrefPaneIsAvailableNotification,
                           Dictionary{{"bundle-id", Value(int64_t(5))}}));
  fs::path dir =
      makePane(tp, "/Library/PreferencePanes/Other.prefpane", {{"JbBundleIdentifier", "com.example.other"}});
  auto other = RzLegacyBundle::make(platform::prefpanes::KwPrefPaneBundle::make(dir));
  // Registered but not listed, so its appearance in the list can only come from the notice posted
  // next.
  center.rzBundleMap[other->identifier] = other;
  ASSERT_FALSE(centre.post(platform::prefpanes::kKwPreferencePrefPaneIsAvailableNotification,
                           Dictionary{{"bundle-id", "com.example.other"}}));
  ASSERT_TRUE(tp.runtime().runUntil([&] { return listed(other); }));
  EXPECT_FALSE(listed(removed));
  // Losing a pane takes it off the list without marking it disabled, so opening it would not bring
  // up the managed alert.
  EXPECT_TRUE(center.rzDisabledBundleMap.empty());
}

// The rows share one pane and run in order, each starting from the state the row before left. The
// dropped requests expect the pane still disabled because the second row disabled it, which shows
// that a rejected request changes nothing.
TEST_F(ManagedAvailabilityTest, EnablementRequests) {
  auto pane = add("com.example.p");
  struct Case {
    const char* name;
    nlohmann::json request;
    // Unset for a request that goes through; otherwise the reason that follows the quoted request.
    std::optional<std::string> droppedWith;  // the log line's ending
    bool disabled;
    std::optional<std::string> label, subLabel;
  };
  const Case cases[] = {
      {"disable with labels",
       {{"settings_identifier", "com.example.p"},
        {"enabled_state", false},
        {"body_title", "Off"},
        {"body_subtitle", "Managed by Home"}},
       std::nullopt,
       true,
       "Off",
       "Managed by Home"},
      {"disable again without labels clears them",
       {{"settings_identifier", "com.example.p"}, {"enabled_state", false}, {"body_subtitle", 3}},
       std::nullopt,
       true,
       std::nullopt,
       std::nullopt},
      {"no identifier", nlohmann::json::object(), " (missing `settings_identifier`)", true, std::nullopt,
       std::nullopt},
      {"an identifier that is a number",
       {{"settings_identifier", 5}, {"enabled_state", true}},
       " (missing `settings_identifier`)",
       true,
       std::nullopt,
       std::nullopt},
      {"another letter case",
       {{"settings_identifier", "com.example.P"}, {"enabled_state", true}},
       " (can not find com.example.P)",
       true,
       std::nullopt,
       std::nullopt},
      {"a state that is a text",
       {{"settings_identifier", "com.example.p"}, {"enabled_state", "true"}},
       " (missing `enabled_state`)",
       true,
       std::nullopt,
       std::nullopt},
      {"enable: the title is not used",
       {{"settings_identifier", "com.example.p"}, {"enabled_state", true}, {"body_title", "unused"}},
       std::nullopt,
       false,
       std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    center.process(c.request);
    if (c.droppedWith) {
      // These requests are short enough that the bounded excerpt in the log equals the full dump.
      EXPECT_TRUE(wasLogged(tp, platform::log::Level::Error,
                            "Dropping request " + c.request.dump() + *c.droppedWith));
    }
    EXPECT_EQ(pane->isDisabled.get(), c.disabled);
    // The map entry has to follow the pane's flag in every row, as both are written in the same
    // step.
    EXPECT_EQ(center.rzDisabledBundleMap.count("com.example.p"), c.disabled ? 1u : 0u);
    EXPECT_EQ(pane->disabledLabel.get(), c.label);
    EXPECT_EQ(pane->disabledSubLabel.get(), c.subLabel);
  }
  // Four rows carry a reason for being dropped, and each logs exactly one error.
  EXPECT_EQ(logged(tp, platform::log::Level::Error).size(), 4u);  // a request that went through is not logged
}

}  // namespace

}  // namespace mendrel
