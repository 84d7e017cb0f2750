// RzExtensionBundle: construction and attributes, hosting and the apply step, accessory
// views and subpanes (over the scripted backend), service callbacks and transactions,
// and signature trust.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <thread>

#include "app/alerts/AlertManager.h"
#include "app/center/RzCenter.h"
#include "app/panes/AppQuitMonitor.h"
#include "app/panes/RzBundle.h"
#include "app/panes/SettingsPane.h"
#include "app/sidebar/HistoryManager.h"
#include "app/testing/TestExtensionFixtures.h"
#include "app/testing/TestWindowSide.h"
#include "platform/codesign/CodeSign.h"
#include "platform/codesign/SigningKey.h"
#include "platform/prefs/Store.h"

namespace mendrel {

namespace {

using namespace fixtures;
using nlohmann::json;
using platform::plist::Array;
using platform::testing::TestPlatform;
using Scene = RzExtensionBundle::SceneConfiguration;

// A 2×2 PNG, enough for an image asset.
std::string tinyPNG() {
  // The encoder yields raw bytes, and the test file writer takes a string. Copying by iterator
  // range keeps zero bytes inside the PNG, which a C-string copy would cut off at.
  auto bytes = platform::ui::Image(2, 2).encodePNG();
  return std::string(bytes->begin(), bytes->end());
}

// Builds the same extension under one scene name with five configurations and compares what the
// constructor derived from each. A label key is looked up in the extension's string table:
// PEN_LABEL becomes "Pen", while ERASER_LABEL is not in the table and is shown as it stands. With
// no label the scene falls back to the extension's own name, "Ink".
TEST(RzExtensionBundleTest, SceneEntriesTakeLabelAndIconFromTheirConfiguration) {
  TestWindowSide tp;
  // The table passed to makeExtension is localized text, so the language is pinned before the
  // bundles are built; otherwise the expected "Pen" could depend on the settings of the machine.
  tp.setSetting("locale.languages", "en");
  auto ext = makeExtension(tp, "/System/Library/Addonry/Extensions/Ink.appex", "com.example.ink", {}, {},
                           Dictionary{{"PEN_LABEL", "Pen"}});
  // The configuration names the asset as "Nib", without folder or suffix, so the file has to sit
  // in the bundle's Resources folder under that name for icon() to load it.
  tp.writeFile("/System/Library/Addonry/Extensions/Ink.appex/Resources/Nib.png", tinyPNG());

  // The expected icon fields exclude each other. A content type gives isIcon and wins over an
  // asset named beside it, as in "both"; an asset alone leaves isIcon empty and fills the asset
  // name; with neither, isIcon is the extension's own icon.
  struct Case {
    const char* name;
    std::optional<Scene> configuration;
    std::string label;
    std::optional<platform::ui::Icon> isIcon;
    std::optional<std::string> asset;
  } cases[] = {
      {"both",
       Scene{{"iconDqTypeIdentifier", "com.example.pen"}, {"image_asset", "Nib"}, {"label", "PEN_LABEL"}},
       "Pen", platform::ui::Icon::forContentType("com.example.pen"), std::nullopt},
      {"asset", Scene{{"image_asset", "Nib"}}, "Ink", std::nullopt, "Nib"},
      {"empty", Scene{}, "Ink", ext.icon(), std::nullopt},
      {"none", std::nullopt, "Ink", ext.icon(), std::nullopt},
      {"unlocalized", Scene{{"label", "ERASER_LABEL"}}, "ERASER_LABEL", ext.icon(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = std::make_shared<RzExtensionBundle>(ext, "Pen", c.configuration);
    // The scene name is appended to the extension's identifier after a colon, so scenes of one
    // extension get distinct keys. The label plays no part in it: "Pen" here is the scene
    // argument, and it stays even in the rows where the label is "Ink".
    EXPECT_EQ(b->identifier, "com.example.ink:Pen");
    EXPECT_EQ(b->hostIdentifier, "com.example.ink:Pen");
    EXPECT_EQ(b->iconLabel.get(), c.label);
    EXPECT_EQ(b->navigationTitle.get(), c.label);
    EXPECT_EQ(b->isIcon.get(), c.isIcon);
    EXPECT_EQ(b->iconImageAssetName, c.asset);
    EXPECT_EQ(b->icon().has_value(), c.asset.has_value());
    if (c.asset) {
      // Two pixels is the width tinyPNG() draws, so this shows that the image really came from the
      // written file.
      EXPECT_EQ(b->icon()->width(), 2);
    }
  }
  // Without a scene a configuration is ignored.
  auto plain = std::make_shared<RzExtensionBundle>(ext, std::nullopt, Scene{{"label", "PEN_LABEL"}});
  // With no scene the identifier has no colon part, and the configured PEN_LABEL is not applied
  // although the string table could resolve it.
  EXPECT_EQ(plain->identifier, "com.example.ink");
  EXPECT_EQ(plain->iconLabel.get(), "Ink");
}

// Three extensions separate the conditions. The first has the gated identifier and the alternate
// attributes, the second has the identifier but no attributes, and the third has the attributes
// under another identifier. Only the first may change its name and icon, and only once the flag
// file says so.
TEST(RzExtensionBundleTest, AlternateNameAndIconOnlyWhileTheFeatureGateIsOn) {
  TestWindowSide tp;
  tp.setSetting("locale.languages", "en");
  const char* gated = "com.velmora.LoginItems-Settings.extension";
  auto alt = makeExtension(tp, "/System/Library/Addonry/Extensions/LoginItems.appex", gated,
                           {{"alt_name", "ALT_NAME"}, {"alt_icon_dqtype", "com.example.alt"}}, {},
                           Dictionary{{"ALT_NAME", "Open at Login"}});
  auto bare = makeExtension(tp, "/Library/Addonry/Extensions/LoginItems.appex", gated);
  auto ungated = makeExtension(tp, "/Library/Addonry/Extensions/Other.appex", "com.example.other",
                               {{"alt_name", "ALT_NAME"}, {"alt_icon_dqtype", "com.example.alt"}});

  // Builds a new bundle on every call, because label and icon are compared right after
  // construction. The same extension can therefore be checked before and after the flag file is
  // written.
  auto check = [&](const Settings::SettingsExtension& ext, const std::string& label,
                   const platform::ui::Icon& icon) {
    auto b = std::make_shared<RzExtensionBundle>(ext);
    EXPECT_EQ(b->iconLabel.get(), label) << ext.id();
    EXPECT_EQ(b->navigationTitle.get(), label) << ext.id();
    EXPECT_EQ(b->isIcon.get(), icon) << ext.id();
  };
  check(alt, "LoginItems", alt.icon());  // gate off
  // The test root may not have an etc folder yet, and the property list writer is given a full
  // file path, so the folder is made first.
  fs::create_directories(tp.paths().resolve("/etc"));
  // The writer returns an optional error, so nullopt means success. It is an ASSERT because the
  // three checks below say nothing about the gate if the flag never reached the disk.
  ASSERT_EQ(
      platform::plist::writeFile(tp.paths().resolve("/etc/featureflags.plist"),
                                 Value(Dictionary{{"Addonry", Dictionary{{"extensible_enablement", true}}}})),
      std::nullopt);
  check(alt, "Open at Login", platform::ui::Icon::forContentType("com.example.alt"));
  check(bare, "LoginItems", bare.icon());
  check(ungated, "Other", ungated.icon());
}

// Shows how loosely typed attributes are read. The number 1 counts as true, but the string "yes"
// does not. A scheme list with one element that is not a string is dropped as a whole, so {"a", 1}
// gives no list rather than {"a"}, whereas an empty array stays an empty list and is not the same
// as an absent one.
TEST(RzExtensionBundleTest, AttributesAndTheServiceAreReadAsTheyStand) {
  TestWindowSide tp;
  struct Case {
    Dictionary attributes;
    bool sidebar, scheme;
    std::optional<std::vector<std::string>> schemes;
  } cases[] = {
      {{}, false, false, std::nullopt},
      {{{"providesSidebarItems", 1},
        {"allowsXVelmoraMendrelURLScheme", true},
        {"urlSchemes", Array{"a", "b"}}},
       true,
       true,
       std::vector<std::string>{"a", "b"}},
      {{{"providesSidebarItems", false},
        {"allowsXVelmoraMendrelURLScheme", "yes"},
        {"urlSchemes", Array{"a", 1}}},
       false,
       false,
       std::nullopt},
      {{{"urlSchemes", Array{}}}, false, false, std::vector<std::string>{}},
  };
  // Gives each row its own path and identifier, since all four extensions are installed in the
  // same test root.
  int n = 0;
  for (const Case& c : cases) {
    auto ext = makeExtension(tp, "/Library/Addonry/Extensions/E" + std::to_string(n) + ".appex",
                             "com.example.e" + std::to_string(n), c.attributes);
    ++n;
    auto b = std::make_shared<RzExtensionBundle>(ext);
    EXPECT_EQ(b->providesSidebarItems, c.sidebar) << ext.id();
    EXPECT_EQ(b->allowsXVelmoraMendrelURLScheme(), c.scheme) << ext.id();
    EXPECT_EQ(b->urlSchemes(), c.schemes) << ext.id();
    EXPECT_TRUE(b->canLoad());
    EXPECT_TRUE(b->hasRemoteView());
    // Asking twice must give the same service object: it is kept by the bundle and not made anew
    // per call.
    EXPECT_EQ(b->service(), b->service());
    EXPECT_FALSE(b->didUpdateSidebar);
  }
}

// --- Hosting and apply -----------------------------------------------------------------

TEST(RzExtensionBundleTest, ApplyFollowsItsDecisionTable) {
  TestWindowSide tp;
  auto b = std::make_shared<RzExtensionBundle>(
      makeExtension(tp, "/Library/Addonry/Extensions/A.appex", "com.example.a"));
  // The two tokens differ in whether they carry a navigation path, and that is what the table
  // below turns on. A token without a path is treated like no token at all. The path {"home", "x"}
  // reaches the pane joined as "/home/x".
  Settings::NavigationToken withPath{Settings::SettingsNavigationPath({"home", "x"}), "x", true};
  Settings::NavigationToken pathless{std::nullopt, "t", true};
  Settings::VEDescCodable event{42, {}};
  // The order of precedence the rows pin down: when revealing is allowed, a token with a path wins
  // and nothing else is sent. Otherwise the key is revealed, and the document is opened only if
  // there is no key or revealing is skipped. The event follows either of these, or goes alone.
  // Skipping also passes over the path, so row two opens the document and then sends event 42.
  struct Case {
    std::optional<std::string> key;
    std::optional<std::string> document;
    std::optional<Settings::VEDescCodable> veDesc;
    std::optional<Settings::NavigationToken> token;
    bool skipReveal;
    std::vector<std::string> sent;
  } cases[] = {
      {"k", "file:///d", event, withPath, false, {"path /home/x"}},
      {"k", "file:///d", event, withPath, true, {"document file:///d", "event 42"}},
      {"k", "file:///d", std::nullopt, std::nullopt, false, {"reveal k"}},
      {"k", "file:///d", event, std::nullopt, false, {"reveal k", "event 42"}},
      {"k", "file:///d", event, std::nullopt, true, {"document file:///d", "event 42"}},
      {std::nullopt, "file:///d", event, pathless, false, {"document file:///d", "event 42"}},
      {"k", std::nullopt, std::nullopt, pathless, false, {"reveal k"}},
      {std::nullopt, std::nullopt, event, std::nullopt, false, {"event 42"}},
  };
  for (const Case& c : cases) {
    // A fresh recorder for each row, so that calls holds just what this one apply() sent, in
    // order.
    auto pane = std::make_shared<RecordingPane>();
    b->setObject(pane);
    b->apply(std::make_shared<OpenBundleArguments>(c.key, c.document, c.veDesc, c.token), c.skipReveal ? Reveal::skip : Reveal::show);
    // The pointer difference is the index of the row, which names the failing case, as the rows
    // have no names.
    EXPECT_EQ(pane->calls, c.sent) << &c - cases;
  }
  // No arguments: nothing at all, not even a log; no pane object: only the log.
  tp.log().clear();
  b->apply(nullptr, Reveal::show);
  EXPECT_TRUE(tp.log().messages("com.velmora.mendrel").empty());
  b->setObject(nullptr);
  b->apply(std::make_shared<OpenBundleArguments>("k"), Reveal::show);
  EXPECT_EQ(tp.log().messages("com.velmora.mendrel"),
            (std::vector<std::string>{"OpenBundleArguments skipReveal:false"}));
}

// Follows instantiate() through the scripted backend: the open request goes out with the values
// taken from the arguments, the backend answers that it is ready, the pane object is set, and only
// then are the arguments applied, with revealing skipped because the open request already carried
// the key.
TEST(RzExtensionBundleTest, InstantiateHostsWithTheOpenRequestAndAppliesItWithoutRevealing) {
  TestWindowSide tp;
  auto backend = installScripted(tp);
  auto scenes = std::make_shared<RzExtensionBundle>(
      makeExtension(tp, "/Library/Addonry/Extensions/S.appex", "com.example.s"), "Detail", Scene{});
  auto users = std::make_shared<RzExtensionBundle>(makeExtension(
      tp, "/System/Library/Addonry/Extensions/Users.appex", "com.velmora.Users-Groups-Settings.extension"));

  // Without arguments: only the role, and the completion's apply says nothing.
  int completions = 0;
  scenes->instantiate(nullptr, [&](const platform::OptionalError& e) {
    EXPECT_FALSE(e);
    ++completions;
  });
  // Hosting is asynchronous. The request, the scripted answer and the completion run only when the
  // test runtime is driven, so nothing may be checked before this.
  tp.runtime().runUntilIdle();
  EXPECT_EQ(completions, 1);
  // The whole object is compared, so each field has to be present and explicitly null when there
  // is no value for it. The role is the scene name given to the constructor.
  EXPECT_EQ(backend->latest("hosting")->received("open").at(0)["parameters"],
            json({{"itemIdentifier", nullptr},
                  {"anchor", nullptr},
                  {"navigationPath", nullptr},
                  {"contentWidth", nullptr},
                  {"role", "Detail"}}));
  EXPECT_FALSE(tp.log().contains("OpenBundleArguments skipReveal:true"));
  ASSERT_NE(std::dynamic_pointer_cast<SettingsPane>(scenes->object()), nullptr);

  // With a key string and a document: the key is the anchor and not revealed again; the
  // document is opened. The personality is the item.
  auto arguments = std::make_shared<OpenBundleArguments>("Key", "file:///doc");
  arguments->personality = "U-7";
  // The completion may be null; hosting and the apply step go on without it.
  users->instantiate(arguments, nullptr);
  tp.runtime().runUntilIdle();
  auto hosting = backend->latest("hosting");
  json parameters = hosting->received("open").at(0)["parameters"];
  EXPECT_EQ(parameters["itemIdentifier"], "U-7");
  EXPECT_EQ(parameters["anchor"], "Key");
  // This bundle was built without a scene, so it has no role to send.
  EXPECT_EQ(parameters["role"], nullptr);
  EXPECT_TRUE(hosting->received("revealElement").empty());
  EXPECT_EQ(hosting->received("openDocument").at(0)["url"], "file:///doc");
  EXPECT_TRUE(tp.log().contains("OpenBundleArguments skipReveal:true"));
  // This one identifier asks its service after hosting; the scene entry did not.
  EXPECT_EQ(backend->latest("service")->extensionIdentifier, "com.velmora.Users-Groups-Settings.extension");
  EXPECT_EQ(backend->latest("service")->received("isAvailable").size(), 1u);

  // A hosting that hands back no object leaves none, even after one that did.
  backend->onMessage = [](Settings::ScriptedHostingBackend::Connection& c, const json& m) {
    // Answers the open request as ready but announces no settings object, which is a different
    // case from failing or staying silent.
    if (m["type"] == "open") c.emit({{"type", "ready"}, {"settingsObject", false}});
  };
  scenes->instantiate(nullptr, [&](const platform::OptionalError&) { ++completions; });
  tp.runtime().runUntilIdle();
  // The completion still runs for a hosting without an object. The count goes from 1 to 2 because
  // the first hosting of this bundle was counted too.
  EXPECT_EQ(completions, 2);
  EXPECT_EQ(scenes->object(), nullptr);
}

TEST(RzExtensionBundleTest, AHostingThatNeverGetsReadyIsNotTakenAsLoaded) {
  TestWindowSide tp;
  // With answerReady off, the backend takes the open request and stays silent, which leaves the
  // timing of the ready message to the test.
  auto backend = installScripted(tp, /*answerReady=*/false);
  auto& center = RzCenter::shared();
  auto silent = std::make_shared<RzExtensionBundle>(
      makeExtension(tp, "/Library/Addonry/Extensions/S.appex", "com.example.s"));
  auto other = std::make_shared<RzExtensionBundle>(
      makeExtension(tp, "/Library/Addonry/Extensions/O.appex", "com.example.o"));
  // select() is given an identifier and not a bundle, so the pane has to be in the centre's map
  // before the call.
  center.rzBundleMap[silent->identifier] = silent;

  // It never says it is ready: at the deadline the user is told, and the pane centre
  // does not take the pane as loaded.
  center.select(silent->identifier, nullptr);
  // Moves the test clock to the deadline without real waiting. The limit comes from the same
  // constant the hosting uses, while the alert text below spells it out as 10 seconds.
  tp.runtime().advance(Settings::limits::kReadyTimeout);
  EXPECT_TRUE(AlertManager::shared().isPresented());
  EXPECT_EQ(AlertManager::shared().description(),
            platform::ui::Text::verbatim("The extension com.example.s did not get ready within 10 seconds."));
  EXPECT_EQ(center.currentBundle, nullptr);
  EXPECT_EQ(silent->object(), nullptr);

  // Replaced by another hosting before it was ready: the caller hears so; the pane
  // object is the new hosting's alone.
  std::vector<platform::OptionalError> completions;
  silent->instantiate(nullptr, [&](const platform::OptionalError& e) { completions.push_back(e); });
  // Lets this open request reach the silent backend before onMessage is replaced below. Were the
  // handler set first, this hosting would be answered as ready and there would be nothing left to
  // replace.
  tp.runtime().runUntilIdle();
  backend->onMessage = [](Settings::ScriptedHostingBackend::Connection& c, const json& m) {
    if (m["type"] == "open") c.emit(Settings::ScriptedHostingBackend::ready());
  };
  // Starting the hosting of one bundle ends the pending one of another. Hence two completions
  // arrive in order: first the ended error for the earlier caller, then success for this one.
  other->instantiate(nullptr, [&](const platform::OptionalError& e) { completions.push_back(e); });
  tp.runtime().runUntilIdle();
  ASSERT_EQ(completions.size(), 2u);
  // Checked with ASSERT because the next line dereferences the error.
  ASSERT_TRUE(completions[0]);
  EXPECT_EQ(completions[0]->code, Settings::kYpAddonryHostingEnded);
  EXPECT_EQ(completions[1], std::nullopt);
  EXPECT_EQ(silent->object(), nullptr);
  EXPECT_NE(other->object(), nullptr);
}

TEST(RzExtensionBundleTest, UnselectPopAndUndoTakeTheSubpaneIntoAccount) {
  TestWindowSide tp;
  auto b = std::make_shared<RzExtensionBundle>(
      makeExtension(tp, "/Library/Addonry/Extensions/A.appex", "com.example.a"));
  auto pane = std::make_shared<RecordingPane>();
  // Collects the identifier of each pane announced through the navigation stack subject. The
  // subscription is held in a local so that it lasts for the whole test.
  std::vector<std::string> told;
  auto sub =
      RzCenter::shared().navigationStackDidChangeSubject.sink([&](auto e) { told.push_back(e->identifier); });

  b->undoLast();  // without a pane object: only the location
  EXPECT_EQ(tp.log().messages("com.velmora.mendrel").size(), 1u);
  b->setObject(pane);
  b->undoLast();
  b->popNavigationStack();
  // With no subpane open, both calls are handed on to the pane object, once each and in the order
  // made. The earlier undoLast(), made before there was an object, is not replayed.
  EXPECT_EQ(pane->calls, (std::vector<std::string>{"undoLast", "popNavigationStack"}));

  // With a subpane open: popping leaves the subpane (later, on the main actor) and
  // records the pane at its current token; the pane object is not asked.
  pane->calls.clear();
  b->currentNavigationToken =
      Settings::NavigationToken{Settings::SettingsNavigationPath({"home", "x"}), "x", true};
  // An empty controller is enough to stand for an open subpane here; no scene is hosted for it.
  b->subpaneExtensionViewController = std::make_shared<Settings::SettingsExtensionHostViewController>();
  b->popNavigationStack();
  // The controller is still there straight after the call, since popping only schedules the
  // closing. Code that pops and then reads this field in the same turn still sees the old subpane.
  EXPECT_NE(b->subpaneExtensionViewController, nullptr);
  tp.runtime().runUntilIdle();
  EXPECT_EQ(b->subpaneExtensionViewController, nullptr);
  EXPECT_TRUE(pane->calls.empty());
  ASSERT_EQ(HistoryManager::shared().history.size(), 1u);
  EXPECT_EQ(HistoryManager::shared().history[0]->bundleID, "com.example.a");
  EXPECT_EQ(HistoryManager::shared().history[0]->token, b->currentNavigationToken);

  // Unselecting closes the subpane, drops the accessory view, then unselects the object.
  b->subpaneExtensionViewController = std::make_shared<Settings::SettingsExtensionHostViewController>();
  b->accessoryView.set(std::make_shared<Settings::SettingsExtensionAccessoryView>());
  // Forgets what was announced so far, so that the one entry expected below can come only from
  // didUnselect().
  told.clear();
  // Unlike popping, this takes effect before it returns: the checks below run without driving the
  // runtime. The pane object gets its three calls in a fixed order, resigning active first and
  // didUnselect last.
  b->didUnselect();
  EXPECT_EQ(b->subpaneExtensionViewController, nullptr);
  EXPECT_EQ(b->accessoryView.get(), nullptr);
  EXPECT_EQ(told, (std::vector<std::string>{"com.example.a"}));
  EXPECT_EQ(pane->calls, (std::vector<std::string>{"willResignActive", "willUnselect", "didUnselect"}));
}

// --- Accessory views and subpanes ------------------------------------------------------

TEST(RzExtensionBundleTest, AnAccessoryViewIsBuiltOnceAndFedAfterItIsReady) {
  TestWindowSide tp;
  // The backend does not answer by itself, so the test can look at the time between opening the
  // scene and its being ready.
  auto backend = installScripted(tp, false);
  auto ext = makeExtension(tp, "/System/Library/Addonry/Extensions/A.appex", "com.example.a");
  auto b = std::make_shared<RzExtensionBundle>(ext);
  // Turns text into a payload without the closing zero byte, wrapped in an optional because an
  // update may also carry no data at all.
  auto bytes = [](const char* s) {
    return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(s, s + strlen(s)));
  };

  b->updateAccessoryView("com.example.a", "Badge", bytes("one"));
  tp.runtime().runUntilIdle();
  auto scene = backend->latest("accessory");
  ASSERT_NE(scene, nullptr);
  ASSERT_NE(b->accessoryView.get(), nullptr);
  EXPECT_EQ(scene->received("open").at(0)["scene"], "Badge");
  // The payload given with the first update has to be held back until the scene reports ready, and
  // must not be lost in between.
  EXPECT_TRUE(scene->received("accessoryUpdate").empty());  // not before it is ready
  scene->emit({{"type", "accessoryReady"}, {"ready", true}});
  tp.runtime().runUntilIdle();
  // Payload bytes travel as base64 inside the JSON message: the three bytes of "one" become these
  // four characters, with no padding.
  EXPECT_EQ(scene->received("accessoryUpdate").at(0)["data"], "b25l");

  // Later payloads go straight to the view; no second scene is started.
  b->updateAccessoryView("com.example.a", "Badge", std::nullopt);
  tp.runtime().runUntilIdle();
  // An update without a payload is still sent, with null as its data. It is the second message to
  // the same scene, hence index 1.
  EXPECT_EQ(scene->received("accessoryUpdate").at(1)["data"], nullptr);
  EXPECT_EQ(backend->connections().size(), 1u);

  // After unselecting, a new view is built.
  b->didUnselect();
  b->updateAccessoryView("com.example.a", "Badge", bytes("two"));
  tp.runtime().runUntilIdle();
  // The list still holds the scene from before unselecting, so a size of two means that one new
  // scene was started.
  EXPECT_EQ(backend->connections().size(), 2u);

  // An extension that is not installed gives no view.
  b->didUnselect();
  b->updateAccessoryView("com.example.missing", "Badge", bytes("x"));
  tp.runtime().runUntilIdle();
  EXPECT_EQ(b->accessoryView.get(), nullptr);
  // The count stays at two: an unknown extension is turned down before anything is started for it.
  EXPECT_EQ(backend->connections().size(), 2u);
}

// Sets up two panes for the subpane tests, a host whose Info lists the target and the target
// itself, with a backend that answers ready unless a test changes that. Each test gets a new
// fixture, and the answers given to subpane requests are gathered in the order they arrive.
class SubpaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend = installScripted(tp);
    // The host's Info hosts the target, so it may show the target's scenes.
    host = std::make_shared<RzExtensionBundle>(
        makeExtension(tp, "/Library/Addonry/Extensions/Host.appex", "com.example.host",
                      {{"hosted_bundles", Array{"com.example.target"}}}));
    target = std::make_shared<RzExtensionBundle>(
        makeExtension(tp, "/Library/Addonry/Extensions/T.appex", "com.example.target"));
    // Differs from the name the extension would show by itself, so a test can tell that a subpane
    // opened without a title takes the target pane's current navigation title.
    target->navigationTitle.set("Target Title");
    RzCenter::shared().rzBundleMap[host->identifier] = host;
    RzCenter::shared().rzBundleMap[target->identifier] = target;
  }
  // Makes the callback for one request. It captures the fixture, so it must not be called after
  // the test has ended.
  std::function<void(bool)> record() {
    return [this](bool shown) { answers.push_back(shown); };
  }
  // Declared first, so it is built before the backend and the bundles and destroyed after them;
  // they are created inside this test root.
  TestWindowSide tp;
  std::shared_ptr<Settings::ScriptedHostingBackend> backend;
  std::shared_ptr<RzExtensionBundle> host, target;
  std::vector<bool> answers;
};

TEST_F(SubpaneTest, ASubpaneIsShownWithItsTitleAndRecordedOnce) {
  // No title is given, so the subpane has to take "Target Title" from the target. The scene name
  // is sent on as the role of the hosting.
  host->loadSubpaneView("com.example.target", "Scene", std::nullopt, record());
  tp.runtime().runUntilIdle();
  EXPECT_EQ(answers, (std::vector<bool>{true}));
  ASSERT_NE(host->subpaneView.get(), nullptr);
  EXPECT_EQ(host->subpaneView.get()->controller(), host->subpaneExtensionViewController);
  EXPECT_EQ(host->subpaneViewTitle.get(), "Target Title");
  EXPECT_TRUE(host->hasPushedContent.get());
  EXPECT_EQ(backend->latest("hosting")->extensionIdentifier, "com.example.target");
  EXPECT_EQ(backend->latest("hosting")->received("open").at(0)["parameters"]["role"], "Scene");
  auto& history = HistoryManager::shared();
  ASSERT_EQ(history.history.size(), 1u);
  // The history holds entries of a common base type. The cast shows that a subpane was recorded as
  // such, with the target as its bundle and the host as its parent.
  auto entry = std::dynamic_pointer_cast<HistorySubpaneItem>(history.history[0]);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->bundleID, "com.example.target");
  EXPECT_EQ(entry->parentIdentifier, "com.example.host");
  EXPECT_EQ(entry->sceneID, "Scene");

