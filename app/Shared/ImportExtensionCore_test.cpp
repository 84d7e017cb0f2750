/*
 * Checks the importer's indexing core end to end: which extensions the managed lists leave out,
 * how items are numbered, which domains an update deletes and what status text it leaves behind.
 * Tests write an extension bundle and, where needed, a preference file into a TestPlatform, then
 * call the core and compare identifiers, log lines and status texts. Asynchronous calls go through
 * `run`, which drives the platform's runtime until the task has finished. Index behaviour is
 * tested partly against a real QxSearchableIndex and partly against a scripted writer, which makes
 * each delete and add outcome reproducible. Managed values must be in place before a core first
 * reads its lists.
 */
#include "app/Shared/ImportExtensionCore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>

#include "app/testing/TestBundleFixtures.h"
#include "platform/search/QxSearchQuery.h"

namespace mendrel {

namespace {

using fixtures::Array;
using fixtures::Dictionary;
using fixtures::entry;
using fixtures::terms;
using fixtures::Value;
using platform::OptionalError;
using platform::log::Level;
using platform::runtime::Task;
using platform::search::QxLocalizedString;
using platform::search::QxSearchableIndex;
using platform::search::QxSearchableItem;
using platform::testing::TestPlatform;
using Strings = std::vector<std::string>;

// Several tests append "er" to this identifier: the result begins with the same text but is not
// below this domain, so it shows that matching stops at the dot and not at a bare text prefix.
const std::string kId = "com.example.Quiet";
const std::string kLegacy = "com.example.legacy.prefPane";
constexpr const char* kImporterIndex = "QxSearchableIndexExtension";

// Managed values of the application's domain.
void setManaged(TestPlatform& tp, const Dictionary& values) {
  // A core keeps the lists it has read, so a call made after that core's first use affects only
  // cores created later.
  tp.writeFile("/etc/managed/com.velmora.mendrel.plist", fixtures::xml(values));
}

// The user's own values of the application's domain.
void setUserValues(const Dictionary& values) {
  // The path is asked from the store, so that the values land where the store looks for the user's
  // own settings, as opposed to the managed file that setManaged writes.
  platform::prefs::Store& store = platform::prefs::store();
  std::filesystem::path file = store.userFile(store.applicationDomain(), platform::prefs::Host::Any);
  std::filesystem::create_directories(file.parent_path());
  // A false result means the write succeeded. A failed ASSERT here marks the test as failed but
  // returns from this helper only; the test body goes on.
  ASSERT_FALSE(platform::plist::writeFile(file, Value(values)));
}

// Without a display name the key is left out of the strings altogether, not set to an empty text;
// without search terms the localization carries none.
fixtures::Localization en(std::optional<std::string> displayName, std::optional<Value> searchTerms) {
  fixtures::Localization l{"en", {}, std::move(searchTerms), {}};
  if (displayName) l.infoStrings["JbBundleDisplayName"] = *displayName;
  return l;
}

// The fixture is only described here. Nothing exists on disk until it is passed to
// fixtures::write, so tests can still change its attributes in between.
fixtures::Extension extension(std::vector<fixtures::Localization> localizations, std::string id = kId) {
  fixtures::Extension e;
  e.id = std::move(id);
  e.localizations = std::move(localizations);
  return e;
}

// Unique and domain identifiers of the items, in order.
std::vector<std::pair<std::string, std::string>> identifiers(const std::vector<QxSearchableItem>& items) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& item : items)
    out.emplace_back(item.uniqueIdentifier, item.domainIdentifier.value_or("<none>"));
  return out;
}

// Wraps a task so that its end can be observed from outside the coroutine. The flag is held by
// reference and is set only after the awaited task has completed.
Task<void> signalling(Task<void> task, bool& done) {
  co_await std::move(task);
  done = true;
}

// Starts the task detached and then pumps the runtime, because the completions the task waits for
// are delivered by that same runtime. If the runtime goes idle while the task still waits, for
// example because a completion was not called, the flag stays false and the test fails instead of
// hanging. The core and the status map passed to the task must live until this returns.
void run(TestPlatform& tp, Task<void> task) {
  bool done = false;
  platform::runtime::detach(signalling(std::move(task), done));
  tp.runtime().runUntilIdle();
  ASSERT_TRUE(done);
}

