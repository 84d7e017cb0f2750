#include "app/sidebar/SearchRanking.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>

#include "app/Shared/PaneIdentifiers.h"
#include "platform/system/Locale.h"

namespace mendrel {

namespace {

icu::UnicodeString unicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
}

icu::UnicodeString composed(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return text;
  icu::UnicodeString out = nfc->normalize(text, status);
  return U_SUCCESS(status) ? out : text;
}

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// A character break iterator of its own for each call, cloned from one made once.
std::unique_ptr<icu::BreakIterator> characterIterator() {
  static const std::unique_ptr<icu::BreakIterator> prototype = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    return U_SUCCESS(status) ? std::move(it) : nullptr;
  }();
  return prototype ? std::unique_ptr<icu::BreakIterator>(prototype->clone()) : nullptr;
}

// The user-perceived characters of a composed text, each composed on its own.
std::vector<icu::UnicodeString> characters(const icu::UnicodeString& text) {
  std::vector<icu::UnicodeString> out;
  std::unique_ptr<icu::BreakIterator> it = characterIterator();
  if (!it) {
    for (int32_t i = 0; i < text.length();) {
      int32_t next = text.moveIndex32(i, 1);
      out.push_back(text.tempSubStringBetween(i, next));
      i = next;
    }
    return out;
  }
  it->setText(text);
  for (int32_t start = it->first(), end = it->next(); end != icu::BreakIterator::DONE;
       start = end, end = it->next())
    out.push_back(composed(text.tempSubStringBetween(start, end)));
  return out;
}

bool isASCII(std::string_view text) {
  // Eight bytes at a time.
  uint64_t seen = 0;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    seen |= word;
  }
  for (; i < text.size(); ++i) seen |= static_cast<unsigned char>(text[i]);
  return (seen & 0x8080808080808080ULL) == 0;
}

}  // namespace

namespace {

// hasNormalizedPrefix for a prefix and a text that are both plain ASCII: ASCII is
// composed already, and each character is one user-perceived character but for CR LF,
// which is one.
bool hasAsciiPrefix(std::string_view prefix, std::string_view text) {
  if (prefix.empty()) return true;
  if (!text.starts_with(prefix)) return false;
  return !(prefix.back() == '\r' && text.size() > prefix.size() && text[prefix.size()] == '\n');
}

}  // namespace

bool hasNormalizedPrefix(std::string_view prefix, std::string_view text) {
  if (prefix.empty()) return true;
  if (isASCII(prefix) && isASCII(text)) return hasAsciiPrefix(prefix, text);
  const icu::UnicodeString p = composed(unicode(prefix));
  const icu::UnicodeString x = composed(unicode(text));
  if (!x.startsWith(p)) return false;  // a composed prefix is a prefix of the composed text
  const std::vector<icu::UnicodeString> ps = characters(p);
  const std::vector<icu::UnicodeString> xs = characters(x);
  if (xs.size() < ps.size()) return false;
  return std::equal(ps.begin(), ps.end(), xs.begin());
}

SearchKeyFolder::SearchKeyFolder() {
  // Only the Turkic lower case maps an ASCII letter ("I") out of ASCII; the Lithuanian
  // one differs only before combining marks.
  const std::string language = icu::Locale(platform::system::currentLocaleIdentifier().c_str()).getLanguage();
  asciiLowersPlainly_ = language != "tr" && language != "az";
}

std::string SearchKeyFolder::fold(std::string_view text) const {
  std::string out;
  fold(text, out);
  return out;
}

namespace {

// Plain ASCII folds to its lower case, with spaces, hyphen-minus and low lines left out.
struct AsciiFold {
  char lower[128];
  bool kept[128];
  constexpr AsciiFold() : lower(), kept() {
    for (int c = 0; c < 128; ++c) {
      lower[c] = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      kept[c] = c != ' ' && c != '-' && c != '_';
    }
  }
};
constexpr AsciiFold kAsciiFold;

// Folds plain ASCII into `out`; false (and `out` unspecified) for any other text.
bool foldAscii(std::string_view text, std::string& out) {
  out.resize(text.size());
  char* to = out.data();
  size_t n = 0;
  unsigned char high = 0;
  for (unsigned char c : text) {
    high |= c;
    const unsigned char a = c & 0x7F;
    to[n] = kAsciiFold.lower[a];
    n += kAsciiFold.kept[a];
  }
  if (high & 0x80) return false;
  out.resize(n);
  return true;
}

// Whether the folded form of a plain ASCII text, read from `from` on, begins with `key`
// (ASCII, folded); `end` is where the text's part that matched ends.
bool foldedMatchAt(std::string_view text, size_t from, std::string_view key, size_t& end) {
  size_t j = 0;
  size_t i = from;
  for (; i < text.size() && j < key.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!kAsciiFold.kept[c]) continue;
    if (kAsciiFold.lower[c] != key[j]) return false;
    ++j;
  }
  end = i;
  return j == key.size();
}