  // Stepping back to it: shown again, the target is cleared, no duplicate entry.
  host->closeSubpane();
  // Setting the target item marks the next load as a step to an existing entry. The load clears it
  // once the subpane is shown and adds nothing, so the history stays at one entry.
  history.targetItem = entry;
  history.loadItemAtCurrentIndex();
  tp.runtime().runUntilIdle();
  EXPECT_NE(host->subpaneView.get(), nullptr);
  EXPECT_EQ(history.targetItem, nullptr);
  EXPECT_EQ(history.history.size(), 1u);
}

TEST_F(SubpaneTest, ASecondRequestIsRefusedWhileOneLoadsOrShows) {
  // Two requests in one turn: the second is refused at once.
  host->loadSubpaneView("com.example.target", "One", "First", record());
  host->loadSubpaneView("com.example.target", "Two", "Second", record());
  // The refusal comes during the call itself, before the runtime has run. That is why false stands
  // before true in the answers, although the accepted request was made first.
  EXPECT_EQ(answers, (std::vector<bool>{false}));
  tp.runtime().runUntilIdle();
  EXPECT_EQ(answers, (std::vector<bool>{false, true}));
  // A refused request must not touch the one under way: the title is still that of the first.
  EXPECT_EQ(host->subpaneViewTitle.get(), "First");
  host->loadSubpaneView("com.example.target", "Three", "Third", record());
  tp.runtime().runUntilIdle();
  EXPECT_EQ(answers, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(tp.log().messages("com.velmora.mendrel").size() > 0, true);
  size_t refusals = 0;
  // The comparison gives 0 or 1, so the sum counts the matching lines. Two are expected, one for
  // the request made while loading and one for the request made while showing.
  for (const auto& m : tp.log().messages("com.velmora.mendrel")) refusals += m == "Subpane is already open";
  EXPECT_EQ(refusals, 2u);
  // One connection in all: neither refused request reached the backend.
  EXPECT_EQ(backend->connections().size(), 1u);
}

TEST_F(SubpaneTest, AMissingTargetChangesNothingAndALaterRequestSucceeds) {
  host->loadSubpaneView("com.example.nowhere", "Scene", std::nullopt, record());
  tp.runtime().runUntilIdle();
  EXPECT_EQ(answers, (std::vector<bool>{false}));
  EXPECT_TRUE(tp.log().contains("Failed to locate target extension com.example.nowhere"));
  // A failed request may leave no controller behind. One left over would make the bundle look
  // busy, and the later request below would be refused as already open.
  EXPECT_EQ(host->subpaneExtensionViewController, nullptr);
  EXPECT_TRUE(backend->connections().empty());

  host->loadSubpaneView("com.example.target", "Scene", "T", record());
  tp.runtime().runUntilIdle();
  EXPECT_EQ(answers, (std::vector<bool>{false, true}));
}

TEST_F(SubpaneTest, ASubpaneClosedWhileLoadingDoesNotComeBack) {
  backend->onMessage = nullptr;  // the scene takes its time
  host->loadSubpaneView("com.example.target", "Scene", "T", record());
  tp.runtime().runUntilIdle();
  auto scene = backend->latest("hosting");
  ASSERT_NE(scene, nullptr);
  // Closing takes effect at once, so the scene has ended before the runtime runs again. The ready
  // message sent afterwards stands for an answer that was already on its way.
  host->closeSubpane();
  EXPECT_TRUE(scene->isEnded());  // its controller went with it
  scene->emit(Settings::ScriptedHostingBackend::ready());
  tp.runtime().runUntilIdle();
  EXPECT_EQ(host->subpaneView.get(), nullptr);
  // Both the view and the pushed-content flag have to stay clear; a late ready that set either
  // would bring back a subpane that had been closed.
  EXPECT_FALSE(host->hasPushedContent.get());
}

TEST_F(SubpaneTest, OnlyScenesOfItsOwnOrItsHostedExtensionsAreShown) {
  auto other = std::make_shared<RzExtensionBundle>(
      makeExtension(tp, "/Library/Addonry/Extensions/O.appex", "com.example.other"));
  RzCenter::shared().rzBundleMap[other->identifier] = other;
  // A request may be a mere prefix: "com.example.t" resolves to the listed target and is shown,
  // while "com.example.o" resolves to an extension that the host does not list and is refused.
  struct Case {
    const char* request;  // matched by prefix, as the framework names extensions
    bool shown;
    const char* hosted;  // the extension whose scene it resolves to
  } cases[] = {
      {"com.example.host", true, "com.example.host"},
      {"com.example.target", true, "com.example.target"},
      {"com.example.t", true, "com.example.target"},
      {"com.example.other", false, nullptr},
      {"com.example.o", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // Connections of earlier rows stay in the list, so a refused row is judged by whether the
    // number changed and not by its being zero.
    size_t connections = backend->connections().size();
    answers.clear();
    host->loadSubpaneView(c.request, "Scene", "T", record());
    tp.runtime().runUntilIdle();
    EXPECT_EQ(answers, (std::vector<bool>{c.shown}));
    if (c.shown) {
      EXPECT_EQ(backend->latest("hosting")->extensionIdentifier, c.hosted);
      // Needed before the next row, whose request would otherwise be refused because a subpane is
      // still open.
      host->closeSubpane();
    } else {
      EXPECT_EQ(backend->connections().size(), connections);
      EXPECT_EQ(host->subpaneExtensionViewController, nullptr);
      EXPECT_TRUE(tp.log().contains(
          "Dropping subpane request of com.example.host for com.example.other (not its extension)"));
    }
  }
}

TEST_F(SubpaneTest, ASubpaneIsAPaneOfItsOwnAndItsEndLeavesThePaneAlone) {
  // The undo manager is shared by the pane and its subpane, so the steps of both land on one
  // stack, and the test can see whether each side touches only its own.
  auto undo = std::make_shared<platform::ui::UndoManager>();
  RzCenter::shared().undoManger = undo;
  // The pane's own hosting, with a transaction and an undo step.
  host->instantiate(nullptr, nullptr);
  tp.runtime().runUntilIdle();
  auto paneHosting = backend->latest("hosting");
  RzExtensionBundle::HostDelegate(host, std::nullopt).registerUndoAction("Pane step", "p1", "");
  // The transaction is held under the host's identifier. It must outlast the subpane, since the
  // end of the subpane is not the end of the pane that opened it.
  AppQuitMonitor::shared().openTransaction(host->identifier, "saving", std::nullopt);
  tp.runtime().runUntilIdle();

  host->loadSubpaneView("com.example.target", "Scene", "T", record());
  tp.runtime().runUntilIdle();
  ASSERT_EQ(answers, (std::vector<bool>{true}));
  auto subpaneHosting = backend->latest("hosting");
  // Guards the rest of the test: if the subpane had reused the pane's connection, the checks on
  // who received what would compare a connection with itself.
  ASSERT_NE(subpaneHosting, paneHosting);

  // The subpane's undo step undoes the subpane's own extension, not the pane's.
  subpaneHosting->emit(
      {{"type", "registerUndoAction"}, {"label", "Subpane step"}, {"uuid", "s1"}, {"urlString", ""}});
  tp.runtime().runUntilIdle();
  ASSERT_EQ(undo->actionCount(), 2u);
  // The subpane step was registered last, so it is on top and is the one undone. That leaves one
  // of the two steps, "Pane step".
  undo->undo();
  EXPECT_EQ(subpaneHosting->received("undoLast").size(), 1u);
  EXPECT_TRUE(paneHosting->received("undoLast").empty());
  subpaneHosting->emit(
      {{"type", "registerUndoAction"}, {"label", "Subpane step"}, {"uuid", "s2"}, {"urlString", ""}});
  // Removes the steps this hosting registered and not the whole stack: s2 goes, p1 stays, and the
  // count falls from 2 to 1.
  subpaneHosting->emit({{"type", "removeAllUndoActions"}});
  tp.runtime().runUntilIdle();
  EXPECT_EQ(undo->actionCount(), 1u);
  // Puts one more subpane step on the stack, so that the crash below has something to clear: the
  // count should go from 2 back to 1.
  subpaneHosting->emit(
      {{"type", "registerUndoAction"}, {"label", "Subpane step"}, {"uuid", "s3"}, {"urlString", ""}});
  tp.runtime().runUntilIdle();

  // The subpane dies: it closes; the pane keeps its transaction and its undo step, and
  // no alert is raised for it.
  subpaneHosting->exit("The scene crashed.");
  tp.runtime().runUntilIdle();
  EXPECT_EQ(host->subpaneView.get(), nullptr);
  EXPECT_EQ(host->subpaneExtensionViewController, nullptr);
  EXPECT_FALSE(host->hasPushedContent.get());
  ASSERT_EQ(AppQuitMonitor::shared().transactions().size(), 1u);
  EXPECT_EQ(AppQuitMonitor::shared().transactions()[0].id, host->identifier);
  EXPECT_EQ(undo->actionCount(), 1u);
  EXPECT_EQ(undo->undoActionName(), "Pane step");
  EXPECT_FALSE(AlertManager::shared().isPresented());
  EXPECT_FALSE(paneHosting->isEnded());

  // A subpane whose hosting fails before it shows is not shown, and a later one can be.
  backend->onMessage = nullptr;
  // The scene is opened but no longer answers, so it can be ended while still loading. The request
  // then has to be answered with false, and just once.
  answers.clear();
  host->loadSubpaneView("com.example.target", "Scene", "T", record());
  tp.runtime().runUntilIdle();
  backend->latest("hosting")->exit("No.");
  tp.runtime().runUntilIdle();
  EXPECT_EQ(answers, (std::vector<bool>{false}));
  EXPECT_EQ(host->subpaneExtensionViewController, nullptr);
  EXPECT_FALSE(AlertManager::shared().isPresented());
}

// --- Service callbacks and transactions ------------------------------------------------

std::optional<std::vector<std::string>> persistedTransactions(TestPlatform& tp) {
  // Reads the preferences file itself, so callers see what was written and not what is held in
  // memory. It returns nullopt when the file or the list is missing, which keeps "never written"
  // apart from an empty list.
  auto file = platform::plist::readFile(tp.paths().configHome / "Preferences/com.velmora.mendrel.plist");
  if (!file) return std::nullopt;
  const Value* list = file->find("AppQuitTransactions");
  if (list == nullptr || list->array() == nullptr) return std::nullopt;
  std::vector<std::string> out;
  // An entry that is not a string becomes "?", so that it breaks the comparison in the caller
  // instead of being silently left out.
  for (const Value& v : *list->array()) out.push_back(v.string() ? *v.string() : "?");
  return out;
}

// Provides bundles that are known to the pane centre, which is where a request's
// settings_identifier has to lead to a pane.
class TransactionTest : public ::testing::Test {
 protected:
  // The short name gives both the folder and the identifier: "a" is installed as a.appex with the
  // identifier com.example.a, and the bundle is entered in the centre's map under it.
  std::shared_ptr<RzExtensionBundle> add(const std::string& name, Dictionary attributes = {}) {
    auto b = std::make_shared<RzExtensionBundle>(makeExtension(
        tp, "/Library/Addonry/Extensions/" + name + ".appex", "com.example." + name, attributes));
    RzCenter::shared().rzBundleMap[b->identifier] = b;
    return b;
  }
  TestWindowSide tp;
};

TEST_F(TransactionTest, RequestsReachThePaneCentreAndEverythingElseIsATransaction) {
  // The pane is one that a's Info hosts.
  auto a = add("a", {{"hosted_bundles", Array{"com.example.pane"}}});
  auto pane = add("pane");
  // A request needs two things: the description is exactly "request", and the reason is a JSON
  // object. An object without settings_identifier still counts as a request and is dropped, not
  // recorded. Text, an array or a JSON string fails the second condition and "Request" the first,
  // so these are recorded as transactions.
  struct Case {
    const char* name;
    std::string reason;
    std::optional<std::string> description;
    bool recorded;
    std::optional<bool> disabled;  // the pane's state afterwards, when a request reached it
    std::optional<std::string> label = std::nullopt, subLabel = std::nullopt;
  } cases[] = {
      {"disable", R"({"settings_identifier":"com.example.pane","enabled_state":false,"body_title":"Off"})",
       "request", false, true, "Off", std::nullopt},
      {"enable", R"({"settings_identifier":"com.example.pane","enabled_state":true,"body_title":"x"})",
       "request", false, false, std::nullopt, std::nullopt},
      {"both labels",
       R"({"settings_identifier":"com.example.pane","enabled_state":false,"body_title":"T","body_subtitle":"S"})",
       "request", false, true, "T", "S"},
      {"missing identifier", R"({"enabled_state":false})", "request", false, std::nullopt},
      {"not JSON", "saving the household", "request", true, std::nullopt},
      {"a JSON array", R"(["com.example.pane", false])", "request", true, std::nullopt},
      {"a JSON string", R"("request")", "request", true, std::nullopt},
      {"other letter case", R"({"settings_identifier":"com.example.pane","enabled_state":false})", "Request",
       true, std::nullopt},
      {"no description", "editing", std::nullopt, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the row before may have left open, so that at most this row's transaction is in
    // the list.
    a->closeTransaction();
    // The pane keeps its state from row to row. After "both labels" it is disabled, and the rows
    // that follow must leave it so; comparing with the state just before the call covers that.
    bool wasDisabled = pane->isDisabled.get();
    a->openTransaction(c.reason, c.description);
    tp.runtime().runUntilIdle();
    auto transactions = AppQuitMonitor::shared().transactions();
    if (c.recorded) {
      ASSERT_EQ(transactions.size(), 1u);
      EXPECT_EQ(transactions[0], (AppQuitMonitor::Transaction{"com.example.a", c.reason, c.description}));
      // The file holds the bundle identifiers alone; reason and description are kept only in the
      // list in memory.
      EXPECT_EQ(persistedTransactions(tp), (std::vector<std::string>{"com.example.a"}));
    } else {
      EXPECT_TRUE(transactions.empty());
    }
    if (c.disabled) {
      EXPECT_EQ(pane->isDisabled.get(), *c.disabled);
      // Enabling clears both labels, even when the request has a title: the "enable" row sends "x"
      // and expects none.
      EXPECT_EQ(pane->disabledLabel.get(), c.label);
      EXPECT_EQ(pane->disabledSubLabel.get(), c.subLabel);
    } else {
      EXPECT_EQ(pane->isDisabled.get(), wasDisabled);
    }
  }
  EXPECT_TRUE(
      tp.log().contains("Dropping request {\"enabled_state\":false} (missing `settings_identifier`)"));
  EXPECT_TRUE(tp.log().contains("com.example.a reason:editing description:"));
}

// A pane belongs to the asking extension if it is the extension itself, one of its scenes, one of
// its personality rows, or a bundle its Info lists as hosted. A pane of another extension must not
// be changed, however alike its identifier is.
TEST_F(TransactionTest, ARequestChangesOnlyPanesItsExtensionOwns) {
  auto a = add("a", {{"hosted_bundles", Array{"com.example.hosted"}}});
  auto scene = std::make_shared<RzExtensionBundle>(a->ext, "Scene", Scene{});
  auto row = PersonalityBundle::make(a, Settings::SidebarItem(std::string("Row"), std::nullopt, "u1", ""));
  auto hosted = add("hosted");
  auto victim = add("victim");
  // Its identifier, com.example.a-lookalike, begins with that of the asking extension. A plain
  // prefix test would take it for a's own pane, as the identifiers of scenes and rows also begin
  // that way.
  auto lookalike = add("a-lookalike");
  // The scene and the row were not made through add(), so they are entered here. The element type
  // is spelled out because the two are of different classes.
  for (const auto& b : std::vector<std::shared_ptr<SettingsBundle>>{scene, row})
    RzCenter::shared().rzBundleMap[b->identifier] = b;
  struct Case {
    std::shared_ptr<SettingsBundle> pane;
    bool changed;
  } cases[] = {{a, true}, {scene, true}, {row, true}, {hosted, true}, {victim, false}, {lookalike, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pane->identifier);
    a->openTransaction(R"({"settings_identifier":")" + c.pane->identifier +
                           R"(","enabled_state":false,"body_title":"Disabled by your administrator"})",
                       "request");
    tp.runtime().runUntilIdle();
    EXPECT_EQ(c.pane->isDisabled.get(), c.changed);
    EXPECT_EQ(c.pane->disabledLabel.get().has_value(), c.changed);
    // Compared with the opposite of changed, so the line must be there when a request is dropped
    // and must be missing when it is carried out.
    EXPECT_EQ(
        tp.log().contains("Dropping request of com.example.a for " + c.pane->identifier + " (not its pane)"),
        !c.changed);
  }
  // A dropped request is not kept as a transaction either, or it would stand in the list of things
  // that hold up quitting.
  EXPECT_TRUE(AppQuitMonitor::shared().transactions().empty());
}

