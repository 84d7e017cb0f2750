/*
 * Builds and reads a search index held in one block of bytes. Builder::add turns a row into a
 * fixed-size record, strings, and postings (an item's ordinal and flags in one number) under the
 * keys KeyMaker makes; finish sorts the keys, groups the postings and lays out and seals the
 * sections. open accepts a block only once check has verified its hashes and structure, and
 * ordinalOf and collect then rely on that without testing bounds. Rows must be added in strictly
 * ascending id order, because ids are found by binary search.
 */
#include "platform/search/IndexImage.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/search/ItemCodec.h"

namespace platform::search::internal {
namespace {

constexpr char kMagic[8] = {'Q', 'X', 'I', 'N', 'D', 'E', 'X', '\0'};
// check accepts this number alone, so any change to the layout or to the meaning of a section
// needs a new one; older images are then refused instead of misread.
constexpr uint32_t kVersion = 3;  // 2: the body's hash; 3: row ids and expirations apart
// On a machine of the other byte order this reads as 0x04030201, and check refuses the image.
constexpr uint32_t kByteOrder = 0x01020304;
// Marks an absent string. Offsets have to stay below it, which check makes sure of by limiting the
// size of the string section.
constexpr uint32_t kNone = UINT32_MAX;

// The order of the sections in the block. The tables `parts` in finish and `sizes` in check are
// written in the same order and must change with it.
enum Section : int {
  kItems,
  kTitles,
  kStrings,
  kAttributes,
  kKeys,
  kKeyBytes,
  kPostings,
  kLetterSets,
  kLetterBits,
  kIds,
  kExpirations,
  kSectionCount
};
// IndexImage repeats some of these numbers under names of its own; a reordering that misses them
// does not compile.
static_assert(kIds == IndexImage::kIdSection && kExpirations == IndexImage::kExpirationSection);
static_assert(kTitles == IndexImage::kTitleSection && kStrings == IndexImage::kStringSection && kNone == IndexImage::kNoString);
static_assert(kSectionCount == IndexImage::kSectionCount);

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Rounds up: 64 items need one word, 65 need two, and none need none.
size_t wordsFor(size_t items) { return (items + 63) / 64; }

size_t padded(size_t n) { return (n + 7) & ~size_t(7); }

// The bytes of the attribute's id that open a key.
size_t attributePrefixLength(std::string_view key) {
  // An id is written seven bits to a byte, and the high bit says that more follow, so the first
  // byte without it is the last. The result is held to the key's length if the key ends early.
  size_t n = 0;
  while (n < key.size() && (static_cast<uint8_t>(key[n]) & 0x80) != 0) ++n;
  return std::min(n + 1, key.size());
}

size_t utf8SequenceLength(char lead) {
  auto b = static_cast<uint8_t>(lead);
  return b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
}

// The hash of an image's body: four lanes of 8-byte words mixed independently, so that
// it is not held to one chain of multiplications. Each step is a bijection of its lane,
// so a change within one word always shows.
uint64_t hashBody(const uint8_t* p, size_t n) {
  // Multiplying by an odd number and xoring with a right shift can both be undone modulo 2^64,
  // which makes each step a bijection.
  auto mix = [](uint64_t h, uint64_t v) {
    h = (h ^ v) * 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 31);
  };
  uint64_t a = 0x9E3779B97F4A7C15ull, b = 0xC2B2AE3D27D4EB4Full, c = 0x165667B19E3779F9ull,
           d = 0x27D4EB2F165667C5ull;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    uint64_t v[4];
    std::memcpy(v, p + i, sizeof v);
    a = mix(a, v[0]);
    b = mix(b, v[1]);
    c = mix(c, v[2]);
    d = mix(d, v[3]);
  }
  // What is left after the last full 32 bytes goes into the first lane. A last piece shorter than
  // eight bytes is padded with zeros.
  for (; i < n; i += 8) {
    uint64_t v = 0;
    std::memcpy(&v, p + i, std::min<size_t>(8, n - i));
    a = mix(a, v);
  }
  // The length is mixed in as well, so that bodies differing only in zeros at the end do not hash
  // alike through the padding. Nesting the lanes makes their order count.
  uint64_t h = mix(mix(mix(mix(n * 0x9E3779B97F4A7C15ull, a), b), c), d);
  return h ^ (h >> 29);
}

// The largest item ordinal of the postings, without a branch, so that the loop runs at
// the speed of memory (out of line: inlined into a large caller it is not vectorized).
[[gnu::noinline]] uint32_t largestOrdinal(const uint32_t* postings, size_t count) {
  // No postings also give 0, the same as postings of item 0 alone, so the caller has to test the
  // count first.
  int32_t largest = 0;  // an ordinal takes 27 bits
  for (size_t p = 0; p < count; ++p) {
    int32_t ordinal = static_cast<int32_t>(postings[p] >> kFlagBits);
    largest = ordinal > largest ? ordinal : largest;
  }
  return static_cast<uint32_t>(largest);
}

// Covers the header up to its `check` field, so everything ahead of that field must be final
// before the hash is taken.
uint64_t hashHeader(const IndexImage::Header& h) {
  return hashBytes(std::string_view(reinterpret_cast<const char*>(&h), offsetof(IndexImage::Header, check)), 0);
}

class HeapBytes final : public ImageBytes {
 public:
  // Rounded up to whole words and zeroed: the padding between sections is part of the hashed body,
  // so it needs defined contents. size() still reports the size asked for.
  explicit HeapBytes(size_t size) : words_((size + 7) / 8, 0), size_(size) {}
  const uint8_t* data() const override { return reinterpret_cast<const uint8_t*>(words_.data()); }
  size_t size() const override { return size_; }
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(words_.data()); }

 private:
  std::vector<uint64_t> words_;  // for the alignment of the sections
  size_t size_;
};

}  // namespace

