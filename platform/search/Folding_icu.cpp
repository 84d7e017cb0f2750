/*
 * Folds text and finds its words and tokens, with short paths for ASCII and Latin text and ICU for
 * the rest. fold takes Latin letters one by one from a table and hands the whole text to icuFold
 * at the first character outside it. appendWords likewise tries latinWords first and falls back to
 * icuWords, and splitTokens cuts the words further. The short paths must give exactly what ICU
 * gives, since results of both are compared with each other. Tables are filled once; the scratch
 * buffer and the break iterator belong to a thread, so calls need no lock.
 */
#include "platform/search/Folding.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <array>
#include <memory>

namespace platform::search {
namespace {

bool isAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

bool asciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Splits a word span into tokens: a token starts at a letter or digit that follows a
// character other than a letter, digit or mark.
void splitTokens(std::string_view text, WordSpan word, std::vector<WordSpan>& out) {
  // Only the word itself needs to be ASCII, not the text around it. ASCII has no marks, so runs of
  // letters and digits are enough: "key_name" gives [0, 3) and [4, 8).
  if (isAscii(text.substr(word.begin, word.end - word.begin))) {
    // Runs of letters and digits.
    size_t i = word.begin;
    while (i < word.end) {
      while (i < word.end && !asciiAlnum(text[i])) ++i;
      size_t begin = i;
      while (i < word.end && asciiAlnum(text[i])) ++i;
      // Separators at the end of the word leave an empty run, which is no token.
      if (i > begin) out.push_back({begin, i});
    }
    return;
  }
  size_t tokenBegin = std::string_view::npos;
  // Starts as true so that a letter or digit at the very start of the word opens a token.
  bool previousSeparates = true;
  int32_t i = static_cast<int32_t>(word.begin);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  // The end of the last letter, digit or mark seen. A token is closed only when the next one
  // opens, and by then the separators between them have been passed: "l’écran" must give [0, 1)
  // and [4, 10), without the three bytes of the apostrophe.
  size_t lastAlnumEnd = word.begin;
  while (i < static_cast<int32_t>(word.end)) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, static_cast<int32_t>(word.end), c);
    // U8_NEXT gives a negative value for ill-formed bytes; they count as separators and are not
    // passed to the property lookups.
    bool alnum = c >= 0 && u_isalnum(c);
    bool mark = c >= 0 && (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0;
    if (alnum && previousSeparates) {
      if (tokenBegin != std::string_view::npos) out.push_back({tokenBegin, lastAlnumEnd});
      tokenBegin = static_cast<size_t>(start);
    }
    if (alnum || mark) lastAlnumEnd = static_cast<size_t>(i);
    previousSeparates = !(alnum || mark);
  }
  // No later token closes the last one. A word without a letter or digit opened none and adds
  // nothing.
  if (tokenBegin != std::string_view::npos) out.push_back({tokenBegin, lastAlnumEnd});
}

// The word-break rules of UAX #29 (as ICU applies them) for Latin text (ASCII and
// U+0080..U+024F, plus the typographic apostrophes), so that the common case needs no
// break iterator. Text with any other character goes to ICU.
enum class Wb : uint8_t { Unsupported, Other, Letter, Numeric, ExtendNumLet, MidLetter, MidNum, MidNumLet };

constexpr Wb asciiClass(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return Wb::Letter;
  if (c >= '0' && c <= '9') return Wb::Numeric;
  if (c == '_') return Wb::ExtendNumLet;
  if (c == '.' || c == '\'') return Wb::MidNumLet;
  if (c == ',' || c == ';') return Wb::MidNum;
  return Wb::Other;  // ICU does not treat ":" as MidLetter
}

constexpr UChar32 kLatinEnd = 0x250;

// Asks ICU for the class, so that the short path follows the same Unicode data as the break
// iterator.
Wb fromProperty(UChar32 c) {
  switch (u_getIntPropertyValue(c, UCHAR_WORD_BREAK)) {
    case U_WB_ALETTER: return Wb::Letter;
    case U_WB_NUMERIC: return Wb::Numeric;
    case U_WB_EXTENDNUMLET: return Wb::ExtendNumLet;
    case U_WB_MIDLETTER: return Wb::MidLetter;
    case U_WB_MIDNUM: return Wb::MidNum;
    case U_WB_MIDNUMLET:
    // The rules treat the straight quote apart from the other MidNumLet characters only next to
    // Hebrew letters, and those are Unsupported here.
    case U_WB_SINGLE_QUOTE: return Wb::MidNumLet;
    case U_WB_OTHER:
    case U_WB_WSEGSPACE:
    case U_WB_CR:
    case U_WB_LF:
    case U_WB_NEWLINE:
    case U_WB_DOUBLE_QUOTE: return Wb::Other;
    // Unsupported sends the whole text to ICU. This includes characters inside the Latin range,
    // such as the soft hyphen U+00AD, which is a format character.
    default: return Wb::Unsupported;  // marks, format characters, other scripts' rules
  }
}

Wb latinClass(UChar32 c) {
  static const std::array<Wb, kLatinEnd> table = [] {
    std::array<Wb, kLatinEnd> t{};
    for (UChar32 i = 0; i < kLatinEnd; ++i)
      t[i] = i < 0x80 ? asciiClass(static_cast<char>(i)) : fromProperty(i);
    return t;
  }();
  if (c >= 0 && c < kLatinEnd) return table[c];
  // The curly quotes lie far outside the table but are common in Latin text; without this line
  // every "l’écran" would need the break iterator.
  if (c == 0x2018 || c == 0x2019) return fromProperty(c);
  return Wb::Unsupported;
}

// Between two characters of these classes there is no word break, whatever their order: "a1_b" is
// one word.
bool joins(Wb c) { return c == Wb::Letter || c == Wb::Numeric || c == Wb::ExtendNumLet; }

constexpr std::array<Wb, 128> kAsciiClasses = [] {
  std::array<Wb, 128> t{};
  for (int i = 0; i < 128; ++i) t[static_cast<size_t>(i)] = asciiClass(static_cast<char>(i));
  return t;
}();

// The rules over the text's code points: classAt(k) for k < count, offsetAt(k) their
// byte offsets (offsetAt(count) is the text's end).
template <class ClassAt, class OffsetAt>
void splitLatin(size_t count, ClassAt classAt, OffsetAt offsetAt, std::vector<WordSpan>& out) {
  size_t k = 0;
  while (k < count) {
    if (!joins(classAt(k))) {
      ++k;
      continue;
    }
    size_t begin = k;
    // A run of underscores alone is no word, while "__init__" is one word with its underscores
    // included.
    bool hasAlnum = classAt(k) != Wb::ExtendNumLet;
    Wb prev = classAt(k);
    ++k;
    while (k < count) {
      Wb cur = classAt(k);
      if (joins(cur)) {
        hasAlnum = hasAlnum || cur != Wb::ExtendNumLet;
        prev = cur;
        ++k;
        continue;
      }
      // Letter (MidLetter|MidNumLet) Letter and Numeric (MidNum|MidNumLet) Numeric
      // stay one word.
      if (k + 1 < count) {
        // A joining character counts only with a fitting character on both sides, hence the look
        // ahead. "3.14" stays whole; "a1.b" breaks into "a1" and "b", since the dot stands between
        // a digit and a letter; "end." ends before its dot.
        Wb next = classAt(k + 1);
        bool letters =
            prev == Wb::Letter && next == Wb::Letter && (cur == Wb::MidLetter || cur == Wb::MidNumLet);
        bool numbers =
            prev == Wb::Numeric && next == Wb::Numeric && (cur == Wb::MidNum || cur == Wb::MidNumLet);
        if (letters || numbers) {
          // Passes the joining character and the one after it, which becomes the left neighbour
          // for the next test, so "a.b.c" goes on as one word.
          k += 2;
          prev = next;
          continue;
        }
      }
      break;
    }
    // At the end of the text k equals count, so offsetAt has to accept that value.
    if (hasAlnum) out.push_back({offsetAt(begin), offsetAt(k)});
  }
}

// Appends the words to `out`; false (having appended nothing) when the text holds a
// character these rules do not cover.
bool latinWords(std::string_view s, std::vector<WordSpan>& out) {
  if (isAscii(s)) {
    // One byte, one code point.
    splitLatin(
        s.size(), [s](size_t k) { return kAsciiClasses[static_cast<unsigned char>(s[k])]; },
        [](size_t k) { return k; }, out);
    return true;
  }
  struct Cp {
    size_t offset;
    Wb wb;
  };
  // Kept by the thread so that its memory is reused from call to call; it holds the last text's
  // entries until it is cleared.
  thread_local std::vector<Cp> cps;
  cps.clear();
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  int32_t n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    size_t at = static_cast<size_t>(i);
    UChar32 c;
    U8_NEXT(bytes, i, n, c);
    Wb wb = c < 0 ? Wb::Unsupported : latinClass(c);
    // The classes are gathered before any splitting, so giving up here leaves `out` as it was and
    // the caller can append ICU's words instead.
    if (wb == Wb::Unsupported) return false;
    cps.push_back({at, wb});
  }
  size_t count = cps.size();
  splitLatin(
      count, [](size_t k) { return cps[k].wb; },
      [count, &s](size_t k) { return k < count ? cps[k].offset : s.size(); }, out);
  return true;
}