TEST_F(TransactionTest, ARequestNestedTooDeepIsNeverReadAndItsLogLinesAreBounded) {
  auto a = add("a");
  // Deep enough to overflow the stack of anything that walks it recursively.
  const std::string deep = R"({"settings_identifier":"com.example.a","enabled_state":false,"x":)" +
                           std::string(100000, '[') + std::string(100000, ']') + "}";
  a->openTransaction(deep, "request");
  tp.runtime().runUntilIdle();
  EXPECT_FALSE(a->isDisabled.get());
  // Unreadable as a request, it is kept as a transaction like any other text.
  ASSERT_EQ(AppQuitMonitor::shared().transactions().size(), 1u);
  // The reason is over 200,000 characters long, so this fails if a log line quotes it whole. The
  // failure text is cut to 80 characters for the same reason.
  for (const auto& record : tp.log().records())
    EXPECT_LT(record.message.size(), 1000u) << record.message.substr(0, 80);

  // A readable request that the centre drops is quoted within bounds, as private data.
  const std::string wide = R"({"enabled_state":false,"note":")" + std::string(100000, 'x') + R"("})";
  a->openTransaction(wide, "request");
  tp.runtime().runUntilIdle();
  bool quoted = false;
  for (const auto& record : tp.log().records()) {
    // Searching backwards from position 0 can match only at the start, so this skips the records
    // that do not begin with the text.
    if (record.message.rfind("Dropping request ", 0) != 0) continue;
    quoted = true;
    EXPECT_LT(record.message.size(), 1000u);
    EXPECT_EQ(record.redacted, "<private>");
  }
  // Without this the loop would pass when no such record was logged at all.
  EXPECT_TRUE(quoted);
}

