/*
 * Switches features on by writing the platform's flags file, then checks the feature keys, the two
 * extension gates and the General pane list that depends on them. The gates must follow each
 * rewrite of the file, whereas the pane list must keep the state it had when first built. The list
 * test therefore uses a new platform for each combination of flags.
 */
#include "app/Shared/FeatureFlags.h"

#include <gtest/gtest.h>

#include "app/Shared/PaneIdentifiers.h"
#include "platform/testing/TestPlatform.h"

namespace mendrel {

namespace {

using platform::testing::TestPlatform;

constexpr const char* kLoginItems = "com.velmora.LoginItems-Settings.extension";
constexpr const char* kPasswords = "com.velmora.Passwords-Settings.extension";
constexpr const char* kProfiles = "com.velmora.Profiles-Settings.extension";

// Writes the platform's flags file with the given (domain, feature) pairs switched on.
void enableFlags(TestPlatform& tp, std::vector<std::pair<std::string, std::string>> on) {
  // Features are grouped first so that a domain appears once in the file, with all its features in
  // one inner dict. An empty list writes an empty outer dict, which leaves the features off.
  std::map<std::string, std::string> domains;
  for (auto& [domain, feature] : on) domains[domain] += "<key>" + feature + "</key><true/>";
  std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>";
  for (auto& [domain, features] : domains) xml += "<key>" + domain + "</key><dict>" + features + "</dict>";
  tp.writeFile("/etc/featureflags.plist", xml + "</dict></plist>");
}

const std::pair<std::string, std::string> kPasswordsFeature{"VudividuzivazeZedezovaro",
                                                            "UplevelPasswordManagement"};
const std::pair<std::string, std::string> kExtensibleFeature{"Addonry", "extensible_enablement"};

TEST(FeatureFlagsTest, KeysNameTheirDomainAndFeature) {
  struct Case {
    FeatureFlags flag;
    const char* domain;
    const char* feature;
  } cases[] = {
      {FeatureFlags::ovaline, "MendrelApp", "Ovaline"},
      {FeatureFlags::newTopLevelOrder, "MendrelApp", "UpdatedPrimaryListOrdering"},
      {FeatureFlags::extensible_enablement, "Addonry", "extensible_enablement"},
  };
  TestPlatform tp;
  // Two of the cases share the domain "MendrelApp" but one feature is on, so the loop also shows
  // that a matching domain alone does not enable a flag.
  enableFlags(tp, {{"MendrelApp", "Ovaline"}});
  for (const auto& c : cases) {
    EXPECT_EQ(c.flag.domain(), c.domain);
    EXPECT_EQ(c.flag.feature(), c.feature);
    EXPECT_EQ(c.flag.isEnabled(), c.flag == FeatureFlags::ovaline) << c.feature;
  }
}

TEST(FFManagerTest, GatesFollowTheServiceAtEveryCall) {
  TestPlatform tp;
  // The manager is obtained before the flags file is written, so the answers that change below
  // come from one and the same instance.
  FFManager& ff = FFManager::shared();
  EXPECT_EQ(ff.map.size(), 2u);
  EXPECT_FALSE(ff.isEnabled(kPasswords));
  EXPECT_FALSE(ff.isHiddenInSidebar(kPasswords));

  enableFlags(tp, {kPasswordsFeature, kExtensibleFeature});
  EXPECT_TRUE(ff.isEnabled(kPasswords)) << "no caching: the new file counts at once";
  EXPECT_TRUE(ff.isHiddenInSidebar(kPasswords));
  EXPECT_TRUE(ff.isEnabled(kLoginItems));
  EXPECT_FALSE(ff.isHiddenInSidebar(kLoginItems)) << "its gate never hides it";
  EXPECT_FALSE(ff.isEnabled("com.example.unknown"));
  EXPECT_FALSE(ff.isHiddenInSidebar("com.example.unknown"));
}

// Twelve rows are there without flags and each gate adds one, so both together give 14.
TEST(GeneralPaneListTest, MembershipFollowsTheGatesAtFirstUse) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> on;
    size_t rows;
    bool passwords;
    bool profiles;
  } cases[] = {
      {"no flags", {}, 12, false, false},
      {"passwords gate", {kPasswordsFeature}, 13, true, false},
      {"extensible enablement", {kExtensibleFeature}, 13, false, true},
      {"both", {kPasswordsFeature, kExtensibleFeature}, 14, true, true},
  };
  for (const auto& c : cases) {
    TestPlatform tp;
    enableFlags(tp, c.on);
    // This first call builds the list, so the flags must be written before it.
    const auto& ids = generalPaneExtensionIDs();
    EXPECT_EQ(ids.size(), c.rows) << c.name;
    EXPECT_EQ(isGeneralPaneExtension(kPasswords), c.passwords) << c.name;
    EXPECT_EQ(isGeneralPaneExtension(kProfiles), c.profiles) << c.name;
    EXPECT_TRUE(isGeneralPaneExtension("com.velmora.settings.Storage")) << c.name;
    EXPECT_FALSE(isGeneralPaneExtension("com.velmora.mendrel.GeneralSettings")) << c.name;
    EXPECT_FALSE(isGeneralPaneExtension("")) << c.name;
    if (c.profiles) {
      // The profiles row comes last, behind the passwords row if that is present too.
      EXPECT_EQ(ids.back(), kProfiles) << c.name;
    }
    if (c.passwords) {
      // Index 12 is the place right after the twelve fixed rows. With both gates on, passwords
      // stays at 12 and profiles takes 13.
      EXPECT_EQ(ids[12], kPasswords) << c.name;
    }

    // The list is fixed once built.
    enableFlags(tp, {});
    // The flags are all off by now, yet the answer must still match the state at the first use.
    EXPECT_EQ(isGeneralPaneExtension(kPasswords), c.passwords) << c.name;
  }
}

}  // namespace

}  // namespace mendrel
