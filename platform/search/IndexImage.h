#pragma once
// The immutable part of the in-memory index: every item of one generation of the
// database, laid out flat in one block of bytes, so that the block can be written to a
// file beside the database and mapped by the next process instead of being rebuilt.
// Internal to the search service.
//
// The block holds, for every item in the order it was first stored, what a hit carries
// (identifiers, content type, expiration, URL, thumbnail, display name, the title in
// every language), and for every attribute a sorted table of keys (the fully folded
// words and tokens of its texts, cut to a fixed length) with the items that hold each
// key and what the key is there (a word, a token, the text's first word, the whole
// text). For the first letters that begin many words, the items where a word or token
// begins with the letter are kept ready as a set. Strings that many items share
// (languages, content types, thumbnails) are kept once.
//
// An image read from outside (`open`) is checked whole before use: its header and its
// body each carry a hash of what was written, and the layout is checked as well, so a
// block that is not one this code wrote (a byte changed anywhere, a cut, another
// version) gives none, never a wrong answer or a read out of its bounds. The body's
// hash reads every byte once (four independent lanes, at about the speed of memory).
// Strings are checked to stay inside their section where they are read, not each one at
// opening: a block that got past the hashes reads an empty string for one that does not.
//
// Read-only once made; safe to read from any thread.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/core/Error.h"
#include "platform/search/Folding.h"
#include "platform/search/QxSearchQuery.h"

namespace platform::search::internal {

// What a key stands for in one item's text: the word that opens the text (or, under
// the empty key, a text that opens with no word), a word, a token, the word that is
// the whole text.
enum KeyFlag : uint8_t { kWhole = 1, kWord = 2, kToken = 4, kSole = 8 };
// A posting: the item's ordinal, then those flags.
inline constexpr uint32_t kFlagBits = 5;
// The starts that a word-based, tokenized term matches at.
inline constexpr uint32_t kWordOrToken = kWord | kToken;
// Folded texts are cut to this many bytes in the keys. Longer query values are
// narrowed by their first bytes and then checked against the stored text.
inline constexpr size_t kKeyTextBytes = 32;

// The attribute's id as a varint, the prefix of its keys.
std::string_view attributePrefix(uint32_t attribute, char (&buffer)[5]);

// A table of byte strings kept back to back in an arena, found by open addressing.
// Values are the strings' indexes, in the order they were first added. Short strings
// also sit in their slot, so that finding one reads one place in memory.
class StringTable {
 public:
  // The index of `s` in `arena` (adding it when new), and whether it was new.
  std::pair<uint32_t, bool> intern(std::string& arena, std::string_view s, uint64_t hash);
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
  void grow();

  std::vector<std::pair<uint32_t, uint32_t>> spans_;  // offset and length, by index
  std::vector<Slot> slots_;
};

// A fast hash of short byte strings.
uint64_t hashBytes(std::string_view s, uint64_t seed);

// Turns the searchable texts of one item into its keys, each with what it is in its
// text (KeyFlag). Remembers the keys of every word it has seen under an attribute (a
// word's keys depend on its bytes alone, and texts repeat their words a lot).
class KeyMaker {
 public:
  KeyMaker();
  ~KeyMaker();
  // `text` must stay valid until the next `takeKeys`.
  void addText(uint32_t attribute, std::string_view text);
  // The keys of the texts added since the last call, as (key index, flags); an item's
  // key may come more than once.
  const std::vector<std::pair<uint32_t, uint8_t>>& takeKeys();

  size_t keyCount() const { return keys_.size(); }
  std::string_view key(uint32_t index) const { return keys_.at(keyBytes_, index); }

 private:
  struct Words;
  uint32_t keyOf(uint32_t attribute, std::string_view folded);

