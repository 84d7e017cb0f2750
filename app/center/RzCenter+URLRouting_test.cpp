// URL routing (own scheme, file URLs, declared schemes, the early URL settled once) and
// trusted inter-application opens, over a small fixture registry.

#include <gtest/gtest.h>

#include "app/alerts/AlertManager.h"
#include "app/center/RzCenter.h"
#include "app/panes/ExtensionMap.h"
#include "app/testing/TestCenterFixtures.h"
#include "platform/prefs/Store.h"
#include "platform/system/URL.h"

namespace mendrel {

namespace {

using namespace fixtures;
using platform::plist::Array;
using platform::ui::Text;
using Source = RzCenter::openURLSource;
using BundlePtr = std::shared_ptr<SettingsBundle>;

// A pane with the trust answers and URL schemes a case needs.
class RoutePane : public ReadyBundle {
 public:
  RoutePane(std::string id, bool trusted, std::optional<std::vector<std::string>> schemes = std::nullopt)
      : ReadyBundle(std::move(id)), trusted(trusted), schemes(std::move(schemes)) {}
  bool isSignedByVelmora() const override { return trusted; }
  bool allowsXVelmoraMendrelURLScheme() const override { return trusted; }
  std::optional<std::vector<std::string>> urlSchemes() const override { return schemes; }
  bool trusted;
  std::optional<std::vector<std::string>> schemes;
};

// An extension pane that is signed and takes own-scheme URLs.
class TrustedExtension : public RzExtensionBundle {
 public:
  using RzExtensionBundle::RzExtensionBundle;
  bool isSignedByVelmora() const override { return true; }
  bool allowsXVelmoraMendrelURLScheme() const override { return true; }
};

constexpr const char* kExtensionDict = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>prefpane</key>
  <dict><key>bundleid</key><string>com.velmora.preference</string><key>openOnly</key><true/></dict>
  <key>wx</key>
  <dict><key>bundleid</key><string>com.example.disabled</string><key>openOnly</key><true/></dict>
  <key>station</key>
  <dict><key>bundleid</key><string>com.example.a</string><key>openOnly</key><true/></dict>
</dict>
</plist>
)";

// The registry every case starts from: listed panes with and without trust, a known
// pane that is not listed, a managed-disabled one, an extension that takes URLs itself,
// a host of a hosted pane, an alias and the legacy maps.
struct Registry : CenterWorld {
  Registry() {
    tp.writeFile("/System/Applications/Corvane.app/Resources/ExtensionDict.xml", kExtensionDict);
    backend = installScripted(tp);
    a = pane("com.example.a", true, true, std::vector<std::string>{"x-example"});
    unsigned_ = pane("com.example.unsigned", false, true, std::vector<std::string>{"x-unsigned"});
    known = pane("com.example.known", true, false);
    known->iconLabel.set("Known");
    disabled = pane("com.example.disabled", true, true);
    center.rzDisabledBundleMap[disabled->identifier] = disabled;
    initial = pane(RzCenter::initialBundleID(), true, true);
    hidden = std::make_shared<TrustedExtension>(
        makeExtension(tp, "/Library/Addonry/Extensions/Hidden.appex", "com.example.hidden"));
    center.rzBundleMap[hidden->identifier] = hidden;
    host = std::make_shared<RzExtensionBundle>(makeExtension(tp, "/Library/Addonry/Extensions/Host.appex",
                                                             "com.example.host",
                                                             {{"hosted_bundles", Array{"com.example.sub"}}}));
    center.rzBundleMap[host->identifier] = host;
    center.urlAliases["alpha"] = "com.example.a";
    ExtensionMap::shared().legacyBundleIDMap["com.example.legacy.a"] = "com.example.a";
    ExtensionMap::shared().legacyBundleNameMap["Old.prefPane"] = "com.example.a";
    ExtensionMap::shared().legacyBundleNameMap["Sub.prefPane"] = "com.example.sub";
    center.sidebarIsReady = true;
  }

  std::shared_ptr<RoutePane> pane(const std::string& id, bool trusted, bool listed,
                                  std::optional<std::vector<std::string>> schemes = std::nullopt) {
    auto p = std::make_shared<RoutePane>(id, trusted, std::move(schemes));
    center.rzBundleMap[id] = p;
    if (listed) center.setPaneShown(p, Shown::yes);
    return p;
  }