TEST(UidIsRoleAccount, OnlyTheTwoRoleAccounts) {
  // Besides the two role accounts, the list holds the direct neighbours of both (91 and 93, 247
  // and 249), which catches a range check used in place of an exact comparison.
  for (uint32_t uid : {248u, 92u, 0u, 91u, 93u, 247u, 249u, 501u}) {
    SCOPED_TRACE(uid);
    // A new platform for each id starts with an empty log, which the exact two-line comparison
    // below relies on.
    TestPlatform tp;
    bool expected = uid == 248 || uid == 92;
    EXPECT_EQ(uidIsRoleAccount(uid), expected);
    EXPECT_EQ(fixtures::logged(tp, Level::Default),
              (Strings{"Checking user ID: " + std::to_string(uid),
                       std::string("Is role account: ") + (expected ? "true" : "false")}));
  }
}

// Each case pairs a set of managed lists with an extension that does or doesn't carry a legacy
// identifier. The cases pin the precedence: DisabledCorvane alone decides when it is a valid list;
// otherwise the enabled list must name the legacy identifier and the disabled list must not.
TEST(ImportExtensionCoreManagedLists, DecideWhichExtensionsAreLeftOut) {
  struct Case {
    std::string name;
    Dictionary managed;
    bool hasLegacyIdentifier;
    bool disabled;
    std::string id = kId;
  };
  // An empty list under a key is a present value and differs from a missing key: as
  // EnabledPreferencePanes it enables no legacy pane, while a missing key restricts nothing.
  const Array none;
  // The last two rows cover malformed values. In {kId, 5} the number spoils the whole list, so the
  // valid kId in it doesn't disable the extension either. In the row before, the text value is
  // ignored and the decision falls through to DisabledPreferencePanes, which does disable it.
  std::vector<Case> cases = {
      {"listed in DisabledCorvane", {{"DisabledCorvane", Array{kId}}}, false, true},
      {"DisabledCorvane present and empty outweighs the legacy lists",
       {{"DisabledCorvane", none}, {"DisabledPreferencePanes", Array{kLegacy}}},
       true,
       false},
      {"DisabledCorvane not listing it outweighs an empty enabled list",
       {{"DisabledCorvane", Array{"com.example.Other"}}, {"EnabledPreferencePanes", none}},
       true,
       false},
      {"no lists", {}, true, false},
      {"an empty enabled list disables extensions with a legacy identifier",
       {{"EnabledPreferencePanes", none}},
       true,
       true},
      {"an empty enabled list passes extensions without one",
       {{"EnabledPreferencePanes", none}},
       false,
       false},
      {"enabled list naming it", {{"EnabledPreferencePanes", Array{kLegacy}}}, true, false},
      {"enabled and disabled lists naming it",
       {{"EnabledPreferencePanes", Array{kLegacy}}, {"DisabledPreferencePanes", Array{kLegacy}}},
       true,
       true},
      {"disabled list naming it", {{"DisabledPreferencePanes", Array{kLegacy}}}, true, true},
      {"disabled list, extension without a legacy identifier",
       {{"DisabledPreferencePanes", Array{kLegacy}}},
       false,
       false},
      {"DisabledCorvane as a text counts as absent",
       {{"DisabledCorvane", kId}, {"DisabledPreferencePanes", Array{kLegacy}}},
       true,
       true},
      {"DisabledCorvane with a non-text element counts as absent",
       {{"DisabledCorvane", Array{kId, 5}}},
       true,
       false},
  };
  // Each exempt identifier is listed in DisabledCorvane itself, which would disable an ordinary
  // extension, and is also given a legacy identifier with an empty enabled list. It must still
  // pass.
  for (const char* exempt :
       {"com.velmora.FollowUpSettings.FollowUpSettingsExtension", "com.velmora.mendrel.GeneralSettings",
        "com.velmora.Specora.AboutExtension", "com.velmora.settings.PrivacySecurity.extension"}) {
    cases.push_back({std::string("exempt ") + exempt,
                     {{"DisabledCorvane", Array{exempt}}, {"EnabledPreferencePanes", none}},
                     true,
                     false,
                     exempt});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPlatform tp;
    setManaged(tp, c.managed);
    // The display name gives the extension something to index, so a missing result in this test
    // can come only from the managed lists and not from a bundle without content.
    fixtures::Extension e = extension({en("Calm", std::nullopt)}, c.id);
    if (c.hasLegacyIdentifier) e.settingsAttributes["legacyBundleIdentifier"] = kLegacy;
    auto setting = fixtures::write(tp, e);

    ImportExtensionCore core;
    auto items = core.searchableItems(setting, nullptr);
    EXPECT_EQ(!items, c.disabled);
    // The log is checked in both directions: the line must appear for a disabled extension and
    // must be absent for one that passes.
    EXPECT_EQ(fixtures::wasLogged(tp, Level::Info, "MDM disabled " + c.id), c.disabled);
  }
}

