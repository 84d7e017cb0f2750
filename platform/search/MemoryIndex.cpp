/*
 * Answers term lookups over stored items from two layers: an immutable image, and a sorted map of
 * keys for items changed since it was made. The calling order is add, finish, then queries and
 * apply, because queries read the image. candidates returns a bit set by ordinal and says whether
 * it is exact; when it is not, textMatches settles a text by folding it piece by piece. apply
 * masks an image record by clearing its bit and keeps the new row beside the image. Hits and
 * ViewMaker then turn ordinals into results, reading the kept row before the image's record.
 */
#include "platform/search/MemoryIndex.h"

#include <algorithm>
#include <chrono>

#include "platform/search/Folding.h"
#include "platform/search/ItemCodec.h"

namespace platform::search::internal {
namespace {

// Where a word or token ends, when a text is cut into pieces.
constexpr uint8_t kEnd = 16;

// substr clamps the length, so an s shorter than p compares unequal instead of reading past its
// end.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// An offset where a text is cut, with the OR of the unit starts and ends that fall there.
struct Boundary {
  size_t offset;
  uint8_t flags;
};

// Returns cut points in ascending order, one per offset. With the words "ab" and "cd" in "ab cd",
// the offsets are 0 (kWhole and kWord), 2 (kEnd), 3 (kWord) and 5 (kEnd).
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
  // The sort need not be stable: entries with equal offsets are merged below by OR, which gives
  // the same flags in either order.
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
    // A boundary at the end of the text starts no piece. Offset 0 is exempt so that an empty text
    // still yields one empty piece carrying kWhole.
    if (begin >= text.size() && begin != 0) break;
    size_t end = i + 1 < b.size() ? b[i + 1].offset : text.size();
    Piece p;
    // Folding may change byte lengths, so offsets taken from the original text would not fit a
    // text folded as a whole. Cutting comes first for that reason.
    p.folded = fold(text.substr(begin, end - begin), options);
    p.startFlags = b[i].flags & (kWhole | kWord | kToken);
    p.endsWord = i + 1 < b.size() && (b[i + 1].flags & kEnd) != 0;
    out.push_back(std::move(p));
  }
  return out;
}

// How `term` is looked up among the keys of `attribute`. Candidates come from the keys
// of the value's first word (fully folded); the key alone decides when the value is one
// word that fits in a key and the term folds case and diacritics. Everything else is
// checked against the stored text.
KeyLookup lookupFor(const QueryTerm& term, uint32_t attribute) {
  KeyLookup out;
  char prefixBuffer[5];
  out.key.assign(attributePrefix(attribute, prefixBuffer));
  // Folded with the defaults, not with the term's own options, because the keys are fully folded.
  // A case-sensitive term therefore gets candidates here and its exact check later.
  std::string value = fold(term.value);
  std::vector<WordSpan> valueWords = words(value);
  if (term.tokenized) valueWords = tokens(value, valueWords);
  out.mask = term.wordBased ? static_cast<uint32_t>(kWord | (term.tokenized ? kToken : 0))
                            : static_cast<uint32_t>(kWhole);
  if (value.empty()) {
    out.decides = term.prefix;  // "" begins every unit
  } else if (valueWords.empty() || valueWords[0].begin != 0) {
    // The value opens with no word: only a text that opens with no word can match as
    // a whole; at a word start nothing can, but the check says so.
    if (!term.wordBased) out.equal = true;
  } else {
    std::string_view first = std::string_view(value).substr(0, valueWords[0].end);
    bool single = valueWords.size() == 1 && valueWords[0].end == value.size();
    // A first word that leaves fewer than four spare bytes is not settled by its key: the lookup
    // stays a prefix scan and the result is marked undecided.
    bool fits = first.size() + 4 <= kKeyTextBytes;
    out.key += truncateUtf8(first, kKeyTextBytes);
    out.decides = single && fits && term.caseInsensitive && term.diacriticInsensitive;
    if (!term.prefix && single && fits) {
      out.equal = true;
      // A whole-text term of one word needs a text that consists of just that word, so kSole
      // replaces kWhole as the flag to look for.
      if (!term.wordBased) out.mask = kSole;
    } else if (!term.prefix && !term.wordBased) {
      out.decides = false;  // the text must also end where the value ends
    }
  }
  return out;
}