  // "{root}" stands for the platform root.
  void open(std::string url, Source source = Source::dock) {
    if (size_t at = url.find("{root}"); at != std::string::npos) url.replace(at, 6, tp.root().string());
    center.openURL(url, std::nullopt, source);
    tp.runtime().runUntilIdle();
  }

  // The navigation reported last.
  std::optional<std::pair<std::string, NavigationMethods>> reported() {
    if (services->navigations.empty()) return std::nullopt;
    return services->navigations.back();
  }

  // The key string the selected pane was opened with.
  std::optional<std::string> openedKey() {
    if (center.selectedBundleID == host->identifier) {
      auto open = backend->latest("hosting")->received("open").at(0);
      const auto& anchor = open["parameters"]["anchor"];
      return anchor.is_string() ? std::optional<std::string>(anchor.get<std::string>()) : std::nullopt;
    }
    auto ready = std::dynamic_pointer_cast<ReadyBundle>(center.rzBundleMap.at(*center.selectedBundleID));
    return ready->lastArguments ? ready->lastArguments->keyString : std::nullopt;
  }

  std::shared_ptr<Settings::ScriptedHostingBackend> backend;
  std::shared_ptr<RoutePane> a, unsigned_, known, disabled, initial;
  std::shared_ptr<TrustedExtension> hidden;
  std::shared_ptr<RzExtensionBundle> host;
};

TEST(URLRouting, OwnSchemeFileAndDeclaredSchemeURLs) {
  using Nav = std::pair<std::string, NavigationMethods>;
  using M = NavigationMethods;
  struct Case {
    std::string url;
    Source source;
    std::optional<std::string> selected;
    std::optional<std::string> key;
    std::optional<Nav> report;
    std::optional<Text> alert;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      {"x-velmora.mendrel:com.example.a", Source::url, "com.example.a", none,
       Nav{"com.example.a", M::openViaURL}},
      {"x-velmora.mendrel:com.example.a?anchor", Source::dock, "com.example.a", "anchor",
       Nav{"com.example.a", M::dock}},
      {"x-velmora.mendrel:com.example.a?a?b", Source::viewMenu, "com.example.a", "a?b",
       Nav{"com.example.a", M::viewMenu}},
      {"x-velmora.mendrel:com.example.a?a#f", Source::coreQuenby, "com.example.a", "a#f",
       Nav{"com.example.a", M::quenbySearch}},
      {"x-velmora.mendrel:alpha", Source::url, "com.example.a", "alpha", Nav{"com.example.a", M::openViaURL}},
      {"x-velmora.mendrel:alpha?k", Source::search, "com.example.a", "alpha?k", std::nullopt},
      // A legacy identifier that the map carries over to an extension.
      {"x-velmora.mendrel:com.example.legacy.a", Source::dock, "com.example.a", none,
       Nav{"com.example.a", M::dock}},
      // A key string is reported in the pane's place only when it names a registered pane.
      {"x-velmora.mendrel:com.example.a?com.example.known", Source::dock, "com.example.a",
       "com.example.known", Nav{"com.example.a", M::dock}},
      {"x-velmora.mendrel:com.example.a?com.velmora.nothing", Source::dock, "com.example.a",
       "com.velmora.nothing", Nav{"com.example.a", M::dock}},
      // The path is percent-decoded before it is looked up.
      {"x-velmora.mendrel:com%2Eexample%2Ea?k", Source::dock, "com.example.a", "k", Nav{"com.example.a", M::dock}},
      {"x-velmora.mendrel:com.example.nothing", Source::dock},
      {"x-velmora.mendrel://com.example.a", Source::dock},
      {"x-velmora.mendrel:com.example.a with a blank", Source::dock},
      // The trust test holds for the source `url` only.
      {"x-velmora.mendrel:com.example.unsigned", Source::url},
      {"x-velmora.mendrel:com.example.unsigned", Source::dock, "com.example.unsigned", none,
       Nav{"com.example.unsigned", M::dock}},
      // Known but not listed, and no extension to take the URL: the hidden-pane alert.
      {"x-velmora.mendrel:com.example.known", Source::dock, none, none, std::nullopt,
       Text::localized("PREF_PANE_HIDDEN_TITLE %@", {"Known"})},
      // A legacy pane's file by its name, code 6 whatever the source; or through the
      // pane that hosts the pane it names.
      {"file://{root}/Library/PreferencePanes/Old.prefPane", Source::search, "com.example.a", none,
       Nav{"com.example.a", M::prefPaneBundlePath}},
      {"file://{root}/Library/PreferencePanes/Sub.prefPane/", Source::dock, "com.example.host",
       "com.example.sub", Nav{"com.example.sub", M::prefPaneBundlePath}},
      // A file redirected to another pane opens it with the document.
      {"file://{root}/Users/me/Den.station", Source::url, "com.example.a", none,
       Nav{"com.example.a", M::openViaURL}},
      // A redirect to a pane that management disables: the managed-pane alert, then the
      // install hand-off, which makes sure of the initial pane first.
      {"file://{root}/Users/me/Home.wx", Source::dock, "com.velmora.Appearance-Settings.extension", none,
       std::nullopt, Text::localized("PREF_PANE_HIDDEN_TITLE %@", {"???"})},
      // A scheme that a signed, listed pane declares; one whose pane is not signed.
      {"x-example:rooms?kitchen", Source::url, "com.example.a", "kitchen",
       Nav{"com.example.a", M::openViaURL}},
      {"x-unsigned:rooms", Source::url},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Registry r;
    r.open(c.url, c.source);
    EXPECT_EQ(r.center.selectedBundleID, c.selected);
    if (c.selected) EXPECT_EQ(r.openedKey(), c.key);
    EXPECT_EQ(r.reported(), c.report);
    EXPECT_EQ(AlertManager::shared().isPresented(), c.alert.has_value());
    if (c.alert) EXPECT_EQ(AlertManager::shared().title(), *c.alert);
    // No routing is left in progress without a pane on its way.
    if (!c.selected) EXPECT_FALSE(r.center.openingDeepLink);
  }
}

TEST(URLRouting, AnEncodedIdentifierWithQueryAndFragmentCharactersOpensItsPane) {
  Registry r;
  const std::string odd = "com.example.odd?x#y%z";
  r.pane(odd, true, true);
  r.open("x-velmora.mendrel:" + platform::system::percentEncodedPath(odd), Source::search);
  EXPECT_EQ(r.center.selectedBundleID, odd);
}

TEST(URLRouting, ADocumentRedirectCarriesTheFileURL) {
  {
    Registry r;
    std::string url = "file://" + r.tp.root().string() + "/Users/me/Den.station";
    r.open(url, Source::url);
    ASSERT_NE(r.a->lastArguments, nullptr);
    EXPECT_EQ(r.a->lastArguments->documentURL, url);
    EXPECT_TRUE(r.services->inserted.empty());
  }
  {
    // A file that no map entry knows goes to the install assistant; when it declines, a
    // signed listed pane that declares "file" gets it.
    Registry s;
    auto files = s.pane("com.example.files", true, true, std::vector<std::string>{"file"});
    std::string unknown = "file://" + s.tp.root().string() + "/Users/me/Notes.txt?page";
    s.open(unknown, Source::url);
    EXPECT_EQ(s.services->inserted, std::vector<std::string>{unknown});
    EXPECT_EQ(s.center.selectedBundleID, "com.example.files");
    EXPECT_EQ(files->lastArguments->keyString, "page");
  }
}

TEST(URLRouting, AnExtensionThatIsNotListedTakesTheURLItselfButNotFromQuenby) {
  {
    Registry r;
    r.open("x-velmora.mendrel:com.example.hidden?deep", Source::url);
    auto service = r.backend->latest("service");
    ASSERT_NE(service, nullptr);
    auto forwarded = service->received("openURL");
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0]["url"], "x-velmora.mendrel:com.example.hidden?deep");
    EXPECT_EQ(r.reported(), (std::pair<std::string, NavigationMethods>{"com.example.hidden",
                                                                       NavigationMethods::openViaURL}));
    EXPECT_FALSE(AlertManager::shared().isPresented());
  }
  {
    Registry q;
    q.hidden->iconLabel.set("Hidden");
    q.open("x-velmora.mendrel:com.example.hidden", Source::coreQuenby);
    EXPECT_EQ(q.backend->latest("service"), nullptr);
    EXPECT_EQ(AlertManager::shared().title(), Text::localized("PREF_PANE_HIDDEN_TITLE %@", {"Hidden"}));
  }
}