// Writes the id in groups of seven bits, lowest first: 300 becomes AC 02. Five bytes hold any
// 32-bit id. No prefix is the beginning of another, so the keys of one attribute lie together when
// sorted, and a search by prefix cannot run into another attribute's keys. The result points into
// the caller's buffer.
std::string_view attributePrefix(uint32_t attribute, char (&buffer)[5]) {
  size_t n = 0;
  for (uint32_t v = attribute;; v >>= 7) {
    if (v < 0x80) {
      buffer[n++] = static_cast<char>(v);
      break;
    }
    buffer[n++] = static_cast<char>((v & 0x7F) | 0x80);
  }
  return std::string_view(buffer, n);
}

uint64_t hashBytes(std::string_view s, uint64_t seed) {
  // The length goes in first, because the last piece is padded with zeros and would otherwise hash
  // like a string that really ends in them.
  uint64_t h = seed ^ (s.size() * 0x9E3779B97F4A7C15ull);
  size_t i = 0;
  auto mix = [&h](uint64_t v) {
    h = (h ^ v) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  };
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t v;
    std::memcpy(&v, s.data() + i, 8);
    mix(v);
  }
  if (i < s.size()) {
    uint64_t v = 0;
    std::memcpy(&v, s.data() + i, s.size() - i);
    mix(v);
  }
  return h ^ (h >> 29);
}

// ---- StringTable

std::pair<uint32_t, bool> StringTable::intern(std::string& arena, std::string_view s, uint64_t hash) {
  // Growing ahead of the insertion keeps the table at most half full, so the probing below meets a
  // match or an empty slot and ends. The sizes are powers of two, which the mask needs.
  if (slots_.size() < 2 * (spans_.size() + 1)) grow();
  size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    // Slots hold the index plus one, so that a zeroed slot reads as empty and index 0 can still be
    // stored.
    if (slot.index == 0) {
      uint32_t index = static_cast<uint32_t>(spans_.size());
      spans_.emplace_back(static_cast<uint32_t>(arena.size()), static_cast<uint32_t>(s.size()));
      slot.hash = hash;
      slot.index = index + 1;
      slot.length = static_cast<uint32_t>(s.size());
      slot.offset = static_cast<uint32_t>(arena.size());
      // The first bytes are kept in the slot itself, so a short string is compared without a read
      // from the arena.
      std::memcpy(slot.head, s.data(), std::min(s.size(), sizeof slot.head));
      arena.append(s);
      return {index, true};
    }
    if (slot.hash == hash && slot.length == s.size() &&
        (s.size() <= sizeof slot.head ? std::memcmp(slot.head, s.data(), s.size()) == 0
                                      : std::memcmp(arena.data() + slot.offset, s.data(), s.size()) == 0))
      return {slot.index - 1, false};
  }
}

// Slots carry their hash, so moving them needs no look at the strings, and since all strings are
// distinct a free slot is all that is searched for. Indexes already handed out stay valid.
void StringTable::grow() {
  std::vector<Slot> bigger(std::max<size_t>(1024, slots_.size() * 2));
  size_t mask = bigger.size() - 1;
  for (const Slot& slot : slots_) {
    if (slot.index == 0) continue;
    size_t i = slot.hash & mask;
    while (bigger[i].index != 0) i = (i + 1) & mask;
    bigger[i] = slot;
  }
  slots_.swap(bigger);
}

// ---- KeyMaker

struct KeyMaker::Words {
  // What one distinct word of one attribute came to. Folding and splitting are done when it is
  // first met, and later mentions, in this item or another, reuse the result.
  struct Word {
    uint32_t key;          // the folded word
    uint32_t tokensBegin;  // into tokens: the keys of its tokens
    uint32_t tokenCount;
    bool singleToken;      // the word is one token, and its key says so
  };
  // Gives each distinct word an index, which is also its position in `words`; the two have to grow
  // together.
  StringTable table;       // attribute prefix + the word's bytes, in bytes
  std::string bytes;
  std::vector<Word> words;
  std::vector<uint32_t> tokens;

  // The texts of the item being added, then their words: all words of an item are
  // looked up together, so that the lookups overlap their waits for memory.
  struct Text {
    uint32_t attribute;
    std::string_view text;
  };
  // Refers to the scratch text by offset and not by pointer, because that text moves in memory
  // while it still grows.
  struct Pending {
    uint32_t keyOffset, keyLength;  // attribute prefix + the word's bytes, in scratch
    uint32_t text;
    uint32_t begin, end;
    uint64_t hash;
    uint8_t flags;
  };
  std::vector<Text> texts;
  std::vector<Pending> pending;
  std::string scratch;
  std::string key;
  std::vector<WordSpan> spans, tokenSpans;
};

KeyMaker::KeyMaker() : words_(std::make_unique<Words>()) {}
KeyMaker::~KeyMaker() = default;

// Keeps only a view, so the text has to stay in place until takeKeys has run.
void KeyMaker::addText(uint32_t attribute, std::string_view text) { words_->texts.push_back({attribute, text}); }

// The text is cut to kKeyTextBytes, so words that agree that far share one key and a match on it
// says nothing about the rest. An empty text gives the bare prefix of the attribute.
uint32_t KeyMaker::keyOf(uint32_t attribute, std::string_view folded) {
  Words& w = *words_;
  char buffer[5];
  w.key.assign(attributePrefix(attribute, buffer));
  w.key.append(truncateUtf8(folded, kKeyTextBytes));
  return keys_.intern(keyBytes_, w.key, hashBytes(w.key, 0)).first;
}