// hasAsciiPrefix(key, the folded text) without making the folded text.
bool hasAsciiFoldedPrefix(std::string_view text, std::string_view key) {
  if (key.empty()) return true;
  size_t end = 0;
  if (!foldedMatchAt(text, 0, key, end)) return false;
  if (key.back() != '\r') return true;
  // CR LF is one character: a prefix that ends in CR does not end before its LF.
  for (; end < text.size(); ++end) {
    const unsigned char c = static_cast<unsigned char>(text[end]);
    if (kAsciiFold.kept[c]) return c != '\n';
  }
  return true;
}

// Whether the folded text contains the key (not empty) without making the folded text:
// the key's first character is kept by folding, so a match begins where the text has it
// in either case.
bool containsAsciiFolded(std::string_view text, std::string_view key) {
  const char first = key.front();
  const char upper = first >= 'a' && first <= 'z' ? char(first - 'a' + 'A') : first;
  size_t end = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    const void* lower = std::memchr(text.data() + at, first, text.size() - at);
    const void* other = upper == first ? nullptr : std::memchr(text.data() + at, upper, text.size() - at);
    if (!lower && !other) return false;
    const char* next = !other ? static_cast<const char*>(lower)
                       : !lower ? static_cast<const char*>(other)
                                : std::min(static_cast<const char*>(lower), static_cast<const char*>(other));
    at = size_t(next - text.data());
    if (foldedMatchAt(text, at, key, end)) return true;
  }
  return false;
}

}  // namespace

bool SearchKeyFolder::fold(std::string_view text, std::string& out) const {
  if (asciiLowersPlainly_ && foldAscii(text, out)) return true;
  out = normalizedSearchKey(text);
  return false;
}

SearchMatchLabel::SearchMatchLabel(std::string_view label) : SearchMatchLabel(label, SearchKeyFolder()) {}

SearchMatchLabel::SearchMatchLabel(std::string_view label, const SearchKeyFolder& folder)
    : matchKey(folder.fold(label)) {
  // Plain ASCII is its own composed form.
  composed = isASCII(label) ? std::string(label) : utf8(mendrel::composed(unicode(label)));
}

SearchRankLabel::SearchRankLabel(std::string_view label, std::string_view key, const SearchKeyFolder& folder,
                                 std::string& scratch)
    : label_(label), plain_(isASCII(label)) {
  bool begins = false;
  if (plain_ && folder.lowersAsciiPlainly() && isASCII(key)) {
    // The folded label is the label lowered, less its spaces, hyphens and low lines:
    // read it in place.
    begins = hasAsciiFoldedPrefix(label, key);
    contains_ = !key.empty() && (begins || containsAsciiFolded(label, key));
  } else {
    // As searchMatchTier and containsSearchKey read a SearchMatchLabel's key.
    folder.fold(label, scratch);
    contains_ = !key.empty() && scratch.find(key) != std::string::npos;
    begins = hasNormalizedPrefix(key, scratch);
  }
  tier_ = begins ? SearchMatchTier::begins : contains_ ? SearchMatchTier::contains : SearchMatchTier::neither;
  if (!plain_) composed_ = utf8(mendrel::composed(unicode(label)));
}

SearchMatchTier searchMatchTier(const SearchMatchLabel& row, std::string_view key) {
  if (hasNormalizedPrefix(key, row.matchKey)) return SearchMatchTier::begins;
  if (containsSearchKey(row, key)) return SearchMatchTier::contains;
  return SearchMatchTier::neither;
}

bool containsSearchKey(const SearchMatchLabel& row, std::string_view key) {
  // Both sides are folded and composed by normalizedSearchKey.
  return !key.empty() && row.matchKey.find(key) != std::string::npos;
}

