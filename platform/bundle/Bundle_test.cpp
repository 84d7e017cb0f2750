/*
 * Checks bundle lookups against real files laid out under a test platform's root. A TestPlatform
 * supplies the root, the settings and the log, so each test first writes files or settings through
 * it, then opens a bundle and compares what it finds. The layout tests share one fixture that
 * builds a fresh bundle per test, with texts that differ by localization so that a result shows
 * which folder it came from. Since a bundle keeps what it has read, files must be in place before
 * the first call that needs them; the reader's languages may change between calls.
 */
#include "platform/bundle/Bundle.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/testing/TestPlatform.h"

namespace {

namespace fs = std::filesystem;
using platform::bundle::Bundle;
using platform::bundle::canonicalLanguageIdentifier;
using platform::plist::Dictionary;
using platform::plist::Value;
using platform::testing::TestPlatform;

TEST(BundleTest, OpensADirectoryAndReadsItsInfo) {
  TestPlatform tp;
  tp.writeFile("/Library/Good.bundle/Info.plist", R"(<plist version="1.0"><dict>
    <key>JbBundleIdentifier</key><string>com.example.good</string></dict></plist>)");
  tp.writeFile("/Library/NumberID.bundle/Info.plist", R"(<plist version="1.0"><dict>
    <key>JbBundleIdentifier</key><integer>7</integer></dict></plist>)");
  // Well-formed, but its root is an array and not a dictionary; the next file is cut off in the
  // middle of a key. Both must count as having no Info.
  tp.writeFile("/Library/Array.bundle/Info.plist", "<plist><array/></plist>");
  tp.writeFile("/Library/Broken.bundle/Info.plist", "<plist><dict><key>x");
  fs::create_directories(tp.paths().resolve("/Library/Empty.bundle"));
  tp.writeFile("/Library/file.txt", "");

  auto good = Bundle::open(tp.paths().resolve("/Library/Good.bundle"));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->location(), tp.paths().resolve("/Library/Good.bundle"));
  EXPECT_EQ(good->identifier(), "com.example.good");
  EXPECT_EQ(good->systemPath(), "/Library/Good.bundle");

  EXPECT_FALSE(Bundle::open(tp.paths().resolve("/Library/file.txt")));
  EXPECT_FALSE(Bundle::open(tp.paths().resolve("/Library/Missing.bundle")));

  for (const char* path : {"/Library/Array.bundle", "/Library/Broken.bundle", "/Library/Empty.bundle"}) {
    auto b = Bundle::open(tp.paths().resolve(path));
    // Opening needs a directory and nothing more, so a bundle with a bad or missing Info still
    // opens and merely has no dictionary and no identifier.
    ASSERT_TRUE(b) << path;
    EXPECT_FALSE(b->infoDictionary()) << path;
    EXPECT_FALSE(b->identifier()) << path;
  }
  auto numberID = Bundle::open(tp.paths().resolve("/Library/NumberID.bundle"));
  // The dictionary itself is valid here; the identifier is none because its value is an integer
  // and not text.
  EXPECT_TRUE(numberID->infoDictionary());
  EXPECT_FALSE(numberID->identifier());

  // Malformed and wrongly typed Info files are logged.
  auto messages = tp.log().messages();
  // Array.bundle and Broken.bundle give one message each although the loop asks each for its Info
  // twice. Empty.bundle adds none, because a missing file is simply absent.
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.rfind("Cannot read ", 0) == 0; }),
            2);

  // A bundle outside the platform root has no system path.
  EXPECT_FALSE(Bundle(tp.tempDir() / "elsewhere.bundle").systemPath());
}

// Going through the serializer escapes texts such as "Clock & Calendar", which a hand-written XML
// literal would have to do itself. The result is dereferenced unchecked, so `value` must be one
// that can be serialized.
std::string xml(const Value& value) {
  auto bytes = platform::plist::serialize(value, platform::plist::Format::XML);
  return std::string(bytes->begin(), bytes->end());
}

