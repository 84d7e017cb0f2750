/*
 * Checks how one representation is chosen from an extension's list and what the choice then
 * answers. The state dictionary stored under "current_state", overlaid with preference values
 * where a representation asks for them, is tested against the predicates in list order, and the
 * first match supplies availability, search anchors, sidebar name and sidebar items. Tests write
 * the state before they call make; to see a later change they post the notification and run the
 * test runtime until the handler has been called. The log is part of the contract too, so several
 * tests compare exact messages.
 */
#include "app/Shared/SettingsRepresentation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <tuple>

#include "platform/notify/Notify.h"
#include "platform/prefs/Store.h"
#include "platform/runtime/Executor.h"
#include "platform/testing/TestPlatform.h"

namespace mendrel {

namespace {

namespace notify = platform::notify;
namespace prefs = platform::prefs;
using platform::extensions::YpExtensionIdentity;
using platform::extensions::YpExtensionRecord;
using platform::log::Level;
using platform::plist::Array;
using platform::plist::Dictionary;
using platform::plist::Value;
using platform::testing::TestPlatform;
using Settings::AvailabilityType;
using Settings::SettingsExtension;

constexpr const char* kDomain = SettingsRepresentation::corvaneExtensionsDomainID;
constexpr const char* kDidChange = "com.velmora.corvane.extensions.didchange";
// Kept apart from kDomain, so a value found here can have reached a predicate only through
// "values_from_preferences" and not through the stored state.
constexpr const char* kPrefsDomain = "com.example.prefs";

// The serialized result is dereferenced unchecked, so the value must be one that the XML format
// can represent.
std::string xml(const Value& value) {
  auto bytes = platform::plist::serialize(value, platform::plist::Format::XML);
  return std::string(bytes->begin(), bytes->end());
}

// An extension bundle whose settings attributes hold `representations` when given.
SettingsExtension makeExtension(TestPlatform& tp, const std::string& id, std::optional<Value> representations,
                                const std::string& folder = "Fixture") {
  // Without representations the settings attributes are still written, as an empty dictionary, so
  // the extension differs from a working one only by the missing key.
  Dictionary attributes;
  if (representations) attributes["representations"] = *representations;
  Dictionary info{{"JbBundleIdentifier", id},
                  {"ExtensionAttributes",
                   Dictionary{{"ExtensionPointIdentifier", SettingsExtension::UIExtensionPointIdentifier},
                              {"SettingsExtensionAttributes", attributes}}}};
  // The path depends on the folder and not on the id, so two extensions in the same TestPlatform
  // need different folders or they share one Info.plist.
  std::string path = "/System/Library/Addonry/Extensions/" + folder + ".appex";
  tp.writeFile(path + "/Info.plist", xml(info));
  // Gives SIDEBAR_KEY a translation, which the sidebar item test uses to tell a localized name
  // from one used as it stands.
  tp.writeFile(path + "/Localizations/Base/Localizable.strings",
               xml(Dictionary{{"SIDEBAR_KEY", "Localized Name"}}));
  auto record = YpExtensionRecord::forBundle(tp.paths().resolve(path));
  EXPECT_TRUE(record) << path;
  return SettingsExtension(YpExtensionIdentity(*record));
}

// The store returns an error when it fails, so a false result means success. A fatal assertion in
// a helper leaves only the helper; the calling test runs on.
void setState(const Value& state) {
  ASSERT_FALSE(prefs::store().set("current_state", state, kDomain, prefs::Host::Current));
}

// An absent dictionary becomes "nil", the same text the log carries when nothing is selected, so
// one expression builds the expected message for both outcomes.
std::string describe(const std::optional<Dictionary>& d) { return d ? Value(*d).description() : "nil"; }

// Filters on both subsystem and level, so errors logged by other subsystems and this module's
// ordinary messages do not disturb the exact counts.
std::vector<std::string> moduleErrors(TestPlatform& tp) {
  std::vector<std::string> out;
  for (const auto& record : tp.log().records())
    if (record.subsystem == "com.velmora.mendrel" && record.level == Level::Error)
      out.push_back(record.message);
  return out;
}

// Counts whole messages that equal the text, not ones that merely contain it; the comparison adds
// 0 or 1.
size_t countMessages(TestPlatform& tp, const std::string& text) {
  size_t n = 0;
  for (const auto& m : tp.log().messages()) n += m == text;
  return n;
}

// Each row pairs a state and preferences with the index that must win. In the first row mode is
// 'a', so index 0 fails, indexes 1 and 2 both match, and 1 is expected. Even TRUEPREDICATE loses
// when the state is absent or not a dictionary. In a preference list, a dictionary entry without a
// text key is passed over, but one element that is not a dictionary discards the whole list: with
// "junk" in it, mode stays 'a' although the preference says 'b'.
TEST(SettingsRepresentationSelection, FirstMatchOverMergedState) {
  using Pref = std::tuple<std::string, std::string, Value>;  // domain, key, value
  struct Row {
    const char* name;
    std::optional<Value> state;  // "current_state", absent when none
    std::vector<Pref> preferences;
    Array representations;
    int expected;  // index of the selected representation, -1 for none
  } rows[] = {
      {"first of two matching",
       Dictionary{{"mode", "a"}},
       {},
       {Dictionary{{"predicate", "mode == 'b'"}}, Dictionary{{"predicate", "mode == 'a'"}},
        Dictionary{{"predicate", "mode BEGINSWITH 'a'"}}},
       1},
      {"always true without current_state",
       std::nullopt,
       {},
       {Dictionary{{"predicate", "TRUEPREDICATE"}}},
       -1},
      {"current_state that is not a dictionary",
       Value("on"),
       {},
       {Dictionary{{"predicate", "TRUEPREDICATE"}}},
       -1},
      {"a preference value overrides the state",
       Dictionary{{"mode", "a"}},
       {{kPrefsDomain, "mode", "b"}},
       {Dictionary{
           {"predicate", "mode == 'b'"},
           {"values_from_preferences", Array{Dictionary{{"key", "mode"}, {"domain", kPrefsDomain}}}}}},
       0},
      {"no preference value keeps the state's",
       Dictionary{{"mode", "a"}},
       {{"com.example.elsewhere", "mode", "b"}},
       {Dictionary{
           {"predicate", "mode == 'a'"},
           {"values_from_preferences", Array{Dictionary{{"key", "mode"}, {"domain", kPrefsDomain}}}}}},
       0},
      {"an entry without domain reads the global domain",
       Dictionary{},
       {{std::string(prefs::kGlobalDomain), "flag", true}, {kPrefsDomain, "flag", false}},
       {Dictionary{{"predicate", "flag == TRUE"},
                   {"values_from_preferences", Array{Dictionary{{"key", "flag"}}}}}},
       0},
      {"an entry without a text key is skipped, the next one applies",
       Dictionary{{"mode", "a"}},
       {{kPrefsDomain, "mode", "b"}, {kPrefsDomain, "other", 1}},
       {Dictionary{
           {"predicate", "mode == 'a' AND other == 1"},
           {"values_from_preferences",
            Array{Dictionary{{"domain", kPrefsDomain}}, Dictionary{{"key", 7}, {"domain", kPrefsDomain}},
                  Dictionary{{"key", "other"}, {"domain", kPrefsDomain}}}}}},
       0},
      {"values_from_preferences with a non-dictionary merges nothing",
       Dictionary{{"mode", "a"}},
       {{kPrefsDomain, "mode", "b"}},
       {Dictionary{{"predicate", "mode == 'a'"},
                   {"values_from_preferences",
                    Array{Dictionary{{"key", "mode"}, {"domain", kPrefsDomain}}, "junk"}}}},
       0},
      {"no predicate text never matches",
       Dictionary{},
       {},
       {Dictionary{}, Dictionary{{"predicate", 5}}, Dictionary{{"predicate", "TRUEPREDICATE"}}},
       2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new platform for each row keeps the state, preferences and log of one row out of the next.
    TestPlatform tp;
    if (row.state) setState(*row.state);
    for (const auto& [domain, key, value] : row.preferences)
      ASSERT_FALSE(prefs::store().set(key, value, domain));
    // No handler is passed, which is why the checks below expect neither a token nor an entry in
    // the manager's list.
    auto rep = SettingsRepresentation::make(makeExtension(tp, "com.example.sel", Value(row.representations)));
    ASSERT_TRUE(rep);
    std::optional<Dictionary> expected;
    // The selection must equal the representation as it was declared; values merged for the
    // predicate do not appear in it.
    if (row.expected >= 0) expected = *row.representations[row.expected].dictionary();
    EXPECT_EQ(rep->selectedRepresentation(), expected);
    EXPECT_TRUE(tp.log().contains("com.example.sel selectedRepresentation: " + describe(expected)));
    EXPECT_FALSE(rep->notifToken());
    EXPECT_TRUE(SettingsRepresentationManager::shared().list().empty());
  }
}

// The state is present and one list even starts with a predicate that is always true, so the null
// result can come only from the attribute's shape: absent, a string, or a list with one element
// that is not a dictionary. That one bad element rejects the whole list.
TEST(SettingsRepresentationSelection, NoRepresentationsAttributeMakesNone) {
  TestPlatform tp;
  setState(Dictionary{});
  std::optional<Value> attributes[] = {std::nullopt, Value("TRUEPREDICATE"),
                                       Value(Array{Dictionary{{"predicate", "TRUEPREDICATE"}}, "x"})};
  int n = 0;
  for (const auto& attribute : attributes) {
    // The counter goes into both id and folder, giving each variant its own bundle within the
    // shared platform.
    auto ext =
        makeExtension(tp, "com.example.none" + std::to_string(n), attribute, "None" + std::to_string(n));
    EXPECT_EQ(SettingsRepresentation::make(ext, [](auto&) {}), nullptr) << n;
    ++n;
  }
  // A null result must also mean that no selection was attempted, so no message of this module may
  // mention one.
  for (const auto& m : tp.log().messages("com.velmora.mendrel"))
    EXPECT_EQ(m.find("selectedRepresentation"), std::string::npos) << m;
}

TEST(SettingsRepresentationSelection, MalformedPredicateSelectsNothingAndIsReportedOnce) {
  TestPlatform tp;
  tp.setSetting("session.id", "rep-1");
  // Mode 'y' fails the second predicate and the first cannot be parsed, so nothing is selected at
  // the start.
  setState(Dictionary{{"mode", "y"}});
  Array reps{Dictionary{{"predicate", "mode == "}}, Dictionary{{"predicate", "mode == 'x'"}}};
  int calls = 0;
  auto rep = SettingsRepresentation::make(makeExtension(tp, "com.example.bad", Value(reps)),
                                          [&](auto&) { ++calls; });
  ASSERT_TRUE(rep);
  EXPECT_FALSE(rep->selectedRepresentation());
  std::vector<std::string> errors = moduleErrors(tp);
  // Fatal, because the next line reads the first element.
  ASSERT_EQ(errors.size(), 1u);
  // Searching backwards from position 0 makes this a prefix test, so the parser's own explanation
  // after the colon stays free to vary. The space before the colon belongs to the predicate text
  // "mode == ".
  EXPECT_EQ(errors[0].rfind("Invalid predicate mode == : ", 0), 0u) << errors[0];

  // Re-selection falls through to the next representation without a second report.
  setState(Dictionary{{"mode", "x"}});
  ASSERT_EQ(notify::notify_post(kDidChange), notify::NOTIFY_STATUS_OK);
  // The handler runs from the runtime's work, not inside notify_post, so the runtime has to be
  // pumped before the new selection is checked.
  ASSERT_TRUE(tp.runtime().runUntil([&] { return calls == 1; }));
  EXPECT_EQ(rep->selectedRepresentation(), *reps[1].dictionary());
  EXPECT_EQ(moduleErrors(tp).size(), 1u);
}

// With nothing selected all three answers are absent, which differs from a selected representation
// without these fields: that one counts as available. A field of the wrong type is treated as
// missing, and a single number among the anchors drops the whole list instead of just that
// element.
TEST(SettingsRepresentationAnswers, AvailabilityAnchorsAndName) {
  struct Row {
    const char* name;
    bool selected;
    Dictionary fields;
    std::optional<AvailabilityType> availability;
    std::optional<std::vector<std::string>> anchors;
    std::optional<std::string> sidebarName;
  } rows[] = {
      {"no selection",
       false,
       {{"hidden", true}, {"sidebar-name", "N"}},
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"hidden true", true, {{"hidden", true}}, AvailabilityType::hidden, std::nullopt, std::nullopt},
      {"hidden false", true, {{"hidden", false}}, AvailabilityType::available, std::nullopt, std::nullopt},
      {"hidden as a string counts as shown",
       true,
       {{"hidden", "true"}},
       AvailabilityType::available,
       std::nullopt,
       std::nullopt},
      {"anchors and name",
       true,
       {{"hiddenSearchAnchors", Array{"a", "b"}}, {"sidebar-name", "N"}},
       AvailabilityType::available,
       std::vector<std::string>{"a", "b"},
       "N"},
      {"anchors and name of other types",
       true,
       {{"hiddenSearchAnchors", Array{"a", 1}}, {"sidebar-name", 5}},
       AvailabilityType::available,
       std::nullopt,
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestPlatform tp;
    // The predicate is always true, so leaving out the state is what produces the row with no
    // selection.
    if (row.selected) setState(Dictionary{});
    Dictionary representation = row.fields;
    // Added before the extension is built, and part of the dictionary that the expected log text
    // describes.
    representation["predicate"] = "TRUEPREDICATE";
    auto rep =
        SettingsRepresentation::make(makeExtension(tp, "com.example.ans", Value(Array{representation})));
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->isAvailable(), row.availability);
    EXPECT_EQ(rep->hiddenSearchAnchors(), row.anchors);
    EXPECT_EQ(rep->sidebarName(), row.sidebarName);
    // Comparing with row.selected checks both directions: the message must appear when something
    // is selected and must not when nothing is.
    EXPECT_EQ(tp.log().contains("currentRep: " + Value(representation).description()), row.selected);
  }
}

// An item needs a name, a uuid and an icon type. When one is missing there are no items at all and
// exactly one error names the missing field; having nothing selected gives no items either, but
// without an error.
TEST(SettingsRepresentationAnswers, SidebarItems) {
  const Dictionary complete{{"predicate", "TRUEPREDICATE"},
                            {"sidebar-name", "SIDEBAR_KEY"},
                            {"sidebar-uuid", "U-1"},
                            {"sidebar-iconDqTypeIdentifier", "com.example.icon"}};
  // Both helpers change a copy, so a row differs from the complete representation in one key and
  // its error can be blamed on that key.
  auto without = [&](const char* key) {
    Dictionary d = complete;
    d.erase(key);
    return d;
  };
  auto with = [&](const char* key, Value v) {
    Dictionary d = complete;
    d[key] = std::move(v);
    return d;
  };
  struct Row {
    const char* name;
    std::optional<Dictionary> representation;  // none: nothing selected
    std::optional<std::string> itemName;       // the one item's name; none: no items
    const char* error;                         // the error's prefix, "" for none
  } rows[] = {
      {"complete", complete, "Localized Name", ""},
      {"an unlocalized name is used as is", with("sidebar-name", "Plain Name"), "Plain Name", ""},
      {"missing uuid", without("sidebar-uuid"), std::nullopt, "Representation is missing uuid "},
      {"missing name", without("sidebar-name"), std::nullopt, "Representation is missing name "},
      {"name of another type", with("sidebar-name", 3), std::nullopt, "Representation is missing name "},
      {"missing icon type", without("sidebar-iconDqTypeIdentifier"), std::nullopt,
       "Representation is missing iconDqTypeIdentifier "},
      {"no selection", std::nullopt, std::nullopt, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestPlatform tp;
    if (row.representation) setState(Dictionary{});
    // The row without a representation still gives the extension the complete one. It stays
    // unselected because no state was written, not because the extension lacks it.
    auto rep = SettingsRepresentation::make(
        makeExtension(tp, "com.example.items", Value(Array{row.representation.value_or(complete)})));
    ASSERT_TRUE(rep);
    auto items = rep->sidebarItems();
    if (row.itemName) {
      ASSERT_TRUE(items);
      // For the complete row SIDEBAR_KEY has become "Localized Name" through the bundle's strings;
      // "Plain Name" has no entry there and comes through unchanged.
      EXPECT_EQ(*items, std::vector<Settings::SidebarItem>{
                            Settings::SidebarItem(*row.itemName, std::nullopt, "U-1", "com.example.icon")});
    } else {
      EXPECT_FALSE(items);
    }
    std::vector<std::string> errors = moduleErrors(tp);
    if (*row.error == '\0') {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      // The message is the prefix, the description of the selected representation and the
      // extension's id, so the expected text is built from the row's own dictionary.
      EXPECT_EQ(errors[0], row.error + describe(row.representation) + " for com.example.items");
    }
  }
}

// GoogleTest constructs a new fixture for every test, so registrations, state and log start empty
// each time. The session id is set before the test body runs, ahead of any registration.
class SettingsRepresentationChanges : public ::testing::Test {
 protected:
  void SetUp() override { tp.setSetting("session.id", "rep-1"); }

  TestPlatform tp;
};

// Follows one object through two posts. The state moves from 'a' to 'b' before the first and stays
// put before the second, yet both must reselect and call the handler.
TEST_F(SettingsRepresentationChanges, EachNotificationReselectsAndCallsTheHandlerOnce) {
  setState(Dictionary{{"mode", "a"}});
  Array reps{Dictionary{{"predicate", "mode == 'a'"}, {"hidden", true}},
             Dictionary{{"predicate", "mode == 'b'"}}};
  std::vector<std::optional<AvailabilityType>> seen;
  bool onMain = true;
  std::shared_ptr<SettingsRepresentation> received;
  auto rep = SettingsRepresentation::make(makeExtension(tp, "com.example.change", Value(reps)),
                                          [&](const std::shared_ptr<SettingsRepresentation>& r) {
                                            // The flag is only ever and-ed, so a single call away
                                            // from the main executor leaves it false for the final
                                            // check.
                                            onMain &= platform::runtime::mainExecutor().isCurrent();
                                            received = r;
                                            seen.push_back(r->isAvailable());
                                          });
  ASSERT_TRUE(rep);
  ASSERT_TRUE(rep->notifToken());
  // A positive token marks a working registration; a failed one yields 0 and an object made
  // without a handler has none.
  EXPECT_GT(*rep->notifToken(), 0);
  EXPECT_EQ(SettingsRepresentationManager::shared().list().at("com.example.change"), rep);
  // Drains whatever make may have queued, so a handler call caused by registration alone would
  // show up here.
  tp.runtime().runUntilIdle();
  EXPECT_TRUE(seen.empty()) << "no call before a notification";

  setState(Dictionary{{"mode", "b"}});
  ASSERT_EQ(notify::notify_post(kDidChange), notify::NOTIFY_STATUS_OK);
  ASSERT_TRUE(tp.runtime().runUntil([&] { return seen.size() == 1; }));
  // Nothing changed: the handler is called all the same.
  ASSERT_EQ(notify::notify_post(kDidChange), notify::NOTIFY_STATUS_OK);
  ASSERT_TRUE(tp.runtime().runUntil([&] { return seen.size() == 2; }));
  // Waiting for the size to reach two would miss a third call still in the queue; running until
  // idle brings it out before the comparison.
  tp.runtime().runUntilIdle();

  // The first representation is hidden and the second is not, so two "available" answers show that
  // the handler already sees the new selection on its first call.
  EXPECT_EQ(seen, (std::vector<std::optional<AvailabilityType>>{AvailabilityType::available,
                                                                AvailabilityType::available}));
  EXPECT_TRUE(onMain);
  EXPECT_EQ(received, rep);
  // The initial selection logged the first representation, so the count of two for the second one
  // comes from the two notifications.
  EXPECT_EQ(
      countMessages(tp, "com.example.change selectedRepresentation: " + describe(*reps[1].dictionary())), 2u);
}

// The handshake runs in a fixed order: the parent selects "A", releases the child through the
// pipe, waits for it to exit and then pumps its own runtime until the notification arrives.
TEST_F(SettingsRepresentationChanges, StateWrittenByAnotherProcessIsSelected) {
  setState(Dictionary{{"mode", "a"}});
  // Puts mode 'a' into the store before the other process exists, so the child's 'b' is the later
  // write.
  ASSERT_FALSE(prefs::store().synchronize(kDomain, prefs::Host::Current));

  // Forked before the notification watcher starts; writes when told to.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  int pid = platform::testing::forkChild(tp, [&] {
    char c = 0;
    // Blocks until the parent sends a byte, which keeps the new state from being written before
    // the parent has checked its first selection. Each failing step returns its own code, 10 to
    // 13.
    if (::read(go[0], &c, 1) != 1) return 10;
    prefs::Store& store = prefs::store();
    if (store.set("current_state", Dictionary{{"mode", "b"}}, kDomain, prefs::Host::Current)) return 11;
    // Must come before the post: the parent reads the state again when notified, so the value has
    // to be in the shared store by then.
    if (store.synchronize(kDomain, prefs::Host::Current)) return 12;
    return notify::notify_post(kDidChange) == notify::NOTIFY_STATUS_OK ? 0 : 13;
  });

  Array reps{Dictionary{{"predicate", "mode == 'a'"}, {"sidebar-name", "A"}},
             Dictionary{{"predicate", "mode == 'b'"}, {"sidebar-name", "B"}}};
  std::vector<std::optional<std::string>> names;
  auto rep = SettingsRepresentation::make(
      makeExtension(tp, "com.example.remote", Value(reps)),
      [&](const std::shared_ptr<SettingsRepresentation>& r) { names.push_back(r->sidebarName()); });
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->sidebarName(), "A");