TEST(ImportExtensionCoreManagedLists, AreReadOncePerInstance) {
  TestPlatform tp;
  auto setting = fixtures::write(tp, extension({en("Calm", std::nullopt)}));
  ImportExtensionCore core;
  // This call makes the core read the lists while no managed file exists, so what it keeps is
  // their absence.
  EXPECT_TRUE(core.searchableItems(setting, nullptr));

  setManaged(tp, {{"DisabledCorvane", Array{kId}}});
  // The same instance still lets the extension through although the file now lists it, while the
  // fresh instance on the next line reads the file and leaves it out.
  EXPECT_TRUE(core.searchableItems(setting, nullptr));
  EXPECT_FALSE(ImportExtensionCore().searchableItems(setting, nullptr));
}

// The lists are an administrator's: the user's own preference file neither disables nor
// lifts anything.
TEST(ImportExtensionCoreManagedLists, AreReadFromManagedValuesOnly) {
  TestPlatform tp;
  fixtures::Extension e = extension({en("Calm", std::nullopt)});
  e.settingsAttributes["legacyBundleIdentifier"] = kLegacy;
  auto setting = fixtures::write(tp, e);
  // Either of these user values would disable the extension if it were honoured: the first names
  // it, and the second is an empty enabled list facing an extension with a legacy identifier.
  setUserValues({{"DisabledCorvane", Array{kId}}, {"EnabledPreferencePanes", Array{}}});
  EXPECT_TRUE(ImportExtensionCore().searchableItems(setting, nullptr));

  setManaged(tp, {{"DisabledPreferencePanes", Array{kLegacy}}});
  // The opposite direction: an empty DisabledCorvane, if taken from the user, would outweigh the
  // managed legacy list and let the extension through again.
  setUserValues({{"DisabledCorvane", Array{}}});
  EXPECT_FALSE(ImportExtensionCore().searchableItems(setting, nullptr));
}