// Works in two passes: the first finds the words of all texts and hashes them, the second looks
// them up. The result may name a key more than once, which finish merges. It is a reference to a
// member that the next call overwrites.
const std::vector<std::pair<uint32_t, uint8_t>>& KeyMaker::takeKeys() {
  Words& w = *words_;
  out_.clear();
  w.pending.clear();
  w.scratch.clear();
  for (uint32_t t = 0; t < w.texts.size(); ++t) {
    auto [attribute, text] = w.texts[t];
    char buffer[5];
    std::string_view prefix = attributePrefix(attribute, buffer);
    w.spans.clear();
    appendWords(text, w.spans);
    // A text that is empty or opens with a space or punctuation has no word at offset 0 to carry
    // kWhole, so the attribute's bare key carries it.
    if (w.spans.empty() || w.spans[0].begin != 0) out_.emplace_back(keyOf(attribute, {}), kWhole);
    for (const WordSpan& s : w.spans) {
      uint8_t flags = kWord;
      // In "Display Settings" the first word gets kWord and kWhole and the second only kWord; in
      // the text "Display" the one word gets kSole too.
      if (s.begin == 0) flags |= kWhole;
      if (s.begin == 0 && s.end == text.size()) flags |= kSole;
      uint32_t offset = static_cast<uint32_t>(w.scratch.size());
      w.scratch.append(prefix);
      w.scratch.append(text.substr(s.begin, s.end - s.begin));
      uint32_t length = static_cast<uint32_t>(w.scratch.size()) - offset;
      uint64_t hash = hashBytes(std::string_view(w.scratch).substr(offset, length), 1);
      w.table.prefetch(hash);
      w.pending.push_back({offset, length, t, static_cast<uint32_t>(s.begin), static_cast<uint32_t>(s.end), hash, flags});
    }
  }
  // The scratch text no longer grows here, so views into it hold for the whole pass.
  for (const Words::Pending& p : w.pending) {
    std::string_view memoKey = std::string_view(w.scratch).substr(p.keyOffset, p.keyLength);
    auto [index, isNew] = w.table.intern(w.bytes, memoKey, p.hash);
    if (isNew) {
      uint32_t attribute = w.texts[p.text].attribute;
      std::string_view raw = w.texts[p.text].text.substr(p.begin, p.end - p.begin);
      Words::Word word{};
      // The memo goes by the word as written, the key by its folded form: "Display" and "DISPLAY"
      // are two memo entries with the same key.
      word.key = keyOf(attribute, fold(raw));
      w.tokenSpans.clear();
      appendTokens(raw, WordSpan{0, raw.size()}, w.tokenSpans);
      // The one token must also cover the whole word. "__init__" has a single token, "init", but
      // that is a different text and needs its own key.
      word.singleToken = w.tokenSpans.size() == 1 && w.tokenSpans[0] == WordSpan{0, raw.size()};
      word.tokensBegin = static_cast<uint32_t>(w.tokens.size());
      if (!word.singleToken)
        for (const WordSpan& t : w.tokenSpans)
          w.tokens.push_back(keyOf(attribute, fold(raw.substr(t.begin, t.end - t.begin))));
      word.tokenCount = static_cast<uint32_t>(w.tokens.size()) - word.tokensBegin;
      w.words.push_back(word);
    }
    const Words::Word& word = w.words[index];
    // One entry with both flags serves here in place of two under the same key.
    if (word.singleToken) {
      out_.emplace_back(word.key, p.flags | kToken);
      continue;
    }
    out_.emplace_back(word.key, p.flags);
    // Parts of a word do not take over its flags: "iCloud.com" files "icloud.com" as a word and
    // "icloud" and "com" as tokens only.
    for (uint32_t t = 0; t < word.tokenCount; ++t) out_.emplace_back(w.tokens[word.tokensBegin + t], kToken);
  }
  // The views belong to the item just handled and must not be read with the next one.
  w.texts.clear();
  return out_;
}

// ---- The layout

static_assert(sizeof(IndexImage::Header) % 8 == 0);

struct IndexImage::Title {
  uint32_t language, text;
};
struct IndexImage::Attribute {
  uint32_t name, id;
};
// One more than there are keys: a key's bytes and postings end where the next's begin.
struct IndexImage::Key {
  uint32_t bytesBegin, postingsBegin;
};
// Sorted by their key (an attribute's prefix and one letter).
struct IndexImage::LetterSet {
  uint32_t key, unused;
};

std::string_view IndexImage::longString(uint32_t offset) const {
  const auto* strings = section<uint8_t>(kStrings);
  const uint64_t size = header().stringBytes;
  uint64_t n = 0;
  for (int shift = 0;; shift += 7) {
    // The length before a string has at most five bytes of seven bits, so the shift ends at 28. An
    // offset or a length that runs out of the section gives an empty view; check leaves this test
    // to the reading of each string.
    if (offset >= size || shift > 28) return {};
    uint8_t b = strings[offset++];
    n |= uint64_t(b & 0x7F) << shift;
    if ((b & 0x80) == 0) break;
  }
  // The offset has been moved past the length and is at most `size`, so the subtraction cannot
  // wrap.
  if (n > size - offset) return {};
  return std::string_view(reinterpret_cast<const char*>(strings + offset), n);
}

std::optional<std::string_view> IndexImage::domain(const Item& item) const {
  // A domain has no length in front of its bytes: the item holds it, and check has tested both
  // against the string section.
  if (item.domain == kNone) return std::nullopt;
  return std::string_view(section<char>(kStrings) + item.domain, item.domainLength);
}