std::vector<WordSpan> icuWords(std::string_view s) {
  // Creating a break iterator is costly, so each thread keeps one; it holds the text it walks and
  // cannot be shared between threads at work. If it cannot be created, it stays null and texts
  // that need it give no words.
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode ec = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), ec));
    if (U_FAILURE(ec)) it.reset();
    return it;
  }();
  std::vector<WordSpan> out;
  if (!iterator) return out;
  UErrorCode ec = U_ZERO_ERROR;
  // Opened over the UTF-8 bytes, so the boundaries the iterator reports are byte offsets and need
  // no conversion.
  UText* ut = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &ec);
  if (U_FAILURE(ec)) return out;
  iterator->setText(ut, ec);
  if (U_FAILURE(ec)) {
    utext_close(ut);
    return out;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  int32_t begin = iterator->first();
  // The iterator gives every stretch between two boundaries, spaces and punctuation included; a
  // stretch is kept only if it holds a letter or digit. Kana and ideographs are letters to
  // u_isalnum.
  for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE; begin = end, end = iterator->next()) {
    bool hasAlnum = false;
    for (int32_t i = begin; i < end && !hasAlnum;) {
      UChar32 c;
      U8_NEXT(bytes, i, end, c);
      hasAlnum = c >= 0 && u_isalnum(c);
    }
    if (hasAlnum) out.push_back({static_cast<size_t>(begin), static_cast<size_t>(end)});
  }
  iterator->setText(icu::UnicodeString());  // drop the reference to the UText
  utext_close(ut);
  return out;
}

