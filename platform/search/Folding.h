#pragma once
// Text folding and word splitting for the search index.
//
// Every searchable text is stored and compared in folded form. Folding always puts the
// text in NFC; on request it also applies the full Unicode case fold ("STRASSE" and
// "straße" both become "strasse") and removes diacritics (decompose, drop non-spacing
// marks, recompose: "Écran" becomes "Ecran"). The index stores the fully folded form;
// weaker comparisons are checked against the original text.
//
// Word starts follow the Unicode word-break rules (ICU): a word is a run that holds a
// letter, digit, kana or ideograph; spaces and punctuation are not words. Tokenized
// splitting also starts a new token after every character inside a word that is not a
// letter, digit or mark ("Wi-Fi", "iCloud.com", "key_name" each give two tokens).
//
// Pure functions; safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::search {

struct FoldOptions {
  bool caseInsensitive = true;
  bool diacriticInsensitive = true;
};

std::string fold(std::string_view utf8, FoldOptions options = {});

enum class WordSplit { Words, Tokens };

// A word (or token) as byte offsets into the text: [begin, end).
struct WordSpan {
  size_t begin = 0;
  size_t end = 0;
  bool operator==(const WordSpan&) const = default;
};

// The words (or tokens) of `utf8`, in text order.
std::vector<WordSpan> words(std::string_view utf8, WordSplit split = WordSplit::Words);

// The tokens of `utf8` from its words as `words` gave them.
std::vector<WordSpan> tokens(std::string_view utf8, const std::vector<WordSpan>& words);

// The same, appended to `out` (which keeps what it held): the words of `utf8`, and
// the tokens of one of its words.
void appendWords(std::string_view utf8, std::vector<WordSpan>& out);
void appendTokens(std::string_view utf8, WordSpan word, std::vector<WordSpan>& out);

// The longest prefix of `utf8` of at most `maxBytes` bytes that ends on a code point
// boundary.
std::string_view truncateUtf8(std::string_view utf8, size_t maxBytes);

}  // namespace platform::search
