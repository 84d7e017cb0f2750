/*
 * Checks an in-memory search index against answers reached another way: a plain text comparison of
 * each item, an index built afresh from the same rows, and an image opened again from a copy of
 * its bytes. Items go in through add(), finish() ends the build, and lookups then name items by
 * ordinal, their position in the index. The data comes from std::mt19937 with fixed seeds, whose
 * output the C++ standard fixes, so a failure can be repeated; changing the number or order of
 * draws changes the data that follows.
 */
#include "platform/search/MemoryIndex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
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
    // A later part follows without a blank one time in four, so "Set" and "arg" can join to
    // "Setarg", where "arg" no longer starts a word. The test of i comes first, so the first part
    // draws no number for a separator.
    if (i > 0 && rng() % 4 != 0) s += ' ';
    s += parts[rng() % std::size(parts)];
  }
  return s;
}

TEST(MemoryIndex, CandidatesAgreeWithTheTextCheck) {
  std::mt19937 rng(11);
  std::vector<std::vector<std::string>> texts;  // per item: title texts, then keywords
  MemoryIndex index;
  // Items go in one by one, so item i gets ordinal i and row id i + 1; texts and found below are
  // both read by that ordinal.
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
            // t switches on word matching as well, as the query parser does, so a term built here
            // has the flags of a parsed one.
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
            // The query names no language, so a title matches when either of its two texts does.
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

  // There is no "de-CH" title, so the choice drops the region and takes "de"; the hit then carries
  // that one language and not the English text.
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
  // The title has no "fr", so the choice falls back to "en".
  MemoryIndex::Hit other = index.hits({.title = true, .languages = &french}).at(0);
  EXPECT_EQ(other->attributeSet.title, QxLocalizedString({{"en", "Display"}}));
  EXPECT_FALSE(other->attributeSet.displayName.has_value());
  EXPECT_EQ(held->attributeSet.title, QxLocalizedString({{"de", "Anzeige"}}));
  EXPECT_EQ(held->attributeSet.displayName, "Shown");
  // Without languages, every title.
  EXPECT_EQ(index.hits({.title = true}).at(0)->attributeSet.title, a.title);
  // An item counts as expired from the very second of its expiration on, not one second before.
  // The item without an expiration is not expired at that time.
  EXPECT_TRUE(index.expired(0, 9214646400.0));
  EXPECT_FALSE(index.expired(0, 9214646399.0));
  EXPECT_FALSE(index.expired(1, 9214646400.0));
  EXPECT_TRUE(index.anyExpired(9214646400.0));
  EXPECT_FALSE(index.anyExpired(9214646399.0));
}

// What the rows of the database hold: row id -> row.
using Rows = std::map<int64_t, StoredRow>;

// About one row in three gets a display name, three in four a domain, and one in five an
// expiration from 1000 to 1099. The random suffix usually gives a replaced row a new identifier
// too, so that a stale hit shows up.
StoredRow randomRow(std::mt19937& rng, int64_t id) {
  QxSearchableItemAttributeSet a("t");
  a.title = QxLocalizedString({{"en", randomText(rng)}, {"fr", randomText(rng)}});
  if (rng() % 3 == 0) a.displayName = randomText(rng);
  a.setValue(*keywordsKey(), std::vector<std::string>{randomText(rng)});
  StoredRow row;
  row.id = id;
  row.uniqueIdentifier = "u" + std::to_string(id) + "-" + std::to_string(rng() % 1000);
  if (rng() % 4 != 0) row.domain = row.uniqueIdentifier;
  if (rng() % 5 == 0) row.expiration = 1000.0 + static_cast<double>(rng() % 100);
  row.contentType = "t";
  row.record = encodeAttributes(a);
  return row;
}

std::unique_ptr<MemoryIndex> built(const Rows& rows) {
  auto index = std::make_unique<MemoryIndex>();
  // A std::map runs through its keys in ascending order, so the ordinal of a row in the new index
  // is its position among the rows.
  for (const auto& [id, r] : rows)
    index->add(id, r.uniqueIdentifier, r.domain ? std::optional<std::string_view>(*r.domain) : std::nullopt,
               r.expiration, r.contentType, r.record);
  index->finish();
  return index;
}