// Takes k below the number of keys; the end of the last key comes from the extra entry behind it.
std::string_view IndexImage::keyAt(size_t k) const {
  const Key* keys = section<Key>(kKeys);
  return std::string_view(section<char>(kKeyBytes) + keys[k].bytesBegin, keys[k + 1].bytesBegin - keys[k].bytesBegin);
}

// ---- Building

struct IndexImage::Builder::State {
  KeyMaker keys;
  std::vector<std::pair<uint32_t, uint32_t>> entries;  // key index, ordinal << kFlagBits | flags
  std::vector<Item> items;
  std::vector<int64_t> ids;
  std::vector<double> expirations;
  std::vector<Title> titles;
  // Strings are laid out by what reads them, so that the reads of one field over many
  // hits run through memory in order and meet nothing else: first what is shared and
  // the rest (names, URLs, display names), then every identifier, every domain, and
  // the titles of each language. Offsets are into their region until `finish`.
  enum Region : uint32_t { kRest, kIdentifiers, kDomains, kTitles };
  // Holds the fixed regions only; title regions are added behind them as languages turn up, so the
  // first gets the number kTitles.
  std::vector<std::string> regions = std::vector<std::string>(kTitles);
  std::vector<uint32_t> titleRegions;  // by title
  std::unordered_map<uint32_t, uint32_t> languageRegions;  // language (shared) -> region
  std::unordered_map<std::string, uint32_t> shared;  // strings many items share
  std::vector<std::pair<std::string, uint32_t>> attributes;
  std::string lastCustomKey;
  uint32_t lastCustomAttribute = 0;
  uint32_t lastContentType = kNone, lastThumbnail = kNone;
  std::string lastContentTypeText, lastThumbnailText;
  // Remains infinite when no item expires, so a comparison with any finite time needs no special
  // case.
  double earliestExpiration = HUGE_VAL;

  // Writes the length in groups of seven bits, lowest first, then the bytes, as longString reads
  // them: 200 bytes are preceded by C8 01. Offsets have 32 bits, so the strings together must fit
  // in them.
  uint32_t own(std::string_view s, uint32_t region = kRest) {
    std::string& strings = regions[region];
    uint32_t at = static_cast<uint32_t>(strings.size());
    size_t n = s.size();
    while (n >= 0x80) {
      strings += static_cast<char>((n & 0x7F) | 0x80);
      n >>= 7;
    }
    strings += static_cast<char>(n);
    strings.append(s);
    return at;
  }
  // Bytes alone, their length kept by who refers to them.
  uint32_t ownBytes(std::string_view s, uint32_t region) {
    std::string& strings = regions[region];
    uint32_t at = static_cast<uint32_t>(strings.size());
    strings.append(s);
    return at;
  }
  uint32_t titleRegion(uint32_t language) {
    auto [it, inserted] = languageRegions.try_emplace(language, static_cast<uint32_t>(regions.size()));
    // Adding a region can move the others in memory, so regions are passed around by number and
    // not by reference.
    if (inserted) regions.emplace_back();
    return it->second;
  }
  // Stores a repeated string once, in the first region, and gives the same offset each time.
  uint32_t ownShared(std::string_view s) {
    auto [it, inserted] = shared.try_emplace(std::string(s), 0);
    if (inserted) it->second = own(s);
    return it->second;
  }
  // Ids count up from 1 in the order in which names are first seen; 0 is no id, and check refuses
  // it. A known name gets the id it had.
  uint32_t attributeId(std::string_view name) {
    for (const auto& [n, id] : attributes)
      if (n == name) return id;
    attributes.emplace_back(std::string(name), static_cast<uint32_t>(attributes.size() + 1));
    return attributes.back().second;
  }
};

IndexImage::Builder::Builder() : s_(std::make_unique<State>()) {
  // The attributes every item may have come first.
  s_->attributeId("title");
  s_->attributeId("contentDescription");
  s_->attributeId("displayName");
}
IndexImage::Builder::~Builder() = default;

namespace {
// These have to be the ids the constructor hands out with its calls to attributeId, in the same
// order.
constexpr uint32_t kTitleAttribute = 1, kDescriptionAttribute = 2, kDisplayNameAttribute = 3;
}

