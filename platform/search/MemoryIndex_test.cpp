#include "platform/search/MemoryIndex.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/search/ItemCodec.h"

namespace platform::search::internal {
namespace {

std::shared_ptr<QxCustomAttributeKey> keywordsKey() {
  return QxCustomAttributeKey::make("keywords", {.searchable = true, .multiValued = true});
}

// Texts from a few words that share prefixes, with case, diacritics, punctuation and
// joined tokens, so that many keys begin alike and words repeat across items.
std::string randomText(std::mt19937& rng) {
  static const char* parts[] = {"Display",    "disp",     "Écran",  "ecran",   "écrans",  "Wi-Fi", "wifi",
                                "iCloud.com", "key_name", "Straße", "STRASSE", "l’écran", "don't", "3.14",
                                "  ",         ", ",       "(x)",    "Ärger",   "arg",     "Set",   "setting"};
  std::string s;
  int n = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < n; ++i) {
    if (i > 0 && rng() % 4 != 0) s += ' ';
    s += parts[rng() % std::size(parts)];
  }
  return s;
}

TEST(MemoryIndex, CandidatesAgreeWithTheTextCheck) {
  std::mt19937 rng(11);
  std::vector<std::vector<std::string>> texts;  // per item: title texts, then keywords
  MemoryIndex index;
  for (int i = 0; i < 150; ++i) {
    QxSearchableItemAttributeSet a("t");
    std::string en = randomText(rng), fr = randomText(rng), kw = randomText(rng);
    a.title = QxLocalizedString({{"en", en}, {"fr", fr}});
    a.setValue(*keywordsKey(), std::vector<std::string>{kw});
    texts.push_back({en, fr, kw});
    index.add(i + 1, "u" + std::to_string(i), std::nullopt, std::nullopt, "t", encodeAttributes(a));
  }
  index.finish();

  const char* values[] = {"d",    "disp",      "display", "e",          "ecr",  "écr",   "ecran",   "wi",
                          "wi-f", "fi",        "com",     "icloud.com", "name", "key_n", "strasse", "straße",
                          "l",    "l’é",       "don",     "don't",      "3",    "3.1",   "arg",     "ärg",
                          "set",  "display e", "",        " ",          "(x",   "x"};
  const char* modifiers[] = {"", "c", "cd", "cdw", "cdwt", "dw", "t"};
  for (const char* attribute : {"title", "keywords"}) {
    for (const char* v : values) {
      for (const char* m : modifiers) {
        for (bool prefix : {true, false}) {
          QueryTerm term;
          term.attribute = attribute;
          term.value = v;
          term.prefix = prefix;
          for (const char* c = m; *c != '\0'; ++c) {
            term.caseInsensitive |= *c == 'c';
            term.diacriticInsensitive |= *c == 'd';
            term.wordBased |= *c == 'w' || *c == 't';
            term.tokenized |= *c == 't';
          }
          bool decided = false;
          std::vector<bool> found(texts.size());
          index.candidates(term, decided).forEach([&](size_t o) {
            found[o] = true;
            return true;
          });
          for (size_t i = 0; i < texts.size(); ++i) {
            bool exact = false;
            if (std::string_view(attribute) == "title")
              exact = textMatches(texts[i][0], term) || textMatches(texts[i][1], term);
            else exact = textMatches(texts[i][2], term);
            bool candidate = found[i];
            std::string what = std::string(attribute) + " == \"" + v + (prefix ? "*" : "") + "\"" + m +
                               " on item " + std::to_string(i);
            // A candidate set may hold more than the matches, never less; a decided one
            // holds exactly the matches.
            if (exact) {
              EXPECT_TRUE(candidate) << what;
            }
            if (decided) {
              EXPECT_EQ(candidate, exact) << what;
            }
          }
        }
      }
    }
  }
}

TEST(MemoryIndex, HitsCarryWhatTheRecordHolds) {
  MemoryIndex index;
  QxSearchableItemAttributeSet a("com.x.type");
  a.title = QxLocalizedString({{"de", "Anzeige"}, {"en", "Display"}});
  a.displayName = "Shown";
  a.URL = "x-app://pane";
  a.thumbnailBundleID = "com.x";
  index.add(7, "x*title", std::string_view("x.title"), 9214646400.0, "com.x.type", encodeAttributes(a));
  index.add(9, "bare", std::nullopt, std::nullopt, "other",
            encodeAttributes(QxSearchableItemAttributeSet("other")));
  index.finish();
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index.id(1), 9);

  std::vector<std::string> german = {"de-CH"};
  const MemoryIndex::Hits& forGerman = index.hits({.title = true, .displayName = true, .languages = &german});
  MemoryIndex::Hit held = forGerman.at(0);
  const QxSearchableItem& hit = *held;
  EXPECT_EQ(hit.uniqueIdentifier, "x*title");
  EXPECT_EQ(hit.domainIdentifier, "x.title");
  EXPECT_EQ(hit.attributeSet.contentType, "com.x.type");
  EXPECT_EQ(hit.expirationDate, distantFuture());
  EXPECT_EQ(hit.attributeSet.title, QxLocalizedString({{"de", "Anzeige"}}));
  EXPECT_EQ(hit.attributeSet.displayName, "Shown");
  EXPECT_EQ(hit.attributeSet.URL, "x-app://pane");
  EXPECT_EQ(hit.attributeSet.thumbnailBundleID, "com.x");
  EXPECT_EQ(*forGerman.at(1), QxSearchableItem("bare", std::nullopt, QxSearchableItemAttributeSet("other")));
  // The same record each time, not a copy.
  EXPECT_EQ(forGerman.at(0).get(), held.get());

  // Another reader, and attributes not asked for; a held hit stays as it was.
  std::vector<std::string> french = {"fr"};
  MemoryIndex::Hit other = index.hits({.title = true, .languages = &french}).at(0);
  EXPECT_EQ(other->attributeSet.title, QxLocalizedString({{"en", "Display"}}));
  EXPECT_FALSE(other->attributeSet.displayName.has_value());
  EXPECT_EQ(held->attributeSet.title, QxLocalizedString({{"de", "Anzeige"}}));
  EXPECT_EQ(held->attributeSet.displayName, "Shown");
  // Without languages, every title.
  EXPECT_EQ(index.hits({.title = true}).at(0)->attributeSet.title, a.title);
  EXPECT_TRUE(index.expired(0, 9214646400.0));
  EXPECT_FALSE(index.expired(0, 9214646399.0));
  EXPECT_FALSE(index.expired(1, 9214646400.0));
  EXPECT_TRUE(index.anyExpired(9214646400.0));
  EXPECT_FALSE(index.anyExpired(9214646399.0));
}

}  // namespace
}  // namespace platform::search::internal