// The row ids of the candidates, in the order a query gives them.
std::vector<int64_t> candidateIds(const MemoryIndex& index, const QueryTerm& term, bool& decided) {
  // Row ids can be compared between two indexes; ordinals cannot, since an index changed in place
  // may number its items differently from a rebuilt one.
  std::vector<int64_t> out;
  index.candidates(term, decided).forEach([&](size_t o) {
    out.push_back(index.id(o));
    return true;
  });
  return out;
}

// Changes taken in place give what building the index again from the rows gives: the
// same candidates in the same order, the same hits and expirations.
TEST(MemoryIndex, ChangesTakenInPlaceAgreeWithARebuild) {
  std::mt19937 rng(5);
  Rows rows;
  for (int64_t id = 1; id <= 120; ++id) rows.emplace(id, randomRow(rng, id));
  MemoryIndex index;
  for (const auto& [id, r] : rows) index.add(id, r.uniqueIdentifier, r.domain, r.expiration, r.contentType, r.record);
  index.finish();
  std::vector<std::string> english = {"en"};
  const char* values[] = {"d", "disp", "ecr", "wi", "fi", "key_n", "strasse", "l", "3.1", "arg", "set", "display e", ""};
  const char* modifiers[] = {"cd", "cdwt", "c", "dw"};

  for (int round = 0; round < 40; ++round) {
    // Keyed by row id, so a row touched several times in a round yields one change with its last
    // state, and the changes reach apply() in ascending order of id. A row added and deleted in
    // the same round leaves a deletion of an id the index may not hold, which apply() has to
    // accept.
    std::map<int64_t, std::optional<StoredRow>> changes;
    // Needs at least one row, as a remainder by zero is undefined; the loop condition sees to that
    // before each edit.
    auto pickLive = [&]() { return std::next(rows.begin(), static_cast<long>(rng() % rows.size()))->first; };
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits && !rows.empty(); ++e) {
      switch (rng() % 4) {
        case 0: {  // replaced in its row
          int64_t id = pickLive();
          rows[id] = randomRow(rng, id);
          changes[id] = rows[id];
          break;
        }
        case 1: {  // deleted
          int64_t id = pickLive();
          rows.erase(id);
          changes[id] = std::nullopt;
          break;
        }
        case 2: {  // the last rows deleted, their ids given to new rows, as SQLite does
          // With 119 and 120 as the last rows, both are marked deleted and the case below then
          // adds 119 again: the round hands over a new row for 119 and a deletion for 120.
          for (int n = 0; n < 2 && !rows.empty(); ++n) {
            changes[rows.rbegin()->first] = std::nullopt;
            rows.erase(std::prev(rows.end()));
          }
          [[fallthrough]];
        }
        default: {  // added after the last row
          // The new id lies above each live row, where apply() has to take it. The case above may
          // have removed the last rows, and numbering then starts at 1 again.
          int64_t id = rows.empty() ? 1 : rows.rbegin()->first + 1;
          rows[id] = randomRow(rng, id);
          changes[id] = rows[id];
          break;
        }
      }
    }
    std::vector<ItemChange> taken;
    for (auto& [id, row] : changes) taken.push_back({id, row});
    std::string what;
    for (auto& c : taken) what += std::to_string(c.id) + (c.row ? "+ " : "- ");
    ASSERT_TRUE(index.apply(taken)) << "round " << round << ": " << what;

    std::unique_ptr<MemoryIndex> fresh = built(rows);
    for (const char* attribute : {"title", "keywords", "displayName"}) {
      for (const char* v : values) {
        for (const char* m : modifiers) {
          QueryTerm term;
          term.attribute = attribute;
          term.value = v;
          // Three terms in four or so are prefix terms. The draw comes from the generator that
          // also makes the edits, 156 times a round, so a longer list of values shifts the edits
          // of later rounds.
          term.prefix = rng() % 4 != 0;
          for (const char* c = m; *c != '\0'; ++c) {
            term.caseInsensitive |= *c == 'c';
            term.diacriticInsensitive |= *c == 'd';
            term.wordBased |= *c == 'w' || *c == 't';
            term.tokenized |= *c == 't';
          }
          bool decidedInPlace = false, decidedFresh = false;
          EXPECT_EQ(candidateIds(index, term, decidedInPlace), candidateIds(*fresh, term, decidedFresh))
              << "round " << round << ": " << attribute << " == \"" << v << "\"" << m;
          EXPECT_EQ(decidedInPlace, decidedFresh);
        }
      }
    }
    // Every live item once, in row order, with the hit and expiration of a rebuild.
    const MemoryIndex::Hits& hits = index.hits({.title = true, .displayName = true, .languages = &english});
    const MemoryIndex::Hits& freshHits = fresh->hits({.title = true, .displayName = true, .languages = &english});
    // Each random row has keywords, so this term, which sets no value, must bring up each live
    // row.
    QueryTerm everything;
    everything.attribute = "keywords";
    everything.caseInsensitive = everything.diacriticInsensitive = true;
    bool decided = false;
    std::vector<size_t> ordinals;
    index.candidates(everything, decided).forEach([&](size_t o) {
      ordinals.push_back(o);
      return true;
    });
    // An ASSERT, since the loop below takes one ordinal per row and would run past the end of a
    // shorter list.
    ASSERT_EQ(ordinals.size(), rows.size());
    size_t i = 0;
    for (const auto& [id, row] : rows) {
      // o is the row's ordinal in the changed index. i has moved on after this line, so i - 1 is
      // the row's position and with it the ordinal in the rebuilt index.
      size_t o = ordinals[i++];
      EXPECT_EQ(index.id(o), id);
      EXPECT_EQ(*hits.at(o), *freshHits.at(i - 1)) << "row " << id;
      for (double now : {1000.0, 1050.0, 2000.0}) EXPECT_EQ(index.expired(o, now), fresh->expired(i - 1, now));
    }
    for (double now : {1000.0, 1099.0, 2000.0}) {
      bool anyLive = false;
      for (size_t o : ordinals) anyLive |= index.expired(o, now);
      // Checked in one direction only: an expired live item must make anyExpired() true, but a
      // true answer without such an item is let pass. Expirations run from 1000 to 1099, so 1099
      // reaches the highest of them.
      EXPECT_TRUE(!anyLive || index.anyExpired(now));
    }
  }
}

