#pragma once
// The in-memory index that queries run on. Internal to the search service.
//
// Its bulk is an image of every item of one generation of the database (IndexImage.h):
// built from the rows, or mapped from the file a process wrote beside the database. The
// items that changed since that generation (added, replaced, deleted) are taken in place
// (`apply`): the image's record of a changed item is masked, and the new record is kept
// beside it with its keys in a small sorted map, so a change costs what the changed
// items cost, not a rebuild.
//
// Items are numbered by ordinal in the order they were first stored (row order): the
// image's items first, then the added ones. A replaced item keeps its ordinal; the
// ordinal of a deleted item is not reused.
//
// Hits are immutable shared records, made for the hit fields and languages a query asks
// for (`hits`) when an item is first a hit, and handed out by reference: a held hit
// never changes and stays valid after the index is gone (it keeps alive its chunk of
// records, not the index). The records of a chunk of items stay the same until one of
// its items changes or a query asks for other fields.
//
// Not thread-safe: the store uses it from the service's queue only.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/search/IndexImage.h"
#include "platform/search/QueryParser.h"
#include "platform/search/QxSearchQuery.h"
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

// A stored row as the store hands it over, owning its bytes.
struct StoredRow {
  int64_t id = 0;
  std::string uniqueIdentifier;
  std::optional<std::string> domain;
  std::optional<double> expiration;
  std::string contentType;
  std::string record;

  ItemRow view() const {
    return {id,         uniqueIdentifier, domain ? std::optional<std::string_view>(*domain) : std::nullopt,
            expiration, contentType,      record};
  }
};

// What became of one changed row: its row now, or none when it was deleted.
struct ItemChange {
  int64_t id = 0;
  std::optional<StoredRow> row;
};

class MemoryIndex {
 public:
  // An index to build: `add` every item, then `finish`.
  MemoryIndex();
  // An index over a ready image.
  explicit MemoryIndex(std::shared_ptr<const IndexImage> image);
  ~MemoryIndex();
  MemoryIndex(const MemoryIndex&) = delete;
  MemoryIndex& operator=(const MemoryIndex&) = delete;

  // Adds the next item (in ascending order of first storage) from its stored row;
  // `record` is its attribute record (ItemCodec.h). A damaged record adds what could
  // be read.
  void add(int64_t id, std::string_view uniqueIdentifier, std::optional<std::string_view> domain,
           std::optional<double> expiration, std::string_view contentType, std::string_view record);
  // Ends building: lays out the image, made from the given database and generation.
  void finish(uint64_t databaseId = 0, int64_t generation = 0);

  // The image the index stands on; the changes taken since are beside it.
  const std::shared_ptr<const IndexImage>& image() const { return image_; }
  // Puts the same image in other bytes (for instance mapped from its file).
  void replaceImage(std::shared_ptr<const IndexImage> same);

  // Takes what became of the changed rows, ascending by row id, each row once. False
  // when they cannot be taken in place (a new row ordered before a kept one); the index
  // is then as it was, and must be rebuilt from the rows.
  bool apply(const std::vector<ItemChange>& changes);
  // How far the index has moved from its image: the items kept beside it, the
  // ordinals added since (deleted ones too) and the keys their texts brought.
  size_t drift() const { return changed_.size() + addedIds_.size() + keyMaker_.keyCount() / 8; }