// Takes seconds since the clock's epoch. A value above the latest time the clock can hold gives
// that latest time instead of overflowing in the cast.
runtime::WallTime wallTime(double seconds) {
  // Clamped into what the clock holds.
  static const double maxSeconds =
      std::chrono::duration<double>(runtime::WallTime::max().time_since_epoch()).count();
  if (seconds > maxSeconds) return runtime::WallTime::max();
  return runtime::WallTime(
      std::chrono::duration_cast<runtime::WallTime::duration>(std::chrono::duration<double>(seconds)));
}

}  // namespace

bool ItemSet::any() const {
  for (uint64_t w : words_)
    if (w != 0) return true;
  return false;
}

ItemSet& ItemSet::operator&=(const ItemSet& o) {
  // Words that o does not have count as zero, so intersecting with a shorter set clears the
  // members beyond its end.
  for (size_t i = 0; i < words_.size(); ++i) words_[i] &= i < o.words_.size() ? o.words_[i] : 0;
  return *this;
}

ItemSet& ItemSet::operator|=(const ItemSet& o) {
  // Keeps its own size: members of o that lie in words past the end of this set are left out.
  for (size_t i = 0; i < words_.size() && i < o.words_.size(); ++i) words_[i] |= o.words_[i];
  return *this;
}

// An item kept beside the image: its row, what a hit shows of it (views into the row)
// and its entries in the map of keys.
struct MemoryIndex::Changed {
  // The view below points into these strings, so the row must be filled first and must neither
  // change nor move while the view is in use.
  StoredRow row;
  ItemView view;
  // Map iterators stay valid while other keys come and go, which lets dropRecord reach the item's
  // postings without searching for its keys.
  std::vector<DeltaKeys::iterator> keys;
};

// image_ stays null until finish, so size, id, apply and the queries must wait for it.
MemoryIndex::MemoryIndex() : builder_(std::make_unique<IndexImage::Builder>()) {}

MemoryIndex::MemoryIndex(std::shared_ptr<const IndexImage> image) { takeImage(std::move(image)); }

// Defined here because destroying changed_ needs the complete type Changed, which the header only
// declares.
MemoryIndex::~MemoryIndex() = default;

void MemoryIndex::add(int64_t id, std::string_view uniqueIdentifier, std::optional<std::string_view> domain,
                      std::optional<double> expiration, std::string_view contentType,
                      std::string_view record) {
  builder_->add({id, uniqueIdentifier, domain, expiration, contentType, record});
}

// Does nothing on a second call, or on an index constructed over a ready image, since neither has
// a builder.
void MemoryIndex::finish(uint64_t databaseId, int64_t generation) {
  if (!builder_) return;
  takeImage(builder_->finish(databaseId, generation));
  builder_.reset();
}

// Loads the image's attribute numbers, so that attributeId hands out later ones without a clash.
// Changes kept beside an earlier image are not cleared: the callers run before there are any.
void MemoryIndex::takeImage(std::shared_ptr<const IndexImage> image) {
  image_ = std::move(image);
  attributes_.clear();
  for (auto& [name, id] : image_->attributes()) attributes_.emplace(std::move(name), id);
  earliestExpiration_ = image_->earliestExpiration();
}

// Masks, kept items and attribute numbers all stay as they are, so the new image must have the
// same ordinals, ids and attributes as the old one.
void MemoryIndex::replaceImage(std::shared_ptr<const IndexImage> same) { image_ = std::move(same); }

// Gives an unknown name the highest number in use plus one: after 1, 2 and 5 comes 6. Numbers must
// stay distinct because they begin the keys and so separate one attribute's words from another's.
uint32_t MemoryIndex::attributeId(std::string_view name) {
  auto it = attributes_.find(std::string(name));
  if (it != attributes_.end()) return it->second;
  uint32_t next = 1;
  for (const auto& [n, id] : attributes_) next = std::max(next, id + 1);
  attributes_.emplace(std::string(name), next);
  return next;
}