int compareSearchMatches(const SearchMatchLabel& a, const SearchMatchLabel& b, std::string_view key) {
  return compareSearchMatches(searchMatchTier(a, key), searchMatchTier(b, key));
}

SearchRank::SearchRank(SearchMatchTier tier, size_t count, std::string_view composed)
    : head(0), composed(composed), count(count), tier(tier) {
  // Big-endian, padded with zeros: numbers order as the bytes do, and UTF-8 byte order
  // is code point order.
  for (size_t b = 0; b < 8; ++b)
    head = head << 8 | (b < composed.size() ? static_cast<unsigned char>(composed[b]) : 0u);
}

bool searchResultPrecedes(const SearchMatchLabel& a, size_t countA, const SearchMatchLabel& b, size_t countB,
                          std::string_view key) {
  return compareSearchRanks(SearchRank(searchMatchTier(a, key), countA, a.composed),
                            SearchRank(searchMatchTier(b, key), countB, b.composed)) > 0;
}

namespace {

// Each row's tier and composed label worked out once, then one stable sort.
std::vector<size_t> stableOrder(const std::vector<SearchMatchLabel>& labels,
                                const std::vector<size_t>* counts, std::string_view key) {
  std::vector<SearchRank> ranks;
  ranks.reserve(labels.size());
  for (size_t i = 0; i < labels.size(); ++i)
    ranks.emplace_back(searchMatchTier(labels[i], key), counts ? (*counts)[i] : 0, labels[i].composed);
  std::vector<size_t> order(ranks.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&ranks](size_t x, size_t y) { return compareSearchRanks(ranks[x], ranks[y]) > 0; });
  return order;
}

std::vector<SearchMatchLabel> matchLabels(const std::vector<std::string>& labels) {
  std::vector<SearchMatchLabel> out;
  out.reserve(labels.size());
  const SearchKeyFolder folder;
  for (const std::string& label : labels) out.emplace_back(label, folder);
  return out;
}

}  // namespace

std::vector<size_t> searchResultOrder(const std::vector<std::string>& labels,
                                      const std::vector<size_t>& counts, std::string_view key) {
  return stableOrder(matchLabels(labels), &counts, key);
}

std::vector<size_t> hitRowOrder(const std::vector<std::string>& labels, std::string_view key) {
  return stableOrder(matchLabels(labels), nullptr, key);
}

std::vector<size_t> hitRowOrder(const std::vector<SearchMatchLabel>& labels, std::string_view key) {
  return stableOrder(labels, nullptr, key);
}

std::vector<size_t> hitRowOrder(const std::vector<const SearchRankLabel*>& labels) {
  std::vector<size_t> order;
  hitRowOrder(labels, order);
  return order;
}

namespace {

// The order of ranked labels, `count(i)` the count of the i-th; into `order`.
template <class Label, class Count>
void rankedOrder(size_t size, Label label, Count count, std::vector<size_t>& order) {
  if (size < 2) {
    order.assign(size, 0);
    return;
  }
  // The position keeps the sort stable, so an unstable sort gives the stable order.
  struct Ranked {
    SearchRank rank;
    size_t position;
  };
  thread_local std::vector<Ranked> ranked;
  ranked.clear();
  ranked.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    const SearchRankLabel& l = label(i);
    ranked.push_back({SearchRank(l.tier(), count(i), l.composed()), i});
  }
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (int c = compareSearchRanks(a.rank, b.rank); c != 0) return c > 0;
    return a.position < b.position;
  });
  order.clear();
  order.reserve(ranked.size());
  for (const Ranked& r : ranked) order.push_back(r.position);
}

}  // namespace

void hitRowOrder(const std::vector<const SearchRankLabel*>& labels, std::vector<size_t>& order) {
  rankedOrder(
      labels.size(), [&](size_t i) -> const SearchRankLabel& { return *labels[i]; }, [](size_t) { return size_t{0}; },
      order);
}

std::vector<size_t> searchResultOrder(const std::vector<SearchRankLabel>& labels, const std::vector<size_t>& counts) {
  std::vector<size_t> order;
  rankedOrder(
      labels.size(), [&](size_t i) -> const SearchRankLabel& { return labels[i]; }, [&](size_t i) { return counts[i]; },
      order);
  return order;
}

}  // namespace mendrel
