#pragma once
// The in-memory form of a search database that queries run on. Internal to the search
// service.
//
// For every stored item it keeps what a hit carries (identifiers, content type,
// expiration, URL, thumbnail, display name, the title in every language), and for every
// attribute a sorted table of keys (the fully folded words and tokens of its texts, cut
// to a fixed length) with the items that hold each key and what the key is there (a
// word, a token, the text's first word, the whole text). A prefix term is a binary
// search plus a walk over the keys that begin with the value; for the first letters,
// whose walks are the longest, the items where a word or token begins with the letter
// are kept ready as a set. What the keys cannot decide alone (weaker folding, several
// words, long values) is checked against the stored text by the caller (`textMatches`).
//
// Hits are made once, as immutable shared records, for the hit fields and languages a
// query asks for (`hits`), and handed out by reference: a held hit never changes and
// stays valid after the index is gone (it keeps alive the chunk of records it was made
// in, not the index).
//
// Items are numbered by ordinal in the order they were added, which is the order they
// were first stored. Built once (`add` for every item, then `finish`) and read only
// afterwards; the store builds a new one when the database changes. Not thread-safe:
// the store uses it from the service's queue only.

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/search/QueryParser.h"
#include "platform/search/QxSearchableItem.h"

namespace platform::search::internal {

// One bit per item ordinal.
class ItemSet {
 public:
  ItemSet() = default;
  explicit ItemSet(size_t size) : size_(size), words_((size + 63) / 64, 0) {}

  size_t size() const { return size_; }
  void set(size_t i) { words_[i >> 6] |= uint64_t(1) << (i & 63); }
  void reset(size_t i) { words_[i >> 6] &= ~(uint64_t(1) << (i & 63)); }
  bool any() const;
  ItemSet& operator&=(const ItemSet& o);
  ItemSet& operator|=(const ItemSet& o);

  // Calls f(ordinal) for every member, ascending; stops when f returns false.
  template <class F>
  void forEach(F&& f) const {
    for (size_t w = 0; w < words_.size(); ++w)
      for (uint64_t bits = words_[w]; bits != 0; bits &= bits - 1)
        if (!f(w * 64 + static_cast<size_t>(__builtin_ctzll(bits)))) return;
  }

  std::vector<uint64_t>& words() { return words_; }

 private:
  size_t size_ = 0;
  std::vector<uint64_t> words_;
};

class MemoryIndex {
 public:
  MemoryIndex();
  ~MemoryIndex();
  MemoryIndex(const MemoryIndex&) = delete;
  MemoryIndex& operator=(const MemoryIndex&) = delete;

  // Adds the next item (in ascending order of first storage) from its stored row;
  // `record` is its attribute record (ItemCodec.h). A damaged record adds what could
  // be read.
  void add(int64_t id, std::string_view uniqueIdentifier, std::optional<std::string_view> domain,
           std::optional<double> expiration, std::string_view contentType, std::string_view record);
  // Ends building: sorts the keys and lays out their items.
  void finish();

  size_t size() const { return items_.size(); }
  int64_t id(size_t ordinal) const { return items_[ordinal].id; }

  // The items that may match `term`. `decided` tells whether the set is exact;
  // otherwise every member must still be checked against its stored texts.
  ItemSet candidates(const QueryTerm& term, bool& decided) const;

  // What a hit carries besides its identifiers, content type, expiration, URL and
  // thumbnail; localized values come in one of `languages` (all of them without).
  struct HitFields {
    bool title = false;
    bool displayName = false;
    const std::vector<std::string>* languages = nullptr;
  };
  using Hit = std::shared_ptr<const QxSearchableItem>;
  // Every item's hit for one choice of fields and languages.
  class Hits {
   public:
    Hit at(size_t ordinal) const {
      const auto& chunk = chunks_[ordinal / kChunk];
      return Hit(chunk, chunk->data() + ordinal % kChunk);
    }

   private:
    friend class MemoryIndex;
    // A held hit keeps its chunk alive, not every record.
    static constexpr size_t kChunk = 256;
    std::vector<std::shared_ptr<const std::vector<QxSearchableItem>>> chunks_;
    bool made_ = false;
    bool title_ = false, displayName_ = false;
    std::optional<std::vector<std::string>> languages_;
  };
  // Made on the first call and kept until a call with other fields or languages.
  const Hits& hits(const HitFields& fields);

  bool expired(size_t ordinal, double now) const {
    const Item& item = items_[ordinal];
    return item.hasExpiration && item.expiration <= now;
  }
  // False when no item has expired by `now`, so that no hit needs the check.
  bool anyExpired(double now) const { return now >= earliestExpiration_; }

 private:
  struct Builder;
  struct Str {
    uint32_t offset = 0;
    uint32_t length = kAbsent;
    static constexpr uint32_t kAbsent = UINT32_MAX;
    bool present() const { return length != kAbsent; }
  };
  struct Item {
    int64_t id = 0;
    double expiration = 0;
    bool hasExpiration = false;
    bool hasTitle = false;
    uint16_t titleCount = 0;
    uint32_t titleBegin = 0;  // into titles_
    Str uniqueIdentifier, domain, contentType, url, thumbnail, displayName;
  };
  struct Key {
    uint32_t offset;  // into keyBytes_
    uint32_t length;
    uint32_t postingsBegin;  // into postings_
    uint32_t postingsEnd;
  };

  std::string_view str(Str s) const { return std::string_view(text_).substr(s.offset, s.length); }
  std::string_view keyAt(size_t k) const {
    return std::string_view(keyBytes_).substr(keys_[k].offset, keys_[k].length);
  }
  struct RecordReader;
  Str own(std::string_view s);
  uint32_t attributeId(std::string_view name);
  uint32_t keyOf(uint32_t attribute, std::string_view folded);
  void addItemKeys(uint32_t ordinal);
  void makeFirstLetterSets();
  void appendHit(std::vector<QxSearchableItem>& out, const Item& item, const HitFields& fields,
                 std::vector<std::string_view>& scratch) const;

  std::vector<Item> items_;
  std::string text_;                                      // the hits' strings, back to back
  std::vector<std::pair<Str, Str>> titles_;               // language and text of every item's titles
  std::unordered_map<std::string, uint32_t> attributes_;  // attribute name -> key prefix
  std::string keyBytes_;
  std::vector<Key> keys_;             // sorted by their bytes
  std::vector<uint32_t> postings_;    // ordinal << 5 | what the key is there
  std::unique_ptr<Builder> builder_;  // only while building

  // For an attribute's key prefix followed by one letter that begins many words or
  // tokens: the items where one does.
  std::unordered_map<std::string, ItemSet> firstLetterSets_;
  double earliestExpiration_ = HUGE_VAL;
  Hits hits_;
};

// The exact meaning of a term over one stored text.
bool textMatches(std::string_view text, const QueryTerm& term);
// The same, with the term's value already folded as the term folds (`foldedValue`), for
// callers that check many texts against one term.
bool textMatches(std::string_view text, const QueryTerm& term, std::string_view foldedValue);
// The term's value folded as the term folds.
std::string foldedValue(const QueryTerm& term);

}  // namespace platform::search::internal
