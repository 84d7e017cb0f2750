#pragma once
// The query language of the search index.
//
//   query    := or
//   or       := and ( "||" and )*
//   and      := primary ( "&&" primary )*
//   primary  := "(" or ")" | term
//   term     := attribute "==" '"' value '"' modifiers
//   attribute:= [A-Za-z_][A-Za-z0-9_]*
//   modifiers:= any of the letters c, d, w, t, directly after the closing quote
//
// Blanks may stand between tokens. Inside the quotes a backslash makes the next
// character literal (\" \\ \*); an unescaped "*" at the very end makes the term a
// prefix match; a "*" anywhere else is a literal star.
//
// Modifiers:
//   c  case-insensitive (full Unicode case folding: "straße" matches "STRASSE")
//   d  diacritic-insensitive ("ecran" matches "Écran")
//   w  word-based: the value matches from the start of any word of the attribute, not
//      only from the start of the whole text ("set*" matches "Display Settings").
//      Without "*" the value must also end where a word ends ("display" matches
//      "Display Settings", "disp" does not).
//   t  tokenized: like w, and words are also split into tokens at every character that
//      is not a letter, digit or mark: "com*" matches "iCloud.com" and "name*" matches
//      "key_name", which are single words otherwise. Implies w.
// Without c and d texts compare exactly after NFC normalization.
//
// Parentheses nest at most 64 deep. A string that does not follow the grammar is an
// Error in the domain "QxSearchQueryErrorDomain" that says what and where.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Error.h"

namespace platform::search {

inline constexpr const char* kQueryErrorDomain = "QxSearchQueryErrorDomain";

struct QueryTerm {
  std::string attribute;
  std::string value;  // unescaped, without the trailing wildcard
  bool prefix = false;
  bool caseInsensitive = false;
  bool diacriticInsensitive = false;
  bool wordBased = false;
  bool tokenized = false;

  bool operator==(const QueryTerm&) const = default;
};

struct QueryNode {
  enum class Kind { Term, And, Or };
  Kind kind = Kind::Term;
  QueryTerm term;                   // Kind::Term
  std::vector<QueryNode> children;  // And / Or: two or more

  bool operator==(const QueryNode&) const = default;
};

Expected<QueryNode> parseQuery(std::string_view text);

}  // namespace platform::search