TEST(URLRouting, OpenIfNotSeenOpensOncePerPane) {
  {
    Registry r;
    auto& store = platform::prefs::store();
    r.open("x-velmora.mendrel:alpha?__OpenIfNotSeen", Source::url);
    EXPECT_EQ(r.center.selectedBundleID, "com.example.a");
    EXPECT_EQ(r.a->lastArguments->keyString, "alpha");
    EXPECT_EQ(store.value("DidShowPrefBundleIDs", store.applicationDomain()),
              platform::plist::Value(Array{"com.example.a"}));
    EXPECT_EQ(r.a->instantiations, 1);

    // The second time only the initial pane is made sure of: nothing is selected again.
    r.center.selectedBundleID.reset();
    r.center.currentBundle.reset();
    r.open("x-velmora.mendrel:com.example.a?__OpenIfNotSeen", Source::url);
    EXPECT_EQ(r.a->instantiations, 1);
    EXPECT_EQ(r.center.selectedBundleID, RzCenter::initialBundleID());
  }
  {
    // A pane whose selection did not happen is not recorded: here the listed item of a
    // pane is not registered itself.
    Registry s;
    auto& store = platform::prefs::store();
    s.pane("com.example.base", true, false);
    s.center.setPaneShown(std::make_shared<RoutePane>("com.example.base*U1", true), Shown::yes);
    s.open("x-velmora.mendrel:com.example.base?__OpenIfNotSeen", Source::dock);
    EXPECT_TRUE(
        wasLogged(s.tp, platform::log::Level::Error, "com.example.base*U1 is nil or not in bundleMap!"));
    EXPECT_EQ(store.value("DidShowPrefBundleIDs", store.applicationDomain()), std::nullopt);
    EXPECT_FALSE(s.center.openingDeepLink);
  }
}