// A kept record makes an item live even though its image bit is cleared. An ordinal past the image
// with no kept record belongs to a deleted item.
bool MemoryIndex::live(size_t ordinal) const {
  if (changed_.count(ordinal) != 0) return true;
  if (ordinal >= image_->size()) return false;
  return imageCurrent_.empty() || ((imageCurrent_[ordinal >> 6] >> (ordinal & 63)) & 1) != 0;
}

std::optional<size_t> MemoryIndex::liveOrdinalOf(int64_t id) const {
  if (auto added = addedOrdinals_.find(id); added != addedOrdinals_.end()) return added->second;
  if (auto ordinal = image_->ordinalOf(id); ordinal && live(*ordinal)) return ordinal;
  return std::nullopt;
}

// The id stays in addedIds_, so size() does not shrink and later ordinals keep their meaning; only
// the way from id to ordinal is removed.
void MemoryIndex::forget(size_t ordinal) {
  dropRecord(ordinal);
  if (ordinal >= image_->size()) addedOrdinals_.erase(addedIds_[ordinal - image_->size()]);
}

// Leaves the ordinal with no record in either layer. keep calls it before storing a new one, and
// forget calls it to delete.
void MemoryIndex::dropRecord(size_t ordinal) {
  if (auto it = changed_.find(ordinal); it != changed_.end()) {
    for (DeltaKeys::iterator key : it->second->keys) {
      auto& postings = key->second;
      postings.erase(std::remove_if(postings.begin(), postings.end(),
                                    [&](uint32_t p) { return (p >> kFlagBits) == ordinal; }),
                     postings.end());
      // Safe for the iterators still held: an item lists a key once, and an item still using this
      // key would have left a posting in it.
      if (postings.empty()) deltaKeys_.erase(key);
    }
    changed_.erase(it);
  }
  if (ordinal < image_->size()) {
    if (imageCurrent_.empty()) {
      size_t n = image_->size();
      // The bit set is made at the first change and starts with every image item current. For 130
      // items that is three words, and the last keeps only its two low bits.
      imageCurrent_.assign((n + 63) / 64, ~uint64_t(0));
      if (n % 64 != 0) imageCurrent_.back() = (uint64_t(1) << (n % 64)) - 1;
    }
    imageCurrent_[ordinal >> 6] &= ~(uint64_t(1) << (ordinal & 63));
  }
  // The cached chunk may hold a hit made from the old record. Hits already handed out keep that
  // chunk alive and unchanged.
  hits_.drop(ordinal);
}