const icu::Normalizer2* nfc() {
  // ICU owns the instance, so it is not deleted. Null means that it could not be had, and icuFold
  // then leaves that step out.
  static const icu::Normalizer2* n = [] {
    UErrorCode ec = U_ZERO_ERROR;
    const icu::Normalizer2* p = icu::Normalizer2::getNFCInstance(ec);
    return U_FAILURE(ec) ? nullptr : p;
  }();
  return n;
}

const icu::Normalizer2* nfd() {
  static const icu::Normalizer2* n = [] {
    UErrorCode ec = U_ZERO_ERROR;
    const icu::Normalizer2* p = icu::Normalizer2::getNFDInstance(ec);
    return U_FAILURE(ec) ? nullptr : p;
  }();
  return n;
}

std::string icuFold(std::string_view utf8, FoldOptions options);

// Latin-1 and Latin Extended letters fold one by one (no context is involved for them),
// so their folds come from a table that ICU fills once.
const std::string* latinFold(UChar32 c, FoldOptions options) {
  using Table = std::array<std::string, kLatinEnd - 0x80>;
  // Filled through icuFold and not fold: fold would come back here and enter this initialization a
  // second time. Bit 0 of the mode stands for case and bit 1 for diacritics, and the index
  // computed below must agree. There are four modes of 464 characters each.
  static const std::array<Table, 4> tables = [] {
    std::array<Table, 4> t;
    for (int mode = 0; mode < 4; ++mode) {
      FoldOptions o{(mode & 1) != 0, (mode & 2) != 0};
      for (UChar32 c = 0x80; c < kLatinEnd; ++c) {
        std::string one;
        icu::UnicodeString(c).toUTF8String(one);
        t[mode][c - 0x80] = icuFold(one, o);
      }
    }
    return t;
  }();
  // Null tells fold that the character cannot be folded alone.
  if (c < 0x80 || c >= kLatinEnd) return nullptr;
  int mode = (options.caseInsensitive ? 1 : 0) | (options.diacriticInsensitive ? 2 : 0);
  return &tables[mode][c - 0x80];
}

}  // namespace