TEST(URLRouting, AURLThatArrivesEarlyIsSettledOnce) {
  {
    Registry r;
    r.center.sidebarIsReady = false;
    int alerts = 0;
    auto sub = AlertManager::shared().isPresentedPublisher().sink([&](bool shown) { alerts += shown; });
    alerts = 0;
    r.open("x-velmora.mendrel:com.example.nothing");
    r.open("x-velmora.mendrel:com.example.known");  // the later one wins
    ASSERT_TRUE(r.center.pendingOpenURL);
    EXPECT_EQ(r.center.pendingOpenURL->url, "x-velmora.mendrel:com.example.known");
    EXPECT_TRUE(logged(r.tp, platform::log::Level::Info).empty());
    r.center.sidebarIsReady = true;
    // Three readiness declarations that are not final: no alert, the request waits.
    for (int i = 0; i < 3; ++i) {
      r.center.replayPendingOpenURL(RzCenter::Final::no);
      r.tp.runtime().runUntilIdle();
    }
    EXPECT_EQ(alerts, 0);
    EXPECT_TRUE(r.center.pendingOpenURL);
    // The final one settles it: one alert, and the slot is empty.
    r.center.replayPendingOpenURL(RzCenter::Final::yes);
    r.tp.runtime().runUntilIdle();
    EXPECT_EQ(alerts, 1);
    EXPECT_FALSE(r.center.pendingOpenURL);
    EXPECT_FALSE(r.center.openingDeepLink);
  }
  {
    // A request whose pane comes later is selected at the replay that finds it, once.
    Registry s;
    s.center.sidebarIsReady = false;
    s.open("x-velmora.mendrel:com.example.late?k");
    s.center.sidebarIsReady = true;
    s.center.replayPendingOpenURL(RzCenter::Final::no);
    s.tp.runtime().runUntilIdle();
    EXPECT_TRUE(s.center.pendingOpenURL);
    auto late = s.pane("com.example.late", true, true);
    for (RzCenter::Final final : {RzCenter::Final::no, RzCenter::Final::no, RzCenter::Final::yes}) {
      s.center.replayPendingOpenURL(final);
      s.tp.runtime().runUntilIdle();
    }
    EXPECT_EQ(late->instantiations, 1);
    EXPECT_EQ(late->lastArguments->keyString, "k");
    EXPECT_FALSE(s.center.pendingOpenURL);
  }
  {
    // A file request that ends in the install assistant is handed over once, at the end.
    Registry t;
    t.center.sidebarIsReady = false;
    t.open("file://" + t.tp.root().string() + "/Users/me/Notes.txt");
    t.center.sidebarIsReady = true;
    for (RzCenter::Final final :
         {RzCenter::Final::no, RzCenter::Final::no, RzCenter::Final::no, RzCenter::Final::yes}) {
      t.center.replayPendingOpenURL(final);
      t.tp.runtime().runUntilIdle();
    }
    EXPECT_EQ(t.services->inserted.size(), 1u);
  }
}

