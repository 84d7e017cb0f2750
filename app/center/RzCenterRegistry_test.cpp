// The registry: how often each operation publishes the listed panes, and the lookups.

#include <functional>

#include <gtest/gtest.h>

#include "app/center/RzCenter.h"
#include "app/testing/TestCenterFixtures.h"
#include "app/testing/TestPaneFixtures.h"
#include "platform/prefpanes/KwPrefPaneBundle.h"

namespace mendrel {

namespace {

using namespace fixtures;
using platform::plist::Array;
using BundlePtr = RzCenter::BundlePtr;
using List = std::vector<BundlePtr>;

// An entry that declares URL schemes.
class SchemePane : public CenterPane {
 public:
  // In the initialiser list the name in brackets is the parameter, which hides the member of the
  // same name, so the argument is moved into the field.
  SchemePane(std::string id, std::vector<std::string> schemes)
      : CenterPane(std::move(id)), schemes(std::move(schemes)) {}
  std::optional<std::vector<std::string>> urlSchemes() const override { return schemes; }
  std::vector<std::string> schemes;
};

class RegistryTest : public CenterTest {
 protected:
  // Makes an extension on disk, in a folder named after its identifier, and wraps it in a pane. It
  // registers nothing; the caller decides whether the pane goes into the registry or into
  // embeddedBundles.
  std::shared_ptr<RzExtensionBundle> extensionPane(const std::string& id, Dictionary attributes = {}) {
    return std::make_shared<RzExtensionBundle>(
        makeExtension(tp, "/System/Library/Addonry/Extensions/" + id + ".appex", id, std::move(attributes)));
  }
  int writes() const { return writes_; }
  // Called before each case, so that writes() gives the cost of that case alone.
  void resetWrites() { writes_ = 0; }

  platform::observe::Cancellable counting = center.availablePanes.sink([this](const List&) { ++writes_; });