// Replaces whatever record the ordinal had with a copy of row, then decodes it once for both the
// hit fields and the search keys.
void MemoryIndex::keep(size_t ordinal, const StoredRow& row) {
  dropRecord(ordinal);
  // Allocated on the heap so that the address of the row, and with it the views into it, survives
  // moving the pointer into changed_.
  auto changed = std::make_unique<Changed>();
  changed->row = row;
  const StoredRow& r = changed->row;
  ItemView& v = changed->view;
  v.id = r.id;
  v.uniqueIdentifier = r.uniqueIdentifier;
  if (r.domain) v.domain = *r.domain;
  v.contentType = r.contentType;
  v.hasExpiration = r.expiration.has_value();
  v.expiration = r.expiration.value_or(0);

  struct Reader final : RecordVisitor {
    MemoryIndex& index;
    ItemView& v;
    Reader(MemoryIndex& index, ItemView& v) : index(index), v(v) {}
    void localized(Field f) override {
      // Set apart from the texts, so that a title with no languages still differs from no title at
      // all.
      if (f == Field::Title) v.hasTitle = true;
    }
    void localization(Field f, std::string_view lang, std::string_view text) override {
      if (f == Field::Title) {
        v.titles.emplace_back(lang, text);
        index.keyMaker_.addText(index.attributeId("title"), text);
      } else if (f == Field::Description) {
        // Descriptions are only searched, never shown in a hit, so they get keys but no place in
        // the view.
        index.keyMaker_.addText(index.attributeId("contentDescription"), text);
      }
    }
    void text(Field f, std::string_view t) override {
      switch (f) {
        case Field::DisplayName:
          v.displayName = t;
          index.keyMaker_.addText(index.attributeId("displayName"), t);
          break;
        case Field::Thumbnail: v.thumbnail = t; break;
        case Field::URL: v.url = t; break;
        default: break;
      }
    }
    void customText(std::string_view key, std::string_view t) override {
      // Custom attributes are numbered on first sight, under the same names that candidates looks
      // up.
      index.keyMaker_.addText(index.attributeId(key), t);
    }
  } reader(*this, v);
  visitRecord(r.record, reader);

  // An item's mentions of one key become one posting.
  std::vector<std::pair<uint32_t, uint8_t>> keys = keyMaker_.takeKeys();
  // Sorting by key number puts the mentions of one key side by side. A key met once with kWhole
  // and once with kWord becomes a single posting with both flags.
  std::sort(keys.begin(), keys.end());
  for (size_t i = 0; i < keys.size();) {
    uint32_t key = keys[i].first;
    uint8_t flags = 0;
    for (; i < keys.size() && keys[i].first == key; ++i) flags |= keys[i].second;
    auto [entry, inserted] = deltaKeys_.try_emplace(std::string(keyMaker_.key(key)));
    // The ordinal shares 32 bits with the flags, so it must fit in the 32 - kFlagBits upper ones.
    entry->second.push_back(static_cast<uint32_t>(ordinal << kFlagBits) | flags);
    changed->keys.push_back(entry);
  }
  changed_.emplace(ordinal, std::move(changed));
}

// Works in two phases: everything up to the second pass over the deletions only reads, so
// returning false leaves the index untouched. Relies on the changes being ascending by id.
bool MemoryIndex::apply(const std::vector<ItemChange>& changes) {
  // A new row must come after every row that stays: find the last one that does.
  std::vector<int64_t> deleted;
  for (const ItemChange& c : changes)
    if (!c.row) deleted.push_back(c.id);
  auto isDeleted = [&](size_t ordinal) {
    // The ids in deleted are sorted because they were collected in the order of changes.
    return std::binary_search(deleted.begin(), deleted.end(), id(ordinal));
  };
  std::optional<int64_t> lastKept;
  {
    // Walks two descending sequences as one, always taking the higher ordinal. An image item with
    // a kept record has its bit cleared, so it turns up only once.
    auto changed = changed_.rbegin();
    // The image's current items, downwards from `below`.
    auto previousCurrent = [&](size_t below) -> std::optional<size_t> {
      size_t o = std::min(below, image_->size());
      while (o > 0) {
        --o;
        if (imageCurrent_.empty()) return o;
        // Keeps the bits from 0 up to o within its word. For o = 70 the shift is 57, which leaves
        // the seven low bits, ordinals 64 to 70.
        uint64_t word = imageCurrent_[o >> 6] & (~uint64_t(0) >> (63 - (o & 63)));
        // Finds the highest bit left: if that is bit 3 of the second word, 60 zeros lead it and
        // the result is 64 + 63 - 60 = 67.
        if (word != 0) return (o & ~size_t(63)) + 63 - static_cast<size_t>(__builtin_clzll(word));
        // Moves to the start of this word, so that the next decrement lands on the last bit of the
        // word before.
        o &= ~size_t(63);
      }
      return std::nullopt;
    };
    std::optional<size_t> image = previousCurrent(image_->size());
    while (changed != changed_.rend() || image) {
      size_t ordinal;
      if (image && (changed == changed_.rend() || *image > changed->first)) {
        ordinal = *image;
        image = previousCurrent(ordinal);
      } else {
        ordinal = changed->first;
        ++changed;
      }
      // Ids ascend with ordinals, so the first survivor met on the way down has the highest id
      // that stays.
      if (!isDeleted(ordinal)) {
        lastKept = id(ordinal);
        break;
      }
    }
  }
  for (const ItemChange& c : changes) {
    if (!c.row || liveOrdinalOf(c.id)) continue;
    // With 40 as the last kept id, a new row 35 would need an ordinal before it, which cannot be
    // given in place. Updating lastKept holds the new rows to the same order among themselves.
    if (lastKept && c.id <= *lastKept) return false;
    lastKept = c.id;
  }

  for (const ItemChange& c : changes)
    if (!c.row)
      if (auto ordinal = liveOrdinalOf(c.id)) forget(*ordinal);
  for (const ItemChange& c : changes) {
    if (!c.row) continue;
    std::optional<size_t> ordinal = liveOrdinalOf(c.id);
    if (!ordinal) {
      // size() is read before the id is appended, so it is the first unused ordinal.
      ordinal = size();
      hits_.drop(*ordinal);  // a chunk made when it ended before this item
      addedIds_.push_back(c.id);
      addedOrdinals_[c.id] = *ordinal;
    }
    keep(*ordinal, *c.row);
  }
  // May be earlier than the truth, since the image's value can come from an item now masked. That
  // only makes anyExpired ask for the check sooner; expired still decides for each item.
  earliestExpiration_ = image_->earliestExpiration();
  for (const auto& [ordinal, changed] : changed_)
    if (changed->view.hasExpiration)
      earliestExpiration_ = std::min(earliestExpiration_, changed->view.expiration);
  return true;
}