TEST(URLRouting, ADeepLinkIsInProgressUntilItsPaneIsOnScreen) {
  Registry r;
  r.open("x-velmora.mendrel:com.example.a");
  EXPECT_TRUE(r.center.openingDeepLink);
  r.center.bundleDidBeginHosting(r.initial);  // another pane's hosting
  EXPECT_TRUE(r.center.openingDeepLink);
  r.center.bundleDidBeginHosting(r.a);
  EXPECT_EQ(r.center.currentBundleFinal(), r.a);
  EXPECT_FALSE(r.center.openingDeepLink);
  EXPECT_TRUE(wasLogged(r.tp, platform::log::Level::Info, "x-velmora.mendrel:com.example.a"));

  // A URL that does not parse leaves it as it is.
  r.center.openingDeepLink = true;
  r.open("x-velmora.mendrel:a b");
  EXPECT_TRUE(r.center.openingDeepLink);
}

TEST(URLRouting, AnInstalledPaneIsOpenedThroughTheMap) {
  {
    Registry r;
    std::string legacyPath = r.tp.paths().resolve("/Library/PreferencePanes/New.prefPane").string();
    r.center.openInstalledPane(legacyPath, "com.example.a");
    r.tp.runtime().runUntilIdle();
    EXPECT_EQ(r.center.selectedBundleID, "com.example.a");
    EXPECT_EQ(r.a->lastArguments, nullptr);
  }
  {
    Registry s;
    std::string stationPath = s.tp.paths().resolve("/Users/me/Den.station").string();
    s.center.openInstalledPane(stationPath, "com.example.installed");
    s.tp.runtime().runUntilIdle();
    EXPECT_EQ(s.center.selectedBundleID, "com.example.a");
    EXPECT_EQ(s.a->lastArguments->documentURL, "file://" + stationPath);
  }
  {
    Registry t;
    t.center.openInstalledPane(t.tp.paths().resolve("/Users/me/Notes.txt").string(), "com.example.a");
    t.tp.runtime().runUntilIdle();
    EXPECT_EQ(t.center.selectedBundleID, std::nullopt);
  }
}

// --- Trusted inter-application opens ---------------------------------------------------

