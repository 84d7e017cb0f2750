/*
 * Checks folding, word and token splitting, UTF-8 truncation and the choice of a localized text.
 * Tables of expected results cover the behaviour callers see, and two tests hold the short Latin
 * paths against ICU's results for the same texts. The localization tests set up a TestPlatform and
 * change its language setting; one also changes the process environment and puts it back at the
 * end.
 */
#include "platform/search/Folding.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/search/QxLocalizedString.h"
#include "platform/testing/TestPlatform.h"

namespace platform::search {
namespace internal {
// Defined in Folding_icu.cpp and absent from the header, so the declaration is repeated here and
// must keep matching it.
std::vector<WordSpan> icuWordsForTesting(std::string_view utf8);
}
namespace {

TEST(Folding, FoldsCaseAndDiacriticsAsAsked) {
  struct Case {
    const char* in;
    FoldOptions options;
    const char* out;
  } cases[] = {
      {"Écran", {}, "ecran"},
      {"Écran", {true, false}, "écran"},
      {"Écran", {false, true}, "Ecran"},
      {"E\u0301cran", {false, false}, "Écran"},  // always NFC
      {"STRASSE", {}, "strasse"},
      {"straße", {}, "strasse"},
      {"straße", {true, false}, "strasse"},
      {"İstanbul", {}, "istanbul"},  // the fold's combining dot goes with d
      {"Ångström", {}, "angstrom"},
      {"Mixed ASCII Text", {true, false}, "mixed ascii text"},
  };
  for (const Case& c : cases) EXPECT_EQ(fold(c.in, c.options), c.out) << c.in;
}

// Turns offsets back into text, so that a failed comparison shows words and not numbers.
std::vector<std::string> texts(std::string_view s, const std::vector<WordSpan>& spans) {
  std::vector<std::string> out;
  for (const WordSpan& w : spans) out.emplace_back(s.substr(w.begin, w.end - w.begin));
  return out;
}

TEST(Folding, SplitsWordsAndTokens) {
  using V = std::vector<std::string>;
  EXPECT_EQ(texts("Display  Settings", words("Display  Settings")), (V{"Display", "Settings"}));
  // A hyphen joins nothing, so "Wi-Fi" is already two words; a dot or an apostrophe between
  // letters does join, and "iCloud.com" comes apart only when tokens are asked for.
  EXPECT_EQ(texts("Wi-Fi, Bluetooth", words("Wi-Fi, Bluetooth")), (V{"Wi", "Fi", "Bluetooth"}));
  EXPECT_EQ(texts("iCloud.com don't", words("iCloud.com don't")), (V{"iCloud.com", "don't"}));
  EXPECT_EQ(texts("iCloud.com key_name", words("iCloud.com key_name", WordSplit::Tokens)),
            (V{"iCloud", "com", "key", "name"}));
  EXPECT_EQ(texts("Réglages de l’écran", words("Réglages de l’écran")), (V{"Réglages", "de", "l’écran"}));
  EXPECT_EQ(texts("l’écran", words("l’écran", WordSplit::Tokens)), (V{"l", "écran"}));
}

// Latin text takes a short road; it must split exactly as the break iterator does.
TEST(Folding, LatinWordsMatchTheBreakIterator) {
  for (const char* s : {"Display Settings", "Wi-Fi, Bluetooth & VPN", "iCloud.com don't stop",
                        "3.14 1,000 a1b2 x:y", "key_name __init__", "  leading. trailing.  ", "a.b.c d'e'f",
                        "end.", "it's 12:30", "Réglages de l’écran", "Größe·Maß – «Ænde» ½ œuvre",
                        "naïve café, São Paulo", "l’ami 3’4", "Ĳssel Łódź ǅemal", "a b ¿qué?"}) {
    // Compares byte offsets, so a wrong boundary fails even where the number of words agrees.
    EXPECT_EQ(words(s), internal::icuWordsForTesting(s)) << s;
  }
}

TEST(Folding, LatinFoldsMatchICUOnWholeTexts) {
  for (const char* s :
       {"Réglages de l’écran", "GRÖSSE Maß Æon", "İstanbul ǅemal Ŀ", "Ångström ÿ Ÿ ß ẞ", "naïve café"}) {
    for (FoldOptions o : {FoldOptions{true, true}, FoldOptions{true, false}, FoldOptions{false, true},
                          FoldOptions{false, false}}) {
      // A combining mark sends the whole text through ICU.
      std::string viaIcu = fold(std::string(s) + " \u0301", o);
      std::string fast = fold(s, o);
      // The text sent through ICU has a space and a mark at its end, so only its beginning can
      // equal the short path's result. The space keeps the mark from composing with the last
      // letter.
      EXPECT_EQ(viaIcu.substr(0, fast.size()), fast) << s;
    }
  }
}

TEST(Folding, TruncatesOnCodePointBoundaries) {
  EXPECT_EQ(truncateUtf8("abc", 5), "abc");
  EXPECT_EQ(truncateUtf8("abé", 3), "ab");  // é is two bytes
  EXPECT_EQ(truncateUtf8("abé", 4), "abé");
}

TEST(LocalizedString, PicksTheReadersLanguageWithFallbacks) {
  testing::TestPlatform tp;
  // Matching ignores case and the kind of separator ("EN-gb" serves "en_GB"), and a region or
  // script falls back to its language ("de-AT" to "de"). With no entry for any of the reader's
  // languages, a default is taken: of "ja" and "de", a "fr" reader gets "de", which sorts first.
  struct Case {
    std::map<std::string, std::string> dict;
    const char* languages;
    const char* expected;
  } cases[] = {
      {{{"en", "Display"}, {"de", "Anzeige"}, {"de_AT", "Bildschirm"}}, "de-AT", "Bildschirm"},
      {{{"en", "Display"}, {"de", "Anzeige"}}, "de-AT", "Anzeige"},
      {{{"en", "Display"}, {"zh", "显示"}}, "zh_Hans", "显示"},
      {{{"en", "Display"}, {"de", "Anzeige"}}, "fr", "Display"},
      {{{"Base", "Base text"}, {"de", "Anzeige"}}, "fr", "Base text"},
      {{{"", "Plain"}, {"de", "Anzeige"}}, "fr", "Plain"},
      {{{"ja", "表示"}, {"de", "Anzeige"}}, "fr", "Anzeige"},  // first in sorted order
      {{{"en", "Display"}, {"fr", "Affichage"}}, "it, fr", "Affichage"},
      {{{"EN-gb", "Colour"}, {"en", "Color"}}, "en_GB", "Colour"},
      {{}, "en", ""},
  };
  for (const Case& c : cases) {
    tp.setSetting("locale.languages", c.languages);
    EXPECT_EQ(QxLocalizedString(c.dict).localizedString(), c.expected) << c.languages;
  }
}

TEST(LocalizedString, ReaderLanguagesFallBackToTheLocaleEnvironment) {
  testing::TestPlatform tp;
  // Copied, because the pointer from getenv may not outlive the setenv calls below. The flag on
  // the next line tells an unset variable from an empty one when it is restored.
  std::string saved = std::getenv("LC_ALL") ? std::getenv("LC_ALL") : "";
  bool had = std::getenv("LC_ALL") != nullptr;
  // The codeset and the modifier are dropped, so "de_AT.UTF-8@euro" reads as "de-AT"; the C and
  // POSIX locales count as English.
  for (auto [value, expected] : std::vector<std::pair<const char*, const char*>>{
           {"de_AT.UTF-8@euro", "de-AT"}, {"C", "en"}, {"POSIX", "en"}, {"fr", "fr"}}) {
    ::setenv("LC_ALL", value, 1);
    EXPECT_EQ(readerLanguages(), std::vector<std::string>{expected}) << value;
  }
  // LC_ALL still holds "fr" from the last round, so this also shows that the setting goes before
  // the environment.
  tp.setSetting("locale.languages", "it, en");
  EXPECT_EQ(readerLanguages(), (std::vector<std::string>{"it", "en"}));
  if (had) ::setenv("LC_ALL", saved.c_str(), 1);
  else ::unsetenv("LC_ALL");
}

}  // namespace
}  // namespace platform::search