// A bundle with five localizations, unlocalized and localized resources, and files that
// try to reach outside of it.
class BundleLayoutTest : public ::testing::Test {
 protected:
  static constexpr const char* kPath = "/System/Library/Clock.bundle";

  // Runs before each test of the fixture, so no test sees what another bundle instance has already
  // read and kept.
  void SetUp() override {
    write("Info.plist", xml(Dictionary{{"JbBundleIdentifier", "com.example.clock"},
                                       {"JbBundleName", "Clock"},
                                       {"JbBundleDisplayName", "Clock & Calendar"},
                                       {"JbBundleVersion", "1.0"},
                                       {"JbBundleIconFile", "Icon"}}));
    write("Resources/data.txt", "data");
    write("Resources/sub/nested.txt", "nested");
    // Found by name but not decodable, which separates "no such file" from "not an image" in the
    // image lookups.
    write("Resources/Broken.png", "not a png");
    // The uneven size and the single red pixel let a test tell that this image came back from the
    // file, and not just some image.
    platform::ui::Image icon(4, 2);
    icon.setPixel(0, 0, {255, 0, 0, 255});
    auto png = icon.encodePNG();
    write("Resources/Icon.png", std::string(png->begin(), png->end()));

    // Base says "Hello" and English says "Hello!", so a fallback shows which of the two was
    // reached first.
    write("Localizations/Base/Localizable.strings", xml(Dictionary{{"HELLO", "Hello"}}));
    write("Localizations/en/Localizable.strings", xml(Dictionary{{"HELLO", "Hello!"}}));
    write("Localizations/en/only-here.txt", "en");
    // The same name in two localizations: which copy is found depends on the reader's languages
    // alone.
    write("Localizations/en/both.txt", "en");
    write("Localizations/de/both.txt", "de");
    // NUMBER holds an integer, so a lookup of it must behave as if the key were missing.
    write("Localizations/de/Localizable.strings", xml(Dictionary{{"HELLO", "Hallo"}, {"NUMBER", 7}}));
    write("Localizations/de/Other.strings", xml(Dictionary{{"HELLO", "Servus"}}));
    write("Localizations/de/Broken.strings", "<plist><dict><key>");
    write("Localizations/de/terms.searchTerms", "<plist><dict/></plist>");
    // The version "9" differs from the Info's "1.0" and is not among the keys the tests ask for,
    // so it would show up if the limit to the keys failed.
    write("Localizations/de/InfoPlist.strings",
          xml(Dictionary{{"JbBundleDisplayName", "Uhr & Kalender"}, {"JbBundleVersion", "9"}}));
    write("Localizations/fr-CA/Localizable.strings", xml(Dictionary{{"HELLO", "Bonjour"}}));
    write("Localizations/fr-CA/terms.searchTerms", "<plist><dict/></plist>");
    write("Localizations/pt_BR/Localizable.strings", xml(Dictionary{{"HELLO", "Olá"}}));
    // Neither this hidden folder nor the plain file written next may be listed as a localization.
    write("Localizations/.hidden/Localizable.strings", xml(Dictionary{}));
    write("Localizations/notes.txt", "not a localization");

    // Links that point out of the bundle.
    tp.writeFile("/Library/secret.txt", "secret");
    tp.writeFile("/Library/SecretDir/secret.txt", "secret");
    // Links come after the writes because creating a link does not create its parent folder;
    // Resources/ and Localizations/en/ exist by now.
    fs::create_symlink(tp.paths().resolve("/Library/secret.txt"), path("Resources/escape.txt"));
    fs::create_symlink(tp.paths().resolve("/Library/secret.txt"),
                       path("Localizations/en/escape.searchTerms"));
    // "linkdir" is a plain component and passes the name check, so only resolving the symlinks can
    // show that the file behind it lies outside.
    fs::create_directory_symlink(tp.paths().resolve("/Library/SecretDir"), path("Resources/linkdir"));
    // A link that stays inside is fine.
    fs::create_symlink("data.txt", path("Resources/alias.txt"));

    bundle = Bundle::open(tp.paths().resolve(kPath));
    // A fatal failure in SetUp keeps the test body from running, so the tests can use `bundle`
    // without checking it.
    ASSERT_TRUE(bundle);
  }