// The kept record goes first, so a replaced item is judged by its new expiration. An expiration
// equal to now counts as expired.
bool MemoryIndex::expired(size_t ordinal, double now) const {
  if (auto it = changed_.find(ordinal); it != changed_.end())
    return it->second->view.hasExpiration && it->second->view.expiration <= now;
  return ordinal < image_->size() && image_->expired(ordinal, now);
}

ItemSet MemoryIndex::candidates(const QueryTerm& term, bool& decided) const {
  decided = true;
  ItemSet out(size());
  auto attr = attributes_.find(term.attribute);
  // No number means no key was ever made for this attribute, so the empty set is exact and decided
  // stays true.
  if (attr == attributes_.end()) return out;  // no item has this attribute
  KeyLookup lookup = lookupFor(term, attr->second);
  decided = lookup.decides;
  std::vector<uint64_t>& bits = out.words();
  if (const uint64_t* ready = image_->letterSet(lookup))
    std::copy(ready, ready + (image_->size() + 63) / 64, bits.begin());
  else image_->collect(lookup, bits);
  // Must come before the kept items are added: a replaced item has its image bit cleared, and
  // masking afterwards would remove its new match too.
  for (size_t w = 0; w < imageCurrent_.size(); ++w) bits[w] &= imageCurrent_[w];
  // Keys are sorted, so those with a common beginning are neighbours. For the word "app" the scan
  // takes "app" and "apple" and stops at "apricot".
  auto it = lookup.equal ? deltaKeys_.find(lookup.key) : deltaKeys_.lower_bound(lookup.key);
  for (; it != deltaKeys_.end(); ++it) {
    if (lookup.equal ? it->first != lookup.key : !startsWith(it->first, lookup.key)) break;
    for (uint32_t posting : it->second)
      if ((posting & lookup.mask) != 0) out.set(posting >> kFlagBits);
    if (lookup.equal) break;
  }
  return out;
}

// For an item without a kept record the result is the shared scratch_, so the reference holds only
// until the next call.
const ItemView& MemoryIndex::view(size_t ordinal) const {
  if (auto it = changed_.find(ordinal); it != changed_.end()) return it->second->view;
  if (ordinal < image_->size()) {
    image_->item(ordinal, scratch_);
  } else {
    scratch_ = ItemView();  // a deleted item that came after the image
    scratch_.id = id(ordinal);
  }
  return scratch_;
}

