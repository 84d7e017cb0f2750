/*
 * Checks SettingsExtension against real bundle directories written into a TestPlatform. Each test
 * builds an Info dictionary with infoWith, has makeExtension write it out as XML and load a record
 * from it, and then reads attributes or names back. Values therefore pass through the property
 * list format and the registry's record before any conversion is tested.
 */
#include "platform/extensions/SettingsExtension.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/testing/TestPlatform.h"

namespace {

using platform::extensions::YpExtensionIdentity;
using platform::extensions::YpExtensionRecord;
using platform::plist::Array;
using platform::plist::Dictionary;
using platform::plist::Value;
using platform::testing::TestPlatform;
using Settings::SettingsExtension;
using Attr = Settings::SettingsExtension::SettingsAttributes;

std::string xml(const Value& value) {
  auto bytes = platform::plist::serialize(value, platform::plist::Format::XML);
  return std::string(bytes->begin(), bytes->end());
}

// The Info.plist has to be on disk before forBundle reads the directory. tp must outlive the use
// of the returned extension, whose bundle lies in its file tree.
SettingsExtension makeExtension(TestPlatform& tp, const std::string& path, Dictionary info) {
  tp.writeFile(path + "/Info.plist", xml(info));
  auto record = YpExtensionRecord::forBundle(tp.paths().resolve(path));
  EXPECT_TRUE(record) << path;
  return SettingsExtension(YpExtensionIdentity(*record));
}

// settingsAttributes is a Value and not a Dictionary so that a test can also pass something of the
// wrong type. "Elsewhere" sits beside the settings dictionary, not in it, to show that lookups do
// not reach outside.
Dictionary infoWith(const std::string& id, Value settingsAttributes) {
  return Dictionary{{"JbBundleIdentifier", id},
                    {"ExtensionAttributes",
                     Dictionary{{"ExtensionPointIdentifier", SettingsExtension::UIExtensionPointIdentifier},
                                {"SettingsExtensionAttributes", std::move(settingsAttributes)},
                                {"Elsewhere", "outside the settings attributes"}}}};
}

// Renders an optional attribute so that one table row holds every reading.
template <class T>
std::string show(const std::optional<T>& v) {
  // "-" marks a missing value, which keeps it apart from an empty list, shown as "[]", and from
  // false or 0.
  if (!v) return "-";
  std::ostringstream out;
  if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    out << "[";
    // The comma goes before every element but the first, so "a" and "b" give "[a,b]".
    for (size_t i = 0; i < v->size(); ++i) out << (i ? "," : "") << (*v)[i];
    out << "]";
  } else if constexpr (std::is_same_v<T, bool>) {
    out << (*v ? "true" : "false");
  } else {
    // Default stream formatting decides the expected texts: the double 1.0 prints as "1" and 1e300
    // as "1e+300".
    out << *v;
  }
  return out.str();
}