  char c = 'g';
  ASSERT_EQ(::write(go[1], &c, 1), 1);
  // Anything but 0 is the code of the step that failed in the child.
  ASSERT_EQ(platform::testing::waitChild(pid), 0);
  ::close(go[0]);
  ::close(go[1]);
  ASSERT_TRUE(tp.runtime().runUntil([&] { return !names.empty(); }));
  // The first call must already see "B"; an "A" here would mean the handler ran on the old state.
  EXPECT_EQ(names.front(), "B");
  EXPECT_EQ(rep->selectedRepresentation(), *reps[1].dictionary());
}

// Covers two ways to lose a registration to a newer object with the same extension id: "replaced"
// is still held by the test, while "released" is not held by it at all. Neither may be called
// afterwards.
TEST_F(SettingsRepresentationChanges, ReplacedAndReleasedRepresentationsStaySilent) {
  setState(Dictionary{});
  Array reps{Dictionary{{"predicate", "TRUEPREDICATE"}}};
  auto one = makeExtension(tp, "com.example.one", Value(reps), "One");
  auto two = makeExtension(tp, "com.example.two", Value(reps), "Two");
  std::map<std::string, int> calls;
  // The name is copied into the returned handler because the parameter is gone once this function
  // returns; the map is captured by reference so that all handlers share it.
  auto counting = [&](std::string name) { return [&calls, name](auto&) { ++calls[name]; }; };

  auto replaced = SettingsRepresentation::make(one, counting("replaced"));
  auto replacement = SettingsRepresentation::make(one, counting("replacement"));
  // Only a weak pointer is kept here, so after the successor takes over the id nothing should own
  // the first object.
  std::weak_ptr<SettingsRepresentation> released = SettingsRepresentation::make(two, counting("released"));
  auto successor = SettingsRepresentation::make(two, counting("successor"));
  ASSERT_TRUE(replaced && replacement && successor);
  EXPECT_TRUE(released.expired()) << "the registration does not keep a replaced one alive";
  auto list = SettingsRepresentationManager::shared().list();
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(list.at("com.example.one"), replacement);
  EXPECT_EQ(list.at("com.example.two"), successor);

  ASSERT_EQ(notify::notify_post(kDidChange), notify::NOTIFY_STATUS_OK);
  // One post has to reach both current objects. Indexing the map creates a zero count, so names
  // that were never called can be read safely.
  ASSERT_TRUE(tp.runtime().runUntil([&] { return calls["replacement"] == 1 && calls["successor"] == 1; }));
  tp.runtime().runUntilIdle();
  // The idle run above has finished the pending work, so a late call to an old handler would be
  // counted by now.
  EXPECT_EQ(calls["replaced"], 0);
  EXPECT_EQ(calls["released"], 0);
}

TEST_F(SettingsRepresentationChanges, FailedRegistrationIsLoggedAndNotKept) {
  // Occupies the name of the session id in the runtime folder with a plain file, so registration
  // cannot use it as a folder. The temporary stream closes at the end of the statement, before
  // make runs.
  std::ofstream(tp.paths().runtimeDir / "rep-1") << "not a folder";
  setState(Dictionary{});
  auto rep = SettingsRepresentation::make(
      makeExtension(tp, "com.example.unreg",
                    Value(Array{Dictionary{{"predicate", "TRUEPREDICATE"}, {"hidden", true}}})),
      [](auto&) {});
  ASSERT_TRUE(rep);
  // A failed registration leaves a token of 0, not an absent one. The object itself still selects
  // and answers; it just does not enter the manager's list.
  EXPECT_EQ(rep->notifToken(), 0);
  EXPECT_EQ(rep->isAvailable(), AvailabilityType::hidden);
  EXPECT_EQ(moduleErrors(tp), std::vector<std::string>{"notify_register_dispatch error 4"});
  EXPECT_TRUE(SettingsRepresentationManager::shared().list().empty());
}

}  // namespace

}  // namespace mendrel