// A bundle has at most one transaction, and opening another replaces it and moves it to the end:
// a, b, c becomes b, c, a after the fourth call. The file is read straight after each change
// without driving the runtime, so the writing has to be done before the call returns.
TEST_F(TransactionTest, TheListKeepsOnePerBundleInOrderAndIsWrittenAfterEveryChange) {
  auto a = add("a"), b = add("b"), c = add("c");
  a->openTransaction("one", std::nullopt);
  b->openTransaction("two", std::nullopt);
  c->openTransaction("three", std::nullopt);
  a->openTransaction("again", "save");
  EXPECT_EQ(persistedTransactions(tp),
            (std::vector<std::string>{"com.example.b", "com.example.c", "com.example.a"}));
  EXPECT_EQ(AppQuitMonitor::shared().transactions().back().reason, "again");
  b->closeTransaction();
  EXPECT_EQ(persistedTransactions(tp), (std::vector<std::string>{"com.example.c", "com.example.a"}));
  b->closeTransaction();  // nothing of b's left: written again, unchanged
  EXPECT_EQ(persistedTransactions(tp), (std::vector<std::string>{"com.example.c", "com.example.a"}));
  c->closeTransaction();
  a->closeTransaction();
  // The last change has to write an empty list. A missing file or key would read as nullopt and
  // not compare equal to it.
  EXPECT_EQ(persistedTransactions(tp), (std::vector<std::string>{}));
}