TEST(SettingsExtensionTest, TypedAttributeReadings) {
  TestPlatform tp;
  auto ext = makeExtension(tp, "/System/Library/Addonry/Extensions/Typed.appex",
                           infoWith("com.example.typed", Dictionary{{"yes", true},
                                                                    {"no", false},
                                                                    {"one", 1},
                                                                    {"zero", 0},
                                                                    {"half", 0.5},
                                                                    {"huge", 1e300},
                                                                    {"text", "true"},
                                                                    {"list", Array{"a", "b"}},
                                                                    {"mixed", Array{"a", 1}},
                                                                    {"empty", Array{}},
                                                                    {"dict", Dictionary{{"k", "v"}}}}));
  // Each row gives one key and its five expected readings. 0.5 is true as a Boolean yet 0 as an
  // integer, because the conversion truncates; 1e300 lies beyond the int64_t range and gives none.
  // The text "true" is not parsed as a Boolean, and the one number in "mixed" makes the whole text
  // list fail.
  struct Row {
    const char* key;
    const char* asText;
    const char* asBool;
    const char* asDouble;
    const char* asInteger;
    const char* asList;
  } rows[] = {
      {"yes", "-", "true", "1", "1", "-"},    {"no", "-", "false", "0", "0", "-"},
      {"one", "-", "true", "1", "1", "-"},    {"zero", "-", "false", "0", "0", "-"},
      {"half", "-", "true", "0.5", "0", "-"}, {"huge", "-", "true", "1e+300", "-", "-"},
      {"text", "true", "-", "-", "-", "-"},   {"list", "-", "-", "-", "-", "[a,b]"},
      {"mixed", "-", "-", "-", "-", "-"},     {"empty", "-", "-", "-", "-", "[]"},
      {"dict", "-", "-", "-", "-", "-"},      {"absent", "-", "-", "-", "-", "-"},
      {"Elsewhere", "-", "-", "-", "-", "-"},  // not a settings attribute
  };
  for (const Row& r : rows) {
    EXPECT_EQ(show(ext.attribute<std::string>(r.key)), r.asText) << r.key;
    EXPECT_EQ(show(ext.attribute<bool>(r.key)), r.asBool) << r.key;
    EXPECT_EQ(show(ext.attribute<double>(r.key)), r.asDouble) << r.key;
    EXPECT_EQ(show(ext.attribute<int64_t>(r.key)), r.asInteger) << r.key;
    EXPECT_EQ(show(ext.attribute<std::vector<std::string>>(r.key)), r.asList) << r.key;
  }
  EXPECT_EQ(ext.attribute<Dictionary>("dict"), (Dictionary{{"k", "v"}}));
  // As a plain Array the same value is returned whole, since its elements are not converted.
  EXPECT_EQ(ext.attribute<Array>("mixed"), (Array{"a", 1}));
  EXPECT_FALSE(ext.attribute<Array>("dict"));
  ASSERT_NE(ext.attributeValue("half"), nullptr);
  // attributeValue hands out the stored value itself, without any conversion.
  EXPECT_EQ(*ext.attributeValue("half"), Value(0.5));
  EXPECT_EQ(ext.attributeValue("absent"), nullptr);
  // The key does exist in the record's wider dictionary, so its row of "-" above comes from where
  // the lookup searches and not from a missing entry.
  EXPECT_TRUE(ext.attributes().count("Elsewhere"));
}

TEST(SettingsExtensionTest, NestedAttributesAndTheFrameworksOwnKeys) {
  TestPlatform tp;
  auto ext = makeExtension(
      tp, "/System/Library/Addonry/Extensions/Keys.appex",
      infoWith("com.example.keys",
               Dictionary{{"providesSidebarItems", 1},
                          {"hasPersonalities", true},
                          {"allowsXVelmoraMendrelURLScheme", "yes"},  // text is no Boolean
                          {"urlSchemes", Array{"x-example", "x-other"}},
                          {"searchTermsFileName", "Keys"},
                          {"scenes", Dictionary{{"a", Dictionary{{"label", "A"}}}}},
                          {"badScenes", Dictionary{{"a", Dictionary{{"label", 1}}}}},
                          {"representations", Array{Dictionary{{"predicate", "featureLevel >= 2"}}}}}));
  // Stored as the number 1, which reads as true.
  EXPECT_EQ(ext.attribute<bool>(Attr::providesSidebarItems), true);
  EXPECT_EQ(ext.attribute<bool>(Attr::hasPersonalities), true);
  // Applied to an optional, EXPECT_FALSE asks whether it is empty; a stored false would fail here.
  // The first attribute is empty because its value is text, the second because it is absent.
  EXPECT_FALSE(ext.attribute<bool>(Attr::allowsXVelmoraMendrelURLScheme));
  EXPECT_FALSE(ext.attribute<bool>(Attr::hasAvailabilityCheck));
  EXPECT_EQ(ext.attribute<std::vector<std::string>>(Attr::urlSchemes),
            (std::vector<std::string>{"x-example", "x-other"}));
  EXPECT_EQ(ext.attribute<std::string>(Attr::searchTermsFileName), "Keys");

  using Scenes = std::map<std::string, std::map<std::string, std::string>>;
  // The map converter calls itself for the inner dictionaries, then the text converter for each
  // label.
  EXPECT_EQ(ext.attribute<Scenes>("scenes"), (Scenes{{"a", {{"label", "A"}}}}));
  // The label 1 is a number, so the inner map fails and takes the outer one with it; no partial
  // result is returned.
  EXPECT_FALSE(ext.attribute<Scenes>("badScenes"));
  auto representations = ext.attribute<std::vector<Dictionary>>("representations");
  ASSERT_TRUE(representations);
  EXPECT_EQ(representations->size(), 1u);

  // Settings attributes that are not a dictionary count as none.
  auto plain = makeExtension(tp, "/System/Library/Addonry/Extensions/Plain.appex",
                             infoWith("com.example.plain", "not a dictionary"));
  // The constructor falls back to the shared empty dictionary, so lookups find nothing instead of
  // failing.
  EXPECT_TRUE(plain.settingsAttributes().empty());
  EXPECT_FALSE(plain.attribute<std::string>(Attr::searchTermsFileName));
}

