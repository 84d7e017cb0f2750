/*
 * Checks how texts are looked up and filled, how presented alerts are described, and when the
 * account alert tells its subscribers. The string table is written into the test platform as
 * files, so lookups take the path through the main bundle. The alert tests then work on the shared
 * managers of the window side they create.
 */
#include "app/alerts/DisplayText.h"

#include <gtest/gtest.h>

#include "app/alerts/AlertManager.h"
#include "app/alerts/VelmoraAccountAlertManager.h"
#include "app/panes/RzBundle.h"
#include "app/testing/TestBundleFixtures.h"
#include "app/testing/TestExtensionFixtures.h"
#include "app/testing/TestWindowSide.h"

namespace mendrel {
namespace {

using fixtures::Dictionary;
using platform::ui::Text;

// Writes an application bundle with an Info.plist and an English Localizable table; it has to run
// before the lookups that depend on it.
void writeStrings(platform::testing::TestPlatform& tp, const Dictionary& table) {
  const std::string app = "/System/Applications/Corvane.app/Contents";
  tp.writeFile(app + "/Info.plist", fixtures::xml(Dictionary{{"JbBundleIdentifier", "com.velmora.mendrel"}}));
  tp.writeFile(app + "/Localizations/en/Localizable.strings", fixtures::xml(table));
}

// What the shell shows for each kind of text: looked up when shown, placeholders
// filled from the arguments only, nothing else read as a format.
TEST(DisplayTextTest, TextsShowAsTheShellShowsThem) {
  TestWindowSide tp;
  writeStrings(tp, {{"CouldNotLoad %@", "Could not load %@ (100%)."},
                    {"Preferences Error", "Settings Error"},
                    {"Bare %@", "Bare %@ %d"}});
  struct Case {
    Text text;
    std::string shown;
  };
  // The cases pair up on purpose: "Bare %@" has a translation but no arguments, so even its "%d"
  // stays, while "NO_SUCH_KEY %@" has an argument but no translation, so the key itself is filled
  // and gives "NO_SUCH_KEY x".
  const Case cases[] = {
      {Text::verbatim("as %@ is"), "as %@ is"},
      {Text::localized("Preferences Error"), "Settings Error"},
      {Text::localized("CouldNotLoad %@", {"Quiet"}), "Could not load Quiet (100%)."},
      {Text::localized("CouldNotLoad %@", {"50% %@"}), "Could not load 50% %@ (100%)."},
      {Text::localized("Bare %@"), "Bare %@ %d"},
      {Text::localized("NO_SUCH_KEY %@", {"x"}), "NO_SUCH_KEY x"},
      {Text::localized("NO_SUCH_KEY"), "NO_SUCH_KEY"},
  };
  // The key is printed on failure to tell which row broke.
  for (const Case& c : cases) EXPECT_EQ(displayString(c.text), c.shown) << c.text.string();
  EXPECT_TRUE(hasLocalizedString("Preferences Error"));
  EXPECT_FALSE(hasLocalizedString("NO_SUCH_KEY"));
  EXPECT_EQ(fillPlaceholders("%@ and %@ and %@", {"a", "b"}), "a and b and %@");
}

TEST(DisplayTextTest, PresentedAlertsAreDescribed) {
  TestWindowSide tp;
  writeStrings(tp, {{"VELMORAID_SIGN_IN %@", "Sign in for %@"}});
  // Nothing is presented at the start, so there is no line, not an empty one.
  EXPECT_TRUE(describeAlerts().empty());
  AlertManager::shared().show(nullptr, Text::verbatim("T"), Text::verbatim("D"));
  auto pane = std::make_shared<RzExtensionBundle>(fixtures::write(tp, fixtures::Extension{}));
  VelmoraAccountAlertManager::shared().present(pane);
  EXPECT_EQ(describeAlerts(),
            (std::vector<std::string>{"alert: \"T\" \"D\"",
                                      "account alert: \"Sign in for Quiet\" for com.example.Quiet"}));
  // Only the first alert is dismissed and shown again. The account alert stays presented, which is
  // why the check below looks at the front line alone.
  AlertManager::shared().setIsPresented(false);
  AlertManager::shared().show(nullptr, Text::verbatim("only"), std::nullopt);
  EXPECT_EQ(describeAlerts().front(), "alert: \"only\"");
}

TEST(DisplayTextTest, TheAccountAlertAnnouncesOnlyChanges) {
  TestWindowSide tp;
  auto& alert = VelmoraAccountAlertManager::shared();
  auto pane = std::make_shared<RzExtensionBundle>(fixtures::write(tp, fixtures::Extension{}));
  int presented = 0, willChange = 0;
  auto p = alert.isPresentedPublisher().sink([&](bool) { ++presented; });
  auto w = alert.objectWillChange.sink([&](auto) { ++willChange; });
  // Drops the delivery of the current value made on subscribing.
  presented = 0;
  alert.present(pane);
  EXPECT_EQ(alert.requestingBundle(), pane);
  EXPECT_EQ(alert.title(), Text::localized("VELMORAID_SIGN_IN %@", {"Quiet"}));
  EXPECT_EQ(presented, 1);
  // One each for the pane, the title and the flag, which all differ from their initial values.
  EXPECT_EQ(willChange, 3);
  alert.present(pane);  // the same pane, title and flag: nobody hears of it
  EXPECT_EQ(presented, 1);
  EXPECT_EQ(willChange, 3);
  alert.setRequestingBundle(nullptr);
  alert.setRequestingBundle(nullptr);
  // The first call clears the pane and counts once, from 3 to 4; the second finds it already null.
  EXPECT_EQ(willChange, 4);
}

}  // namespace
}  // namespace mendrel