// Positions count through all entries of the extension, not per anchor, and go into both
// identifiers. The domain "X.A.0" lies below "X.A", which is what lets an update delete every item
// of an anchor through one domain.
TEST(ImportExtensionCoreItems, NumberEveryKindOfItem) {
  fixtures::Extension withTitle = extension(
      {en("Calm", terms({{"A", {entry("a0", "0"), entry("a1", "1"), entry("a2", "2"), entry("a3", "3")}}}))});
  // An empty anchor is kept as an empty piece, so the separators stand side by side: "X**0" as
  // unique identifier and "X..0" as domain.
  fixtures::Extension noAnchor = extension(
      {en("Calm", terms({{"", {entry("n0", "0"), entry("n1", "1"), entry("n2", "2"), entry("n3", "3")}}}))});
  // The entry titled "Calm" matches the display name and so serves as the title item itself. It
  // moves to the front but keeps its position 1, no separate "X*title" item is made, and the entry
  // after it is still numbered 2.
  fixtures::Extension embedded =
      extension({en("Calm", terms({{"", {entry("n0", "0")}},
                                   {"A", {entry("Calm", "1"), entry("a2", "2"), entry("a3", "3")}}}))});
  using Ids = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    fixtures::Extension extension;
    Ids expected;
  };
  std::vector<Case> cases = {
      {"title and anchor items",
       withTitle,
       {{kId + "*title", kId + ".title"},
        {kId + "*A*0", kId + ".A.0"},
        {kId + "*A*1", kId + ".A.1"},
        {kId + "*A*2", kId + ".A.2"},
        {kId + "*A*3", kId + ".A.3"}}},
      {"entries without an anchor",
       noAnchor,
       {{kId + "*title", kId + ".title"},
        {kId + "**0", kId + "..0"},
        {kId + "**1", kId + "..1"},
        {kId + "**2", kId + "..2"},
        {kId + "**3", kId + "..3"}}},
      {"the embedded title item comes first",
       embedded,
       {{kId + "*A*title*1", kId + ".A.title.1"},
        {kId + "**0", kId + "..0"},
        {kId + "*A*2", kId + ".A.2"},
        {kId + "*A*3", kId + ".A.3"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPlatform tp;
    auto items = ImportExtensionCore().searchableItems(fixtures::write(tp, c.extension), nullptr);
    ASSERT_TRUE(items);
    EXPECT_EQ(identifiers(*items), c.expected);
    // The spelling in this text is the one the core logs, so the two must change together. "nil"
    // stands here because no representation was passed.
    EXPECT_TRUE(fixtures::wasLogged(tp, Level::Default, "Indexing " + kId + " hiddeAnchors: nil"));
    EXPECT_TRUE(
        fixtures::wasLogged(tp, Level::Info, "\tcsItemsToIndex " + platform::search::description(*items)));
    const QxSearchableItem& first = items->front();
    // The two kinds of first item are logged with different wording: a separate title item as
    // "Adding title item", an embedded one as plain "Adding".
    if (c.name == "the embedded title item comes first") {
      EXPECT_TRUE(
          fixtures::wasLogged(tp, Level::Default, "No title item for " + kId + " has embedded title false"));
      EXPECT_TRUE(fixtures::wasLogged(
          tp, Level::Info,
          "\tAdding " + first.description() + " uniqueIdentifier: " + first.uniqueIdentifier));
    } else {
      EXPECT_TRUE(fixtures::wasLogged(
          tp, Level::Info,
          "\tAdding title item " + first.description() + " uniqueIdentifier: " + first.uniqueIdentifier));
    }
  }
}

TEST(ImportExtensionCoreItems, HiddenAnchorsGiveNoAnchorItems) {
  TestPlatform tp;
  // Anchor A holds the entries at positions 0 and 1, anchor B the one at position 2. Once A is
  // hidden, the B item must still be number 2, because skipped entries use up their positions.
  fixtures::Extension e = extension(
      {en("Calm", terms({{"A", {entry("Calm", "calm"), entry("a1", "1")}}, {"B", {entry("b2", "2")}}}))});
  // The predicate is always true, so the representation applies whatever the state of the machine,
  // and its hidden anchors reach the core.
  e.settingsAttributes["representations"] =
      Array{Dictionary{{"predicate", "TRUEPREDICATE"}, {"hiddenSearchAnchors", Array{"A"}}}};
  auto setting = fixtures::write(tp, e);
  auto representation = fixtures::representation(setting);
  ASSERT_TRUE(representation);

  auto items = ImportExtensionCore().searchableItems(setting, representation);
  ASSERT_TRUE(items);
  // The flagged entry's anchor is hidden, yet it still becomes the embedded title item.
  EXPECT_EQ(identifiers(*items),
            (std::vector<std::pair<std::string, std::string>>{{kId + "*A*title*0", kId + ".A.title.0"},
                                                              {kId + "*B*2", kId + ".B.2"}}));
  // One line for each of the two entries under A, including the one that was used as the embedded
  // title.
  EXPECT_EQ(fixtures::logged(tp, Level::Error), (Strings{"\tSkipping A", "\tSkipping A"}));
  EXPECT_TRUE(
      fixtures::wasLogged(tp, Level::Default, "Indexing " + kId + " hiddeAnchors: Optional([\"A\"])"));
}

// Hands out the entries it was given instead of reading the bundle.
class CoreWithEntries : public ImportExtensionCore {
 public:
  explicit CoreWithEntries(ExtensionSearchItems entries) : entries_(std::move(entries)) {}

 protected:
  // Only the source of the entries is replaced. The managed lists, the hidden anchors and the
  // building of the items still run in the base class, so tests can feed combinations directly
  // without a bundle that yields them.
  std::optional<ExtensionSearchItems> bundleSearchItems(
      const Settings::SettingsExtension&, const std::shared_ptr<SettingsRepresentation>&) override {
    return entries_;
  }

 private:
  ExtensionSearchItems entries_;
};

TEST(ImportExtensionCoreItems, OnlyTheFirstFlaggedEntryBecomesTheEmbeddedTitle) {
  TestPlatform tp;
  auto make = [](std::string title) {
    return Settings::SettingsSearchItem::make(std::move(title), "en", "A", std::vector<std::string>{"k"});
  };
  // Two entries are flagged. The one at position 0 becomes the embedded title, the one at position
  // 1 gives no item at all, and the plain one keeps position 2. The result is therefore
  // "X*A*title*0" and "X*A*2", with number 1 unused.
  CoreWithEntries core({{{make("Calm"), true}, {make("Calm too"), true}, {make("Plain"), false}}, nullptr});
  auto items = core.searchableItems(fixtures::write(tp, extension({})), nullptr);
  ASSERT_TRUE(items);
  EXPECT_EQ(identifiers(*items),
            (std::vector<std::pair<std::string, std::string>>{{kId + "*A*title*0", kId + ".A.title.0"},
                                                              {kId + "*A*2", kId + ".A.2"}}));
}

TEST(ImportExtensionCoreItems, NothingFoundIsAnEmptyListAndNoBundleIsNone) {
  TestPlatform tp;
  fixtures::Extension bare = extension({en("Calm", std::nullopt)});
  // Replaces the fixture's attributes as a whole. With these the extension gives no title item
  // despite its display name, and it has no search terms, so the list is empty but present.
  bare.settingsAttributes = {{"hasPersonalities", true}};
  auto items = ImportExtensionCore().searchableItems(fixtures::write(tp, bare), nullptr);
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty());
  EXPECT_TRUE(
      fixtures::wasLogged(tp, Level::Default, "No title item for " + kId + " has embedded title false"));

  fixtures::Extension gone = extension({en("Calm", std::nullopt)}, "com.example.Gone");
  auto setting = fixtures::write(tp, gone);
  // The bundle is removed only after the setting was created from it, so the core gets a valid
  // setting whose bundle can no longer be read. That gives no list at all, unlike the empty list
  // above.
  std::filesystem::remove_all(tp.paths().resolve(fixtures::bundlePath(gone)));
  EXPECT_FALSE(ImportExtensionCore().searchableItems(setting, nullptr));
  EXPECT_TRUE(fixtures::wasLogged(tp, Level::Error, "No search items for com.example.Gone"));
}

// --- addToIndex ------------------------------------------------------------------------

QxSearchableItem storedItem(const std::string& uid, const std::string& domain, const std::string& title) {
  // Builds an item directly, bypassing the core, so that a test can fill the index with content
  // the core did not produce. The title is needed because the queries search by it.
  platform::search::QxSearchableItemAttributeSet attributes("com.velmora.mendrel.prefpane");
  attributes.title = QxLocalizedString({{"en", title}});
  return QxSearchableItem(uid, domain, attributes);
}

// The unique identifiers of the application's items that the query finds, sorted.
Strings find(TestPlatform& tp, const std::string& query) {
  platform::search::QxSearchQuery q(query, {"title"});
  Strings ids;
  bool done = false;
  // Results are appended, so the outcome is right however many times the handler is called. The
  // handlers refer to locals of this function, which is why the runtime is pumped before it
  // returns.
  q.setFoundItemsHandler([&](std::vector<std::shared_ptr<const QxSearchableItem>> items) {
    for (const auto& item : items) ids.push_back(item->uniqueIdentifier);
  });
  q.setCompletionHandler([&](OptionalError e) {
    EXPECT_FALSE(e);
    done = true;
  });
  q.start();
  tp.runtime().runUntilIdle();
  EXPECT_TRUE(done);
  // Sorting lets tests compare against a fixed list without depending on the order in which the
  // index reports matches.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Gives three items: the title item, "X*A*0" for One and "X*A*1" for Two. This is where the "add
// 3" expected from the scripted writer comes from.
fixtures::Extension twoEntries() {
  return extension({en("Calm", terms({{"A", {entry("One", "first"), entry("Two", "second")}}}))});
}

TEST(ImportExtensionCoreAddToIndex, ReplacesTheExtensionsItemsInTheIndex) {
  TestPlatform tp;
  QxSearchableIndex index(kImporterIndex);
  bool stored = false;
  // Each seeded item tests something different. "X*A*7" has no successor in the new list, so only
  // the delete can remove it; "X*title" is written again; the "er" sibling belongs to another
  // domain and must survive.
  index.indexSearchableItems({storedItem(kId + "*A*7", kId + ".A.7", "Stale"),
                              storedItem(kId + "*title", kId + ".title", "Old title"),
                              storedItem(kId + "er*title", kId + "er.title", "Sibling")},
                             [&](OptionalError e) { stored = !e; });
  // The seed has to be stored before the update starts; otherwise the test would not show that the
  // update removes existing items.
  tp.runtime().runUntilIdle();
  ASSERT_TRUE(stored);

  ImportExtensionCore core;
  // The entry of another extension shows that an update changes only its own key in the shared
  // map.
  StatusDict status{{"com.example.Other", "kept"}};
  run(tp, core.addToIndex(index, fixtures::write(tp, twoEntries()), nullptr, status));

  EXPECT_EQ(status, (StatusDict{{"com.example.Other", "kept"},
                                {kId, "Deleted old index items. Added new index items"}}));
  EXPECT_TRUE(fixtures::wasLogged(tp, Level::Default, "Added new index items for " + kId));
  EXPECT_TRUE(fixtures::logged(tp, Level::Error).empty());
  EXPECT_EQ(find(tp, R"(title == "*")"),
            (Strings{kId + "*A*0", kId + "*A*1", kId + "*title", kId + "er*title"}));
  // The keyword pattern matches "second", the term of entry Two, and so finds only position 1.
  // This shows that the terms reach the index along with the titles.
  EXPECT_EQ(find(tp, R"(com_velmora_mendrel_keywords == "sec*"cwdt)"), (Strings{kId + "*A*1"}));
}

TEST(ImportExtensionCoreAddToIndex, AnUnusableIndexShowsInTheStatus) {
  TestPlatform tp;
  // A directory now occupies the path of the index's database file, so the database can't be
  // opened and both writes fail.
  std::filesystem::create_directories(tp.paths().dataHome / "SearchIndex" / "com.velmora.mendrel.sqlite");
  ImportExtensionCore core;
  StatusDict status;
  run(tp,
      core.addToIndex(QxSearchableIndex(kImporterIndex), fixtures::write(tp, twoEntries()), nullptr, status));

  // The entry's existence is asserted first because the operator[] used below would insert an
  // empty text for a missing key.
  ASSERT_EQ(status.count(kId), 1u);
  // Only the fixed parts of the text are compared, since the error descriptions come from the
  // index. Finding both parts also shows that the add is attempted after a failed delete.
  EXPECT_EQ(status[kId].rfind("Error deleting old index items: ", 0), 0u) << status[kId];
  EXPECT_NE(status[kId].find(". Error adding new index items: "), std::string::npos) << status[kId];
  EXPECT_FALSE(fixtures::wasLogged(tp, Level::Default, "Added new index items for " + kId));
}

// Records the writes and answers each with the next scripted error (none: success),
// later, from the main executor.
class ScriptedWriter final : public SearchIndexWriter {
 public:
  std::deque<OptionalError> deleteResults;
  std::deque<OptionalError> addResults;
  Strings calls;

  // Records the domains in the order given, joined by spaces, as in "delete X.title X.A", so one
  // text comparison covers both the set and its order.
  void deleteSearchableItems(std::vector<std::string> domains,
                             platform::search::Completion completion) override {
    std::string call = "delete";
    for (const auto& d : domains) call += " " + d;
    calls.push_back(call);
    answer(deleteResults, std::move(completion));
  }
  void indexSearchableItems(std::vector<QxSearchableItem> items,
                            platform::search::Completion completion) override {
    calls.push_back("add " + std::to_string(items.size()));
    answer(addResults, std::move(completion));
  }

 private:
  // Takes the next scripted result, or success once the queue is empty. Tests therefore script
  // only the errors they need.
  static void answer(std::deque<OptionalError>& results, platform::search::Completion completion) {
    OptionalError result;
    if (!results.empty()) {
      result = results.front();
      results.pop_front();
    }
    // Posting makes the completion arrive after the write call has returned, so the awaiting task
    // really suspends and resumes. The lambda copies the completion and the result, since both
    // locals are gone by the time it runs.
    platform::runtime::mainExecutor().post([completion, result] { completion(result); });
  }
};

TEST(ImportExtensionCoreAddToIndex, StatusTextsForEveryOutcome) {
  // Only the description is expected in status texts and log lines; the error's domain and code
  // appear in neither.
  const platform::Error d1("QxSearchIndexErrorDomain", 5, "The database is locked");
  const platform::Error d2("QxSearchIndexErrorDomain", 13, "The disk is full");
  struct Case {
    OptionalError deleteError, addError;
    std::string status;
    Strings errors;
  };
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "Deleted old index items. Added new index items", {}},
      {std::nullopt,
       d2,
       "Deleted old index items. Error adding new index items: The disk is full",
       {"Failed to index new items for " + kId + ": The disk is full"}},
      {d1,
       std::nullopt,
       "Error deleting old index items: The database is locked. Added new index items",
       {"Failed to delete old index items for " + kId + ": The database is locked"}},
      {d1,
       d2,
       "Error deleting old index items: The database is locked. Error adding new index items: The disk is "
       "full",
       {"Failed to delete old index items for " + kId + ": The database is locked",
        "Failed to index new items for " + kId + ": The disk is full"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    TestPlatform tp;
    auto writer = std::make_shared<ScriptedWriter>();
    writer->deleteResults = {c.deleteError};
    writer->addResults = {c.addError};
    ImportExtensionCore core;
    StatusDict status;
    run(tp, core.addToIndex(writer, fixtures::write(tp, twoEntries()), nullptr, status));

    // The order is fixed and the same for every outcome: a failed delete doesn't prevent the add.
    // With no registered identifiers set, the delete names the extension's whole domain.
    EXPECT_EQ(writer->calls, (Strings{"delete " + kId, "add 3"}));
    EXPECT_EQ(status, (StatusDict{{kId, c.status}}));
    EXPECT_EQ(fixtures::logged(tp, Level::Error), c.errors);
    // The success line depends on the add alone; it is logged even when the delete before it
    // failed.
    EXPECT_EQ(fixtures::wasLogged(tp, Level::Default, "Added new index items for " + kId), !c.addError);
  }
}

TEST(ImportExtensionCoreAddToIndex, AnEmptyListStillReplacesTheDomain) {
  TestPlatform tp;
  fixtures::Extension bare = extension({en("Calm", std::nullopt)});
  bare.settingsAttributes = {{"hasPersonalities", true}};
  auto writer = std::make_shared<ScriptedWriter>();
  ImportExtensionCore core;
  StatusDict status;
  run(tp, core.addToIndex(writer, fixtures::write(tp, bare), nullptr, status));
  // An empty list still counts as an answer, so the old items are deleted and an add of zero items
  // follows. Only a missing list stops the update.
  EXPECT_EQ(writer->calls, (Strings{"delete " + kId, "add 0"}));
  EXPECT_EQ(status, (StatusDict{{kId, "Deleted old index items. Added new index items"}}));
}

TEST(ImportExtensionCoreAddToIndex, ADisabledExtensionIsLeftAlone) {
  TestPlatform tp;
  setManaged(tp, {{"DisabledCorvane", Array{kId}}});
  auto writer = std::make_shared<ScriptedWriter>();
  ImportExtensionCore core;
  // The earlier status text is put in beforehand to show that the call neither overwrites nor
  // removes it. Deleting a disabled extension's items takes a separate call to removeFromIndex.
  StatusDict status{{kId, "Deleted old index items. Added new index items"}};
  run(tp, core.addToIndex(writer, fixtures::write(tp, twoEntries()), nullptr, status));
  EXPECT_TRUE(writer->calls.empty());
  EXPECT_EQ(status, (StatusDict{{kId, "Deleted old index items. Added new index items"}}));
}

TEST(ImportExtensionCoreAddToIndex, TheLastCallsStatusStays) {
  TestPlatform tp;
  auto writer = std::make_shared<ScriptedWriter>();
  // The first run's delete fails and the second run's succeeds. The second status replaces the
  // first completely, so no trace of the earlier error remains.
  writer->deleteResults = {platform::Error("QxSearchIndexErrorDomain", 5, "The database is locked"),
                           std::nullopt};
  auto setting = fixtures::write(tp, twoEntries());
  ImportExtensionCore core;
  StatusDict status;
  run(tp, core.addToIndex(writer, setting, nullptr, status));
  run(tp, core.addToIndex(writer, setting, nullptr, status));
  EXPECT_EQ(status, (StatusDict{{kId, "Deleted old index items. Added new index items"}}));
}

TEST(ImportExtensionCoreOwnership, AnUpdateDeletesNoDomainOfAnotherRegisteredExtension) {
  TestPlatform tp;
  struct Case {
    std::string name;
    Strings registered;
    Strings anchors;
    Strings expected;
  };
  // The anchors include an empty one, which gives the domain "X.", a repeated "A", which must be
  // deleted only once, and "helper", which collides with another extension in some cases.
  const Strings anchors = {"title", "A", "", "helper", "A"};
  // The second row holds identifiers that don't restrict the delete: the extension itself, a mere
  // text prefix match and a domain above it. In the fourth, "X.helper" is left out because
  // "X.helper.deep" lies below it. In the last, "X.A.x" rules out "X.A" in the same way, and
  // "X.title" is included although the anchors passed in don't name it.
  std::vector<Case> cases = {
      {"nothing registered", {}, anchors, {kId}},
      {"no other identifier below it", {kId, kId + "er", "com.example"}, anchors, {kId}},
      {"an identifier below it", {kId, kId + ".helper"}, anchors, {kId + ".title", kId + ".A", kId + "."}},
      {"one further below", {kId + ".helper.deep"}, anchors, {kId + ".title", kId + ".A", kId + "."}},
      {"an anchor deeper than the other", {kId + ".A.x"}, {"A", "B"}, {kId + ".title", kId + ".B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImportExtensionCore core;
    core.setRegisteredExtensionIDs(c.registered);
    EXPECT_EQ(core.ownDomains(kId, c.anchors), c.expected);
  }
}

TEST(ImportExtensionCoreOwnership, ARemovalDeletesTheOwnDomainsAndSaysWhy) {
  using Reason = ImportExtensionCore::RemovalReason;
  struct Case {
    Reason reason;
    Strings registered;
    OptionalError deleteError;
    std::string call, status;
  };
  const platform::Error locked("QxSearchIndexErrorDomain", 5, "The database is locked");
  // The second case registers an identifier below the extension, so the removal has to read the
  // bundle's anchors and delete "X.title" and "X.A" one by one. In the third, the reason still
  // follows the error text when the delete fails.
  std::vector<Case> cases = {
      {Reason::DisabledByManagedLists,
       {},
       std::nullopt,
       "delete " + kId,
       "Deleted old index items. MDM disabled"},
      {Reason::HasRepresentations,
       {kId + ".helper"},
       std::nullopt,
       "delete " + kId + ".title " + kId + ".A",
       "Deleted old index items. Skipped for its representations"},
      {Reason::DisabledByManagedLists,
       {},
       locked,
       "delete " + kId,
       "Error deleting old index items: The database is locked. MDM disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    TestPlatform tp;
    auto writer = std::make_shared<ScriptedWriter>();
    writer->deleteResults = {c.deleteError};
    ImportExtensionCore core;
    core.setRegisteredExtensionIDs(c.registered);
    StatusDict status;
    run(tp, core.removeFromIndex(writer, fixtures::write(tp, twoEntries()), c.reason, status));
    // Comparing the whole list of calls also shows that a removal adds nothing.
    EXPECT_EQ(writer->calls, Strings{c.call});
    EXPECT_EQ(status, (StatusDict{{kId, c.status}}));
    // Reading the anchors of an extension that is not indexed logs nothing.
    EXPECT_FALSE(fixtures::wasLogged(tp, Level::Default, "hasBattery: false"));
  }
}

TEST(ImportExtensionCoreOwnership, ABatchThatWasNotStoredFailsEveryStatusText) {
  // Covers each kind of ending: a and b end with the result of an add, c and d with a removal
  // reason. The earlier errors in b, "Locked" and "Full", must be replaced and not joined to the
  // new one.
  StatusDict status{{"a", "Deleted old index items. Added new index items"},
                    {"b", "Error deleting old index items: Locked. Error adding new index items: Full"},
                    {"c", "Deleted old index items. MDM disabled"},
                    {"d", "Deleted old index items. Skipped for its representations"}};
  ImportExtensionCore::batchNotStored(status, "Not stored.");
  // The description ends with its own full stop and the status text adds another as separator,
  // hence the two in a row: descriptions are inserted unchanged.
  const std::string failed = "Error deleting old index items: Not stored.. ";
  EXPECT_EQ(status, (StatusDict{{"a", failed + "Error adding new index items: Not stored."},
                                {"b", failed + "Error adding new index items: Not stored."},
                                {"c", failed + "MDM disabled"},
                                {"d", failed + "Skipped for its representations"}}));
}

}  // namespace

}  // namespace mendrel