// Six threads each open 20 times and close 19 times on the shared monitor, so exactly six
// transactions must be left, each from round 19. A lost update would show as a missing bundle or
// an older reason.
TEST_F(TransactionTest, TransactionsFromManyThreadsAtOnceLoseNothing) {
  std::vector<std::shared_ptr<RzExtensionBundle>> bundles;
  for (int i = 0; i < 6; ++i) bundles.push_back(add("t" + std::to_string(i)));
  std::vector<std::thread> threads;
  for (auto& b : bundles) {
    // Captures the pointer by value, so each thread holds its own reference while it runs.
    threads.emplace_back([b] {
      for (int round = 0; round < 20; ++round) {
        b->openTransaction("round " + std::to_string(round), std::nullopt);
        if (round < 19) b->closeTransaction();
      }
    });
  }
  // Nothing may be read before all threads have finished; the list and the file are still changing
  // until then.
  for (auto& t : threads) t.join();
  auto transactions = AppQuitMonitor::shared().transactions();
  ASSERT_EQ(transactions.size(), bundles.size());
  for (const auto& t : transactions) EXPECT_EQ(t.reason, "round 19");
  // The file is checked as well as the list, since writing in the wrong order could leave an older
  // state on disk while memory is right.
  EXPECT_EQ(persistedTransactions(tp)->size(), bundles.size());
}