  StringTable keys_;
  std::string keyBytes_;
  std::unique_ptr<Words> words_;
  std::vector<std::pair<uint32_t, uint8_t>> out_;
};

// How one term is looked up among the keys of its attribute.
struct KeyLookup {
  std::string key;  // the attribute's prefix, then the value's first word (folded, cut)
  bool equal = false;  // only the key itself, else every key that begins with it
  uint32_t mask = 0;   // the postings' flags that count
  bool decides = false;  // the keys alone decide; else the stored texts must
  // A prefix over words and tokens whose first letter may have a ready set.
  bool mayUseLetterSet() const { return !equal && mask == kWordOrToken; }
};

// The bytes of an image, on the heap or mapped from a file.
class ImageBytes {
 public:
  virtual ~ImageBytes() = default;
  virtual const uint8_t* data() const = 0;
  virtual size_t size() const = 0;
};

// The fields of one stored item as the index keeps them. Views into the image (or the
// item's owner); `titles` is in the stored (sorted) order of languages.
struct ItemView {
  int64_t id = 0;
  std::string_view uniqueIdentifier;
  std::optional<std::string_view> domain, url, thumbnail, displayName;
  std::string_view contentType;
  bool hasExpiration = false;
  double expiration = 0;
  bool hasTitle = false;
  std::vector<std::pair<std::string_view, std::string_view>> titles;
};

// The stored row of one item, as the store reads it.
struct ItemRow {
  int64_t id = 0;
  std::string_view uniqueIdentifier;
  std::optional<std::string_view> domain;
  std::optional<double> expiration;
  std::string_view contentType;
  std::string_view record;  // the attribute record (ItemCodec.h)
};

class IndexImage {
 public:
  // Builds an image from rows given in ascending order of first storage.
  class Builder {
   public:
    Builder();
    ~Builder();
    // A damaged record adds what could be read.
    void add(const ItemRow& row);
    std::shared_ptr<const IndexImage> finish(uint64_t databaseId, int64_t generation);

   private:
    struct State;
    std::unique_ptr<State> s_;
  };

  // None when the bytes are not a whole, consistent image.
  static std::shared_ptr<const IndexImage> open(std::shared_ptr<const ImageBytes> bytes);
  // Writes the hashes into the header at the start of `bytes` for what the block holds
  // (the builder's last step; a fuzz target's way past the hashes). `size` is at least
  // the header's.
  static void seal(uint8_t* bytes, size_t size);

  // The database and generation the image was made from.
  uint64_t databaseId() const { return header().databaseId; }
  int64_t generation() const { return header().generation; }
  const ImageBytes& bytes() const { return *bytes_; }

  size_t size() const { return header().itemCount; }
  int64_t id(size_t ordinal) const {
    return reinterpret_cast<const int64_t*>(data_ + header().offsets[kIdSection])[ordinal];
  }
  bool expired(size_t ordinal, double now) const {
    return (items()[ordinal].flags & kHasExpiration) != 0 &&
           reinterpret_cast<const double*>(data_ + header().offsets[kExpirationSection])[ordinal] <= now;
  }
  double earliestExpiration() const { return header().earliestExpiration; }
  // The ordinal of the item stored in row `id`.
  std::optional<size_t> ordinalOf(int64_t id) const;
  // Fills `out` (its titles' storage is reused).
  void item(size_t ordinal, ItemView& out) const;
  // What hits show of their items (QxHitView), read in a pass over many hits: the
  // places of the sections it reads are looked up once, and the reads are inlined
  // where the pass runs. Valid while the image is.
  class HitReader;
  // An item's titles, in the stored (sorted) order of their languages: pairs of
  // strings of the image (`text`), a language, then its title; a language is the same
  // string, so the same number, throughout the image.
  struct Titles {
    const uint32_t* pairs = nullptr;  // language, text, language, text, ...
    size_t count = 0;
  };
  std::string_view text(uint32_t offset) const { return string(offset); }

  // Every attribute the image has keys for, with its id.
  std::vector<std::pair<std::string, uint32_t>> attributes() const;

  // Sets the bits of the items that the lookup takes.
  void collect(const KeyLookup& lookup, std::vector<uint64_t>& bits) const;
  // The ready set for the lookup's key (the attribute and one letter), or null; one
  // bit per item, `(size() + 63) / 64` words.
  const uint64_t* letterSet(const KeyLookup& lookup) const;

  static constexpr int kSectionCount = 11;
  static constexpr int kIdSection = 9, kExpirationSection = 10;  // the items' row ids and expirations
  static constexpr int kTitleSection = 1, kStringSection = 2;
  static constexpr uint32_t kNoString = UINT32_MAX;  // where an item has none of a string
  struct Header {
    char magic[8];
    uint32_t version;
    uint32_t byteOrder;
    uint64_t totalSize;
    uint64_t databaseId;
    int64_t generation;
    double earliestExpiration;
    uint32_t itemCount, titleCount, keyCount, postingCount, attributeCount, letterSetCount;
    uint64_t stringBytes, keyBytes;
    uint64_t offsets[kSectionCount];
    uint64_t bodyCheck;  // hash of the bytes after the header
    uint64_t check;      // hash of the bytes before it
  };