std::string fold(std::string_view utf8, FoldOptions options) {
  if (isAscii(utf8)) {
    std::string out(utf8);
    // ASCII text is in NFC already and has no diacritics, so case is all that can change.
    if (options.caseInsensitive)
      for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  std::string out;
  out.reserve(utf8.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
  int32_t n = static_cast<int32_t>(utf8.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(bytes, i, n, c);
    if (c >= 0 && c < 0x80) {
      char a = static_cast<char>(c);
      if (options.caseInsensitive && a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      out += a;
    } else if (const std::string* f = c < 0 ? nullptr : latinFold(c, options)) {
      out += *f;
    } else {
      // What was folded so far is dropped, because a later character can change an earlier one: in
      // "E" followed by U+0301 the E has already been copied when the mark is met, and only
      // folding the whole text can compose the two. Ill-formed bytes also end here.
      return icuFold(utf8, options);  // anything else may depend on its neighbours
    }
  }
  return out;
}

namespace {

std::string icuFold(std::string_view utf8, FoldOptions options) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  // Case folding first: it can produce combining marks ("İ" folds to "i" + U+0307).
  if (options.caseInsensitive) u.foldCase(U_FOLD_CASE_DEFAULT);
  UErrorCode ec = U_ZERO_ERROR;
  // Decomposing splits "é" into "e" and U+0301, so that the mark can be dropped by itself. Marks
  // of other categories, such as spacing marks, are kept.
  if (options.diacriticInsensitive && nfd() != nullptr) {
    icu::UnicodeString decomposed = nfd()->normalize(u, ec);
    if (U_SUCCESS(ec)) {
      icu::UnicodeString kept;
      for (int32_t i = 0; i < decomposed.length();) {
        UChar32 c = decomposed.char32At(i);
        if (u_charType(c) != U_NON_SPACING_MARK) kept.append(c);
        i += U16_LENGTH(c);
      }
      u = kept;
    }
    // ICU functions do nothing when handed a failed code, so an error in decomposing would
    // otherwise also prevent the composing below.
    ec = U_ZERO_ERROR;
  }
  // Done for all options. It also puts back together what NFD took apart without dropping
  // anything, such as Hangul syllables.
  if (nfc() != nullptr) {
    icu::UnicodeString composed = nfc()->normalize(u, ec);
    if (U_SUCCESS(ec)) u = composed;
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

void appendWords(std::string_view utf8, std::vector<WordSpan>& out) {
  if (latinWords(utf8, out)) return;
  std::vector<WordSpan> found = icuWords(utf8);
  out.insert(out.end(), found.begin(), found.end());
}

void appendTokens(std::string_view utf8, WordSpan word, std::vector<WordSpan>& out) {
  splitTokens(utf8, word, out);
}

std::vector<WordSpan> words(std::string_view utf8, WordSplit split) {
  std::vector<WordSpan> found;
  appendWords(utf8, found);
  if (split == WordSplit::Words) return found;
  return tokens(utf8, found);
}

std::vector<WordSpan> tokens(std::string_view utf8, const std::vector<WordSpan>& words) {
  std::vector<WordSpan> out;
  out.reserve(words.size());
  for (const WordSpan& w : words) splitTokens(utf8, w, out);
  return out;
}

std::string_view truncateUtf8(std::string_view utf8, size_t maxBytes) {
  if (utf8.size() <= maxBytes) return utf8;
  // The text is longer than maxBytes here, so utf8[n] is the first byte cut off and can be read.
  // For "abé" and 3 bytes, byte 3 is the second half of é; stepping back to 2 finds its lead byte,
  // and "ab" is left.
  size_t n = maxBytes;
  // Step back over continuation bytes to the start of the cut code point.
  while (n > 0 && (static_cast<unsigned char>(utf8[n]) & 0xC0) == 0x80) --n;
  return utf8.substr(0, n);
}

namespace internal {
// Exposed for tests: the break-iterator path, whatever the text.
std::vector<WordSpan> icuWordsForTesting(std::string_view utf8) { return icuWords(utf8); }
}  // namespace internal

}  // namespace platform::search