TEST(SettingsExtensionTest, NameIconAndDescription) {
  TestPlatform tp;
  const std::string path = "/System/Library/Addonry/Extensions/Clock.appex";
  Dictionary info = infoWith("com.example.clock", Dictionary{});
  info["JbBundleName"] = "ClockName";
  info["JbBundleDisplayName"] = "Clock";
  info["JbBundleIconFile"] = "Clock";
  auto ext = makeExtension(tp, path, info);
  // The three localizations differ on purpose: de translates the display name, fr only the short
  // name, and en nothing.
  tp.writeFile(path + "/Localizations/de/InfoPlist.strings", xml(Dictionary{{"JbBundleDisplayName", "Uhr"}}));
  tp.writeFile(path + "/Localizations/fr/InfoPlist.strings", xml(Dictionary{{"JbBundleName", "Horloge"}}));
  tp.writeFile(path + "/Localizations/en/InfoPlist.strings", xml(Dictionary{}));
  tp.writeFile(path + "/Resources/Clock.png", "png bytes are not checked here");

  struct Case {
    const char* languages;
    // de-AT has no directory of its own and is served by de. For fr the localized "Horloge" loses
    // because name() tries the display name first, and that is still "Clock" from Info. There is
    // no it directory, so the Info name appears again.
    const char* name;
  } cases[] = {
      {"de-AT", "Uhr"},
      {"fr", "Clock"},  // the Info display name still wins over a localized short name
      {"it", "Clock"},
  };
  for (const Case& c : cases) {
    // The language changes while ext stays the same object, so this also fails if name() were to
    // remember its first answer.
    tp.setSetting("locale.languages", c.languages);
    EXPECT_EQ(ext.name(), c.name) << c.languages;
  }

  // With neither name key in its Info dictionary, the identifier serves as the name.
  auto bare = makeExtension(tp, "/System/Library/Addonry/Extensions/Bare.appex",
                            infoWith("com.example.bare", Dictionary{}));
  EXPECT_EQ(bare.name(), "com.example.bare");

  EXPECT_EQ(ext.id(), "com.example.clock");
  EXPECT_EQ(ext.icon().kind(), platform::ui::Icon::Kind::Bundle);
  EXPECT_EQ(ext.icon().identifier(), "com.example.clock");
  EXPECT_EQ(ext.icon().file(), tp.paths().resolve(path + "/Resources/Clock.png"));
  // No icon file is declared for this bundle, so the icon carries none.
  EXPECT_FALSE(bare.icon().file());
  EXPECT_EQ(ext.bundle()->location(), tp.paths().resolve(path));
  EXPECT_NE(ext.description().find("com.example.clock"), std::string::npos);
  // Equality compares identities, so a second extension made from the same identity is equal to
  // the first.
  EXPECT_EQ(ext, SettingsExtension(ext.identity()));
  EXPECT_FALSE(ext == bare);
}

}  // namespace