// Row ids only grow, but a row that comes back under a lower id (after the rows above
// it were deleted) cannot take a place between kept rows.
TEST(MemoryIndex, ANewRowBeforeAKeptRowIsRefusedAndChangesNothing) {
  std::mt19937 rng(9);
  Rows rows;
  for (int64_t id : {1, 5, 10}) rows.emplace(id, randomRow(rng, id));
  std::unique_ptr<MemoryIndex> index = built(rows);
  QueryTerm all;
  all.attribute = "keywords";
  all.caseInsensitive = all.diacriticInsensitive = true;
  bool decided = false;
  // Row 3 would have to stand before the kept row 5. The ids checked afterwards still include 10,
  // so the deletion in the same batch is not carried out either: a batch is taken whole or not at
  // all.
  std::vector<ItemChange> changes = {{3, randomRow(rng, 3)}, {10, std::nullopt}};
  EXPECT_FALSE(index->apply(changes));
  EXPECT_EQ(candidateIds(*index, all, decided), (std::vector<int64_t>{1, 5, 10}));

  // Above every kept row it is taken, also when a deleted row held that id.
  changes = {{5, std::nullopt}, {10, std::nullopt}};
  ASSERT_TRUE(index->apply(changes));
  // Only row 1 is left by now, so 3 and 5 both lie above it.
  changes = {{3, randomRow(rng, 3)}, {5, randomRow(rng, 5)}};
  ASSERT_TRUE(index->apply(changes));
  EXPECT_EQ(candidateIds(*index, all, decided), (std::vector<int64_t>{1, 3, 5}));
}