  fs::path path(const std::string& relative) { return tp.paths().resolve(kPath) / relative; }
  void write(const std::string& relative, const std::string& content) {
    tp.writeFile(std::string(kPath) + "/" + relative, content);
  }
  // The found file relative to the bundle, or "-" for none.
  std::string relative(const std::optional<fs::path>& found) {
    // Works on the path text and does not follow links, so a file reached through alias.txt is
    // reported as "Resources/alias.txt" and not as its target.
    return found ? found->lexically_relative(tp.paths().resolve(kPath)).string() : "-";
  }

  // Declared before `bundle` so that it is destroyed after it: the bundle goes while its platform
  // still exists.
  TestPlatform tp;
  std::shared_ptr<Bundle> bundle;
};

TEST_F(BundleLayoutTest, ListsLocalizationsBaseFirstThenSorted) {
  // Folder names come back as they are on disk: "pt_BR" keeps its underscore and is not turned
  // into "pt-BR".
  EXPECT_EQ(bundle->localizations(), (std::vector<std::string>{"Base", "de", "en", "fr-CA", "pt_BR"}));
}

TEST_F(BundleLayoutTest, ResourceLookups) {
  // With German first the order is de, Base, en. That is why both.txt comes from de, while
  // only-here.txt is found in en after the two others lack it.
  tp.setSetting("locale.languages", "de");
  using O = std::optional<std::string_view>;
  struct Case {
    const char* name;
    // {} means not given and "" means given but empty. An empty extension counts as none, so
    // "data.txt" is still found, but an empty subdirectory finds nothing.
    O ext, subdirectory, localization;
    const char* expected;
  } cases[] = {
      {"data", "txt", {}, {}, "Resources/data.txt"},
      {"data.txt", {}, {}, {}, "Resources/data.txt"},
      {"data.txt", "", {}, {}, "Resources/data.txt"},
      {"data", {}, {}, {}, "-"},
      {"nested", "txt", "sub", {}, "Resources/sub/nested.txt"},
      {"nested", "txt", "", {}, "-"},
      {"alias", "txt", {}, {}, "Resources/alias.txt"},
      // Unlocalized lookups fall back to the localizations in the reader's order.
      {"only-here", "txt", {}, {}, "Localizations/en/only-here.txt"},
      {"both", "txt", {}, {}, "Localizations/de/both.txt"},
      // Localized lookups look in that localization only, found by name or canonical id.
      {"terms", "searchTerms", {}, "de", "Localizations/de/terms.searchTerms"},
      {"terms", "searchTerms", {}, "fr_CA", "Localizations/fr-CA/terms.searchTerms"},
      {"terms", "searchTerms", {}, "en", "-"},
      {"data", "txt", {}, "de", "-"},
      {"terms", "searchTerms", {}, "it", "-"},
      // Names that reach outside find nothing.
      {"../Info", "plist", {}, {}, "-"},
      {"..", {}, {}, {}, "-"},
      {"Info.plist", {}, "..", {}, "-"},
      {"data", "txt/../../Info.plist", {}, {}, "-"},
      {"data", "..", {}, {}, "-"},
      {"Localizable", "strings", {}, "../de", "-"},
      {"/etc/passwd", {}, {}, {}, "-"},
      {"", "txt", {}, {}, "-"},
      {".", {}, {}, {}, "-"},
      {"sub/nested", "txt", {}, {}, "-"},
      {"escape", "txt", {}, {}, "-"},
      {"escape", "searchTerms", {}, "en", "-"},
      {"secret", "txt", "linkdir", {}, "-"},
  };
  // Several refused names would reach a real file if they were simply joined: "../Info" with
  // "plist" leads from Resources/ to the bundle's own Info.plist. They prove that the name is
  // refused, not that the file is absent.
  for (const Case& c : cases)
    EXPECT_EQ(relative(bundle->url(c.name, c.ext, c.subdirectory, c.localization)), c.expected)
        << c.name << " ext " << c.ext.value_or("<none>") << " sub " << c.subdirectory.value_or("<none>")
        << " loc " << c.localization.value_or("<none>");

  // The explicit length of 8 (4 + 1 + 3) keeps the NUL inside the string; without it the
  // constructor would stop at "data".
  std::string withNul("data\0txt", 8);
  EXPECT_EQ(relative(bundle->url(withNul, std::nullopt)), "-");
}

