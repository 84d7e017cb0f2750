#pragma once
// The two orders of the sidebar search: matched rows among themselves (the order of the
// result sections) and the hit rows inside one section. Both rank by tier against the
// search key (the row's folded label begins with it, contains it, neither); rows rank
// then by how many of their hit rows contain the key, and last by label, compared by the
// code points of the composed (NFC) form, so "Z" comes before "a". Both sorts are stable.
//
// Pure functions over labels; safe on any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mendrel {

// Whether `text` begins with `prefix`, walking both one user-perceived character at a
// time; canonically equivalent characters are equal. True for an empty prefix.
bool hasNormalizedPrefix(std::string_view prefix, std::string_view text);

// normalizedSearchKey with the current locale read once: a plain ASCII text under a
// locale whose lower case of ASCII is ASCII folds without ICU, to the same key.
class SearchKeyFolder {
 public:
  SearchKeyFolder();
  std::string fold(std::string_view text) const;
  // The same into `out`, whose room is reused; true when the text was plain ASCII folded
  // without ICU.
  bool fold(std::string_view text, std::string& out) const;
  // Whether plain ASCII folds to its lower case under the locale (not a Turkic one).
  bool lowersAsciiPlainly() const { return asciiLowersPlainly_; }

 private:
  bool asciiLowersPlainly_ = false;
};

// What the orders read of one row, worked out once per sort.
struct SearchMatchLabel {
  explicit SearchMatchLabel(std::string_view label);
  SearchMatchLabel(std::string_view label, const SearchKeyFolder& folder);

  std::string composed;  // the label in NFC, for the label order
  std::string matchKey;  // normalizedSearchKey of the label
};

enum class SearchMatchTier { begins, contains, neither };

// What the hit-row order reads of one label, worked out without keeping its folded
// form: the tier against the key, whether it contains the key, and the composed label
// (the label itself when it is plain ASCII). The label must outlive it.
class SearchRankLabel {
 public:
  // `scratch` is room for the folded label, reused from one label to the next.
  SearchRankLabel(std::string_view label, std::string_view key, const SearchKeyFolder& folder,
                  std::string& scratch);

  SearchMatchTier tier() const { return tier_; }
  bool containsKey() const { return contains_; }
  std::string_view composed() const { return plain_ ? label_ : std::string_view(composed_); }
  // Reads the label from where it is kept now: the same text, moved.
  void relocate(std::string_view label) { label_ = label; }

 private:
  std::string_view label_;
  std::string composed_;  // when the label is not plain ASCII
  SearchMatchTier tier_ = SearchMatchTier::neither;
  bool contains_ = false;
  bool plain_ = false;
};

SearchMatchTier searchMatchTier(const SearchMatchLabel& row, std::string_view key);

// 1 when a row of tier `a` ranks before one of tier `b`, -1 when after, 0 when the tiers
// are equal.
inline int compareSearchMatches(SearchMatchTier a, SearchMatchTier b) { return a == b ? 0 : a < b ? 1 : -1; }

// 1 when `a` ranks before `b` by tier, -1 when after, 0 when the tier does not separate
// them.
int compareSearchMatches(const SearchMatchLabel& a, const SearchMatchLabel& b, std::string_view key);

// Whether a hit row's label contains the key (the count of searchResultPrecedes).
bool containsSearchKey(const SearchMatchLabel& row, std::string_view key);

// What both orders compare of one row, worked out before a sort: its tier, its count
// (hit rows have none), its composed label, which must outlive it.
struct SearchRank {
  SearchRank(SearchMatchTier tier, size_t count, std::string_view composed);

  uint64_t head;  // the composed label's first eight bytes as one number, for a quick first look
  std::string_view composed;
  size_t count;
  SearchMatchTier tier;
};

// The one order of result sections and hit rows: 1 when `a` goes before `b`, -1 when
// after, 0 when they are not separated. The tier first (compareSearchMatches), then the
// count (more first), then the composed label by code points.
inline int compareSearchRanks(const SearchRank& a, const SearchRank& b) {
  if (int c = compareSearchMatches(a.tier, b.tier); c != 0) return c;
  if (a.count != b.count) return a.count > b.count ? 1 : -1;
  if (a.head != b.head) return a.head < b.head ? 1 : -1;
  const int c = a.composed.compare(b.composed);
  return c < 0 ? 1 : c > 0 ? -1 : 0;
}

// The order of result sections: tier, then the count of hit rows whose label contains
// the key (more first), then the label. Hit rows order as rows of equal counts.
bool searchResultPrecedes(const SearchMatchLabel& a, size_t countA, const SearchMatchLabel& b, size_t countB,
                          std::string_view key);

// Stable sorts, answered as the input positions in their new order. `counts[i]` belongs
// to `labels[i]`.
std::vector<size_t> searchResultOrder(const std::vector<std::string>& labels,
                                      const std::vector<size_t>& counts, std::string_view key);
// The same order of sections whose labels were ranked against the key already.
std::vector<size_t> searchResultOrder(const std::vector<SearchRankLabel>& labels, const std::vector<size_t>& counts);
std::vector<size_t> hitRowOrder(const std::vector<std::string>& labels, std::string_view key);
std::vector<size_t> hitRowOrder(const std::vector<SearchMatchLabel>& labels, std::string_view key);
// The order of hit rows whose labels were ranked against the key already, also into
// `order`, whose room is reused.
std::vector<size_t> hitRowOrder(const std::vector<const SearchRankLabel*>& labels);
void hitRowOrder(const std::vector<const SearchRankLabel*>& labels, std::vector<size_t>& order);

}  // namespace mendrel