 private:
  static constexpr uint8_t kHasExpiration = 1, kHasTitle = 2;
  // What a hit shows of an item, and nothing else: its row id and expiration are kept
  // apart, so that the hits of a query read fewer bytes. The domain's bytes are not
  // preceded by their length, which is here: making a view does not read them.
  struct Item {
    uint32_t uniqueIdentifier, domain, contentType, url, thumbnail, displayName;  // strings, or none
    uint32_t domainLength;
    uint32_t titleBegin;
    uint16_t titleCount;
    uint8_t flags;
    uint8_t unused;
  };
  static_assert(sizeof(Item) == 36);
  struct Key;
  struct Title;
  struct Attribute;
  struct LetterSet;

  explicit IndexImage(std::shared_ptr<const ImageBytes> bytes) : bytes_(std::move(bytes)), data_(bytes_->data()) {}
  bool check() const;
  const Header& header() const { return *reinterpret_cast<const Header*>(data_); }
  template <class T>
  const T* section(int which) const {
    return reinterpret_cast<const T*>(data_ + header().offsets[which]);
  }
  const Item* items() const { return reinterpret_cast<const Item*>(data_ + header().offsets[0]); }
  std::string_view string(uint32_t offset) const {
    return string(section<uint8_t>(kStringSection), header().stringBytes, offset, *this);
  }
  // A string's length, and then its bytes, are checked to end inside the section here,
  // where it is read, rather than for every string when the image is opened: a string
  // that does not is empty. Most lengths take one byte; longer ones are read out of
  // line, so that this stays small enough to be inlined where hits are read.
  static std::string_view string(const uint8_t* strings, uint64_t size, uint32_t offset, const IndexImage& image) {
    if (offset < size && strings[offset] < 0x80) {
      if (strings[offset] >= size - offset) return {};
      return std::string_view(reinterpret_cast<const char*>(strings + offset + 1), strings[offset]);
    }
    return image.longString(offset);
  }
  [[gnu::noinline]] std::string_view longString(uint32_t offset) const;
  std::optional<std::string_view> domain(const Item& item) const;
  std::string_view keyAt(size_t k) const;

  std::shared_ptr<const ImageBytes> bytes_;
  const uint8_t* data_;  // bytes_->data(), which stays put
};

class IndexImage::HitReader {
 public:
  explicit HitReader(const IndexImage& image)
      : image_(&image),
        items_(image.items()),
        titles_(image.section<uint32_t>(kTitleSection)),
        strings_(image.section<uint8_t>(kStringSection)),
        stringBytes_(image.header().stringBytes) {}

  // What a hit shows of the item but its title, the display name only with
  // `displayName`; its titles in `titles`. Answers whether the item has a title.
  bool view(size_t ordinal, bool displayName, QxHitView& out, Titles& titles) {
    const Item& item = items_[ordinal];
    out.uniqueIdentifier = text(item.uniqueIdentifier);
    out.domainIdentifier = item.domain == kNoString ? std::nullopt
                                                    : std::optional<std::string_view>(std::string_view(
                                                          reinterpret_cast<const char*>(strings_) + item.domain,
                                                          item.domainLength));
    out.contentType = shared(item.contentType, contentType_);
    out.URL = optional(item.url);
    out.thumbnailBundleID = item.thumbnail == kNoString ? std::nullopt
                                                         : std::optional<std::string_view>(shared(item.thumbnail, thumbnail_));
    out.displayName = displayName ? optional(item.displayName) : std::nullopt;
    titles.pairs = titles_ + 2 * static_cast<size_t>(item.titleBegin);
    titles.count = item.titleCount;
    return (item.flags & kHasTitle) != 0;
  }
  std::string_view text(uint32_t offset) const {
    return IndexImage::string(strings_, stringBytes_, offset, *image_);
  }

 private:
  std::optional<std::string_view> optional(uint32_t offset) const {
    if (offset == kNoString) return std::nullopt;
    return text(offset);
  }
  // A string that most items share with the one before (content types, thumbnails).
  struct Last {
    uint32_t offset = kNoString;
    std::string_view text;
  };
  std::string_view shared(uint32_t offset, Last& last) {
    if (offset != last.offset) last = {offset, text(offset)};
    return last.text;
  }

  const IndexImage* image_;
  const Item* items_;
  const uint32_t* titles_;  // language, text, language, text, ...
  const uint8_t* strings_;
  uint64_t stringBytes_;
  Last contentType_, thumbnail_;
};

// Files beside the database. `mapImageFile` gives none when the file is missing or
// cannot be mapped; `writeImageFile` replaces the file atomically.
std::shared_ptr<const ImageBytes> mapImageFile(const std::filesystem::path& path);
OptionalError writeImageFile(const std::filesystem::path& path, const ImageBytes& bytes);

}  // namespace platform::search::internal
