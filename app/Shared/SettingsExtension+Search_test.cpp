/*
 * Runs searchItems and addTitle against extensions written to a TestPlatform and checks the search
 * items and log messages that come out. A table case describes an extension as plain data;
 * fixtures::write turns it into a SettingsExtension, searchItems reads that, and the render
 * overloads flatten the result into strings, so that one comparison covers titles, keywords, order
 * and flags. The builders take and return extensions by value, which lets them nest inside the
 * tables. Battery state and representation have to be in place before searchItems runs, since both
 * decide which items appear.
 */
#include "app/Shared/SettingsExtension+Search.h"

#include <gtest/gtest.h>

#include "app/testing/TestBundleFixtures.h"

namespace mendrel {

namespace {

using fixtures::entry;
using fixtures::terms;
using platform::log::Level;
using platform::plist::Array;
using platform::plist::Dictionary;
using platform::plist::Value;
using platform::testing::TestPlatform;
using Lines = std::vector<std::string>;

// The size test asks whether anything follows the opening brace, so a comma goes before each pair
// but the first. Two pairs give "{de:Ruhe,en:Calm}", no pairs give "{}", and an empty key leaves
// its colon, as in "{:Base one,en-US:One}".
std::string render(const Settings::SettingsSearchItem::LocalizedText& text) {
  std::string out = "{";
  for (const auto& [key, value] : text) out += (out.size() > 1 ? "," : "") + key + ":" + value;
  return out + "}";
}

// Absent keywords and an empty keyword list both print as "[]", so the expected lines cannot tell
// them apart.
std::string render(const Settings::SettingsSearchItem& item) {
  std::string out = item.anchor().value_or("<none>") + " " + render(item.title()) + " [";
  if (item.keywords())
    for (size_t i = 0; i < item.keywords()->size(); ++i)
      out += (i ? "|" : "") + render((*item.keywords())[i]);
  return out + "]";
}

// One line per item: the title item first ("title ..."), then the entries in order.
Lines render(const ExtensionSearchItems& result) {
  Lines lines;
  // A missing title item adds no line, so a case expects its absence by starting with an entry.
  if (result.titleItem) lines.push_back("title " + render(*result.titleItem));
  for (const CorvaneSearchItem& e : result.items)
    lines.push_back(render(*e.searchItem) + (e.isEmbeddedTitleItem ? " embedded" : ""));
  return lines;
}

// Without a display name the key is left out rather than stored empty, which makes the title fall
// back to "Quiet". Leaving out searchTerms makes a localization that has no terms file.
fixtures::Localization loc(std::string name, std::optional<std::string> displayName,
                           std::optional<Value> searchTerms = std::nullopt) {
  fixtures::Localization l{std::move(name), {}, std::move(searchTerms), {}};
  if (displayName) l.infoStrings["JbBundleDisplayName"] = *displayName;
  return l;
}

// A false flag is left out, not written as false: flags(true, false) holds portableOnly alone.
Dictionary flags(bool portableOnly, bool desktopOnly) {
  Dictionary d;
  if (portableOnly) d["portableOnly"] = true;
  if (desktopOnly) d["desktopOnly"] = true;
  return d;
}

// The rendered lines must equal `expected` completely and in order, while `logs` only names
// messages that must be present; others may be logged as well.
struct Case {
  std::string name;
  fixtures::Extension extension;
  Lines expected;
  std::vector<std::pair<Level, std::string>> logs = {};
  bool battery = false;
  // A representation that is always selected, when given.
  std::optional<Dictionary> representation = std::nullopt;
};

// Sets the localizations and nothing else. The identifier com.example.Quiet and the name "Quiet"
// in the expected lines come from the fixture's defaults.
fixtures::Extension ext(std::vector<fixtures::Localization> localizations) {
  fixtures::Extension e;
  e.localizations = std::move(localizations);
  return e;
}

// Makes the title depend on the representation: with none given, the cases expect neither a title
// item nor an embedded title.
fixtures::Extension withPersonalities(fixtures::Extension e) {
  e.settingsAttributes["hasPersonalities"] = true;
  return e;
}

// None erases the attribute instead of leaving it alone, because the fixture already names a file,
// the "Terms" seen in the expected log messages.
fixtures::Extension withTermsName(fixtures::Extension e, std::optional<std::string> name) {
  if (name) e.settingsAttributes["searchTermsFileName"] = *name;
  else e.settingsAttributes.erase("searchTermsFileName");
  return e;
}

TEST(SearchItemsFromBundle, MergesTheLocalizationsOfAnExtension) {
  // One entry for each combination of the two flags, shared by both battery cases. Without a
  // battery Port and Both drop out, with one Desk and Both do, and Plain stays either way.
  Value portableDesktop =
      terms({{"A",
              {entry("Port", "port", flags(true, false)), entry("Desk", "desk", flags(false, true)),
               entry("Both", "both", flags(true, true)), entry("Plain", "plain")}}});
  // The display name "Ruhe", the SIDEBAR string "Leise" and an entry also titled "Leise" show two
  // things at once: the title is taken from the strings, and an entry equal to a sidebar name is
  // not flagged as embedded.
  fixtures::Localization sidebarDe = loc("de", "Ruhe", terms({{"A", {entry("Leise", "leise")}}}));
  sidebarDe.strings = {{"SIDEBAR", "Leise"}};
  fixtures::Localization sidebarEn = loc("en", "Calm", terms({{"A", {entry("Hush", "hush")}}}));
  sidebarEn.strings = {{"SIDEBAR", "Hush"}};

  // Entries pair up by anchor and by position among the usable ones. In the first case de has two
  // entries under A and en three, so "Three" becomes an item with an en title only, and B follows
  // A although en lists it first. In the malformed case "No index" and the bare text take no
  // position, so "One" still pairs with "Eins"; its portableOnly of "yes" is no Boolean and does
  // not count as the flag. An embedded title may turn up in any localization, and the separate
  // title item then disappears.
  std::vector<Case> cases = {
      {"entries match by anchor and position; a later file adds entries and anchors",
       ext({loc("de", "Ruhe", terms({{"A", {entry("Eins", "eins"), entry("Zwei", "zwei")}}})),
            loc("en", "Calm",
                terms({{"B", {entry("Bee", "bee")}},
                       {"A", {entry("One", "one"), entry("Two", "two"), entry("Three", "three")}}}))}),
       {"title com.example.Quiet {de:Ruhe,en:Calm} [{de:,en:}]", "A {de:Eins,en:One} [{de:eins,en:one}]",
        "A {de:Zwei,en:Two} [{de:zwei,en:two}]", "A {en:Three} [{en:three}]", "B {en:Bee} [{en:bee}]"}},
      {"malformed entries and anchors are skipped without taking a position",
       ext({loc("de", std::nullopt, terms({{"A", {entry("Eins", "eins"), entry("Zwei", "zwei")}}})),
            loc("en", std::nullopt,
                Dictionary{{"A", Dictionary{{"localizableStrings",
                                             Array{entry("No index", std::nullopt), Value("text"),
                                                   entry("One", "one", {{"portableOnly", "yes"}}),
                                                   entry("Two", "two")}}}},
                           {"B", Dictionary{{"localizableStrings", "not an array"}}},
                           {"C", Value("not a dictionary")}})}),
       {"title com.example.Quiet {de:Quiet,en:Quiet} [{de:,en:}]", "A {de:Eins,en:One} [{de:eins,en:one}]",
        "A {de:Zwei,en:Two} [{de:zwei,en:two}]"}},
      {"titles and entries under the canonical key; base has no title",
       ext({loc("Base", "Basis", terms({{"A", {entry("Base one", "b1")}}})),
            loc("en_US", "Calm", terms({{"A", {entry("One", "one")}}})),
            loc("und", "Undefined", terms({{"A", {entry("Und", "und")}}}))}),
       {"title com.example.Quiet {en-US:Calm} [{en-US:}]",
        "A {:Base one,en-US:One,und:Und} [{:b1,en-US:one,und:und}]"}},
      {"the display name comes before the name, the unlocalized name last",
       withTermsName(ext({{"de", {{"JbBundleName", "Ruhig"}, {"JbBundleDisplayName", "Ruhe"}}, {}, {}},
                          {"en", {{"JbBundleName", "Calm"}}, {}, {}},
                          {"fr", {}, {}, {}}}),
                     std::nullopt),
       {"title com.example.Quiet {de:Ruhe,en:Calm,fr:Quiet} [{de:,en:,fr:}]"}},
      {"an unlocalized display name does not hide a localized name",
       [] {
         fixtures::Extension e = withTermsName(
             ext({{"de", {{"JbBundleName", "Ruhig"}}, {}, {}}, {"en", {}, {}, {}}}), std::nullopt);
         // This goes into the unlocalized info, not into a localization. German keeps its
         // localized "Ruhig", and English, which has no names of its own, still gets "Quiet" and
         // not "Quiet Display".
         e.info["JbBundleDisplayName"] = "Quiet Display";
         return e;
       }(),
       {"title com.example.Quiet {de:Ruhig,en:Quiet} [{de:,en:}]"}},
      {"an entry that is the pane title in the first localization replaces the title item",
       ext({loc("de", "Ruhe", terms({{"A", {entry("Ruhe", "ruhe"), entry("Anders", "anders")}}})),
            loc("en", "Calm", terms({{"A", {entry("Calm", "calm"), entry("Other", "other")}}}))}),
       {"A {de:Ruhe,en:Calm} [{de:ruhe,en:calm}] embedded", "A {de:Anders,en:Other} [{de:anders,en:other}]"}},
      {"the same match found only in a later localization flags the existing item",
       ext({loc("de", "Ruhe", terms({{"A", {entry("Zeitplan", "zeit"), entry("Anders", "anders")}}})),
            loc("en", "Calm", terms({{"A", {entry("Other", "other"), entry("Calm", "calm")}}}))}),
       {"A {de:Zeitplan,en:Other} [{de:zeit,en:other}]", "A {de:Anders,en:Calm} [{de:anders,en:calm}] embedded"}},
      {"a localization named unlike its canonical identifier still finds its embedded title",
       ext({loc("en_US", "Calm", terms({{"A", {entry("Calm", "calm")}}}))}),
       {"A {en-US:Calm} [{en-US:calm}] embedded"}},
      {"without a battery portable-only entries are left out",
       ext({loc("en", std::nullopt, portableDesktop)}),
       {"title com.example.Quiet {en:Quiet} [{en:}]", "A {en:Desk} [{en:desk}]", "A {en:Plain} [{en:plain}]"},
       {{Level::Default, "hasBattery: false"},
        {Level::Default, "Skipping portableOnly com.example.Quiet Port"},
        {Level::Default, "Skipping portableOnly com.example.Quiet Both"}}},
      {"with a battery desktop-only entries are left out",
       ext({loc("en", std::nullopt, portableDesktop)}),
       {"title com.example.Quiet {en:Quiet} [{en:}]", "A {en:Port} [{en:port}]", "A {en:Plain} [{en:plain}]"},
       {{Level::Default, "hasBattery: true"},
        {Level::Default, "Skipping desktopOnly com.example.Quiet Desk"},
        {Level::Default, "Skipping desktopOnly com.example.Quiet Both"}},
       true},
      {"a localization without its file contributes no entries",
       ext({loc("de", "Ruhe"), loc("en", "Calm", terms({{"A", {entry("One", "one")}}}))}),
       {"title com.example.Quiet {de:Ruhe,en:Calm} [{de:,en:}]", "A {en:One} [{en:one}]"},
       {{Level::Error, "no resource in bundle for Terms de"}}},
      {"a file name that leaves the localization finds nothing",
       withTermsName(ext({loc("de", "Ruhe", terms({{"A", {entry("Eins", "eins")}}})),
                          loc("en", "Calm", terms({{"A", {entry("One", "one")}}}))}),
                     "../en/Terms"),
       {"title com.example.Quiet {de:Ruhe,en:Calm} [{de:,en:}]"},
       {{Level::Error, "no resource in bundle for ../en/Terms de"},
        {Level::Error, "no resource in bundle for ../en/Terms en"}}},
      {"without a file name only the title item is returned",
       withTermsName(ext({loc("en", "Calm", terms({{"A", {entry("One", "one")}}}))}), std::nullopt),
       {"title com.example.Quiet {en:Calm} [{en:}]"}},
      {"with personalities and no representation there is no title and no embedded title",
       withPersonalities(ext({loc("en", "Calm", terms({{"A", {entry("Calm", "calm")}}}))})),
       {"A {en:Calm} [{en:calm}]"}},
      {"with personalities the representation's sidebar name is the title",
       withPersonalities(ext({sidebarDe, sidebarEn})),
       {"title com.example.Quiet {de:Leise,en:Hush} [{de:,en:}]", "A {de:Leise,en:Hush} [{de:leise,en:hush}]"},
       {},
       false,
       Dictionary{{"predicate", "TRUEPREDICATE"}, {"sidebar-name", "SIDEBAR"}}},
      {"with personalities and a representation without a sidebar name the Info names count",
       withPersonalities(ext({loc("en", "Calm", terms({{"A", {entry("Calm", "calm")}}}))})),
       {"A {en:Calm} [{en:calm}] embedded"},
       {},
       false,
       Dictionary{{"predicate", "TRUEPREDICATE"}}},
      {"a bundle without localizations gives an empty list", ext({}), {}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new platform for each case keeps one case's log messages from satisfying the next one's
    // expectations.
    TestPlatform tp;
    fixtures::setBattery(tp, c.battery);
    fixtures::Extension e = c.extension;
    // The representation has to be among the attributes before the extension is written, because
    // SettingsRepresentation reads its candidates from the extension.
    if (c.representation) e.settingsAttributes["representations"] = Array{*c.representation};
    Settings::SettingsExtension extension = fixtures::write(tp, e);
    std::shared_ptr<SettingsRepresentation> representation;
    if (c.representation) {
      representation = fixtures::representation(extension);
      // A predicate that is always true still selects nothing when the state dictionary is
      // missing, so this makes sure that a selection exists before the title is judged. A failed
      // ASSERT leaves the whole test, and the remaining cases do not run.
      ASSERT_TRUE(representation && representation->selectedRepresentation());
    }

    auto result = searchItems(extension, representation);
    ASSERT_TRUE(result);
    EXPECT_EQ(render(*result), c.expected);
    for (const auto& [level, text] : c.logs) EXPECT_TRUE(fixtures::wasLogged(tp, level, text)) << text;
  }
}

TEST(SearchItemsFromBundle, DifferentEntryCountsAreLoggedOncePerExtension) {
  struct Case {
    std::string name;
    fixtures::Extension extension;
    Lines errors;
  };
  // In the first case A has 2 entries in de and 1 in en, and that is the one difference reported:
  // B, which en adds, and the A that fr lacks bring no further message. In the last case the
  // portable-only entry is dropped before counting, so 1 meets 1 and nothing is logged.
  std::vector<Case> cases = {
      {"counts differ twice",
       ext({loc("de", "Ruhe", terms({{"A", {entry("Eins", "eins"), entry("Zwei", "zwei")}}})),
            loc("en", "Calm", terms({{"A", {entry("One", "one")}}, {"B", {entry("Bee", "bee")}}})),
            loc("fr", "Calme", terms({{"B", {entry("Abeille", "abeille")}}}))}),
       {"Search terms of com.example.Quiet differ between localizations de and en: anchor \"A\" has 2 and 1 "
        "entries"}},
      {"an anchor only in a later localization",
       ext({loc("de", "Ruhe", terms({{"A", {entry("Eins", "eins")}}})),
            loc("en", "Calm", terms({{"A", {entry("One", "one")}}, {"B", {entry("Bee", "bee")}}}))}),
       {"Search terms of com.example.Quiet differ between localizations de and en: anchor \"B\" has 0 and 1 "
        "entries"}},
      {"skipped entries do not count",
       ext({loc("de", "Ruhe",
                terms({{"A", {entry("Eins", "eins"), entry("Port", "p", flags(true, false))}}})),
            loc("en", "Calm", terms({{"A", {entry("One", "one")}}}))}),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPlatform tp;
    ASSERT_TRUE(searchItems(fixtures::write(tp, c.extension), nullptr));
    // Compares the complete list of errors, so a second message for the same extension fails the
    // test.
    EXPECT_EQ(fixtures::logged(tp, Level::Error), c.errors);
  }
}

// Upper case sorts before lower case by byte value: "B" is 0x42, "a" 0x61 and "b" 0x62. An order
// that ignored case would put "a" first.
TEST(SearchItemsFromBundle, AnchorGroupsFollowInByteOrder) {
  TestPlatform tp;
  auto extension = fixtures::write(tp, ext({loc("en", std::nullopt,
                                                terms({{"b", {entry("b", "b")}},
                                                       {"a", {entry("a", "a")}},
                                                       {"B", {entry("B", "B")}},
                                                       {"", {entry("none", "none")}}}))}));
  auto result = searchItems(extension, nullptr);
  ASSERT_TRUE(result);
  Lines anchors;
  // The group under the empty key has an anchor that is an empty string, not a missing anchor.
  for (const auto& e : result->items) anchors.push_back(*e.searchItem->anchor());
  EXPECT_EQ(anchors, (Lines{"", "B", "a", "b"}));
}

TEST(SearchItemsFromBundle, ABundleThatCannotBeOpenedGivesNothing) {
  TestPlatform tp;
  fixtures::Extension e = ext({loc("en", "Calm", terms({{"A", {entry("One", "one")}}}))});
  auto extension = fixtures::write(tp, e);
  std::filesystem::path location = tp.paths().resolve(fixtures::bundlePath(e));
  // The extension is written first and its directory removed afterwards, so that the extension
  // object exists and only opening the bundle fails.
  std::filesystem::remove_all(location);

  // No result at all differs from the empty list that a bundle without localizations gives.
  EXPECT_FALSE(searchItems(extension, nullptr));
  EXPECT_TRUE(fixtures::wasLogged(tp, Level::Error, "Bundle create failed for " + location.string()));
  // The battery message is absent because the search gives up before it gets that far.
  EXPECT_FALSE(fixtures::wasLogged(tp, Level::Default, "hasBattery: false"));
}

TEST(SearchItemsFromBundle, AddTitleMakesTheItemOnceAndLocalizesIt) {
  TestPlatform tp;
  // One bundle has an identifier and no name, the other a name and no identifier, so the two show
  // that addTitle needs the identifier.
  tp.writeFile("/Bundles/Named/Info.plist",
               fixtures::xml(Dictionary{{"JbBundleIdentifier", "com.example.Named"}}));
  tp.writeFile("/Bundles/Nameless/Info.plist", fixtures::xml(Dictionary{{"JbBundleName", "Nameless"}}));
  auto named = platform::bundle::Bundle::open(tp.paths().resolve("/Bundles/Named"));
  auto nameless = platform::bundle::Bundle::open(tp.paths().resolve("/Bundles/Nameless"));
  ASSERT_TRUE(named && nameless);

  std::shared_ptr<Settings::SettingsSearchItem> title;
  addTitle("Ruhe", "de", title, *named);
  ASSERT_TRUE(title);
  // Keeps the first pointer so that the comparison below tests identity: the second call must add
  // "en" to the same item, not put a new one in its place.
  auto first = title;
  addTitle("Calm", "en", title, *named);
  EXPECT_EQ(title, first);
  EXPECT_EQ(render(*title), "com.example.Named {de:Ruhe,en:Calm} [{de:,en:}]");

  std::shared_ptr<Settings::SettingsSearchItem> none;
  // Without an identifier the pointer stays null, and the error is logged instead.
  addTitle("Calm", "en", none, *nameless);
  EXPECT_FALSE(none);
  EXPECT_TRUE(
      fixtures::wasLogged(tp, Level::Error, "Bundle identifier is nil for " + nameless->description()));
}

}  // namespace

}  // namespace mendrel