TEST_F(TransactionTest, SidebarAndAvailabilityCallbacksMoveToTheMainActor) {
  auto a = add("a");
  Settings::SidebarItem item(std::string("Rex"), std::nullopt, "u1", "");
  // Runs the callbacks off the main thread, as a service may do. The lambda refers to locals of
  // the test, so the runtime has to be drained before they go out of scope.
  platform::runtime::concurrentExecutor().post([&] {
    a->updateSidebar({item});
    a->updateAvailability(RzExtensionBundle::Availability::available);
    // The same answer given a second time must not list the pane twice.
    a->updateAvailability(RzExtensionBundle::Availability::available);
  });
  tp.runtime().runUntilIdle();
  EXPECT_TRUE(a->didUpdateSidebar);
  EXPECT_TRUE(tp.log().contains("updateAvailability for com.example.a true"));
  auto listed = RzCenter::shared().availablePanes.get();
  ASSERT_EQ(listed.size(), 2u);  // the pane once, and its personality
  // The personality row is named after its host, with the item's identifier after an asterisk, and
  // comes before the host in this list.
  EXPECT_EQ(listed[0]->identifier, "com.example.a*u1");
  EXPECT_EQ(listed[1], a);
  a->updateAvailability(RzExtensionBundle::Availability::unavailable);
  tp.runtime().runUntilIdle();
  EXPECT_EQ(RzCenter::shared().availablePanes.get().size(), 1u);

  std::optional<Settings::AvailabilityType> answer;
  bool onMain = false;
  platform::runtime::concurrentExecutor().post([&] {
    // The answer is delivered from a worker thread, yet the handler has to see the main thread.
    // Both results are stored in locals and checked after the runtime has run.
    RzExtensionBundle::deliverAvailability(Settings::AvailabilityType::hidden, [&](auto a) {
      answer = a;
      onMain = platform::runtime::isMainThread();
    });
  });
  tp.runtime().runUntilIdle();
  EXPECT_EQ(answer, Settings::AvailabilityType::hidden);
  EXPECT_TRUE(onMain);
}

