/*
 * Tables of labels, queries and expected results pin down how sidebar search matches and orders
 * rows. Tests that fold text create a TestPlatform first, because folding depends on the current
 * locale. Where two routes lead to one answer, a folder beside normalizedSearchKey or labels
 * ranked ahead beside plain strings, the tests run both and demand the same result, so a change to
 * one route has to be carried over to the other.
 */
#include "app/sidebar/SearchRanking.h"

#include <gtest/gtest.h>

#include "app/Shared/PaneIdentifiers.h"
#include "platform/testing/TestPlatform.h"

namespace mendrel {

namespace {

// Two bytes here against three in kDecomposedE: equal as characters but unequal as strings, so a
// plain byte comparison fails the cases that mix them.
const std::string kComposedE = "\xC3\xA9";     // é, U+00E9
const std::string kDecomposedE = "e\xCC\x81";  // e + U+0301
const std::string kThumbsUp = "\xF0\x9F\x91\x8D";
const std::string kMediumSkin = "\xF0\x9F\x8F\xBD";

// No TestPlatform is installed here, so the prefix walk has to work without one.
TEST(SearchRankingTest, NormalizedPrefixWalksUserPerceivedCharacters) {
  struct Case {
    std::string prefix, text;
    bool expected;
  };
  // The prefix may be longer in bytes than what it matches: kDecomposedE takes three bytes and
  // matches the two-byte first character of the text.
  const Case cases[] = {
      {"", "", true},
      {"", "anything", true},
      {"blu", "bluetooth", true},
      {"bluetooth", "blu", false},
      {"x", "bluetooth", false},
      // Canonical equivalence, either side composed or decomposed.
      {kComposedE + "co", kDecomposedE + "cole", true},
      {kDecomposedE, kComposedE + "t" + kComposedE, true},
      // A combining mark after the prefix makes another character.
      {"cafe", "cafe" + std::string("\xCC\x81"), false},
      {"e", kDecomposedE, false},
      // An emoji with a modifier is one character.
      {kThumbsUp, kThumbsUp + kMediumSkin + " yes", false},
      {kThumbsUp + kMediumSkin, kThumbsUp + kMediumSkin + "!", true},
      {kThumbsUp + kMediumSkin, kThumbsUp, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hasNormalizedPrefix(c.prefix, c.text), c.expected) << c.prefix << " | " << c.text;
}

// The Turkic locales lower "I" to a dotless letter, so "IIi" is the text that shows whether the
// ASCII shortcut is left out there.
TEST(SearchRankingTest, PlainASCIIFoldsAndMatchesAsICUDoes) {
  platform::testing::TestPlatform tp;
  const std::string texts[] = {"Blue Tooth",     "DISPLAY-ARRANGEMENT", "low_line x", "IIi",
                               "Tab\tCR\r\nEnd", "caf" + kComposedE,    "",           "  - _ "};
  for (const char* locale : {"en_US", "tr_TR", "az_AZ", "lt_LT", "de_DE"}) {
    // Must come before the folder is made, since the folder reads the locale once. One folder kept
    // across the loop would go on folding by an earlier locale while normalizedSearchKey follows
    // the new one.
    tp.setSetting("locale.identifier", locale);
    const SearchKeyFolder folder;
    for (const std::string& text : texts)
      EXPECT_EQ(folder.fold(text), normalizedSearchKey(text)) << locale << " | " << text;
  }
  // CR LF is one character; a prefix ending inside it is none.
  EXPECT_FALSE(hasNormalizedPrefix("a\r", "a\r\nb"));
  EXPECT_TRUE(hasNormalizedPrefix("a\r\n", "a\r\nb"));
  // Without a line feed after it, the carriage return is a whole character and may end a prefix.
  EXPECT_TRUE(hasNormalizedPrefix("a\r", "a\rb"));
  EXPECT_TRUE(hasNormalizedPrefix("a\n", "a\nb"));
}

TEST(SearchRankingTest, TiersAndTheirComparison) {
  platform::testing::TestPlatform tp;
  struct Case {
    std::string label, text;
    SearchMatchTier tier;
  };
  // Both sides are folded before they meet: case, separators and accents drop out, so "CRE" begins
  // the accented label although hasNormalizedPrefix alone keeps "e" and "é" apart.
  const Case cases[] = {
      {"Bluetooth", "blu", SearchMatchTier::begins},
      {"Night Blue", "blu", SearchMatchTier::contains},
      {"General", "blu", SearchMatchTier::neither},
      {"Wi-Fi", "wi fi", SearchMatchTier::begins},
      {"Caf" + kComposedE, "caf" + kDecomposedE, SearchMatchTier::begins},
      {"Cr" + kDecomposedE + "er", "CRE", SearchMatchTier::begins},
      // Only blanks, hyphens or underscores: an empty key, which every label begins with
      // and none contains.
      {"General", " -_", SearchMatchTier::begins},
  };
  for (const Case& c : cases) {
    const std::string key = normalizedSearchKey(c.text);
    EXPECT_EQ(searchMatchTier(SearchMatchLabel(c.label), key), c.tier) << c.label << " | " << c.text;
  }
  // The empty key is the one case where the tier is begins while the label does not contain the
  // key, so such rows add nothing to a section's count.
  EXPECT_FALSE(containsSearchKey(SearchMatchLabel("General"), ""));

  const SearchMatchLabel begins("Bluetooth"), contains("Night Blue"), neither("General");
  // The sign is the reverse of strcmp: 1 means that the first argument goes first.
  EXPECT_EQ(compareSearchMatches(begins, contains, "blu"), 1);
  EXPECT_EQ(compareSearchMatches(contains, begins, "blu"), -1);
  EXPECT_EQ(compareSearchMatches(contains, neither, "blu"), 1);
  EXPECT_EQ(compareSearchMatches(neither, SearchMatchLabel("Sound"), "blu"), 0);
}

// Rows that tier and count do not separate order by label.
TEST(SearchRankingTest, LabelsOrderByComposedCodePoints) {
  platform::testing::TestPlatform tp;
  // No label below contains "q" and both counts are 0, so tier and count tie and only the label
  // decides.
  auto labelPrecedes = [](const std::string& a, const std::string& b) {
    return searchResultPrecedes(SearchMatchLabel(a), 0, SearchMatchLabel(b), 0, "q");
  };
  EXPECT_TRUE(labelPrecedes("Zebra", "alpha"));
  EXPECT_FALSE(labelPrecedes("alpha", "Zebra"));
  // Asked both ways, because a sort needs equal labels to precede each other in neither direction.
  EXPECT_FALSE(labelPrecedes(kComposedE, kDecomposedE));
  EXPECT_FALSE(labelPrecedes(kDecomposedE, kComposedE));
  // Decomposed, "e" + mark would sort before "f"; composed, é (U+00E9) sorts after "z".
  EXPECT_TRUE(labelPrecedes("z", kDecomposedE));
  // Labels that differ only past their first eight bytes.
  EXPECT_TRUE(labelPrecedes("Bluetooth A", "Bluetooth B"));
  EXPECT_FALSE(labelPrecedes("Bluetooth B", "Bluetooth A"));
  // The length is given explicitly because a "\0" literal alone would make an empty string. A head
  // filled up with zeros cannot tell this byte from the label's end, so the full comparison must
  // put four bytes before five.
  EXPECT_TRUE(labelPrecedes("Blue", "Blue" + std::string(1, '\0')));
}

// An expected order lists input positions, not ranks: {1, 0} says that labels[1] comes first.
TEST(SearchRankingTest, ResultOrderIsTierThenCountThenLabelAndStable) {
  platform::testing::TestPlatform tp;
  struct Case {
    const char* name;
    std::vector<std::string> labels;
    std::vector<size_t> counts;
    std::string text;
    std::vector<size_t> order;
  };
  // In the first case "Bluetooth" begins with the key, "Night Blue" contains it and "General" does
  // neither, so the order is 2, 1, 0 even though "General" has the highest count, 9.
  const Case cases[] = {
      {"tier beats count", {"General", "Night Blue", "Bluetooth"}, {9, 5, 0}, "blu", {2, 1, 0}},
      {"count within a tier", {"Blue A", "Blue B"}, {1, 3}, "blu", {1, 0}},
      {"label on equal counts", {"alpha", "Zebra"}, {2, 2}, "x", {1, 0}},
      {"empty key: label alone", {"b", "a", "C"}, {0, 0, 0}, "- _", {2, 1, 0}},
      {"equal rows keep input order", {"Same", "Same", "Same"}, {1, 1, 1}, "sa", {0, 1, 2}},
      {"canonically equal labels keep input order", {kDecomposedE, kComposedE}, {0, 0}, "q", {0, 1}},
      {"one row", {"Only"}, {0}, "o", {0}},
      {"no rows", {}, {}, "o", {}},
  };
  const SearchKeyFolder folder;
  for (const Case& c : cases) {
    const std::string key = normalizedSearchKey(c.text);
    EXPECT_EQ(searchResultOrder(c.labels, c.counts, key), c.order) << c.name;
    // The same order from labels ranked ahead.
    std::string scratch;
    std::vector<SearchRankLabel> ranked;
    // The loop variable has to be a reference: each SearchRankLabel keeps a view of its label, and
    // a copy would be gone after one turn. The scratch string may be shared, as no folded form is
    // kept.
    for (const std::string& label : c.labels) ranked.emplace_back(label, key, folder, scratch);
    EXPECT_EQ(searchResultOrder(ranked, c.counts), c.order) << c.name << " (ranked ahead)";
  }
  EXPECT_TRUE(searchResultPrecedes(SearchMatchLabel("Zebra"), 1, SearchMatchLabel("alpha"), 1, "q"));
  EXPECT_FALSE(searchResultPrecedes(SearchMatchLabel("Same"), 1, SearchMatchLabel("Same"), 1, "q"));
}

TEST(SearchRankingTest, HitRowOrderIsTierThenLabelAndStable) {
  platform::testing::TestPlatform tp;
  struct Case {
    const char* name;
    std::vector<std::string> labels;
    std::string text;
    std::vector<size_t> order;
  };
  // Within one tier the composed bytes decide: "Blue a" leads because "B" is below "b", then "blue
  // a" comes before "blue b", giving 1, 2, 0.
  const Case cases[] = {
      {"tiers", {"Pair a device", "Turn Bluetooth off", "Bluetooth name"}, "blu", {2, 1, 0}},
      {"label within a tier", {"blue b", "Blue a", "blue a"}, "blu", {1, 2, 0}},
      {"arrival order on equal labels", {"Name", "Name"}, "x", {0, 1}},
      {"one row", {"Name"}, "x", {0}},
      {"upper case before lower case", {"alpha", "Zebra"}, "q", {1, 0}},
  };
  for (const Case& c : cases) {
    const std::string key = normalizedSearchKey(c.text);
    EXPECT_EQ(hitRowOrder(c.labels, key), c.order) << c.name;
    // The same order from labels ranked once against the key.
    const SearchKeyFolder folder;
    std::string scratch;
    std::vector<SearchRankLabel> ranked;
    for (const std::string& label : c.labels) ranked.emplace_back(label, key, folder, scratch);
    // Pointers are collected only once the vector is full, since a growing vector moves its
    // elements and would leave earlier pointers dangling.
    std::vector<const SearchRankLabel*> pointers;
    for (const SearchRankLabel& r : ranked) pointers.push_back(&r);
    EXPECT_EQ(hitRowOrder(pointers), c.order) << c.name;
  }
}

// A hit row's label ranked in place (without its folded form) gets the tier, the count
// and the composed label that its SearchMatchLabel gives.
TEST(SearchRankingTest, LabelsRankedInPlaceAsTheirFoldedFormsAre) {
  platform::testing::TestPlatform tp;
  // No expected tiers are written out here; SearchMatchLabel is the reference, and
  // TiersAndTheirComparison checks its answers against fixed values.
  const std::string labels[] = {"Bluetooth",        "Turn Blue-tooth off", "wi fi",      "Wi_Fi Options",
                                "night blue",       "a\r\nb",               "a\rb",       "xx a\r",
                                "caf" + kComposedE, "caf" + kDecomposedE, "Ice ICE ice", "",
                                " - _ ",            "Tab\there"};
  // The "-" folds to an empty key, which sends every label through that special case too.
  const std::string texts[] = {"blu", "wifi", "a\r", "fi", "ice", "caf" + kComposedE, "-", "x", "tooth off"};
  for (const char* locale : {"en_US", "tr_TR"}) {
    tp.setSetting("locale.identifier", locale);
    const SearchKeyFolder folder;
    // Shared by all labels and keys of a locale, so text left from a longer label would show up as
    // a wrong answer for a shorter one.
    std::string scratch;
    for (const std::string& text : texts) {
      const std::string key = folder.fold(text);
      for (const std::string& label : labels) {
        const SearchMatchLabel expected(label, folder);
        const SearchRankLabel ranked(label, key, folder, scratch);
        EXPECT_EQ(ranked.tier(), searchMatchTier(expected, key)) << locale << " | " << label << " | " << text;
        EXPECT_EQ(ranked.containsKey(), containsSearchKey(expected, key)) << locale << " | " << label << " | " << text;
        EXPECT_EQ(ranked.composed(), expected.composed) << locale << " | " << label;
      }
    }
  }
}

}  // namespace

}  // namespace mendrel
