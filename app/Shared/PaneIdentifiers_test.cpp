/*
 * Runs tables of inputs through three helpers for pane identifiers: a cut at the first "*", a cut
 * at the first "&", and a folded search key. A failing row prints its input, so the table needs no
 * row names. The search key test installs a TestPlatform, since the folding follows the locale
 * setting.
 */
#include "app/Shared/PaneIdentifiers.h"

#include <gtest/gtest.h>

#include "platform/testing/TestPlatform.h"

namespace mendrel {

namespace {

TEST(PaneIdentifiersTest, SplittingAtTheFirstStar) {
  struct Case {
    const char* in;
    const char* bundle;
    // Equal to `bundle` when the input holds a "*", and none when it does not. So "*x" expects an
    // empty text, not none.
    std::optional<std::string> personality;
  } cases[] = {
      {"", "", std::nullopt},
      {"com.a.b", "com.a.b", std::nullopt},
      {"com.a.b&key", "com.a.b&key", std::nullopt},
      {"com.a.b*UUID", "com.a.b", "com.a.b"},
      {"com.a.b*x*y", "com.a.b", "com.a.b"},
      {"*x", "", ""},
      {"com.a.b*", "com.a.b", "com.a.b"},
      {"a&b*c", "a&b", "a&b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bundlePart(c.in), std::optional<std::string>(c.bundle)) << c.in;
    EXPECT_EQ(bundlePartIfPersonality(c.in), c.personality) << c.in;
  }
}

TEST(PaneIdentifiersTest, PrefixBeforeTheFirstAmpersandCharacter) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"com.a.b", "com.a.b"},
      {"com.a.b&key", "com.a.b"},
      {"a&b&c", "a"},
      {"&key", ""},
      {"com.a.b&", "com.a.b"},
      {"a*b&c", "a*b"},
      {"caf\u00e9&x", "caf\u00e9"},
      // "&" carrying a combining accent is another character; the next plain "&" cuts.
      {"a&\u0301b&c", "a&\u0301b"},
  };
  for (const auto& c : cases) EXPECT_EQ(prefixBeforeAmpersand(c.in), c.out) << c.in;
}

// Case, accents, plain spaces, "-", "_" and U+2010 to U+2014 go. Tab, line break, no-break space,
// U+2015 and U+2212 stay.
TEST(PaneIdentifiersTest, NormalizedSearchKeyFoldsAndStrips) {
  platform::testing::TestPlatform tp;
  tp.setSetting("locale.identifier", "en_US");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {" \u2010\u2011\u2012\u2013\u2014-_", ""},
      {"\u00c9nergie Solaire", "energiesolaire"},
      {"Wi-Fi", "wifi"},
      {"Touch_ID & Code", "touchid&code"},
      {"Tab\there", "tab\there"},
      {"No\u00a0Break", "no\u00a0break"},
      {"Bar\u2015Minus\u2212Dot.", "bar\u2015minus\u2212dot."},
      {"Stra\u00dfe", "strasse"},
      {"A\u0308RGER", "arger"},
      {"Line\nBreak", "line\nbreak"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizedSearchKey(c.in), c.out) << c.in;

  // The locale of the moment decides the case folding.
  EXPECT_EQ(normalizedSearchKey("DIŞ"), "dis");
  tp.setSetting("locale.identifier", "tr_TR");
  EXPECT_EQ(normalizedSearchKey("DIŞ"), "d\u0131s");
}

}  // namespace

}  // namespace mendrel