 private:
  int writes_ = 0;
};

// Runs a chain of operations on one centre and compares, after each, the number of publications
// and the exact objects listed. Rows can't be reordered or removed without reworking the
// expectations of those after them.
TEST_F(RegistryTest, EachOperationPublishesTheListedPanesAsOftenAsItsContractSays) {
  auto a = std::make_shared<CenterPane>("com.example.a");
  auto twin = std::make_shared<CenterPane>("com.example.a");
  auto b = std::make_shared<CenterPane>("com.example.b");
  List copy;
  struct Case {
    std::string what;
    std::function<void()> run;
    int writes;
    List listed;
  };
  // Each case runs on the state the cases before it left.
  const Case cases[] = {
      {"addBundle registers only", [&] { center.addBundle(a); }, 0, {}},
      {"addBundles of nothing", [&] { center.addBundles({}); }, 1, {}},
      {"addBundles, an identifier twice",
       [&] {
         // twin has the identifier of a and comes second, so it is dropped; the whole batch costs
         // one write, not one for each pane.
         center.addBundles({a, twin, b});
       },
       1,
       {a, b}},
      {"setPane shown on the list itself, listed already",
       [&] { center.setPane(twin, Shown::yes, center.availablePanes); },
       1,
       {a, b}},
      {"setPane hidden on the list itself",
       [&] { center.setPane(a, Shown::no, center.availablePanes); },
       1,
       {b}},
      {"setPane on a working copy",
       [&] {
         // A plain vector has no subscribers, so nothing is published and the centre's own list
         // keeps b. Hiding b still detaches it, although it was never in the copy.
         center.setPane(a, Shown::yes, copy);
         center.setPane(b, Shown::no, copy);
       },
       0,
       {b}},
      {"setPaneShown of a listed object", [&] { center.setPaneShown(b, Shown::yes); }, 0, {b}},
      {"setPaneShown of another object with a listed identifier",
       [&] {
         // Showing b again is skipped because that very object is listed. twin and a are different
         // objects and each gets in with its own write, so here one identifier can be listed
         // twice, unlike with setPane.
         center.setPaneShown(b, Shown::yes);
         center.setPaneShown(twin, Shown::yes);
         center.setPaneShown(a, Shown::yes);
       },
       2,
       {b, twin, a}},
      {"setPaneShown hidden: every entry with the identifier",
       [&] { center.setPaneShown(a, Shown::no); },
       1,
       {b}},
      {"setPaneShown hidden, nothing listed", [&] { center.setPaneShown(a, Shown::no); }, 1, {b}},
      {"setPaneEnabled of an unregistered identifier",
       [&] { center.setPaneEnabled("com.example.none", RzCenter::Enabled::no); },
       0,
       {b}},
      {"setPaneEnabled of a registered one",
       [&] { center.setPaneEnabled("com.example.a", RzCenter::Enabled::yes); },
       1,
       {b, a}},
  };
  for (const Case& c : cases) {
    resetWrites();
    c.run();
    EXPECT_EQ(writes(), c.writes) << c.what;
    // Compares pointers, so twin in place of a would fail although their identifiers are equal.
    EXPECT_EQ(center.availablePanes.get(), c.listed) << c.what;
  }
  EXPECT_EQ(copy, List{a});
  // Only hiding through setPane detaches, and it always does.
  EXPECT_EQ(services->detached, (std::vector<std::string>{"com.example.a", "com.example.b"}));
  // The first registered object stays; hiding does not unregister.
  EXPECT_EQ(center.rzBundleMap.at("com.example.a"), a);
  // Two entries, a and b: twin was handed in several times without replacing a or adding an entry.
  EXPECT_EQ(center.rzBundleMap.size(), 2u);
}

TEST_F(RegistryTest, DisablingThePaneBeingShownSelectsTheInitialPaneFirst) {
  auto initial = add(RzCenter::initialBundleID());
  auto a = add("com.example.a");
  center.setPaneShown(a, Shown::yes);
  // Makes a the current pane; being listed is not enough to trigger the switch tested here.
  show(a);
  std::vector<std::optional<std::string>> selectedWhenUnlisted;
  // Notes the selection at the moment of each publication, which is the only way to see the order
  // of the two steps from outside.
  auto sub = center.availablePanes.sink(
      [&](const List&) { selectedWhenUnlisted.push_back(center.selectedBundleID); });
  selectedWhenUnlisted.clear();

  center.setPaneEnabled("com.example.a", RzCenter::Enabled::no);
  // A single publication, made when the initial pane was already selected. Had the list been
  // written first, the value noted would be com.example.a.
  EXPECT_EQ(selectedWhenUnlisted, (std::vector<std::optional<std::string>>{RzCenter::initialBundleID()}));
  EXPECT_EQ(initial->instantiations, 1);
  EXPECT_TRUE(center.availablePanes.get().empty());

  // A pane that is not currentBundle leaves without a selection.
  tp.runtime().runUntilIdle();
  // The initial pane is current by now, so a can be listed and disabled again without starting
  // anything; the count stays at 1.
  center.setPaneShown(a, Shown::yes);
  center.setPaneEnabled("com.example.a", RzCenter::Enabled::no);
  EXPECT_EQ(initial->instantiations, 1);
}

TEST_F(RegistryTest, IdentifierLookups) {
  // Registered in this order.
  auto longer = add("com.example.ab");
  // Registered after the longer identifier on purpose: a search that took the first prefix match
  // would return com.example.ab for com.example.a.
  auto exact = add("com.example.a");
  auto scene = add("com.example.x:scene");
  // Registered before com.example.xa but sorted after it, so getting this one shows that
  // registration order counts and not the alphabet.
  auto first = add("com.example.xb");
  add("com.example.xa");
  auto onlyScene = add("com.example.s:scene");
  struct Case {
    std::optional<std::string> id;
    bool prefix;
    BundlePtr expected;
  };
  const Case cases[] = {
      {std::nullopt, true, nullptr},
      {"", true, nullptr},  // as "x-velmora.mendrel://" gives: no pane
      {"", false, nullptr},
      {"com.example.a", true, exact},  // the exact key before a longer one registered earlier
      {"com.example.x", true, first},  // the first qualifying key in registration order
      {"com.example.x", false, nullptr},
      {"com.example.s", true, nullptr},  // never a scene pane by prefix
      {"com.example.x:scene", true, scene},
      {"com.example.x:scene", false, scene},
  };
  // Rows with prefix set also accept a longer registered identifier when there is no exact match;
  // the others need the whole identifier.
  for (const Case& c : cases)
    EXPECT_EQ(center.bundle(c.id, c.prefix ? IdentifierMatch::orPrefix : IdentifierMatch::exact), c.expected) << c.id.value_or("none") << c.prefix;
  (void)longer;
  (void)onlyScene;
}

TEST_F(RegistryTest, ExtensionPanesAreMadeOnceAndNeverOverALegacyPane) {
  auto ext = makeExtension(tp, "/System/Library/Addonry/Extensions/E.appex", "com.example.e");
  auto made = center.bundle(ext);
  ASSERT_NE(made, nullptr);
  // The second call returns the object registered by the first, and the map still holds one entry.
  EXPECT_EQ(center.bundle(ext), made);
  EXPECT_EQ(center.rzBundleMap.size(), 1u);

  fs::path dir =
      makePane(tp, "/Library/PreferencePanes/L.prefpane", {{"JbBundleIdentifier", "com.example.l"}});
  auto legacy = RzLegacyBundle::make(platform::prefpanes::KwPrefPaneBundle::make(dir));
  center.addBundle(legacy);
  auto clash = makeExtension(tp, "/System/Library/Addonry/Extensions/L.appex", "com.example.l");
  // The identifier already belongs to a legacy pane, so the caller gets null and must be ready for
  // it; the legacy entry is left as it was.
  EXPECT_EQ(center.bundle(clash), nullptr);
  EXPECT_EQ(center.rzBundleMap.at("com.example.l"), legacy);
}

TEST_F(RegistryTest, SchemeHostAndListedPaneLookups) {
  // Declares the scheme "both", as the embedded pane below does, to show which one is preferred.
  auto listed =
      std::make_shared<SchemePane>("com.example.listed", std::vector<std::string>{"both", "listed"});
  center.addBundles({listed, std::make_shared<CenterPane>("com.example.host*uuid1"),
                     std::make_shared<CenterPane>("com.example.host*uuid2")});
  auto embedded = extensionPane("com.example.embedded", {{"urlSchemes", Array{"both", "embedded"}}});
  // The attribute is a string equal to the scheme searched for, but a value that isn't a list must
  // not match.
  auto noSchemes = extensionPane("com.example.plain", {{"urlSchemes", "embedded"}});  // not a list
  center.embeddedBundles[noSchemes->identifier] = noSchemes;
  center.embeddedBundles[embedded->identifier] = embedded;

  // With a single string, bundle() searches by URL scheme; the identifier lookup takes a match
  // mode as well. Registered panes come before embedded ones.
  EXPECT_EQ(center.bundle(std::string("both")), listed);
  EXPECT_EQ(center.bundle(std::string("embedded")), embedded);
  EXPECT_EQ(center.bundle(std::string("none")), nullptr);

  auto host = extensionPane("com.example.hoster", {{"hosted_bundles", Array{"com.example.inner"}}});
  auto wrongType = extensionPane("com.example.odd", {{"hosted_bundles", "com.example.inner"}});
  // Registered ahead of the real host, so the search has to pass over its wrongly typed attribute
  // to reach the right pane.
  center.addBundle(wrongType);
  center.addBundle(host);
  EXPECT_EQ(center.hostBundle("com.example.inner"), host);
  EXPECT_EQ(center.hostBundle("com.example.outer"), nullptr);

  auto hostPane = std::make_shared<CenterPane>("com.example.host");
  auto stranger = std::make_shared<CenterPane>("com.example.listed");  // another object, a listed identifier
  EXPECT_EQ(center.availablePane(nullptr), nullptr);
  // When the identifier is listed the caller gets back the object passed in, not the listed one.
  EXPECT_EQ(center.availablePane(stranger), stranger);
  // com.example.host is not listed itself, so the first listed pane with that identifier followed
  // by an asterisk is returned.
  EXPECT_EQ(center.availablePane(hostPane)->identifier, "com.example.host*uuid1");
  // Nothing with this identifier is listed, so the answer comes from embeddedBundles.
  EXPECT_EQ(center.availablePane(std::make_shared<CenterPane>("com.example.embedded")), embedded);
  // The start of a listed identifier is not enough: com.example.ho is followed by "st" there and
  // not by the asterisk, so nothing matches.
  EXPECT_EQ(center.availablePane(std::make_shared<CenterPane>("com.example.ho")), nullptr);
}

}  // namespace

}  // namespace mendrel