TEST_F(BundleLayoutTest, LocalizedInfoIsLimitedToTheKeys) {
  std::vector<std::string> names = {"JbBundleDisplayName", "JbBundleName"};
  EXPECT_EQ(bundle->localizedInfoDictionary("de", names),
            (Dictionary{{"JbBundleDisplayName", "Uhr & Kalender"}, {"JbBundleName", "Clock"}}));
  // fr-CA has no InfoPlist.strings, so the unlocalized values stand unchanged.
  EXPECT_EQ(bundle->localizedInfoDictionary("fr-CA", names),
            (Dictionary{{"JbBundleDisplayName", "Clock & Calendar"}, {"JbBundleName", "Clock"}}));
  // The localization exists but the key does not: an empty dictionary, as opposed to none for the
  // unknown "it" below.
  EXPECT_EQ(bundle->localizedInfoDictionary("de", {"NotThere"}), Dictionary{});
  EXPECT_FALSE(bundle->localizedInfoDictionary("it", names));
  EXPECT_FALSE(bundle->localizedInfoDictionary("../de", names));
}

TEST_F(BundleLayoutTest, ALocalizationsOwnInfoValuesLeaveTheUnlocalizedOnesOut) {
  std::vector<std::string> names = {"JbBundleDisplayName", "JbBundleName"};
  // JbBundleName stands only in the unlocalized Info, so it is left out here, where
  // localizedInfoDictionary() would fill in "Clock".
  EXPECT_EQ(bundle->localizationInfoValues("de", names),
            (Dictionary{{"JbBundleDisplayName", "Uhr & Kalender"}}));
  EXPECT_EQ(bundle->localizationInfoValues("fr-CA", names), Dictionary{});
  EXPECT_FALSE(bundle->localizationInfoValues("it", names));
  EXPECT_FALSE(bundle->localizationInfoValues("../de", names));
}