class CopiedBytes final : public ImageBytes {
 public:
  // Rounds up to whole 8-byte words, which gives the copy the alignment of uint64_t: 13 bytes take
  // 2 words, while size_ keeps the 13.
  explicit CopiedBytes(const ImageBytes& from) : words_((from.size() + 7) / 8), size_(from.size()) {
    std::memcpy(words_.data(), from.data(), size_);
  }
  const uint8_t* data() const override { return reinterpret_cast<const uint8_t*>(words_.data()); }
  size_t size() const override { return size_; }
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(words_.data()); }
  // Shortens only the reported size and leaves the words alone. n must not exceed size_, or the
  // unsigned subtraction wraps round.
  void cut(size_t n) { size_ -= n; }

 private:
  std::vector<uint64_t> words_;
  size_t size_;
};

// Runs a few lookups and makes every hit, as a query would.
size_t readAll(MemoryIndex& index) {
  // Counts an item once for each lookup that finds it, so the sum can exceed the number of items;
  // it serves to compare two indexes.
  size_t found = 0;
  const MemoryIndex::Hits& hits = index.hits({.title = true, .displayName = true});
  for (const char* v : {"d", "wi", "ecran", ""}) {
    QueryTerm term;
    term.attribute = v[0] == 'w' ? "keywords" : "title";
    term.value = v;
    term.prefix = term.caseInsensitive = term.diacriticInsensitive = term.wordBased = term.tokenized = true;
    bool decided = false;
    index.candidates(term, decided).forEach([&](size_t o) {
      found += hits.at(o)->uniqueIdentifier.size() > 0 ? 1 : 0;
      return true;
    });
  }
  return found;
}

// An image read back from its bytes (as from its file) answers as the one built; bytes
// that are not a whole image, or that changed anywhere, are refused (and one that got
// through would still read only inside its bytes: the sanitizer builds see to that).
TEST(IndexImage, ReadBackFromItsBytesOrRefusedWhenDamaged) {
  std::mt19937 rng(3);
  IndexImage::Builder builder;
  for (int64_t id = 1; id <= 150; ++id) builder.add(randomRow(rng, id).view());
  std::shared_ptr<const IndexImage> image = builder.finish(77, 12);
  ASSERT_EQ(image->databaseId(), 77u);
  ASSERT_EQ(image->generation(), 12);

  std::shared_ptr<const IndexImage> copy = IndexImage::open(std::make_shared<CopiedBytes>(image->bytes()));
  ASSERT_TRUE(copy);
  MemoryIndex built(image), readBack(copy);
  EXPECT_EQ(readAll(readBack), readAll(built));
  // Rules out two indexes that agree only because both find nothing.
  EXPECT_GT(readAll(built), 0u);

  // Each call damages a new copy, so damages do not add up and the image itself stays whole. A
  // refusal shows as an empty pointer from open().
  auto damaged = [&](auto&& damage) {
    auto bytes = std::make_shared<CopiedBytes>(image->bytes());
    damage(*bytes);
    return IndexImage::open(std::move(bytes));
  };
  EXPECT_FALSE(damaged([](CopiedBytes& b) { b.cut(8); }));
  EXPECT_FALSE(damaged([](CopiedBytes& b) { b.cut(b.size() - 16); }));
  EXPECT_FALSE(damaged([](CopiedBytes& b) { b.bytes()[0] ^= 1; }));
  // A step of 7 moves through the bytes of 8-byte words: positions 8, 15, 22 and 29 are bytes 0,
  // 7, 6 and 5 of theirs.
  for (size_t at = 8; at < sizeof(IndexImage::Header); at += 7)
    EXPECT_FALSE(damaged([&](CopiedBytes& b) { b.bytes()[at] ^= 0x10; })) << "header byte " << at;
  size_t refused = 0;
  for (int i = 0; i < 400; ++i) {
    size_t at = sizeof(IndexImage::Header) + rng() % (image->bytes().size() - sizeof(IndexImage::Header));
    uint8_t flip = static_cast<uint8_t>(1u << (rng() % 8));
    auto opened = damaged([&](CopiedBytes& b) { b.bytes()[at] ^= flip; });
    if (!opened) {
      ++refused;
      continue;
    }
    MemoryIndex index(opened);
    readAll(index);
  }
  EXPECT_EQ(refused, 400u) << "a damaged image was taken";
}

}  // namespace
}  // namespace platform::search::internal
