// Discovery of the settings extensions at launch, over a fixture tree of extension
// bundles, with the sidebar cache played by the fake centre services.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>

#include "app/Shared/SettingsRepresentation.h"
#include "app/center/RzCenter.h"
#include "app/panes/ExtensionMap.h"
#include "app/testing/TestCenterFixtures.h"
#include "app/testing/TestExtensionFixtures.h"
#include "app/testing/TestWindowSide.h"
#include "platform/notify/Notify.h"
#include "platform/prefs/Store.h"
#include "platform/runtime/Task.h"

namespace mendrel {

namespace {

using namespace fixtures;
using platform::log::Level;
using platform::plist::Array;
using platform::plist::Dictionary;
using BundlePtr = RzCenter::BundlePtr;
using Strings = std::vector<std::string>;

// Both folder constants end in a slash, so a bundle folder name can be appended directly.
// Discovery judges a bundle by its location: this one passes the location rule, while kLocalDir
// lies outside /System and is refused unless development extensions are allowed.
constexpr const char* kSystemDir = "/System/Library/Addonry/Extensions/";
constexpr const char* kLocalDir = "/Library/Addonry/Extensions/";

Strings ids(const std::vector<BundlePtr>& panes) {
  Strings out;
  for (const auto& p : panes) out.push_back(p->identifier);
  return out;
}
// An absent optional yields an empty list, so a test that expects an empty result cannot tell "not
// set" from "set but empty".
Strings ids(const std::optional<std::vector<Settings::SettingsExtension>>& extensions) {
  Strings out;
  for (const auto& e : extensions.value_or(std::vector<Settings::SettingsExtension>{})) out.push_back(e.id());
  return out;
}
// Keys come in the map's own iteration order, so comparing them with a literal list also checks
// that order.
template <class Map>
Strings keys(const Map& map) {
  Strings out;
  for (const auto& entry : map) out.push_back(entry.first);
  return out;
}

class DiscoveryTest : public ::testing::Test {
 protected:
  // A system extension in a folder named after the last part of its identifier.
  void system(const std::string& id, Dictionary attributes = {}) {
    // "com.t.Plain" becomes "Plain.appex". Two identifiers with the same last part would share one
    // folder, so tests keep the last parts distinct. The folder name, not the identifier, decides
    // the place in the registry's order.
    makeExtension(tp, kSystemDir + id.substr(id.rfind('.') + 1) + ".appex", id, std::move(attributes));
  }
  // Call it before launch(): discovery reads the managed lists once for the whole scan.
  void managedDisabled(const Strings& disabled) {
    Array list;
    for (const auto& id : disabled) list.push_back(id);
    tp.writeFile("/etc/managed/com.velmora.mendrel.plist", xml(Dictionary{{"DisabledCorvane", list}}));
  }
  void aliasFlag(bool on) {
    tp.writeFile("/etc/featureflags.plist",
                 xml(Dictionary{{"Addonry", Dictionary{{"extensible_enablement", on}}}}));
  }
  // Runs discovery to its end (and what it starts right away).
  void launch() {
    // Subscribes before the runtime runs, so the first write cannot be missed. dropFirst()
    // discards the list delivered on subscribing, which is not a write by discovery.
    firstList =
        center.availablePanes.publisher().dropFirst().sink([this](const std::vector<BundlePtr>& list) {
          // The post-increment keeps only the first write in `published`, while `writes` goes on
          // counting. A later sidebar change therefore cannot disturb a check of the launch list.
          if (writes++ == 0) published = ids(list);
        });
    tp.runtime().runUntilIdle();
  }