TEST_F(BundleLayoutTest, LocalizedStrings) {
  using O = std::optional<std::string_view>;
  struct Case {
    const char* languages;
    const char* key;
    // An empty `value` is still a given one: a missing key then yields "", while no value at all
    // yields the key itself.
    O value, table, localization;
    const char* expected;
  } cases[] = {
      {"en", "HELLO", {}, {}, "de", "Hallo"},
      {"en", "HELLO", "fallback", {}, "de", "Hallo"},
      {"en", "HELLO", {}, {}, "fr_CA", "Bonjour"},
      {"en", "HELLO", {}, "Other", "de", "Servus"},
      {"en", "MISSING", "fallback", {}, "de", "fallback"},
      {"en", "MISSING", "", {}, "de", ""},
      {"en", "MISSING", {}, {}, "de", "MISSING"},
      {"en", "NUMBER", {}, {}, "de", "NUMBER"},  // not text
      {"en", "HELLO", {}, {}, "it", "HELLO"},    // no such localization
      {"en", "HELLO", {}, "Broken", "de", "HELLO"},
      {"en", "HELLO", {}, "../de/Localizable", "de", "HELLO"},
      // Without a localization: the reader's languages decide.
      {"de-CH", "HELLO", {}, {}, {}, "Hallo"},
      {"fr", "HELLO", {}, {}, {}, "Bonjour"},
      {"pt-BR, de", "HELLO", {}, {}, {}, "Olá"},
      {"it", "HELLO", {}, {}, {}, "Hello"},  // Base before English
      {"de", "MISSING", "fallback", {}, {}, "fallback"},
  };
  for (const Case& c : cases) {
    // The setting changes from row to row on the same bundle, so the order of languages must be
    // worked out per call and not kept with the list of localizations.
    tp.setSetting("locale.languages", c.languages);
    EXPECT_EQ(bundle->localizedString(c.key, c.value, c.table, c.localization), c.expected)
        << c.languages << " " << c.key << " table " << c.table.value_or("<none>") << " loc "
        << c.localization.value_or("<none>");
  }
  // The malformed table was logged once although it was asked for twice.
  bundle->localizedString("HELLO", std::nullopt, "Broken", "de");
  auto messages = tp.log().messages();
  // The first request was the "Broken" row of the table, the second the call just above. The
  // failure has to be remembered like a loaded table, or the file would be read and logged again.
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.find("Broken.strings") != std::string::npos; }),
            1);
}

TEST_F(BundleLayoutTest, PreferredLocalizationsFollowTheReader) {
  using V = std::vector<std::string>;
  // No folder is named de-CH, so its base language de matches; Base and English follow. fr-CA and
  // pt_BR are not wanted by this reader and do not appear.
  EXPECT_EQ(bundle->preferredLocalizations(V{"de-CH"}), (V{"de", "Base", "en"}));
  EXPECT_EQ(bundle->preferredLocalizations(V{"fr"}), (V{"fr-CA", "Base", "en"}));
  // "pt-BR" matches the folder "pt_BR" through the canonical identifier, yet the result carries
  // the folder's own name, which later lookups need.
  EXPECT_EQ(bundle->preferredLocalizations(V{"pt-BR", "de"}), (V{"pt_BR", "de", "Base", "en"}));
  // An empty list is not the same as no argument: the user's languages are not consulted and just
  // the fallbacks remain.
  EXPECT_EQ(bundle->preferredLocalizations(V{}), (V{"Base", "en"}));
}

TEST_F(BundleLayoutTest, ImagesAndIcon) {
  auto icon = bundle->image("Icon");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width(), 4);
  EXPECT_EQ(icon->pixel(0, 0), (platform::ui::RGBA{255, 0, 0, 255}));
  EXPECT_TRUE(bundle->image("Icon.png"));
  EXPECT_FALSE(bundle->image("Broken"));
  EXPECT_FALSE(bundle->image("Missing"));
  // Joined to Resources/ this would lead back to the existing Icon.png, so none here comes from
  // refusing the name.
  EXPECT_FALSE(bundle->image("../Resources/Icon"));
  EXPECT_EQ(relative(bundle->iconFile()), "Resources/Icon.png");
  EXPECT_EQ(bundle->icon().identifier(), "com.example.clock");
  EXPECT_EQ(bundle->icon().file(), bundle->iconFile());
}

TEST_F(BundleLayoutTest, ConcurrentReadersSeeTheSameTexts) {
  tp.setSetting("locale.languages", "de");
  // A new instance that has read nothing yet, so the threads compete for the first load of the
  // localizations and the tables.
  auto fresh = Bundle::open(bundle->location());
  std::vector<std::thread> threads;
  // Sized in advance so that each thread writes its own element and the vector never moves while
  // they run.
  std::vector<std::string> seen(8);
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] {
      // Odd threads ask for de and even ones for fr-CA. The count of localizations, 5, is appended
      // to check the shared list as well, giving "Hallo5" or "Bonjour5".
      seen[i] = fresh->localizedString("HELLO", std::nullopt, std::nullopt, i % 2 ? "de" : "fr-CA") +
                std::to_string(fresh->localizations().size());
    });
  // The results may be read only after the joins, which make the threads' writes visible here.
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i % 2 ? "Hallo5" : "Bonjour5");
}

