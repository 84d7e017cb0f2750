#include "platform/search/MemoryIndex.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/search/Folding.h"
#include "platform/search/ItemCodec.h"

namespace platform::search::internal {
namespace {

// Folded texts are cut to this many bytes in the keys. Longer query values are
// narrowed by their first bytes and then checked against the stored text.
constexpr size_t kKeyTextBytes = 32;

// What a key stands for in one item's text: the word that opens the text (or, under
// the empty key, a text that opens with no word), a word, a token, the word that is
// the whole text. kEnd marks where words end when a text is cut into pieces.
enum UnitFlag : uint8_t { kWhole = 1, kWord = 2, kToken = 4, kSole = 8, kEnd = 16 };
// A posting: the item's ordinal, then those flags.
constexpr uint32_t kFlagBits = 5;

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

struct Boundary {
  size_t offset;
  uint8_t flags;
};

std::vector<Boundary> boundaries(std::string_view text, bool withTokens) {
  std::vector<WordSpan> ws = words(text, WordSplit::Words);
  std::vector<Boundary> b;
  b.reserve(ws.size() * 4 + 1);
  b.push_back({0, kWhole});
  for (const WordSpan& w : ws) {
    b.push_back({w.begin, kWord});
    b.push_back({w.end, kEnd});
  }
  if (withTokens) {
    for (const WordSpan& t : tokens(text, ws)) {
      b.push_back({t.begin, kToken});
      b.push_back({t.end, kEnd});
    }
  }
  std::sort(b.begin(), b.end(), [](const Boundary& x, const Boundary& y) { return x.offset < y.offset; });
  std::vector<Boundary> merged;
  merged.reserve(b.size());
  for (const Boundary& x : b) {
    if (!merged.empty() && merged.back().offset == x.offset) merged.back().flags |= x.flags;
    else merged.push_back(x);
  }
  return merged;
}

// A text cut at every boundary, each piece folded on its own, so that every unit (the
// text from a start, or from a start to an end) is a run of whole pieces.
struct Piece {
  std::string folded;
  uint8_t startFlags = 0;  // the units that begin where this piece begins
  bool endsWord = false;   // a word or token ends where this piece ends
};

std::vector<Piece> foldedPieces(std::string_view text, FoldOptions options, bool withTokens) {
  std::vector<Boundary> b = boundaries(text, withTokens);
  std::vector<Piece> out;
  out.reserve(b.size());
  for (size_t i = 0; i < b.size(); ++i) {
    size_t begin = b[i].offset;
    if (begin >= text.size() && begin != 0) break;
    size_t end = i + 1 < b.size() ? b[i + 1].offset : text.size();
    Piece p;
    p.folded = fold(text.substr(begin, end - begin), options);
    p.startFlags = b[i].flags & (kWhole | kWord | kToken);
    p.endsWord = i + 1 < b.size() && (b[i + 1].flags & kEnd) != 0;
    out.push_back(std::move(p));
  }
  return out;
}

// A fast hash of short byte strings.
uint64_t hashBytes(std::string_view s, uint64_t seed) {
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

}  // namespace

bool ItemSet::any() const {
  for (uint64_t w : words_)
    if (w != 0) return true;
  return false;
}

ItemSet& ItemSet::operator&=(const ItemSet& o) {
  for (size_t i = 0; i < words_.size(); ++i) words_[i] &= i < o.words_.size() ? o.words_[i] : 0;
  return *this;
}

ItemSet& ItemSet::operator|=(const ItemSet& o) {
  for (size_t i = 0; i < words_.size() && i < o.words_.size(); ++i) words_[i] |= o.words_[i];
  return *this;
}

// A table of byte strings kept back to back in an arena, found by open addressing.
// Values are the strings' indexes, in the order they were first added. Short strings
// also sit in their slot, so that finding one reads one place in memory.
class StringTable {
 public:
  // The index of `s` in `arena` (adding it when new), and whether it was new.
  std::pair<uint32_t, bool> intern(std::string& arena, std::string_view s, uint64_t hash) {
    if (slots_.size() < 2 * (spans_.size() + 1)) grow();
    size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.index == 0) {
        uint32_t index = static_cast<uint32_t>(spans_.size());
        spans_.emplace_back(static_cast<uint32_t>(arena.size()), static_cast<uint32_t>(s.size()));
        slot.hash = hash;
        slot.index = index + 1;
        slot.length = static_cast<uint32_t>(s.size());
        slot.offset = static_cast<uint32_t>(arena.size());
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

  // Where `intern` will look first for this hash.
  void prefetch(uint64_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
  }

  size_t size() const { return spans_.size(); }
  std::string_view at(const std::string& arena, uint32_t index) const {
    return std::string_view(arena).substr(spans_[index].first, spans_[index].second);
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    uint32_t index = 0;  // index + 1, or 0 when free
    uint32_t length = 0;
    uint32_t offset = 0;
    char head[12] = {};
  };

  void grow() {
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

  std::vector<std::pair<uint32_t, uint32_t>> spans_;  // offset and length, by index
  std::vector<Slot> slots_;
};

// What the index keeps while it is built: the keys, every (key, item, flags) in the
// order the items came, and for every distinct word of an attribute the keys it gives
// (a word's keys depend on its bytes alone, and texts repeat their words a lot).
struct MemoryIndex::Builder {
  StringTable keys;                                    // bytes in keyBytes_
  std::vector<std::pair<uint32_t, uint32_t>> entries;  // key index, ordinal << 5 | flags

  struct Word {
    uint32_t key;          // the folded word
    uint32_t tokensBegin;  // into wordTokens: the keys of its tokens
    uint32_t tokenCount;
    bool singleToken;  // the word is one token, and its key says so
  };
  StringTable words;  // attribute prefix + the word's bytes, in wordBytes
  std::string wordBytes;
  std::vector<Word> wordKeys;
  std::vector<uint32_t> wordTokens;

  // The texts of the item being added, then their words: all words of an item are
  // looked up together, so that the lookups overlap their waits for memory.
  struct Text {
    uint32_t attribute;
    std::string_view text;
  };
  struct PendingWord {
    uint32_t keyOffset, keyLength;  // attribute prefix + the word's bytes, in wordScratch
    uint32_t text;
    uint32_t begin, end;
    uint64_t hash;
    uint8_t flags;
  };
  std::vector<Text> texts;
  std::vector<PendingWord> pending;
  std::string wordScratch;

  std::string key;  // scratch
  std::vector<WordSpan> spans, tokenSpans;

  uint32_t titleAttribute = 0, descriptionAttribute = 0, displayNameAttribute = 0;
  std::string lastCustomKey;
  uint32_t lastCustomAttribute = 0;
  std::unordered_map<std::string, Str> languages;
  Str lastContentType, lastThumbnail;
};

MemoryIndex::MemoryIndex() : builder_(std::make_unique<Builder>()) {}
MemoryIndex::~MemoryIndex() = default;

namespace {

// The attribute's id as a varint, the prefix of its keys.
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

}  // namespace

uint32_t MemoryIndex::keyOf(uint32_t attribute, std::string_view folded) {
  Builder& b = *builder_;
  char buffer[5];
  b.key.assign(attributePrefix(attribute, buffer));
  b.key.append(truncateUtf8(folded, kKeyTextBytes));
  return b.keys.intern(keyBytes_, b.key, hashBytes(b.key, 0)).first;
}

void MemoryIndex::addItemKeys(uint32_t ordinal) {
  Builder& b = *builder_;
  auto put = [&](uint32_t key, uint8_t flags) {
    b.entries.emplace_back(key, (ordinal << kFlagBits) | flags);
  };
  b.pending.clear();
  b.wordScratch.clear();
  for (uint32_t t = 0; t < b.texts.size(); ++t) {
    auto [attribute, text] = b.texts[t];
    char buffer[5];
    std::string_view prefix = attributePrefix(attribute, buffer);
    b.spans.clear();
    appendWords(text, b.spans);
    if (b.spans.empty() || b.spans[0].begin != 0) put(keyOf(attribute, {}), kWhole);
    for (const WordSpan& w : b.spans) {
      uint8_t flags = kWord;
      if (w.begin == 0) flags |= kWhole;
      if (w.begin == 0 && w.end == text.size()) flags |= kSole;
      uint32_t offset = static_cast<uint32_t>(b.wordScratch.size());
      b.wordScratch.append(prefix);
      b.wordScratch.append(text.substr(w.begin, w.end - w.begin));
      uint32_t length = static_cast<uint32_t>(b.wordScratch.size()) - offset;
      uint64_t hash = hashBytes(std::string_view(b.wordScratch).substr(offset, length), 1);
      b.words.prefetch(hash);
      b.pending.push_back(
          {offset, length, t, static_cast<uint32_t>(w.begin), static_cast<uint32_t>(w.end), hash, flags});
    }
  }
  for (const Builder::PendingWord& p : b.pending) {
    std::string_view memoKey = std::string_view(b.wordScratch).substr(p.keyOffset, p.keyLength);
    auto [index, isNew] = b.words.intern(b.wordBytes, memoKey, p.hash);
    if (isNew) {
      uint32_t attribute = b.texts[p.text].attribute;
      std::string_view raw = b.texts[p.text].text.substr(p.begin, p.end - p.begin);
      Builder::Word word{};
      word.key = keyOf(attribute, fold(raw));
      b.tokenSpans.clear();
      appendTokens(raw, WordSpan{0, raw.size()}, b.tokenSpans);
      word.singleToken = b.tokenSpans.size() == 1 && b.tokenSpans[0] == WordSpan{0, raw.size()};
      word.tokensBegin = static_cast<uint32_t>(b.wordTokens.size());
      if (!word.singleToken)
        for (const WordSpan& t : b.tokenSpans)
          b.wordTokens.push_back(keyOf(attribute, fold(raw.substr(t.begin, t.end - t.begin))));
      word.tokenCount = static_cast<uint32_t>(b.wordTokens.size()) - word.tokensBegin;
      b.wordKeys.push_back(word);
    }
    const Builder::Word& word = b.wordKeys[index];
    if (word.singleToken) {
      put(word.key, p.flags | kToken);
      continue;
    }
    put(word.key, p.flags);
    for (uint32_t t = 0; t < word.tokenCount; ++t) put(b.wordTokens[word.tokensBegin + t], kToken);
  }
  b.texts.clear();
}

MemoryIndex::Str MemoryIndex::own(std::string_view s) {
  Str out{static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(s.size())};
  text_.append(s);
  return out;
}

// Fills an item from its stored record.
struct MemoryIndex::RecordReader final : RecordVisitor {
  MemoryIndex& index;
  Item& item;

  RecordReader(MemoryIndex& index, Item& item) : index(index), item(item) {}

  void localized(Field f) override {
    if (f == Field::Title) item.hasTitle = true;
  }
  void localization(Field f, std::string_view lang, std::string_view text) override {
    Builder& b = *index.builder_;
    if (f == Field::Title) {
      if (item.titleCount < UINT16_MAX) {
        // Few languages, shared by every item.
        auto [it, inserted] = b.languages.try_emplace(std::string(lang));
        if (inserted) it->second = index.own(lang);
        index.titles_.emplace_back(it->second, index.own(text));
        ++item.titleCount;
      }
      b.texts.push_back({b.titleAttribute, text});
    } else if (f == Field::Description) {
      b.texts.push_back({b.descriptionAttribute, text});
    }
  }
  void text(Field f, std::string_view t) override {
    Builder& b = *index.builder_;
    switch (f) {
      case Field::DisplayName:
        item.displayName = index.own(t);
        b.texts.push_back({b.displayNameAttribute, t});
        break;
      case Field::Thumbnail:
        // Items of one extension come together and share it.
        if (!b.lastThumbnail.present() || index.str(b.lastThumbnail) != t) b.lastThumbnail = index.own(t);
        item.thumbnail = b.lastThumbnail;
        break;
      case Field::URL: item.url = index.own(t); break;
      default: break;
    }
  }
  void customText(std::string_view key, std::string_view t) override {
    Builder& b = *index.builder_;
    if (key != b.lastCustomKey) {
      b.lastCustomKey.assign(key);
      b.lastCustomAttribute = index.attributeId(key);
    }
    b.texts.push_back({b.lastCustomAttribute, t});
  }
};

uint32_t MemoryIndex::attributeId(std::string_view name) {
  auto [it, inserted] =
      attributes_.try_emplace(std::string(name), static_cast<uint32_t>(attributes_.size() + 1));
  return it->second;
}

void MemoryIndex::add(int64_t id, std::string_view uniqueIdentifier, std::optional<std::string_view> domain,
                      std::optional<double> expiration, std::string_view contentType,
                      std::string_view record) {
  Builder& b = *builder_;
  if (b.titleAttribute == 0) {
    b.titleAttribute = attributeId("title");
    b.descriptionAttribute = attributeId("contentDescription");
    b.displayNameAttribute = attributeId("displayName");
  }
  uint32_t ordinal = static_cast<uint32_t>(items_.size());
  Item item;
  item.id = id;
  item.uniqueIdentifier = own(uniqueIdentifier);
  if (domain) item.domain = own(*domain);
  if (expiration) {
    item.hasExpiration = true;
    item.expiration = *expiration;
  }
  // Most items share their content type with the one before.
  if (!b.lastContentType.present() || str(b.lastContentType) != contentType)
    b.lastContentType = own(contentType);
  item.contentType = b.lastContentType;
  item.titleBegin = static_cast<uint32_t>(titles_.size());
  RecordReader reader(*this, item);
  visitRecord(record, reader);
  addItemKeys(ordinal);
  if (item.hasExpiration) earliestExpiration_ = std::min(earliestExpiration_, item.expiration);
  items_.push_back(item);
}

void MemoryIndex::finish() {
  if (!builder_) return;
  Builder& b = *builder_;
  size_t keyCount = b.keys.size();
  // Keys in byte order. Most keys differ in their first eight bytes, which compare
  // as one number.
  auto bytesOf = [&](uint32_t k) { return b.keys.at(keyBytes_, k); };
  struct Sorted {
    uint64_t head;  // the first eight bytes, big-endian, zero-padded
    uint32_t key;
  };
  std::vector<Sorted> sorted(keyCount);
  for (uint32_t k = 0; k < keyCount; ++k) {
    std::string_view bytes = bytesOf(k);
    uint64_t head = 0;
    for (size_t i = 0; i < 8; ++i)
      head = head << 8 | (i < bytes.size() ? static_cast<uint8_t>(bytes[i]) : 0u);
    sorted[k] = {head, k};
  }
  std::sort(sorted.begin(), sorted.end(), [&](const Sorted& x, const Sorted& y) {
    return x.head != y.head ? x.head < y.head : bytesOf(x.key) < bytesOf(y.key);
  });
  std::vector<uint32_t> order(keyCount);
  for (uint32_t r = 0; r < keyCount; ++r) order[r] = sorted[r].key;
  sorted = {};
  std::vector<uint32_t> rank(keyCount);
  for (uint32_t r = 0; r < keyCount; ++r) rank[order[r]] = r;

  // Postings grouped by key in sorted order, each key's in item order (the entries
  // came in item order); an item's mentions of one key become one posting.
  std::vector<uint32_t> start(keyCount + 1, 0);
  for (const auto& [k, posting] : b.entries) ++start[rank[k] + 1];
  for (size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
  std::vector<uint32_t> placed(b.entries.size());
  {
    std::vector<uint32_t> next(start.begin(), start.end() - 1);
    for (const auto& [k, posting] : b.entries) placed[next[rank[k]]++] = posting;
  }
  b.entries = {};

  std::string sortedBytes;
  sortedBytes.reserve(keyBytes_.size());
  keys_.clear();
  keys_.reserve(keyCount);
  postings_.clear();
  postings_.reserve(placed.size());
  for (uint32_t r = 0; r < keyCount; ++r) {
    std::string_view bytes = bytesOf(order[r]);
    Key key{static_cast<uint32_t>(sortedBytes.size()), static_cast<uint32_t>(bytes.size()),
            static_cast<uint32_t>(postings_.size()), 0};
    sortedBytes.append(bytes);
    for (uint32_t i = start[r]; i < start[r + 1]; ++i) {
      uint32_t p = placed[i];
      if (postings_.size() > key.postingsBegin && (postings_.back() >> kFlagBits) == (p >> kFlagBits))
        postings_.back() |= p;
      else postings_.push_back(p);
    }
    key.postingsEnd = static_cast<uint32_t>(postings_.size());
    keys_.push_back(key);
  }
  keyBytes_ = std::move(sortedBytes);
  postings_.shrink_to_fit();
  items_.shrink_to_fit();
  titles_.shrink_to_fit();
  text_.shrink_to_fit();
  builder_.reset();
  makeFirstLetterSets();
}

namespace {

// The bytes of the attribute's id that open a key.
size_t attributePrefixLength(std::string_view key) {
  size_t n = 0;
  while (n < key.size() && (static_cast<uint8_t>(key[n]) & 0x80) != 0) ++n;
  return std::min(n + 1, key.size());
}

size_t utf8SequenceLength(char lead) {
  auto b = static_cast<uint8_t>(lead);
  return b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
}

// The starts that a word-based, tokenized term matches at.
constexpr uint32_t kWordOrToken = kWord | kToken;

}  // namespace

void MemoryIndex::makeFirstLetterSets() {
  firstLetterSets_.clear();
  // A set takes an eighth of a byte per item; with this many postings (four bytes
  // each) it takes no more than half of what it saves walking.
  size_t worthIt = std::max<size_t>(1, items_.size() / 16);
  for (size_t k = 0; k < keys_.size();) {
    std::string_view bytes = keyAt(k);
    size_t attribute = attributePrefixLength(bytes);
    if (bytes.size() <= attribute) {  // the key of texts that open with no word
      ++k;
      continue;
    }
    size_t letter = std::min(bytes.size() - attribute, utf8SequenceLength(bytes[attribute]));
    std::string_view group = bytes.substr(0, attribute + letter);
    size_t end = k, postings = 0;
    for (; end < keys_.size() && startsWith(keyAt(end), group); ++end)
      postings += keys_[end].postingsEnd - keys_[end].postingsBegin;
    if (postings >= worthIt) {
      ItemSet set(items_.size());
      for (size_t i = k; i < end; ++i)
        for (uint32_t p = keys_[i].postingsBegin; p < keys_[i].postingsEnd; ++p)
          if ((postings_[p] & kWordOrToken) != 0) set.set(postings_[p] >> kFlagBits);
      firstLetterSets_.emplace(std::string(group), std::move(set));
    }
    k = end;
  }
}

ItemSet MemoryIndex::candidates(const QueryTerm& term, bool& decided) const {
  decided = true;
  auto attr = attributes_.find(term.attribute);
  if (attr == attributes_.end()) return ItemSet(items_.size());  // no item has this attribute
  char prefixBuffer[5];
  std::string attrPrefix(attributePrefix(attr->second, prefixBuffer));

  // Candidates come from the keys of the value's first word (fully folded); the key
  // alone decides when the value is one word that fits in a key and the term folds
  // case and diacritics. Everything else is checked against the stored text.
  std::string value = fold(term.value);
  std::vector<WordSpan> valueWords = words(value);
  if (term.tokenized) valueWords = tokens(value, valueWords);
  uint32_t mask = term.wordBased ? static_cast<uint32_t>(kWord | (term.tokenized ? kToken : 0))
                                 : static_cast<uint32_t>(kWhole);
  enum class Lookup { Range, Equal } lookup = Lookup::Range;
  std::string key = attrPrefix;
  bool decides = false;
  if (value.empty()) {
    decides = term.prefix;  // "" begins every unit
  } else if (valueWords.empty() || valueWords[0].begin != 0) {
    // The value opens with no word: only a text that opens with no word can match as
    // a whole; at a word start nothing can, but the check says so.
    if (!term.wordBased) lookup = Lookup::Equal;
  } else {
    std::string_view first = std::string_view(value).substr(0, valueWords[0].end);
    bool single = valueWords.size() == 1 && valueWords[0].end == value.size();
    bool fits = first.size() + 4 <= kKeyTextBytes;
    key += truncateUtf8(first, kKeyTextBytes);
    decides = single && fits && term.caseInsensitive && term.diacriticInsensitive;
    if (!term.prefix && single && fits) {
      lookup = Lookup::Equal;
      if (!term.wordBased) mask = kSole;
    } else if (!term.prefix && !term.wordBased) {
      decides = false;  // the text must also end where the value ends
    }
  }

  if (lookup == Lookup::Range && mask == kWordOrToken) {
    auto ready = firstLetterSets_.find(key);
    if (ready != firstLetterSets_.end()) {
      decided = decides;
      return ready->second;
    }
  }

  ItemSet out(items_.size());
  size_t k = static_cast<size_t>(std::lower_bound(keys_.begin(), keys_.end(), std::string_view(key),
                                                  [this](const Key& x, std::string_view probe) {
                                                    return std::string_view(keyBytes_).substr(
                                                               x.offset, x.length) < probe;
                                                  }) -
                                 keys_.begin());
  std::vector<uint64_t>& bits = out.words();
  for (; k < keys_.size(); ++k) {
    std::string_view bytes = keyAt(k);
    if (lookup == Lookup::Equal ? bytes != key : !startsWith(bytes, key)) break;
    const uint32_t* p = postings_.data() + keys_[k].postingsBegin;
    const uint32_t* end = postings_.data() + keys_[k].postingsEnd;
    for (; p != end; ++p) {
      uint32_t posting = *p;
      if ((posting & mask) == 0) continue;
      uint32_t ordinal = posting >> kFlagBits;
      bits[ordinal >> 6] |= uint64_t(1) << (ordinal & 63);
    }
  }
  decided = decides;
  return out;
}

void MemoryIndex::appendHit(std::vector<QxSearchableItem>& out, const Item& item, const HitFields& fields,
                            std::vector<std::string_view>& scratch) const {
  std::optional<std::string> domain;
  if (item.domain.present()) domain.emplace(str(item.domain));
  QxSearchableItem& hit = out.emplace_back(std::string(str(item.uniqueIdentifier)), std::move(domain),
                                           QxSearchableItemAttributeSet(std::string(str(item.contentType))));
  if (item.hasExpiration) {
    // Clamped into what the clock holds.
    static const double maxSeconds =
        std::chrono::duration<double>(runtime::WallTime::max().time_since_epoch()).count();
    hit.expirationDate = item.expiration > maxSeconds
                             ? runtime::WallTime::max()
                             : runtime::WallTime(std::chrono::duration_cast<runtime::WallTime::duration>(
                                   std::chrono::duration<double>(item.expiration)));
  }
  QxSearchableItemAttributeSet& a = hit.attributeSet;
  if (fields.title && item.hasTitle) {
    std::map<std::string, std::string> m;
    if (item.titleCount == 1 || (item.titleCount > 1 && fields.languages != nullptr)) {
      size_t chosen = 0;
      if (item.titleCount > 1) {
        // Stored in the dictionary's (sorted) order, so the choice is the same as on
        // the whole dictionary.
        scratch.clear();
        for (uint32_t i = 0; i < item.titleCount; ++i)
          scratch.push_back(str(titles_[item.titleBegin + i].first));
        chosen = chooseLanguage(scratch, *fields.languages).value_or(0);
      }
      const auto& [lang, text] = titles_[item.titleBegin + chosen];
      m.emplace(str(lang), str(text));
    } else {
      for (uint32_t t = 0; t < item.titleCount; ++t)
        m.emplace(str(titles_[item.titleBegin + t].first), str(titles_[item.titleBegin + t].second));
    }
    a.title.emplace(std::move(m));
  }
  if (fields.displayName && item.displayName.present()) a.displayName.emplace(str(item.displayName));
  if (item.thumbnail.present()) a.thumbnailBundleID.emplace(str(item.thumbnail));
  if (item.url.present()) a.URL.emplace(str(item.url));
}

const MemoryIndex::Hits& MemoryIndex::hits(const HitFields& fields) {
  const bool sameLanguages = fields.languages == nullptr
                                 ? !hits_.languages_.has_value()
                                 : hits_.languages_ && *hits_.languages_ == *fields.languages;
  if (hits_.made_ && hits_.title_ == fields.title && hits_.displayName_ == fields.displayName &&
      sameLanguages)
    return hits_;
  std::optional<std::vector<std::string>> languages;
  if (fields.languages != nullptr) languages = *fields.languages;
  hits_ = Hits();
  hits_.chunks_.reserve((items_.size() + Hits::kChunk - 1) / Hits::kChunk);
  std::vector<std::string_view> scratch;
  for (size_t begin = 0; begin < items_.size(); begin += Hits::kChunk) {
    size_t end = std::min(items_.size(), begin + Hits::kChunk);
    auto chunk = std::make_shared<std::vector<QxSearchableItem>>();
    chunk->reserve(end - begin);
    for (size_t o = begin; o < end; ++o) appendHit(*chunk, items_[o], fields, scratch);
    hits_.chunks_.push_back(std::move(chunk));
  }
  hits_.made_ = true;
  hits_.title_ = fields.title;
  hits_.displayName_ = fields.displayName;
  hits_.languages_ = std::move(languages);
  return hits_;
}

std::string foldedValue(const QueryTerm& term) {
  return fold(term.value, FoldOptions{term.caseInsensitive, term.diacriticInsensitive});
}

bool textMatches(std::string_view text, const QueryTerm& term) {
  return textMatches(text, term, foldedValue(term));
}

bool textMatches(std::string_view text, const QueryTerm& term, std::string_view value) {
  FoldOptions options{term.caseInsensitive, term.diacriticInsensitive};
  std::vector<Piece> pieces = foldedPieces(text, options, term.tokenized);
  if (!term.wordBased) {
    std::string whole;
    for (const Piece& p : pieces) whole += p.folded;
    return term.prefix ? startsWith(whole, value) : whole == value;
  }
  uint8_t starts = kWord | (term.tokenized ? kToken : 0);
  for (size_t i = 0; i < pieces.size(); ++i) {
    if ((pieces[i].startFlags & starts) == 0) continue;
    std::string acc;
    for (size_t k = i; k < pieces.size(); ++k) {
      acc += pieces[k].folded;
      if (term.prefix) {
        if (acc.size() >= value.size()) break;
      } else {
        if (pieces[k].endsWord && acc == value) return true;
        if (acc.size() >= value.size() && !startsWith(value, acc)) break;
      }
    }
    if (term.prefix && startsWith(acc, value)) return true;
  }
  return false;
}

}  // namespace platform::search::internal