// The item's ordinal is its position among the rows added, the same in items, ids and expirations,
// so each of these gets exactly one entry per call. The row's record must stay in place until its
// keys have been taken, since the texts are kept as views.
void IndexImage::Builder::add(const ItemRow& row) {
  State& s = *s_;
  uint32_t ordinal = static_cast<uint32_t>(s.items.size());
  Item item{};
  s.ids.push_back(row.id);
  // An item without an expiration stores 0, and kHasExpiration is what tells it from one that
  // expires at 0.
  s.expirations.push_back(row.expiration.value_or(0));
  item.uniqueIdentifier = s.own(row.uniqueIdentifier, State::kIdentifiers);
  item.domain = row.domain ? s.ownBytes(*row.domain, State::kDomains) : kNone;
  item.domainLength = row.domain ? static_cast<uint32_t>(row.domain->size()) : 0;
  item.url = item.thumbnail = item.displayName = kNone;
  if (row.expiration) {
    item.flags |= kHasExpiration;
    s.earliestExpiration = std::min(s.earliestExpiration, *row.expiration);
  }
  // Most items share their content type and thumbnail with the one before.
  if (s.lastContentType == kNone || s.lastContentTypeText != row.contentType) {
    s.lastContentType = s.ownShared(row.contentType);
    s.lastContentTypeText.assign(row.contentType);
  }
  item.contentType = s.lastContentType;
  // The titles of an item lie in a row from here on, so a start and a count are enough to find
  // them.
  item.titleBegin = static_cast<uint32_t>(s.titles.size());

  struct Reader final : RecordVisitor {
    State& s;
    Item& item;
    Reader(State& s, Item& item) : s(s), item(item) {}
    void localized(Field f) override {
      // Set by the field itself and not by its translations, so a title without any still counts
      // as present.
      if (f == Field::Title) item.flags |= kHasTitle;
    }
    void localization(Field f, std::string_view lang, std::string_view text) override {
      if (f == Field::Title) {
        // The count has 16 bits. Titles past 65535 are not stored, but their text is still indexed
        // below.
        if (item.titleCount < UINT16_MAX) {
          uint32_t language = s.ownShared(lang);
          uint32_t region = s.titleRegion(language);
          s.titles.push_back({language, s.own(text, region)});
          s.titleRegions.push_back(region);
          ++item.titleCount;
        }
        s.keys.addText(kTitleAttribute, text);
      } else if (f == Field::Description) {
        s.keys.addText(kDescriptionAttribute, text);
      }
    }
    void text(Field f, std::string_view t) override {
      switch (f) {
        case Field::DisplayName:
          item.displayName = s.own(t);
          s.keys.addText(kDisplayNameAttribute, t);
          break;
        case Field::Thumbnail:
          if (s.lastThumbnail == kNone || s.lastThumbnailText != t) {
            s.lastThumbnail = s.ownShared(t);
            s.lastThumbnailText.assign(t);
          }
          item.thumbnail = s.lastThumbnail;
          break;
        case Field::URL: item.url = s.own(t); break;
        default: break;
      }
    }
    void customText(std::string_view key, std::string_view t) override {
      // Texts of one key often come one after another, and remembering the last key spares the
      // walk through the list of attributes.
      if (key != s.lastCustomKey) {
        s.lastCustomKey.assign(key);
        s.lastCustomAttribute = s.attributeId(key);
      }
      s.keys.addText(s.lastCustomAttribute, t);
    }
  } reader(s, item);
  visitRecord(row.record, reader);
  // The ordinal takes the high bits and the flags the low ones, so postings sort by item and the
  // flags of equal ordinals can be joined with a plain OR.
  for (auto [key, flags] : s.keys.takeKeys()) s.entries.emplace_back(key, (ordinal << kFlagBits) | flags);
  s.items.push_back(item);
}