  // The declaration order matters: tp is constructed from services, and backend from tp. The
  // fixture holds on to services so that a test can fill the cached rows before launching.
  std::shared_ptr<FakeCenterServices> services = std::make_shared<FakeCenterServices>();
  TestWindowSide tp{TestWindowSide::launch, withCenterServices(services)};
  RzCenter& center = RzCenter::shared();
  std::shared_ptr<Settings::ScriptedHostingBackend> backend = installScripted(tp);
  platform::observe::Cancellable firstList;
  int writes = 0;
  Strings published;
};

// One extension for each way through discovery: plain, scenes, personalities with and without
// cached rows, availability check with and without a cached row, both attributes, disabled,
// embedded and outside the system folder. The bundles are created in a different order than they
// are listed, so creation order cannot pass for registry order.
TEST_F(DiscoveryTest, TheLaunchListIsPublishedInOneWriteInItsOrder) {
  system("com.t.Plain");
  Dictionary scenes{{"b", Dictionary{{"k", "v"}}}, {"a", Dictionary{}}};
  system("com.t.Scenes", {{"scenes", scenes}});
  system("com.t.Person", {{"hasPersonalities", true}});
  system("com.t.Quiet", {{"hasPersonalities", true}});
  system("com.t.Cond", {{"hasAvailabilityCheck", true}});
  system("com.t.Uncached", {{"hasAvailabilityCheck", true}});
  // The personalities branch comes first and returns before the availability check is looked at,
  // so this one ends up among the personality extensions only.
  system("com.t.Both", {{"hasPersonalities", true}, {"hasAvailabilityCheck", true}});
  system("com.t.Off");
  // An embedded extension is stored and left before its scenes are read, so scene "x" must show up
  // neither in the launch list nor among the disabled entries.
  Dictionary embeddedScenes{{"x", Dictionary{}}};
  system("com.velmora.Date-Time-Settings.extension", {{"scenes", embeddedScenes}});
  makeExtension(tp, std::string(kLocalDir) + "Outside.appex", "com.t.Outside");
  managedDisabled({"com.t.Off", "com.velmora.Date-Time-Settings.extension"});
  // A cached row decides only whether the conditional pane is listed at launch. Cond and Uncached
  // both go to the conditional extensions for the later setup.
  services->cachedRows = {"com.t.Cond"};
  services->cachedSubRows["com.t.Person"] = {{"Ana", std::nullopt, "u1", "t"},
                                             {"Ben", std::nullopt, "u2", "t"}};

  launch();

  // The registry's order (by folder name); scene panes before their extension's own,
  // cached personality rows instead of their host, a conditional pane only with a row.
  EXPECT_EQ(published, (Strings{"com.t.Cond", "com.t.Off", "com.t.Person*u1", "com.t.Person*u2",
                                "com.t.Plain", "com.t.Scenes:a", "com.t.Scenes:b", "com.t.Scenes"}));
  EXPECT_TRUE(center.sidebarIsReady);
  // The host is registered because its cached rows need one, but only the rows are put on the
  // launch list. Quiet has no cached rows, so discovery returns before registering a host for it.
  EXPECT_TRUE(center.rzBundleMap.contains("com.t.Person"));  // registered, not listed
  EXPECT_EQ(ids(center.initPersonalityExtensions), (Strings{"com.t.Both", "com.t.Person", "com.t.Quiet"}));
  EXPECT_EQ(ids(center.initConditionalExtensions), (Strings{"com.t.Cond", "com.t.Uncached"}));

  // Disabled entries: the very object that is listed; the embedded one holds it too.
  EXPECT_EQ(keys(center.rzDisabledBundleMap),
            (Strings{"com.t.Off", "com.velmora.Date-Time-Settings.extension"}));
  // The prepared entry is handed out once and then used for the verdict, the registration and the
  // list. Comparing pointers catches a second object made for the same identifier, which a
  // comparison of identifiers would miss.
  BundlePtr off = center.rzDisabledBundleMap.at("com.t.Off");
  EXPECT_TRUE(off->isDisabled.get());
  EXPECT_EQ(center.rzBundleMap.at("com.t.Off"), off);
  EXPECT_EQ(keys(center.embeddedBundles), Strings{"com.velmora.Date-Time-Settings.extension"});
  EXPECT_EQ(center.embeddedBundles.at("com.velmora.Date-Time-Settings.extension"),
            center.rzDisabledBundleMap.at("com.velmora.Date-Time-Settings.extension"));

  EXPECT_TRUE(wasLogged(tp, Level::Default, "Found extension pref com.t.Plain..."));
  EXPECT_TRUE(wasLogged(tp, Level::Default, "Adding com.t.Plain..."));
  EXPECT_TRUE(wasLogged(tp, Level::Error, "com.t.Outside is not on Root volume, ignoring"));
  EXPECT_FALSE(center.rzBundleMap.contains("com.t.Outside"));
}

// Discovery's lines of one extension, and its checks, come before the next extension's;
// a disabled extension logs "Disabling..." once, and one that the location rule ends is
// not disabled at all.
TEST_F(DiscoveryTest, EachExtensionIsFinishedBeforeTheNextBegins) {
  // More extensions than one main-actor turn registers.
  Strings order;
  // With E05x and Outside these make 42 extensions. Discovery works in batches of 32, so the run
  // covers positions 0 to 31 and then 32 to 41, crossing one batch boundary. The zero padding
  // makes the folder names sort in numeric order.
  for (int i = 0; i < 40; ++i) {
    std::string id = "com.t.E" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    system(id);
  }
  Dictionary scenes{{"a", Dictionary{}}, {"b", Dictionary{}}};
  system("com.t.E05x", {{"scenes", scenes}});
  makeExtension(tp, std::string(kLocalDir) + "Outside.appex", "com.t.Outside");
  // Outside is on the managed list too, yet the location rule returns before the verdict is
  // applied, so it must not appear among the disabled entries.
  managedDisabled({"com.t.E05x", "com.t.Outside"});

  launch();

  // Each discovery line with the extension it belongs to ("" for "Disabling...").
  std::vector<std::pair<std::string, std::string>> lines;
  // Gives the text between prefix and suffix, or an empty string when the message does not match.
  // "Adding com.t.E00..." has 19 characters; less 7 for the prefix and 3 for the suffix, the 9 of
  // "com.t.E00" remain. The size check keeps prefix and suffix from overlapping and the
  // subtraction from wrapping around.
  auto owner = [](const std::string& m, const std::string& prefix, const std::string& suffix) {
    if (m.rfind(prefix, 0) != 0 || m.size() < prefix.size() + suffix.size()) return std::string();
    if (m.compare(m.size() - suffix.size(), suffix.size(), suffix) != 0) return std::string();
    return m.substr(prefix.size(), m.size() - prefix.size() - suffix.size());
  };
  for (const auto& r : tp.log().records()) {
    if (r.subsystem != "com.velmora.mendrel" || r.kind != platform::log::Kind::Message) continue;
    const std::string& m = r.message;
    // A "Disabling..." line names no extension and is stored with an empty id. If it carries
    // further text, the whole message is stored instead and then fails the comparison with the
    // current extension below.
    if (auto id = owner(m, "Found extension pref ", "..."); !id.empty()) lines.emplace_back("found", id);
    else if (auto added = owner(m, "Adding ", "..."); !added.empty()) lines.emplace_back("line", added);
    else if (auto outside = owner(m, "", " is not on Root volume, ignoring"); !outside.empty())
      lines.emplace_back("line", outside);
    else if (m.rfind("Disabling...", 0) == 0) lines.emplace_back("line", m == "Disabling..." ? "" : m);
  }
  std::string current;
  int disabling = 0;
  for (const auto& [kind, id] : lines) {
    // A "found" line opens an extension's section; the lines up to the next one must belong to it.
    // An interleaved registration would show up as a foreign id.
    if (kind == "found") {
      current = id;
      order.push_back(id);
      continue;
    }
    if (id.empty()) {
      ++disabling;
      EXPECT_EQ(current, "com.t.E05x") << "Disabling... belongs to the disabled extension";
      continue;
    }
    EXPECT_EQ(id, current) << "a line of another extension than the one being discovered";
  }
  // 40 numbered extensions, E05x and Outside: the "Found" line is logged before the location rule,
  // so the refused one counts as well.
  EXPECT_EQ(order.size(), 42u);
  // E05x has two scenes that take over its verdict, but they do so without a log line of their
  // own, so the count stays at one.
  EXPECT_EQ(disabling, 1);
  EXPECT_TRUE(center.rzDisabledBundleMap.contains("com.t.E05x"));
  EXPECT_TRUE(center.rzDisabledBundleMap.contains("com.t.E05x:a"));
  EXPECT_FALSE(center.rzDisabledBundleMap.contains("com.t.Outside"));
}

TEST_F(DiscoveryTest, LegacyNamesAndAliasesAreRecordedForTheRecord) {
  // Each pass builds its own window side with the flag file in place before the runtime runs. The
  // legacy names are expected to be the same in both passes; only the aliases depend on the flag.
  for (bool flag : {false, true}) {
    SCOPED_TRACE(flag);
    TestWindowSide local{TestWindowSide::launch, withCenterServices(std::make_shared<FakeCenterServices>())};
    installScripted(local);
    local.writeFile("/etc/featureflags.plist",
                    xml(Dictionary{{"Addonry", Dictionary{{"extensible_enablement", flag}}}}));
    // A list of legacy names drops its empty entries, while a single String is taken as it stands.
    // Aliases are not filtered at all, but they must be a list.
    makeExtension(local, std::string(kSystemDir) + "Lists.appex", "com.t.Lists",
                  {{"legacyBundleIdentifier", Array{"", "com.old.a", "com.old.b"}},
                   {"legacyPrefPaneBundleName", "Old"},
                   {"url_alias", Array{"lists", ""}}});
    makeExtension(local, std::string(kSystemDir) + "Single.appex", "com.t.Single",
                  {{"legacyBundleIdentifier", ""}, {"url_alias", "single"}});
    // Outside the system folder: skipped, but its legacy names stay recorded.
    makeExtension(local, std::string(kLocalDir) + "Away.appex", "com.t.Away",
                  {{"legacyPrefPaneBundleName", Array{"Away"}}});
    local.runtime().runUntilIdle();

    auto& map = ExtensionMap::shared();
    std::map<std::string, std::string> byID, byName;
    // The legacy maps are written on their own actor, so they are copied there as well. The
    // references are passed as parameters, not captured: the lambda is a temporary that is gone
    // before the coroutine resumes, whereas parameters live in the coroutine's frame.
    platform::runtime::detach(
        [](ExtensionMap& m, std::map<std::string, std::string>& a,
           std::map<std::string, std::string>& b) -> platform::runtime::Task<void> {
          co_await m.executor();
          a = m.legacyBundleIDMap;
          b = m.legacyBundleNameMap;
        }(map, byID, byName),
        platform::runtime::mainExecutor());
    // The copies are filled only once the detached task has run, so this must come before the
    // comparisons.
    local.runtime().runUntilIdle();
    EXPECT_EQ(byID, (std::map<std::string, std::string>{
                        {"", "com.t.Single"}, {"com.old.a", "com.t.Lists"}, {"com.old.b", "com.t.Lists"}}));
    // Away is recorded although it is refused, because the legacy names are written before the
    // location rule is applied.
    EXPECT_EQ(byName, (std::map<std::string, std::string>{{"Away", "com.t.Away"}, {"Old", "com.t.Lists"}}));

    // Asked for anew, not through the fixture's `center`, which was bound while tp was being set
    // up.
    auto& c = RzCenter::shared();
    // A single String is no list of aliases.
    if (flag) {
      EXPECT_EQ(keys(c.urlAliases), (Strings{"lists", ""}));
      EXPECT_EQ(c.urlAliases.at(""), "com.t.Lists");
    } else {
      EXPECT_TRUE(c.urlAliases.empty());
    }
  }
}

TEST_F(DiscoveryTest, AnInternalBuildTakesExtensionsOutsideTheSystemFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "an internal build's marker must be owned by root";
  auto marker = tp.writeFile("/etc/internal-build", "com.velmora.mendrel\n");
  // The modes are set explicitly so that they do not depend on the umask of the process running
  // the test.
  std::filesystem::permissions(marker, std::filesystem::perms(0644));
  std::filesystem::permissions(marker.parent_path(), std::filesystem::perms(0755));
  makeExtension(tp, std::string(kLocalDir) + "Outside.appex", "com.t.Outside");

  launch();
  EXPECT_EQ(published, Strings{"com.t.Outside"});
  EXPECT_TRUE(wasLogged(tp, Level::Default, "com.t.Outside is not on Root volume, allowing for development"));
}

TEST_F(DiscoveryTest, TheInitialPaneBuiltBeforeDiscoveryIsSkippedButKeepsItsManagedVerdict) {
  const std::string appearance = "com.velmora.Appearance-Settings.extension";
  makeExtension(tp, "/System/Library/Addonry/Extensions/Appearance.appex", appearance);
  managedDisabled({appearance});
  // With the initial entry in place, discovery returns early for this identifier: it applies the
  // managed verdict to the existing object and builds no second one.
  center.ensureInitialBundle();  // before discovery has run
  ASSERT_TRUE(center.initialBundle);

  launch();
  EXPECT_EQ(published, Strings{appearance});  // listed once, by ensureInitialBundle
  EXPECT_EQ(center.rzBundleMap.at(appearance), center.initialBundle);
  EXPECT_TRUE(center.initialBundle->isDisabled.get());
  EXPECT_EQ(center.rzDisabledBundleMap.at(appearance), center.initialBundle);
}

// With no records the loop body never runs, but the steps after it still do: an empty list is
// added in one write and the sidebar is declared ready.
TEST_F(DiscoveryTest, ZeroRecordsStillPublishOnceAndDeclareTheSidebarReady) {
  launch();
  EXPECT_EQ(writes, 1);
  EXPECT_TRUE(published.empty());
  EXPECT_TRUE(center.sidebarIsReady);
}

TEST_F(DiscoveryTest, TheSystemFolderIsComparedByCanonicalComponents) {
  namespace fs = std::filesystem;
  const fs::path root = tp.root();
  // The folders and the link really exist, because symbolic links are resolved only along the part
  // of a path that exists.
  fs::create_directories(root / "System/Library/x.appex");
  fs::create_directories(root / "home/x/evil.appex");
  fs::create_directories(root / "SystemX/y.appex");
  fs::create_symlink(root / "home/x", root / "System/Library/link");
  struct Case {
    fs::path location;
    bool inside;
  };
  // In order: a plain bundle inside; ".." leading out again; a link inside the folder that points
  // outside; a name that merely begins with "System"; and the folder itself, which does not count
  // as inside because no component is left after it.
  for (const Case& c : std::vector<Case>{{root / "System/Library/x.appex", true},
                                         {root / "System/../home/x/evil.appex", false},
                                         {root / "System/Library/link/evil.appex", false},
                                         {root / "SystemX/y.appex", false},
                                         {root / "System", false}}) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(RzCenter::isOnSystemVolume(c.location), c.inside);
  }
}

TEST_F(DiscoveryTest, ManagedRestrictionsReachScenesAndSidebarItemPanes) {
  Dictionary scenes{{"a", Dictionary{}}};
  system("com.t.Scenes", {{"scenes", scenes}});
  system("com.t.Person", {{"hasPersonalities", true}});
  managedDisabled({"com.t.Scenes", "com.t.Person"});
  services->cachedSubRows["com.t.Person"] = {{"Ana", std::nullopt, "u1", "t"}};

  launch();

  // One object per identifier: the registered host is the disabled entry.
  EXPECT_EQ(center.rzBundleMap.at("com.t.Person"), center.rzDisabledBundleMap.at("com.t.Person"));
  EXPECT_TRUE(center.rzBundleMap.at("com.t.Person")->isDisabled.get());
  EXPECT_TRUE(center.rzBundleMap.at("com.t.Scenes:a")->isDisabled.get());
  EXPECT_FALSE(center.canOpenPane("com.t.Scenes:a"));
  // The sidebar-item pane mirrors its host's state.
  EXPECT_TRUE(center.rzBundleMap.at("com.t.Person*u1")->isDisabled.get());
}

TEST_F(DiscoveryTest, RepresentationsDecideAtLaunchAndEachChangeIsApplied) {
  tp.setSetting("session.id", "launch-representations");
  // ASSERT_ macros return from the enclosing function, so the lambda must return void, and a
  // failure ends the lambda but not the test.
  auto state = [](const char* mode) {
    ASSERT_FALSE(platform::prefs::store().set("current_state", Dictionary{{"mode", mode}},
                                              SettingsRepresentation::corvaneExtensionsDomainID,
                                              platform::prefs::Host::Current));
  };
  // Set before launch(), because discovery asks the representations for availability and sidebar
  // items while it registers the extensions.
  state("a");
  // Conditional: hidden in mode a (code 3), shown in mode b (code 1).
  system("com.t.Cond", {{"hasAvailabilityCheck", true},
                        {"representations", Array{Dictionary{{"predicate", "mode == 'a'"}, {"hidden", true}},
                                                  Dictionary{{"predicate", "mode == 'b'"}}}}});
  // Personality: one sidebar row in mode a, none in mode b.
  system("com.t.Person", {{"hasPersonalities", true},
                          {"representations", Array{Dictionary{{"predicate", "mode == 'a'"},
                                                               {"sidebar-name", "Row"},
                                                               {"sidebar-uuid", "r1"},
                                                               {"sidebar-iconDqTypeIdentifier", "t"}},
                                                    Dictionary{{"predicate", "mode == 'b'"}}}}});

  launch();
  // The host itself is not listed, only the row its representation supplies, named from the host's
  // identifier and the row's "r1".
  EXPECT_EQ(ids(center.availablePanes.get()), Strings{"com.t.Person*r1"});
  EXPECT_TRUE(center.rzBundleMap.contains("com.t.Cond"));  // registered, hidden
  EXPECT_TRUE(center.rzBundleMap.contains("com.t.Person"));
  // An extension with a representation is settled during discovery and returns before being put
  // aside for the later setup, so both lists stay empty.
  EXPECT_TRUE(ids(center.initPersonalityExtensions).empty());
  EXPECT_TRUE(ids(center.initConditionalExtensions).empty());
  // Caching is turned off for an extension whose representation gives the live state. The order is
  // that of registration, Cond before Person.
  EXPECT_EQ(services->cachingDisabled, (Strings{"com.t.Cond", "com.t.Person"}));

  // The new mode is stored before the notification is posted, so whoever reacts to it finds the
  // new state.
  state("b");
  ASSERT_EQ(platform::notify::notify_post(SettingsRepresentation::kDidChangeNotification),
            platform::notify::NOTIFY_STATUS_OK);
  // The awaited line is logged at the start of Person's callback, before its sidebar is updated.
  // Running on until idle lets that update and Cond's change finish before the list is checked.
  ASSERT_TRUE(tp.runtime().runUntil([&] { return wasLogged(tp, Level::Default, "notify: com.t.Person"); }));
  tp.runtime().runUntilIdle();
  // The personality row went; the conditional pane came.
  EXPECT_EQ(ids(center.availablePanes.get()), Strings{"com.t.Cond"});
}

}  // namespace

}  // namespace mendrel
