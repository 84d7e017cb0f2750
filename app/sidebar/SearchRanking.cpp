#include "app/sidebar/SearchRanking.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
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
  return std::all_of(text.begin(), text.end(), [](char c) { return (unsigned char)c < 0x80; });
}

}  // namespace

bool hasNormalizedPrefix(std::string_view prefix, std::string_view text) {
  if (prefix.empty()) return true;
  if (isASCII(prefix) && isASCII(text)) {
    // ASCII is composed already, and each character is one user-perceived character
    // but for CR LF, which is one.
    if (!text.starts_with(prefix)) return false;
    return !(prefix.back() == '\r' && text.size() > prefix.size() && text[prefix.size()] == '\n');
  }
  const icu::UnicodeString p = composed(unicode(prefix));
  const icu::UnicodeString x = composed(unicode(text));
  if (!x.startsWith(p)) return false;  // a composed prefix is a prefix of the composed text
  const std::vector<icu::UnicodeString> ps = characters(p);
  const std::vector<icu::UnicodeString> xs = characters(x);
  if (xs.size() < ps.size()) return false;
  return std::equal(ps.begin(), ps.end(), xs.begin());
}

bool labelPrecedes(std::string_view a, std::string_view b) {
  // UTF-8 byte order is code point order.
  return utf8(composed(unicode(a))) < utf8(composed(unicode(b)));
}

SearchKeyFolder::SearchKeyFolder() {
  // Only the Turkic lower case maps an ASCII letter ("I") out of ASCII; the Lithuanian
  // one differs only before combining marks.
  const std::string language = icu::Locale(platform::system::currentLocaleIdentifier().c_str()).getLanguage();
  asciiLowersPlainly_ = language != "tr" && language != "az";
}

std::string SearchKeyFolder::fold(std::string_view text) const {
  if (!asciiLowersPlainly_ || !isASCII(text)) return normalizedSearchKey(text);
  // ASCII has no diacritics and folds to its lower case; spaces, hyphen-minus and low
  // lines go.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ' || c == '-' || c == '_') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
  }
  return out;
}

SearchMatchLabel::SearchMatchLabel(std::string_view label) : SearchMatchLabel(label, SearchKeyFolder()) {}

SearchMatchLabel::SearchMatchLabel(std::string_view label, const SearchKeyFolder& folder)
    : matchKey(folder.fold(label)) {
  // Plain ASCII is its own composed form.
  composed = isASCII(label) ? std::string(label) : utf8(mendrel::composed(unicode(label)));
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
  const SearchMatchTier ta = searchMatchTier(a, key);
  const SearchMatchTier tb = searchMatchTier(b, key);
  if (ta == tb) return 0;
  return ta < tb ? 1 : -1;
}

bool searchResultPrecedes(const SearchMatchLabel& a, size_t countA, const SearchMatchLabel& b, size_t countB,
                          std::string_view key) {
  if (int c = compareSearchMatches(a, b, key); c != 0) return c > 0;
  if (countA != countB) return countA > countB;
  return a.composed < b.composed;
}

bool hitRowPrecedes(const SearchMatchLabel& a, const SearchMatchLabel& b, std::string_view key) {
  if (int c = compareSearchMatches(a, b, key); c != 0) return c > 0;
  return a.composed < b.composed;
}

namespace {

// Each row's tier and composed label worked out once; then one stable sort by (tier,
// count descending, label).
std::vector<size_t> stableOrder(const std::vector<SearchMatchLabel>& labels,
                                const std::vector<size_t>* counts, std::string_view key) {
  struct Entry {
    SearchMatchTier tier;
    size_t count;
    const std::string* composed;
  };
  std::vector<Entry> entries;
  entries.reserve(labels.size());
  for (size_t i = 0; i < labels.size(); ++i)
    entries.push_back({searchMatchTier(labels[i], key), counts ? (*counts)[i] : 0, &labels[i].composed});
  std::vector<size_t> order(labels.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&entries](size_t x, size_t y) {
    const Entry& a = entries[x];
    const Entry& b = entries[y];
    if (a.tier != b.tier) return a.tier < b.tier;
    if (a.count != b.count) return a.count > b.count;
    return *a.composed < *b.composed;
  });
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

}  // namespace mendrel
