// The sample system under examples/system must load cleanly: every bundle through the
// registry, every search-terms file in the shape the importer reads, every key that an
// attribute names localized.

#include <gtest/gtest.h>

#include <set>

#include "platform/extensions/Settings.h"
#include "platform/predicate/Predicate.h"
#include "platform/testing/TestPlatform.h"

namespace {

namespace fs = std::filesystem;
using platform::plist::Array;
using platform::plist::Dictionary;
using platform::plist::Value;
using Settings::SettingsExtension;
using Attr = Settings::SettingsExtension::SettingsAttributes;

// Copies the sample system into the test platform's root and collects its settings extensions
// through a real registry query, so the tests see what a scan finds and not a hand-made list. `tp`
// is declared before `extensions` and therefore outlives them on destruction.
class ExampleSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(fs::path(QX_SOURCE_DIR) / "examples/system", tp.root(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    tp.setSetting("locale.languages", "en");
    bool done = false;
    // The query only starts here: the callback comes on the registry's queue and writes to the
    // local `done`, so `runUntilIdle` must see it through before `SetUp` returns.
    platform::extensions::YpQueryController::execute(
        {SettingsExtension::UIExtensionPointIdentifier},
        [&](std::vector<platform::extensions::YpExtensionIdentity> list) {
          for (auto& identity : list) extensions.emplace_back(identity);
          done = true;
        });
    tp.runtime().runUntilIdle();
    ASSERT_TRUE(done);
  }

  // The pointer is into `extensions` and holds until that vector changes; null means no extension
  // has the identifier.
  const SettingsExtension* find(const std::string& id) const {
    for (const auto& e : extensions)
      if (e.id() == id) return &e;
    return nullptr;
  }

  platform::testing::TestPlatform tp;
  std::vector<SettingsExtension> extensions;
};

// Compares the folders on disk with what the query returned, then checks each bundle's name, icon
// and search terms in every localization. The `saw` flags gather over all bundles, so the sample
// system as a whole has to show each feature at least once, but no single bundle must.
TEST_F(ExampleSystemTest, EveryBundleLoadsWithWellFormedSearchTerms) {
  size_t folders = 0;
  // The registry also scans the application's `PlugIns` directory, which is not counted here; an
  // extension found there would add to `extensions` but not to `folders`.
  for (const char* dir : {"/System/Library/Addonry/Extensions", "/Library/Addonry/Extensions"})
    for (const auto& entry : fs::directory_iterator(tp.paths().resolve(dir)))
      if (entry.path().extension() == ".appex") ++folders;
  EXPECT_GE(folders, 6u);
  EXPECT_EQ(extensions.size(), folders);
  // The registry logs each bundle it skips because of an error or a duplicate, so a message can
  // name the culprit when the counts differ. Only what was logged up to here is covered.
  for (const std::string& m : tp.log().messages()) ADD_FAILURE() << "logged: " << m;

  bool sawBase = false, sawPortable = false, sawDesktop = false, sawEmbeddedTitle = false;
  for (const SettingsExtension& ext : extensions) {
    SCOPED_TRACE(ext.id());
    auto bundle = ext.bundle();
    ASSERT_TRUE(bundle);
    EXPECT_NE(ext.name(), ext.id());
    EXPECT_TRUE(ext.icon().file());
    EXPECT_TRUE(ext.icon().load(32));
    std::vector<std::string> localizations = bundle->localizations();
    EXPECT_GE(localizations.size(), 2u);
    EXPECT_LE(localizations.size(), 3u);
    auto termsName = ext.attribute<std::string>(Attr::searchTermsFileName);
    ASSERT_TRUE(termsName);

    // Anchor -> number of entries, the same in every localization (entries merge by position).
    std::map<std::string, size_t> shape;
    for (const std::string& l : localizations) {
      SCOPED_TRACE(l);
      sawBase = sawBase || l == "Base";
      auto file = bundle->url(*termsName, "searchTerms", std::nullopt, l);
      ASSERT_TRUE(file);
      auto root = platform::plist::readFile(*file);
      ASSERT_TRUE(root);
      ASSERT_TRUE(root->dictionary());
      auto info = bundle->localizedInfoDictionary(l, {"JbBundleDisplayName"});
      ASSERT_TRUE(info);
      std::map<std::string, size_t> thisShape;
      for (const auto& [anchor, value] : *root->dictionary()) {
        const Value* strings = value.find("localizableStrings");
        ASSERT_TRUE(strings && strings->array()) << anchor;
        for (const Value& e : *strings->array()) {
          ASSERT_TRUE(e.find("title") && e.find("title")->string()) << anchor;
          ASSERT_TRUE(e.find("index") && e.find("index")->string()) << anchor;
          for (const char* flag : {"portableOnly", "desktopOnly"})
            if (const Value* f = e.find(flag)) {
              EXPECT_TRUE(f->boolean()) << anchor << " " << flag;
            }
          // Presence is enough here; a flag set to false counts too.
          sawPortable = sawPortable || e.find("portableOnly");
          sawDesktop = sawDesktop || e.find("desktopOnly");
          // Set when an entry's title is the bundle's own display name in the same localization.
          sawEmbeddedTitle = sawEmbeddedTitle || info->at("JbBundleDisplayName") == *e.find("title");
        }
        thisShape[anchor] = strings->array()->size();
      }
      // The first filled shape is the pattern for the later ones: {"A": 2} followed by {"A": 1}
      // fails, and so does a missing or extra anchor.
      if (shape.empty()) shape = thisShape;
      EXPECT_EQ(thisShape, shape);
    }
  }
  EXPECT_TRUE(sawBase);
  EXPECT_TRUE(sawPortable);
  EXPECT_TRUE(sawDesktop);
  EXPECT_TRUE(sawEmbeddedTitle);
}

// Follows the names in the attributes to what they refer to: predicates must parse, content types
// must give a loadable icon, and string keys and image names must resolve in the bundle that
// declares them.
TEST_F(ExampleSystemTest, AttributesNameWhatTheBundlesHold) {
  ASSERT_TRUE(find("com.velmora.Date-Time-Settings.extension"));  // a member of the General pane

  size_t withPersonalities = 0;
  for (const auto& ext : extensions)
    if (ext.attribute<bool>(Attr::hasPersonalities).value_or(false)) ++withPersonalities;
  EXPECT_GE(withPersonalities, 1u);

  // Representations: predicates that parse, and sidebar names that every localization has.
  size_t withRepresentations = 0;
  for (const auto& ext : extensions) {
    auto representations = ext.attribute<std::vector<Dictionary>>("representations");
    if (!representations) continue;
    ++withRepresentations;
    for (const Dictionary& r : *representations) {
      ASSERT_TRUE(r.count("predicate"));
      EXPECT_TRUE(platform::predicate::parse(*r.at("predicate").string()).ok())
          << *r.at("predicate").string();
      if (!r.count("sidebar-name")) continue;
      EXPECT_TRUE(r.count("sidebar-uuid") && r.count("sidebar-iconDqTypeIdentifier"));
      for (const std::string& l : ext.bundle()->localizations()) {
        const std::string& key = *r.at("sidebar-name").string();
        // A key that comes back unchanged is taken as having no translation. Passing `l` checks
        // each localization on its own.
        EXPECT_NE(ext.bundle()->localizedString(key, std::nullopt, std::nullopt, l), key) << l;
      }
      EXPECT_TRUE(
          platform::ui::Icon::forContentType(*r.at("sidebar-iconDqTypeIdentifier").string()).load(24));
    }
  }
  EXPECT_GE(withRepresentations, 1u);

  // Scene labels, image assets and alternate names resolve in the bundle.
  for (const auto& ext : extensions) {
    using Scenes = std::map<std::string, std::map<std::string, std::string>>;
    for (const auto& [scene, configuration] : ext.attribute<Scenes>("scenes").value_or(Scenes{})) {
      SCOPED_TRACE(ext.id() + ":" + scene);
      if (configuration.count("label")) {
        // No localization is named here, so this checks only the lookup's default choice, unlike
        // the sidebar names above.
        EXPECT_NE(ext.bundle()->localizedString(configuration.at("label")), configuration.at("label"));
      }
      if (configuration.count("image_asset")) {
        EXPECT_TRUE(ext.bundle()->image(configuration.at("image_asset")));
      }
    }
    if (auto alt = ext.attribute<std::string>("alt_name")) {
      EXPECT_NE(ext.bundle()->localizedString(*alt), *alt);
    }
  }

  // The application bundle names the General pane in each of its localizations.
  auto app = platform::bundle::Bundle::main();
  ASSERT_TRUE(app);
  // A set drops equal titles, so the size check below also demands that the titles differ: three
  // localizations of which two share a title give 2, not 3.
  std::set<std::string> generalTitles;
  for (const std::string& l : app->localizations()) {
    std::string title = app->localizedString("GENERAL", std::nullopt, std::nullopt, l);
    EXPECT_NE(title, "GENERAL") << l;
    generalTitles.insert(title);
  }
  EXPECT_EQ(generalTitles.size(), app->localizations().size());
  EXPECT_GE(generalTitles.size(), 2u);
}

}  // namespace