std::shared_ptr<const IndexImage> IndexImage::Builder::finish(uint64_t databaseId, int64_t generation) {
  State& s = *s_;
  const KeyMaker& km = s.keys;
  size_t keyCount = km.keyCount();
  // Keys in byte order. Most keys differ in their first eight bytes, which compare
  // as one number.
  struct Sorted {
    uint64_t head;  // the first eight bytes, big-endian, zero-padded
    uint32_t key;
  };
  std::vector<Sorted> sorted(keyCount);
  for (uint32_t k = 0; k < keyCount; ++k) {
    std::string_view bytes = km.key(k);
    uint64_t head = 0;
    // Putting the first byte highest makes the numbers sort as the bytes do: "ab" becomes
    // 0x6162000000000000. Zero padding can make a short key equal to one that holds zero bytes,
    // and the full comparison below settles that along with longer ties.
    for (size_t i = 0; i < 8; ++i) head = head << 8 | (i < bytes.size() ? static_cast<uint8_t>(bytes[i]) : 0u);
    sorted[k] = {head, k};
  }
  std::sort(sorted.begin(), sorted.end(), [&](const Sorted& x, const Sorted& y) {
    return x.head != y.head ? x.head < y.head : km.key(x.key) < km.key(y.key);
  });
  std::vector<uint32_t> order(keyCount);
  for (uint32_t r = 0; r < keyCount; ++r) order[r] = sorted[r].key;
  sorted = {};
  // The inverse of `order`, from a key's first number to its sorted place. Keys made as c, a, b
  // give the order {1, 2, 0} and the ranks {2, 0, 1}.
  std::vector<uint32_t> rank(keyCount);
  for (uint32_t r = 0; r < keyCount; ++r) rank[order[r]] = r;

  // Postings grouped by key in sorted order, each key's in item order (the entries
  // came in item order); an item's mentions of one key become one posting.
  std::vector<uint32_t> start(keyCount + 1, 0);
  // Counts are put one place late, so that the running sum turns them into starting points: counts
  // of 2, 0 and 3 become {0, 2, 2, 5}. start[r] and start[r + 1] then enclose the postings of key
  // r.
  for (const auto& [k, posting] : s.entries) ++start[rank[k] + 1];
  for (size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
  std::vector<uint32_t> placed(s.entries.size());
  {
    // A copy moves forward as postings are placed, because `start` itself is read again below.
    // Entries of one key keep their order, which the merging of neighbours depends on.
    std::vector<uint32_t> next(start.begin(), start.end() - 1);
    for (const auto& [k, posting] : s.entries) placed[next[rank[k]]++] = posting;
  }
  s.entries = {};

  std::string keyBytes;
  std::vector<Key> keys;
  keys.reserve(keyCount + 1);
  std::vector<uint32_t> postings;
  postings.reserve(placed.size());
  for (uint32_t r = 0; r < keyCount; ++r) {
    keys.push_back({static_cast<uint32_t>(keyBytes.size()), static_cast<uint32_t>(postings.size())});
    keyBytes.append(km.key(order[r]));
    for (uint32_t i = start[r]; i < start[r + 1]; ++i) {
      uint32_t p = placed[i];
      // Mentions by one item are neighbours, so looking at the last posting is enough. The first
      // condition keeps a key's first posting from merging into the key before it when both belong
      // to the same item.
      if (postings.size() > keys.back().postingsBegin && (postings.back() >> kFlagBits) == (p >> kFlagBits))
        postings.back() |= p;
      else
        postings.push_back(p);
    }
  }
  // The extra entry that closes the last key. keyText and keyAt read keys[k + 1], so it has to be
  // there before either is used.
  keys.push_back({static_cast<uint32_t>(keyBytes.size()), static_cast<uint32_t>(postings.size())});
  placed = {};

  // For an attribute's prefix followed by one letter that begins many words or tokens:
  // the items where one does. A set takes an eighth of a byte per item; with this many
  // postings (four bytes each) it takes no more than half of what it saves walking.
  size_t itemCount = s.items.size();
  size_t words = wordsFor(itemCount);
  std::vector<LetterSet> letterSets;
  std::vector<uint64_t> letterBits;
  // With 1600 items the limit is 100 postings: they take 400 bytes, the set 200. The lower bound
  // of 1 applies to small indexes, where the division gives 0.
  size_t worthIt = std::max<size_t>(1, itemCount / 16);
  auto keyText = [&](size_t k) {
    return std::string_view(keyBytes).substr(keys[k].bytesBegin, keys[k + 1].bytesBegin - keys[k].bytesBegin);
  };
  for (size_t k = 0; k < keyCount;) {
    std::string_view bytes = keyText(k);
    size_t attribute = attributePrefixLength(bytes);
    if (bytes.size() <= attribute) {  // the key of texts that open with no word
      ++k;
      continue;
    }
    // Takes the whole first code point, two bytes for "é", but no more than the key has.
    size_t letter = std::min(bytes.size() - attribute, utf8SequenceLength(bytes[attribute]));
    std::string_view group = bytes.substr(0, attribute + letter);
    size_t end = k;
    // Sorted keys with the same beginning lie together, so the group ends at the first key that
    // differs. The key at k belongs to it, so `end` moves past k and the outer loop advances.
    for (; end < keyCount && startsWith(keyText(end), group); ++end) {}
    if (keys[end].postingsBegin - keys[k].postingsBegin >= worthIt) {
      // Groups come up in key order, so the sets are stored sorted, as letterSet's binary search
      // needs. Their names go among the strings, which must happen before the regions are joined.
      letterSets.push_back({s.own(group), 0});
      letterBits.resize(letterBits.size() + words, 0);
      // Taken after the resize, which can move the earlier sets in memory.
      uint64_t* bits = letterBits.data() + letterBits.size() - words;
      // The upper part of an ordinal picks the word and its low six bits the bit: item 70 is bit 6
      // of word 1.
      for (uint32_t p = keys[k].postingsBegin; p < keys[end].postingsBegin; ++p)
        if ((postings[p] & kWordOrToken) != 0) bits[postings[p] >> (kFlagBits + 6)] |= uint64_t(1) << ((postings[p] >> kFlagBits) & 63);
    }
    k = end;
  }

  std::vector<Attribute> attributes;
  for (const auto& [name, id] : s.attributes) attributes.push_back({s.own(name), id});

  // The regions of strings one after the other, and the offsets into them made offsets
  // into the whole.
  std::vector<uint32_t> base(s.regions.size());
  std::string strings;
  {
    size_t total = 0;
    for (const std::string& region : s.regions) total += region.size();
    strings.reserve(total);
  }
  for (size_t r = 0; r < s.regions.size(); ++r) {
    base[r] = static_cast<uint32_t>(strings.size());
    strings.append(s.regions[r]);
    // Each region is released once copied, so that two full copies of the strings are not held at
    // the same time.
    s.regions[r] = {};
  }
  // Other offsets need no change: URLs, thumbnails, display names, content types, languages, set
  // names and attribute names lie in the first region, which begins at 0. A string moved to
  // another region needs its base added here.
  for (Item& item : s.items) {
    item.uniqueIdentifier += base[State::kIdentifiers];
    if (item.domain != kNone) item.domain += base[State::kDomains];
  }
  for (size_t t = 0; t < s.titles.size(); ++t) s.titles[t].text += base[s.titleRegions[t]];

  // One block: the header, then every section at an offset of a multiple of eight.
  Header h{};
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.version = kVersion;
  h.byteOrder = kByteOrder;
  h.databaseId = databaseId;
  h.generation = generation;
  h.earliestExpiration = s.earliestExpiration;
  h.itemCount = static_cast<uint32_t>(itemCount);
  h.titleCount = static_cast<uint32_t>(s.titles.size());
  h.keyCount = static_cast<uint32_t>(keyCount);
  h.postingCount = static_cast<uint32_t>(postings.size());
  h.attributeCount = static_cast<uint32_t>(attributes.size());
  h.letterSetCount = static_cast<uint32_t>(letterSets.size());
  h.stringBytes = strings.size();
  h.keyBytes = keyBytes.size();
  // Listed in the order of Section, since the index of a part is its section number.
  struct Part {
    const void* data;
    size_t size;
  } parts[kSectionCount] = {
      {s.items.data(), s.items.size() * sizeof(Item)},
      {s.titles.data(), s.titles.size() * sizeof(Title)},
      {strings.data(), strings.size()},
      {attributes.data(), attributes.size() * sizeof(Attribute)},
      {keys.data(), keys.size() * sizeof(Key)},
      {keyBytes.data(), keyBytes.size()},
      {postings.data(), postings.size() * sizeof(uint32_t)},
      {letterSets.data(), letterSets.size() * sizeof(LetterSet)},
      {letterBits.data(), letterBits.size() * sizeof(uint64_t)},
      {s.ids.data(), s.ids.size() * sizeof(int64_t)},
      {s.expirations.data(), s.expirations.size() * sizeof(double)},
  };
  size_t at = padded(sizeof(Header));
  for (int i = 0; i < kSectionCount; ++i) {
    h.offsets[i] = at;
    at += padded(parts[i].size);
  }
  h.totalSize = at;
  auto block = std::make_shared<HeapBytes>(at);
  std::memcpy(block->bytes(), &h, sizeof h);
  // The data pointer of an empty vector may be null, which memcpy does not allow even for zero
  // bytes.
  for (int i = 0; i < kSectionCount; ++i)
    if (parts[i].size > 0) std::memcpy(block->bytes() + h.offsets[i], parts[i].data, parts[i].size);
  // Comes after the last write to the block, because a later change would no longer match the
  // hashes.
  seal(block->bytes(), at);
  s_ = std::make_unique<State>();
  return std::shared_ptr<const IndexImage>(new IndexImage(std::move(block)));
}

// ---- Reading

std::shared_ptr<const IndexImage> IndexImage::open(std::shared_ptr<const ImageBytes> bytes) {
  // The header is read in place, so there must be enough bytes for it and they must be aligned
  // before check can look at any field.
  if (!bytes || bytes->size() < sizeof(Header) ||
      reinterpret_cast<uintptr_t>(bytes->data()) % alignof(Header) != 0)
    return nullptr;
  std::shared_ptr<IndexImage> image(new IndexImage(std::move(bytes)));
  if (!image->check()) return nullptr;
  return image;
}

void IndexImage::seal(uint8_t* bytes, size_t size) {
  Header h;
  std::memcpy(&h, bytes, sizeof h);
  // Filled in before the header's own hash, which is taken last over the fields ahead of it.
  h.bodyCheck = hashBody(bytes + sizeof(Header), size - sizeof(Header));
  h.check = hashHeader(h);
  std::memcpy(bytes, &h, sizeof h);
}

bool IndexImage::check() const {
  static_assert(sizeof(Title) == 2 * sizeof(uint32_t));  // a hit's titles are read as pairs of numbers
  const Header& h = header();
  // The cheap comparisons come first, so a foreign or cut-off block is refused before the hash of
  // the body has to read all of it.
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.version != kVersion || h.byteOrder != kByteOrder ||
      h.totalSize != bytes_->size() || h.check != hashHeader(h) ||
      h.bodyCheck != hashBody(bytes_->data() + sizeof(Header), bytes_->size() - sizeof(Header)))
    return false;
  size_t words = wordsFor(h.itemCount);
  // Computed in 64 bits, since a 32-bit count times the size of a record can exceed 32 bits. The
  // letter sets need one row of `words` words each.
  const uint64_t sizes[kSectionCount] = {
      uint64_t(h.itemCount) * sizeof(Item),       uint64_t(h.titleCount) * sizeof(Title),
      h.stringBytes,                              uint64_t(h.attributeCount) * sizeof(Attribute),
      (uint64_t(h.keyCount) + 1) * sizeof(Key),   h.keyBytes,
      uint64_t(h.postingCount) * sizeof(uint32_t), uint64_t(h.letterSetCount) * sizeof(LetterSet),
      uint64_t(h.letterSetCount) * words * sizeof(uint64_t), uint64_t(h.itemCount) * sizeof(int64_t),
      uint64_t(h.itemCount) * sizeof(double)};
  uint64_t end = sizeof(Header);
  for (int i = 0; i < kSectionCount; ++i) {
    // Sections have to follow one another without overlap. The size is compared with the total
    // first, so that the subtraction after it cannot wrap.
    if (h.offsets[i] % 8 != 0 || h.offsets[i] < end || sizes[i] > h.totalSize || h.offsets[i] > h.totalSize - sizes[i])
      return false;
    end = h.offsets[i] + sizes[i];
  }
  if (h.stringBytes >= kNone || h.keyBytes >= UINT32_MAX) return false;

  // Strings are checked where they are read (`string`), domains here.
  const uint64_t stringBytes = h.stringBytes;
  const Item* all = items();
  const int64_t* ids = section<int64_t>(kIds);
  for (uint32_t o = 0; o < h.itemCount; ++o) {
    const Item& item = all[o];
    // Equal ids are refused too, since one id must lead to one ordinal. The domain and title
    // ranges are tested by subtracting from the limit after the start has been compared with it,
    // because adding start and length could overflow.
    if ((o > 0 && ids[o] <= ids[o - 1]) ||
        (item.domain != kNone && (item.domain > stringBytes || item.domainLength > stringBytes - item.domain)) ||
        item.titleBegin > h.titleCount || item.titleCount > h.titleCount - item.titleBegin)
      return false;
  }
  const Attribute* attributes = section<Attribute>(kAttributes);
  // An id below 2^28 fits in four groups of seven bits, so its prefix has at most four bytes.
  for (uint32_t a = 0; a < h.attributeCount; ++a)
    if (attributes[a].id == 0 || attributes[a].id >= (1u << 28)) return false;

  const Key* keys = section<Key>(kKeys);
  // With the first and last entries fixed here and none descending in the loop after this, every
  // key's range lies inside its section. Only then may keyAt be used.
  if (keys[0].bytesBegin != 0 || keys[0].postingsBegin != 0 || keys[h.keyCount].bytesBegin != h.keyBytes ||
      keys[h.keyCount].postingsBegin != h.postingCount)
    return false;
  for (uint32_t k = 0; k < h.keyCount; ++k)
    if (keys[k + 1].bytesBegin < keys[k].bytesBegin || keys[k + 1].postingsBegin < keys[k].postingsBegin) return false;
  // Strictly ascending keys are what the binary search in collect needs, and they rule out a key
  // that occurs twice.
  for (uint32_t k = 1; k < h.keyCount; ++k)
    if (!(keyAt(k - 1) < keyAt(k))) return false;
  // Every posting names an item.
  const uint32_t* postings = section<uint32_t>(kPostings);
  // Testing the largest ordinal covers all of them, so collect can set bits without a test for
  // each posting.
  if (h.postingCount > 0 && largestOrdinal(postings, h.postingCount) >= h.itemCount) return false;

  const LetterSet* sets = section<LetterSet>(kLetterSets);
  const uint64_t* bits = section<uint64_t>(kLetterBits);
  // The bits of the last word that stand for no item: with 70 items, bits 6 to 63. A multiple of
  // 64 has none and is handled apart, where the shift by 0 would mark the whole word.
  uint64_t tail = h.itemCount % 64 == 0 ? 0 : ~uint64_t(0) << (h.itemCount % 64);
  for (uint32_t i = 0; i < h.letterSetCount; ++i) {
    if (i > 0 && !(string(sets[i - 1].key) < string(sets[i].key))) return false;
    if (words > 0 && (bits[(i + 1) * words - 1] & tail) != 0) return false;  // no member past the items
  }
  return true;
}