// --- Signature trust -------------------------------------------------------------------

TEST(SignatureTrustTest, OnlyABundleSignedByTheMakerAndUnchangedIsTrusted) {
  TestWindowSide tp;
  auto maker = platform::codesign::SigningKey::generate();
  auto other = platform::codesign::SigningKey::generate();
  // The requirement is the hex form of the maker's key fingerprint. A bundle signed with the other
  // key has a valid signature and still fails on this.
  tp.setSetting("codesign.extensionRequirement", platform::codesign::hexEncode(maker->fingerprint()));

  auto make = [&](const std::string& name) {
    return std::make_shared<RzExtensionBundle>(
        makeExtension(tp, "/System/Library/Addonry/Extensions/" + name + ".appex", "com.example." + name));
  };
  auto location = [&](const std::string& name) {
    return tp.paths().resolve("/System/Library/Addonry/Extensions/" + name + ".appex");
  };
  auto signedOne = make("Signed"), unsignedOne = make("Unsigned"), changed = make("Changed"),
       foreign = make("Foreign");
  ASSERT_EQ(platform::codesign::signBundle(location("Signed"), *maker), platform::codesign::kSuccess);
  ASSERT_EQ(platform::codesign::signBundle(location("Changed"), *maker), platform::codesign::kSuccess);
  ASSERT_EQ(platform::codesign::signBundle(location("Foreign"), *other), platform::codesign::kSuccess);
  // Has to come after signing: the signature covers the old Info.plist, so the new content no
  // longer matches it and the check reports modified resources.
  tp.writeFile("/System/Library/Addonry/Extensions/Changed.appex/Info.plist", "<plist/>");

  EXPECT_TRUE(signedOne->isSignedByVelmora());
  EXPECT_TRUE(signedOne->isSignedByVelmora());  // judged afresh, same answer
  struct Case {
    std::shared_ptr<RzExtensionBundle> bundle;
    std::string name;
    platform::codesign::Status status;
  } untrusted[] = {
      {unsignedOne, "Unsigned", platform::codesign::kUnsigned},
      {changed, "Changed", platform::codesign::kResourcesModified},
      {foreign, "Foreign", platform::codesign::kRequirementFailed},
  };
  for (const Case& c : untrusted) {
    EXPECT_FALSE(c.bundle->isSignedByVelmora()) << c.name;
    // The log line ends with the status number, which tells the three refusals apart. The bundle
    // is written as a file address with a closing slash, as it is a folder.
    EXPECT_TRUE(tp.log().contains("StaticCodeCheckValidity file://" + location(c.name).string() + "/ " +
                                  std::to_string(c.status)))
        << c.name;
  }
  // The personality rows of a host answer as the host does.
  auto row = PersonalityBundle::make(signedOne, Settings::SidebarItem(std::nullopt, std::nullopt, "u", ""));
  EXPECT_TRUE(row->isSignedByVelmora());
  // A bundle replaced by an unsigned one is judged by what is there now; one that is gone
  // gives no code object.
  fs::remove_all(location("Signed") / "_Signature");
  EXPECT_FALSE(signedOne->isSignedByVelmora());
  fs::remove_all(location("Foreign"));
  EXPECT_FALSE(foreign->isSignedByVelmora());
  EXPECT_TRUE(tp.log().contains("StaticCodeCreateWithPath file://" + location("Foreign").string() + "/ " +
                                std::to_string(platform::codesign::kNotABundle)));

  // An internal build trusts every extension, without a check. Its marker must belong to
  // the administrator, so this part needs to run as root.
  if (::geteuid() != 0) GTEST_SKIP() << "the internal-build marker must be owned by root";
  tp.writeFile("/etc/internal-build", "com.velmora.mendrel\n");
  // Cleared because the refusals above were logged under the same name, and the empty log at the
  // end is what shows that no check was made.
  tp.log().clear();
  EXPECT_TRUE(unsignedOne->isSignedByVelmora());
  EXPECT_TRUE(foreign->isSignedByVelmora());
  EXPECT_TRUE(tp.log().messages("com.velmora.mendrel").empty());
}

// The bundle is signed correctly, but no codesign.extensionRequirement is set. There is then no
// key to compare with, so the answer is false, and it is given without a line in the log.
TEST(SignatureTrustTest, WithoutAConfiguredRequirementNothingIsTrusted) {
  TestWindowSide tp;
  auto key = platform::codesign::SigningKey::generate();
  auto b = std::make_shared<RzExtensionBundle>(
      makeExtension(tp, "/System/Library/Addonry/Extensions/S.appex", "com.example.s"));
  ASSERT_EQ(
      platform::codesign::signBundle(tp.paths().resolve("/System/Library/Addonry/Extensions/S.appex"), *key),
      platform::codesign::kSuccess);
  EXPECT_FALSE(b->isSignedByVelmora());
  EXPECT_TRUE(tp.log().messages("com.velmora.mendrel").empty());
}

}  // namespace

}  // namespace mendrel