  size_t size() const { return image_->size() + addedIds_.size(); }
  int64_t id(size_t ordinal) const {
    return ordinal < image_->size() ? image_->id(ordinal) : addedIds_[ordinal - image_->size()];
  }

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
      size_t c = ordinal / kChunk, i = ordinal % kChunk;
      if (c < chunks_.size())
        if (const std::shared_ptr<Chunk>& chunk = chunks_[c]; chunk && chunk->has(i))
          return Hit(chunk, &chunk->slots[i].item);
      return make(ordinal);
    }

   private:
    friend class MemoryIndex;
    // Room for the records of kChunk items, each made when first asked for. A held hit
    // keeps its chunk alive, so a chunk is dropped whole when one of its items changes.
    static constexpr size_t kChunk = 256;
    struct Chunk {
      union Slot {
        Slot() {}
        ~Slot() {}
        QxSearchableItem item;
      };
      uint64_t made[kChunk / 64] = {};
      Slot slots[kChunk];
      bool has(size_t i) const { return ((made[i / 64] >> (i % 64)) & 1) != 0; }
      // Provided, so that making a chunk does not zero its room: a slot is written when
      // its record is made, and pages of room no record uses are never touched.
      Chunk() {}
      Chunk(const Chunk&) = delete;
      Chunk& operator=(const Chunk&) = delete;
      ~Chunk();
    };
    Hit make(size_t ordinal) const;
    void drop(size_t ordinal) {
      if (ordinal / kChunk < chunks_.size()) chunks_[ordinal / kChunk].reset();
    }
    const MemoryIndex* index_ = nullptr;
    mutable std::vector<std::shared_ptr<Chunk>> chunks_;
    bool ready_ = false;
    bool title_ = false, displayName_ = false;
    std::optional<std::vector<std::string>> languages_;
  };
  // Kept until a call with other fields or languages.
  const Hits& hits(const HitFields& fields);

  // Views of the hits' fields (QxHitView) for one choice of fields and languages, as a
  // query hands them out in place of records. A view stays valid until the index next
  // changes; the language chosen for the last set of title languages met is kept, since
  // most items have the same.
  class ViewMaker {
   public:
    ViewMaker(const MemoryIndex& index, const HitFields& fields)
        : index_(index),
          fields_(fields),
          image_(*index.image_),
          imageSize_(index.image_->size()),
          noneChanged_(index.changed_.empty()) {}
    // The views of `count` hits at once: out[i] for ordinals[i]. Made for one pass
    // over the index as it is: the index must not change while the maker is used.
    void fill(const size_t* ordinals, size_t count, QxHitView* out);

   private:
    void fromImage(IndexImage::HitReader& image, size_t ordinal, bool title, bool displayName, QxHitView& out) {
      IndexImage::Titles titles;
      const bool hasTitle = image.view(ordinal, displayName, out, titles);
      out.title.reset();
      if (!title || !hasTitle) return;
      if (titles.count <= 1) {
        // An empty dictionary shows "".
        out.title = titles.count == 0 ? std::string_view() : image.text(titles.pairs[1]);
        return;
      }
      if (!sameLanguages(titles)) chooseFrom(titles);
      out.title = image.text(titles.pairs[2 * chosen_ + 1]);
    }
    // A language is one number throughout the image: the last choice holds for the
    // same languages.
    bool sameLanguages(const IndexImage::Titles& titles) const {
      if (!chose_ || chosenFrom_.size() != titles.count) return false;
      for (size_t i = 0; i < titles.count; ++i)
        if (chosenFrom_[i] != titles.pairs[2 * i]) return false;
      return true;
    }
    void chooseFrom(const IndexImage::Titles& titles);
    void fromChanged(size_t ordinal, QxHitView& out);
    void choose();

    const MemoryIndex& index_;
    HitFields fields_;
    IndexImage::HitReader image_;
    size_t imageSize_;
    bool noneChanged_;
    std::vector<std::string_view> languages_;
    std::vector<uint32_t> chosenFrom_;  // the image's languages of the last choice made
    size_t chosen_ = 0;
    bool chose_ = false;
  };

  bool expired(size_t ordinal, double now) const;
  // False when no item has expired by `now`, so that no hit needs the check.
  bool anyExpired(double now) const { return now >= earliestExpiration_; }

 private:
  struct Changed;
  using DeltaKeys = std::map<std::string, std::vector<uint32_t>, std::less<>>;

  void takeImage(std::shared_ptr<const IndexImage> image);
  uint32_t attributeId(std::string_view name);
  bool live(size_t ordinal) const;
  std::optional<size_t> liveOrdinalOf(int64_t id) const;
  // Drops the item's record and keys (the image's, or the ones kept beside it)...
  void dropRecord(size_t ordinal);
  // ... and, for an added item, its ordinal's row id: the item is gone.
  void forget(size_t ordinal);
  void keep(size_t ordinal, const StoredRow& row);
  const ItemView& view(size_t ordinal) const;
  // Makes the record in the (uninitialised) room at `at`.
  void makeHit(size_t ordinal, const Hits& how, void* at) const;

  std::unique_ptr<IndexImage::Builder> builder_;  // only while building
  std::shared_ptr<const IndexImage> image_;
  std::unordered_map<std::string, uint32_t> attributes_;  // attribute name -> key prefix
  // The image's items whose record there is still theirs (empty: all of them).
  std::vector<uint64_t> imageCurrent_;
  // The items kept beside the image, by ordinal, and their keys.
  std::map<size_t, std::unique_ptr<Changed>> changed_;
  DeltaKeys deltaKeys_;  // key -> postings (ordinal << kFlagBits | flags)
  KeyMaker keyMaker_;
  std::vector<int64_t> addedIds_;                      // the row ids of the ordinals past the image's
  std::unordered_map<int64_t, size_t> addedOrdinals_;  // of the live added items
  double earliestExpiration_ = HUGE_VAL;
  Hits hits_;
  mutable ItemView scratch_;
  mutable std::vector<std::string_view> languageScratch_;
};

// The exact meaning of a term over one stored text.
bool textMatches(std::string_view text, const QueryTerm& term);
// The same, with the term's value already folded as the term folds (`foldedValue`), for
// callers that check many texts against one term.
bool textMatches(std::string_view text, const QueryTerm& term, std::string_view foldedValue);
// The term's value folded as the term folds.
std::string foldedValue(const QueryTerm& term);

}  // namespace platform::search::internal