TEST(CanonicalLanguageIdentifierTest, ByICU) {
  struct Case {
    const char* name;
    std::optional<std::string> expected;
  } cases[] = {
      {"en_US", "en-US"},     {"en-us", "en-US"},      {"de", "de"},        {"fr-CA", "fr-CA"},
      {"zh_Hans", "zh-Hans"}, {"pt_BR", "pt-BR"},      {"iw", "he"},        {"Base", "base"},
      {"", std::nullopt},     {"und", std::nullopt},   {"x", std::nullopt}, {"en US", std::nullopt},
      {"!!", std::nullopt},   {"en-!!", std::nullopt},
  };
  // "en-!!" begins with a valid language and must still give none, so a name counts only when the
  // whole of it is well-formed.
  for (const Case& c : cases) EXPECT_EQ(canonicalLanguageIdentifier(c.name), c.expected) << c.name;
}

TEST(MainBundleTest, TheApplicationBundleUnderTheRoot) {
  {
    // The inner block ends this platform before the next one is created; the second half then
    // shows that the main bundle is not carried over between platforms.
    TestPlatform tp;
    EXPECT_FALSE(Bundle::main());  // not there yet; asked again next time
    // Writing a strings file is enough to create the bundle folder. There is no Info.plist, which
    // main() does not need to succeed.
    tp.writeFile("/System/Applications/Corvane.app/Localizations/de/Localizable.strings",
                 xml(Dictionary{{"GENERAL", "Allgemein"}}));
    auto app = Bundle::main();
    ASSERT_TRUE(app);
    EXPECT_EQ(app->systemPath(), "/System/Applications/Corvane.app");
    EXPECT_EQ(app->localizedString("GENERAL", std::nullopt, std::nullopt, "de"), "Allgemein");
    // Compares pointers: once opened, the same instance is handed out again, with what it has
    // already read.
    EXPECT_EQ(Bundle::main(), app);
  }
  TestPlatform other;
  // Set before the first call to main(), because the instance is kept for this platform once it
  // has been opened.
  other.setSetting("app.bundlePath", "/Applications/Other.app");
  other.writeFile("/Applications/Other.app/Info.plist",
                  xml(Dictionary{{"JbBundleIdentifier", "com.example.other"}}));
  ASSERT_TRUE(Bundle::main());
  EXPECT_EQ(Bundle::main()->identifier(), "com.example.other");
}

}  // namespace

// An application keeps its files in Contents/, beside the extensions it carries.
TEST(BundleTest, ReadsTheContentsForm) {
  TestPlatform tp;
  const std::string app = "/System/Applications/Corvane.app/Contents";
  // The place of Info.plist decides the form. Were it missing from Contents/, the bundle folder
  // itself would be searched and the localization below would not be found.
  tp.writeFile(app + "/Info.plist", R"(<plist version="1.0"><dict>
    <key>JbBundleIdentifier</key><string>com.example.app</string></dict></plist>)");
  tp.writeFile(app + "/Localizations/en/Localizable.strings",
               R"(<plist version="1.0"><dict><key>GENERAL</key><string>General</string></dict></plist>)");
  // Opened by the outer folder; callers need not know which form the bundle has.
  auto bundle = Bundle::open(tp.paths().resolve("/System/Applications/Corvane.app"));
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->identifier(), "com.example.app");
  EXPECT_EQ(bundle->contentsDirectory(), tp.paths().resolve(app));
  EXPECT_EQ(bundle->localizations(), std::vector<std::string>{"en"});
  EXPECT_EQ(bundle->localizedString("GENERAL", std::nullopt, std::nullopt, std::string("en")), "General");
}