TEST(TrustedOpens, ResolveTheRequestedPane) {
  {
    Registry r;
    auto arguments = std::make_shared<OpenBundleArguments>("k");
    EXPECT_TRUE(r.center.handleTrustedVE(trustedSender(), "com.example.a", arguments));
    EXPECT_EQ(r.a->lastArguments, arguments);
    EXPECT_TRUE(wasLogged(r.tp, platform::log::Level::Default, "requested BundleID com.example.a"));
  }
  {
    // BASE*ITEM for an item that is not registered: the registered BASE itself, listed
    // or not (then it is listed now), also when items of it are listed.
    Registry r;
    EXPECT_TRUE(r.center.handleTrustedVE(trustedSender(), "com.example.a*U9", nullptr));
    EXPECT_EQ(r.center.selectedBundleID, "com.example.a");
  }
  {
    Registry s;
    s.center.setPaneShown(s.a, Shown::no);
    auto item = s.pane("com.example.a*U1", true, true);
    EXPECT_TRUE(s.center.handleTrustedVE(trustedSender(), "com.example.a*U9", nullptr));
    s.tp.runtime().runUntilIdle();
    s.center.bundleDidBeginHosting(s.a);
    EXPECT_EQ(s.center.selectedBundleID, "com.example.a");
    EXPECT_EQ(s.center.currentBundleFinal(), s.a);
    EXPECT_EQ(s.center.availablePanes.get().back(), s.a);
    EXPECT_EQ(item->instantiations, 0);
  }
  {
    Registry t;
    EXPECT_TRUE(t.center.handleTrustedVE(trustedSender(), "com.example.known*U9", nullptr));
    EXPECT_EQ(t.center.selectedBundleID, "com.example.known");
    auto listed = t.center.availablePanes.get();
    EXPECT_NE(std::find(listed.begin(), listed.end(), t.known), listed.end());
  }
  {
    // An embedded pane through its host, which is listed when missing.
    Registry r;
    auto general = std::make_shared<RzExtensionBundle>(
        makeExtension(r.tp, "/System/Applications/Corvane.app/Contents/PlugIns/GeneralSettings.appex",
                      "com.velmora.mendrel.GeneralSettings"));
    r.center.rzBundleMap[general->identifier] = general;
    auto dateTime = std::make_shared<Ready<RzExtensionBundle>>(
        makeExtension(r.tp, "/System/Library/Addonry/Extensions/DateTime.appex",
                      "com.velmora.Date-Time-Settings.extension"));
    r.center.embeddedBundles[dateTime->identifier] = dateTime;
    // Not embedded in the table: nothing.
    EXPECT_FALSE(r.center.handleTrustedVE(trustedSender(), "com.example.elsewhere", nullptr));
    // Registered but neither listed nor embedded: no lookup by prefix or base.
    EXPECT_FALSE(r.center.handleTrustedVE(trustedSender(), "com.example.known", nullptr));
    EXPECT_TRUE(r.center.handleTrustedVE(trustedSender(), dateTime->identifier, nullptr));
    EXPECT_EQ(r.center.selectedBundleID, dateTime->identifier);
    EXPECT_EQ(dateTime->instantiations, 1);
    auto listed = r.center.availablePanes.get();
    EXPECT_NE(std::find(listed.begin(), listed.end(), general), listed.end());
  }
}

TEST(TrustedOpens, RefusalsAndTheEarlyRequest) {
  {
    Registry r;
    // The follow-up pane is refused before any lookup, even when it is registered and listed.
    auto followUp = r.pane("com.velmora.FollowUpSettings.FollowUpSettingsExtension", true, true);
    EXPECT_FALSE(r.center.handleTrustedVE(trustedSender(), followUp->identifier, nullptr));
    EXPECT_FALSE(r.center.handleTrustedVE(trustedSender(), followUp->identifier + "*item", nullptr));
    EXPECT_EQ(followUp->instantiations, 0);

    // A managed-disabled pane: the alert, and false.
    EXPECT_FALSE(r.center.handleTrustedVE(trustedSender(), "com.example.disabled", nullptr));
    r.tp.runtime().runUntilIdle();
    EXPECT_EQ(AlertManager::shared().title(), Text::localized("PREF_PANE_HIDDEN_TITLE %@", {"???"}));
    EXPECT_EQ(r.disabled->instantiations, 0);

    // Before the sidebar is ready: stashed, the later one winning; the arrival of the
    // host's items replays it.
  }
  {
    Registry s;
    s.center.sidebarIsReady = false;
    EXPECT_FALSE(s.center.handleTrustedVE(trustedSender(), "com.example.a", nullptr));
    EXPECT_FALSE(s.center.handleTrustedVE(trustedSender(), "com.example.host*U1", nullptr));
    EXPECT_EQ(s.center.pendingTrustedVE->first, "com.example.host*U1");
    EXPECT_EQ(s.a->instantiations, 0);
    s.center.sidebarIsReady = true;
    s.center.updateSidebar({Settings::SidebarItem(std::string("Other"), std::nullopt, "U2", "")},
                           "com.example.a", SearchIndexTitles::keep);
    EXPECT_TRUE(s.center.pendingTrustedVE);  // another host's items
    s.center.updateSidebar({Settings::SidebarItem(std::string("One"), std::nullopt, "U1", "")},
                           "com.example.host", SearchIndexTitles::keep);
    EXPECT_FALSE(s.center.pendingTrustedVE);
    EXPECT_EQ(s.center.selectedBundleID, "com.example.host*U1");
  }
}

}  // namespace

}  // namespace mendrel
