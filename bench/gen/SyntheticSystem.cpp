/*
 * Builds a reproducible set of extension bundles in memory and writes it to disk as property
 * lists. make draws every text from one generator, so the order of the draws is part of the
 * result: adding, removing or moving one shifts all that follow. write only reads the model and
 * looks up names, titles and keywords by a localization's position in System::localizations, so
 * those lists must be at least as long. Its files go through put, and the first failure ends the
 * run, leaving the files already written in place.
 */
#include "bench/gen/SyntheticSystem.h"

#include <cstdint>
#include <cstdio>
#include <iterator>

#include "platform/plist/Value.h"

namespace gen {
namespace {

namespace fs = std::filesystem;
namespace plist = platform::plist;

const char* const kLocalizations[] = {"en", "de", "fr", "es", "it", "nl", "sv", "pt_BR",
                                      "da", "fi", "nb", "pl", "cs", "tr", "ja", "zh-Hans"};
// Entries 0 to 3 share Anchor0 and 4 to 7 share Anchor1, so 40 entries make 10 anchors; the last
// group may be smaller.
constexpr int kEntriesPerAnchor = 4;

// A small deterministic generator (64-bit LCG), so the system does not depend on the
// standard library's distributions.
struct Rng {
  uint64_t state;
  uint32_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // With a modulus of 2^64 the low bits of an LCG repeat after short periods, so only the top 31
    // bits are used.
    return static_cast<uint32_t>(state >> 33);
  }
  // n must not be zero, as it is the divisor.
  uint32_t below(uint32_t n) { return next() % n; }
};

// Made-up words of two to four syllables, drawn in turn for every localization and now
// and then ending in a letter of that localization's own, so no two localizations share
// their texts.
std::string word(Rng& rng, size_t language) {
  static const char* const syllables[] = {"ka",  "lo",  "mi", "ren", "tas", "vel", "or",  "ni",
                                          "sun", "dra", "pe", "qui", "bor", "an",  "te",  "lis",
                                          "mon", "ga",  "fe", "rud", "xi",  "ho",  "zen", "ul"};
  static const char* const marks[] = {"",  "ä", "é", "o", "ñ", "i", "å", "ó",
                                      "æ", "y", "ø", "ł", "ř", "ş", "u", "e"};
  int count = 2 + static_cast<int>(rng.below(3));
  std::string w;
  // The bound must equal the number of syllables in the table.
  for (int i = 0; i < count; ++i) w += syllables[rng.below(24)];
  if (rng.below(4) == 0) w += marks[language % 16];
  return w;
}

std::string phrase(Rng& rng, size_t language, int words) {
  std::string out;
  for (int i = 0; i < words; ++i) {
    if (i > 0) out += ' ';
    std::string w = word(rng, language);
    // Plain ASCII arithmetic is enough because every syllable starts with a letter from a to z.
    if (i == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
    out += w;
  }
  return out;
}

std::optional<std::string> put(const fs::path& path, const plist::Value& value) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return path.parent_path().string() + ": " + ec.message();
  if (auto e = plist::writeFile(path, value)) return path.string() + ": " + e->localizedDescription;
  return std::nullopt;
}

}  // namespace

size_t maxLocalizations() { return std::size(kLocalizations); }

// localizations must not exceed maxLocalizations(), since the table is indexed unchecked. More
// extensions with the other sizes unchanged only append to the same system.
System make(int extensions, int entries, int localizations) {
  System s;
  for (int l = 0; l < localizations; ++l) s.localizations.emplace_back(kLocalizations[l]);
  Rng rng{0x5eed5eedULL};
  for (int e = 0; e < extensions; ++e) {
    char number[16];
    // The width is a minimum: 1 gives Ext0001 and 10000 gives Ext10000.
    std::snprintf(number, sizeof number, "Ext%04d", e + 1);
    Extension x;
    x.identifier = std::string("com.example.synthetic.") + number + "-Settings.extension";
    x.folder = std::string(number) + ".appex";
    x.termsName = number;
    for (int l = 0; l < localizations; ++l) x.names.push_back(phrase(rng, l, 2));
    for (int i = 0; i < entries; ++i) {
      Entry entry;
      entry.anchor = "Anchor" + std::to_string(i / kEntriesPerAnchor);
      for (int l = 0; l < localizations; ++l) {
        // The length, 3 to 5 words, is drawn before the words themselves.
        entry.titles.push_back(phrase(rng, l, 3 + static_cast<int>(rng.below(3))));
        entry.keywords.push_back(phrase(rng, l, 2));
      }
      x.entries.push_back(std::move(entry));
    }
    s.extensions.push_back(std::move(x));
  }
  return s;
}

std::optional<std::string> write(const System& system, const fs::path& root) {
  // A leading slash here would make the path absolute, and operator/ would then drop root.
  fs::path dir = root / "System/Library/Addonry/Extensions";
  for (const Extension& x : system.extensions) {
    fs::path bundle = dir / x.folder;
    plist::Dictionary settingsAttributes{{"searchTermsFileName", plist::Value(x.termsName)}};
    plist::Dictionary extensionAttributes{
        {"ExtensionPointIdentifier", plist::Value("com.velmora.settings.extension")},
        {"SettingsExtensionAttributes", plist::Value(settingsAttributes)}};
    plist::Dictionary info{{"JbBundleIdentifier", plist::Value(x.identifier)},
                           {"JbBundleName", plist::Value(x.termsName)},
                           {"JbBundleVersion", plist::Value("1.0")},
                           {"ExtensionAttributes", plist::Value(extensionAttributes)}};
    if (auto e = put(bundle / "Info.plist", plist::Value(info))) return e;

    // Each localization adds two files to the Info.plist, so 8 localizations make 17 files per
    // bundle.
    for (size_t l = 0; l < system.localizations.size(); ++l) {
      fs::path folder = bundle / "Localizations" / system.localizations[l];
      plist::Dictionary strings{{"JbBundleDisplayName", plist::Value(x.names[l])}};
      if (auto e = put(folder / "InfoPlist.strings", plist::Value(strings))) return e;

      // Anchor -> { localizableStrings: [ { title, index }, ... ] }, entries in order.
      plist::Dictionary terms;
      for (const Entry& entry : x.entries) {
        plist::Value& anchor = terms[entry.anchor];
        // The first entry of an anchor creates its empty array; later ones append to it.
        if (!anchor.dictionary())
          anchor = plist::Dictionary{{"localizableStrings", plist::Value(plist::Array{})}};
        plist::Dictionary entryDict{{"title", plist::Value(entry.titles[l])},
                                    {"index", plist::Value(entry.keywords[l])}};
        (*anchor.dictionary())["localizableStrings"].array()->push_back(entryDict);
      }
      // The file's stem must stay equal to searchTermsFileName in Info.plist.
      if (auto e = put(folder / (x.termsName + ".searchTerms"), plist::Value(terms))) return e;
    }
  }
  return std::nullopt;
}

}  // namespace gen