// Constructs the hit in raw memory, so the caller must record that the slot is filled for it to be
// destroyed later.
void MemoryIndex::makeHit(size_t ordinal, const Hits& how, void* at) const {
  const ItemView& v = view(ordinal);
  std::optional<std::string> domain;
  if (v.domain) domain.emplace(*v.domain);
  QxSearchableItem& hit =
      *new (at) QxSearchableItem(std::string(v.uniqueIdentifier), std::move(domain),
                                 QxSearchableItemAttributeSet(std::string(v.contentType)));
  if (v.hasExpiration) hit.expirationDate = wallTime(v.expiration);
  QxSearchableItemAttributeSet& a = hit.attributeSet;
  if (how.title_ && v.hasTitle) {
    std::map<std::string, std::string> m;
    size_t count = v.titles.size();
    // One title is chosen only when languages were given. Without them the hit carries the title
    // in each stored language, and an empty dictionary gives an empty map.
    if (count == 1 || (count > 1 && how.languages_)) {
      size_t chosen = 0;
      if (count > 1) {
        // Stored in the dictionary's (sorted) order, so the choice is the same as on
        // the whole dictionary.
        languageScratch_.clear();
        for (const auto& title : v.titles) languageScratch_.push_back(title.first);
        chosen = chooseLanguage(languageScratch_, *how.languages_).value_or(0);
      }
      m.emplace(v.titles[chosen].first, v.titles[chosen].second);
    } else {
      for (const auto& [lang, text] : v.titles) m.emplace(lang, text);
    }
    a.title.emplace(std::move(m));
  }
  if (how.displayName_ && v.displayName) a.displayName.emplace(*v.displayName);
  if (v.thumbnail) a.thumbnailBundleID.emplace(*v.thumbnail);
  if (v.url) a.URL.emplace(*v.url);
}

void MemoryIndex::ViewMaker::fill(const size_t* ordinals, size_t count, QxHitView* out) {
  // Copies of its own, so that what the pass reads stays in registers while the views
  // are written.
  IndexImage::HitReader image = image_;
  const bool title = fields_.title, displayName = fields_.displayName;
  for (size_t i = 0; i < count; ++i) {
    const size_t ordinal = ordinals[i];
    // The image's record of an item that has not changed is read in place, and of its
    // titles only the one shown.
    if (ordinal < imageSize_ && (noneChanged_ || !index_.changed_.count(ordinal)))
      fromImage(image, ordinal, title, displayName, out[i]);
    else
      fromChanged(ordinal, out[i]);
  }
  // Hands the local reader back, so that the next call continues from its state.
  image_ = image;
}

// Pairs alternate language and text, so language i is at 2 * i. The language numbers are
// remembered so that sameLanguages can reuse the choice for the next item without comparing
// strings.
void MemoryIndex::ViewMaker::chooseFrom(const IndexImage::Titles& titles) {
  languages_.clear();
  chosenFrom_.clear();
  for (size_t i = 0; i < titles.count; ++i) {
    chosenFrom_.push_back(titles.pairs[2 * i]);
    languages_.push_back(image_.text(titles.pairs[2 * i]));
  }
  choose();
  chose_ = true;
}

void MemoryIndex::ViewMaker::fromChanged(size_t ordinal, QxHitView& out) {
  const ItemView& v = index_.view(ordinal);
  out.uniqueIdentifier = v.uniqueIdentifier;
  out.domainIdentifier = v.domain;
  out.contentType = v.contentType;
  out.URL = v.url;
  out.thumbnailBundleID = v.thumbnail;
  out.displayName = fields_.displayName ? v.displayName : std::nullopt;
  // The caller's view may still hold another item's title, so it is cleared before the early
  // returns.
  out.title.reset();
  if (!fields_.title || !v.hasTitle) return;
  if (v.titles.size() <= 1) {
    out.title = v.titles.empty() ? std::string_view() : v.titles[0].second;
    return;
  }
  languages_.clear();
  for (const auto& title : v.titles) languages_.push_back(title.first);
  chose_ = false;  // the choice was made for an item kept beside the image
  choose();
  out.title = v.titles[chosen_].second;
}

// Titles are stored in the dictionary's (sorted) order, so the choice is the same as a
// record's, and as its localizedString() for the reader.
void MemoryIndex::ViewMaker::choose() {
  // Without requested languages the reader's own are used, because a view shows one title where a
  // record can carry them all. If none fits, the first stored title is taken.
  if (fields_.languages) chosen_ = chooseLanguage(languages_, *fields_.languages).value_or(0);
  else chosen_ = chooseLanguage(languages_, readerLanguages()).value_or(0);
}