// Gives nullopt for an id the image does not hold.
std::optional<size_t> IndexImage::ordinalOf(int64_t id) const {
  const int64_t* begin = section<int64_t>(kIds);
  const int64_t* end = begin + size();
  const int64_t* it = std::lower_bound(begin, end, id);
  if (it == end || *it != id) return std::nullopt;
  return static_cast<size_t>(it - begin);
}

// The ordinal must be below size(). The titles are cleared first, so one ItemView can be filled
// again for hit after hit.
void IndexImage::item(size_t ordinal, ItemView& out) const {
  const Item& item = items()[ordinal];
  auto optional = [&](uint32_t offset) -> std::optional<std::string_view> {
    if (offset == kNone) return std::nullopt;
    return string(offset);
  };
  out.id = id(ordinal);
  out.uniqueIdentifier = string(item.uniqueIdentifier);
  out.domain = domain(item);
  out.url = optional(item.url);
  out.thumbnail = optional(item.thumbnail);
  out.displayName = optional(item.displayName);
  out.contentType = string(item.contentType);
  // Has to be read together with the expiration, which is 0 when there is none.
  out.hasExpiration = (item.flags & kHasExpiration) != 0;
  out.expiration = section<double>(kExpirations)[ordinal];
  out.hasTitle = (item.flags & kHasTitle) != 0;
  out.titles.clear();
  const Title* titles = section<Title>(kTitles) + item.titleBegin;
  for (uint16_t t = 0; t < item.titleCount; ++t) out.titles.emplace_back(string(titles[t].language), string(titles[t].text));
}