// A union does not destroy its member, so the made bits tell which slots hold a constructed item.
MemoryIndex::Hits::Chunk::~Chunk() {
  for (size_t i = 0; i < kChunk; ++i)
    if (has(i)) slots[i].item.~QxSearchableItem();
}

// Ordinal 600 goes to chunk 2, slot 88, whose flag is bit 24 of made[1].
MemoryIndex::Hit MemoryIndex::Hits::make(size_t ordinal) const {
  size_t c = ordinal / kChunk, i = ordinal % kChunk;
  if (c >= chunks_.size()) chunks_.resize(c + 1);
  std::shared_ptr<Chunk>& chunk = chunks_[c];
  if (!chunk) chunk = std::make_shared<Chunk>();
  if (!chunk->has(i)) {
    index_->makeHit(ordinal, *this, &chunk->slots[i].item);
    // Set only after makeHit returns, so that an exception there does not leave a slot marked as
    // made.
    chunk->made[i / 64] |= uint64_t(1) << (i % 64);
  }
  // Points at the item but shares ownership of the chunk, which is why a held hit outlives both
  // the cache and the index.
  return Hit(chunk, &chunk->slots[i].item);
}

// Returns the one cache the index has, so a call with other fields also changes what an earlier
// reference sees.
const MemoryIndex::Hits& MemoryIndex::hits(const HitFields& fields) {
  const bool sameLanguages = fields.languages == nullptr
                                 ? !hits_.languages_.has_value()
                                 : hits_.languages_ && *hits_.languages_ == *fields.languages;
  if (!hits_.ready_ || hits_.title_ != fields.title || hits_.displayName_ != fields.displayName ||
      !sameLanguages) {
    hits_ = Hits();
    hits_.ready_ = true;
    hits_.title_ = fields.title;
    hits_.displayName_ = fields.displayName;
    // Copied, because the caller's vector is only pointed to and may be gone by the next
    // comparison.
    if (fields.languages != nullptr) hits_.languages_ = *fields.languages;
  }
  hits_.index_ = this;
  return hits_;
}

std::string foldedValue(const QueryTerm& term) {
  return fold(term.value, FoldOptions{term.caseInsensitive, term.diacriticInsensitive});
}

bool textMatches(std::string_view text, const QueryTerm& term) {
  return textMatches(text, term, foldedValue(term));
}

// value must have been folded with this term's options, since it is compared byte for byte with
// the folded pieces.
bool textMatches(std::string_view text, const QueryTerm& term, std::string_view value) {
  FoldOptions options{term.caseInsensitive, term.diacriticInsensitive};
  std::vector<Piece> pieces = foldedPieces(text, options, term.tokenized);
  if (!term.wordBased) {
    std::string whole;
    for (const Piece& p : pieces) whole += p.folded;
    return term.prefix ? startsWith(whole, value) : whole == value;
  }
  uint8_t starts = kWord | (term.tokenized ? kToken : 0);
  // Tries each word or token start and joins pieces until the value is covered. For the prefix
  // "apple pi" in "red apple pie", the start at "apple" grows to "apple pie" and matches.
  for (size_t i = 0; i < pieces.size(); ++i) {
    if ((pieces[i].startFlags & starts) == 0) continue;
    std::string acc;
    for (size_t k = i; k < pieces.size(); ++k) {
      acc += pieces[k].folded;
      if (term.prefix) {
        if (acc.size() >= value.size()) break;
      } else {
        if (pieces[k].endsWord && acc == value) return true;
        // Does not stop while acc still equals value: a following piece may fold to nothing and be
        // the one that ends the word.
        if (acc.size() >= value.size() && !startsWith(value, acc)) break;
      }
    }
    // If the pieces ran out first, acc is shorter than value and the test fails. An empty value
    // matches at the first word start.
    if (term.prefix && startsWith(acc, value)) return true;
  }
  return false;
}

}  // namespace platform::search::internal