std::vector<std::pair<std::string, uint32_t>> IndexImage::attributes() const {
  std::vector<std::pair<std::string, uint32_t>> out;
  const Attribute* a = section<Attribute>(kAttributes);
  for (uint32_t i = 0; i < header().attributeCount; ++i) out.emplace_back(std::string(string(a[i].name)), a[i].id);
  return out;
}

// Null means that there is no ready-made set, because the lookup does not allow one or its letter
// has too few postings to have earned one. That is not the same as no match, and collect can still
// find the items.
const uint64_t* IndexImage::letterSet(const KeyLookup& lookup) const {
  if (!lookup.mayUseLetterSet()) return nullptr;
  const LetterSet* sets = section<LetterSet>(kLetterSets);
  const LetterSet* end = sets + header().letterSetCount;
  const LetterSet* it = std::lower_bound(sets, end, std::string_view(lookup.key), [this](const LetterSet& s, std::string_view key) {
    return string(s.key) < key;
  });
  if (it == end || string(it->key) != lookup.key) return nullptr;
  // All sets have the same length, so the position of the name among the sets gives the position
  // of its bits.
  return section<uint64_t>(kLetterBits) + static_cast<size_t>(it - sets) * wordsFor(size());
}

// Adds to `bits` and clears nothing, so several lookups can be united in one set. The caller
// provides a word for every 64 items, rounded up.
void IndexImage::collect(const KeyLookup& lookup, std::vector<uint64_t>& bits) const {
  const Key* keys = section<Key>(kKeys);
  const uint32_t* postings = section<uint32_t>(kPostings);
  size_t keyCount = header().keyCount;
  size_t lo = 0, hi = keyCount;
  std::string_view probe = lookup.key;
  // Finds the first key not below the probe. Keys that begin with the probe sort directly from
  // there on, so the walk below can stop at the first one that does not fit; an exact lookup takes
  // one key at most.
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (keyAt(mid) < probe)
      lo = mid + 1;
    else
      hi = mid;
  }
  for (size_t k = lo; k < keyCount; ++k) {
    std::string_view bytes = keyAt(k);
    if (lookup.equal ? bytes != probe : !startsWith(bytes, probe)) break;
    const uint32_t* p = postings + keys[k].postingsBegin;
    const uint32_t* end = postings + keys[k + 1].postingsBegin;
    for (; p != end; ++p) {
      uint32_t posting = *p;
      // One flag in common with the mask is enough for the posting to count.
      if ((posting & lookup.mask) == 0) continue;
      uint32_t ordinal = posting >> kFlagBits;
      bits[ordinal >> 6] |= uint64_t(1) << (ordinal & 63);
    }
  }
}

}  // namespace platform::search::internal
