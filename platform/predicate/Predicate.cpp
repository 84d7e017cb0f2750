/*
 * Turns predicate text into a tree of nodes once, then walks that tree against a dictionary to get
 * a yes or no. parse() works in a fixed order: a length check, the Lexer, which cuts the whole
 * text into tokens, and the Parser, a recursive-descent reader that builds the Node tree from
 * them. Lexer and Parser report trouble as a Failure with a byte offset, which makeError() turns
 * into the caller's Error. Evaluation resolves operands to Views, pointers borrowed from the tree
 * or the dictionary, and compares through those without copying values. The tree is not changed
 * once parsed.
 */
#include "platform/predicate/Predicate.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::predicate {

namespace plist = platform::plist;
using plist::Dictionary;
using plist::Value;

namespace internal {

// The lexer has already merged alternative spellings, so "=" and "==" are both Eq, "=<" is Le and
// "<>" is Ne.
enum class Op { Eq, Ne, Lt, Le, Gt, Ge, In, BeginsWith, EndsWith, Contains };

// One side of a comparison. A path with no components is SELF; a literal without a
// value is nil.
struct Operand {
  // The kind says which of the fields below counts. The parser produces List only on the right
  // side of IN.
  enum class Kind { Literal, Path, List };
  Kind kind = Kind::Literal;
  // Empty for nil. That is also the default state, so the parser leaves it untouched when it reads
  // NIL or NULL.
  std::optional<Value> literal;
  std::vector<std::string> path;
  // An empty element stands for nil, as in { 1, NIL }.
  std::vector<std::optional<Value>> list;
};

// One step of the parsed predicate. AND and OR chains are kept flat, so "a == 1 AND b == 2 AND c
// == 3" is one And node with three children, and the depth of the tree follows the nesting of the
// text, not its length.
struct Node {
  enum class Kind { True, False, Not, And, Or, Compare };
  Kind kind = Kind::True;
  std::vector<Node> children;  // Not: one; And, Or: two or more
  // This and the operands have a meaning only when kind is Compare.
  Op op = Op::Eq;
  Operand lhs, rhs;
};

}  // namespace internal

namespace {

using internal::Node;
using internal::Op;
using internal::Operand;

// ---------------------------------------------------------------- lexing

enum class Tok {
  // Closes the token list of every successful run; the parser relies on it to stop.
  End,
  Ident,
  String,
  Number,
  Minus,
  LParen,
  RParen,
  LBrace,
  RBrace,
  Comma,
  Dot,
  LBracket,
  RBracket,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  AndAnd,
  OrOr,
  Bang,
};

// offset and length cover the token as written, quotes and escapes included, and serve for
// messages. text is what the parser uses: for 'a\'b' the length is 6 but text is the three bytes
// a'b. Tokens of fixed spelling leave text empty.
struct Token {
  Tok kind = Tok::End;
  size_t offset = 0;  // into the source
  size_t length = 0;
  std::string text;  // identifier name, decoded string contents or number text
};

// The offset counts bytes from 0; makeError() adds the 1 that users see.
struct Failure {
  ErrorCode code;
  size_t offset;
  std::string reason;
};

// Takes an unsigned char because bytes from 0x80 up count as letters; as a negative char they
// would fail the last test. Names in UTF-8 therefore pass whole, without being decoded or
// validated.
bool isIdentStart(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80;
}
bool isIdentChar(unsigned char c) { return isIdentStart(c) || (c >= '0' && c <= '9'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Source text as it may appear in a message: short, and with no control bytes.
std::string quoted(std::string_view text) {
  // Counts source bytes, before escaping. A control byte is written as four characters, so a line
  // feed shows as \x0A and the result can be longer than this limit.
  constexpr size_t kMaxShown = 24;
  std::string out = "'";
  for (size_t i = 0; i < text.size() && i < kMaxShown; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      static const char* hex = "0123456789ABCDEF";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > kMaxShown) out += "...";
  return out + "'";
}

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  // Fills out with tokens and closes it with End. On failure the list is left without End and must
  // not be handed to the Parser.
  std::optional<Failure> run(std::vector<Token>& out) {
    for (;;) {
      while (pos_ < src_.size() && isSpace(src_[pos_])) ++pos_;
      if (pos_ >= src_.size()) {
        // Placed one past the last byte, so that an error at the end has a position too: "a ==" is
        // 4 bytes long and its missing operand is reported at position 5.
        out.push_back(Token{Tok::End, src_.size(), 0, {}});
        return std::nullopt;
      }
      Token t;
      t.offset = pos_;
      if (auto failure = next(t)) return failure;
      t.length = pos_ - t.offset;
      out.push_back(std::move(t));
    }
  }

 private:
  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  // Gives a zero byte past the end. No caller looks for a zero byte, so the end of the text simply
  // fails to match and needs no test of its own.
  char peekAt(size_t ahead) const { return pos_ + ahead < src_.size() ? src_[pos_ + ahead] : '\0'; }

  // Reads one token starting at pos_.
  std::optional<Failure> next(Token& t) {
    const unsigned char c = static_cast<unsigned char>(src_[pos_]);
    // These two helpers set the kind and step over one or two bytes. They return nullopt, the "no
    // failure" result, so a case can return them directly.
    auto single = [&](Tok kind) {
      t.kind = kind;
      ++pos_;
      return std::nullopt;
    };
    auto pair = [&](Tok kind) {
      t.kind = kind;
      pos_ += 2;
      return std::nullopt;
    };
    switch (c) {
      case '(': return single(Tok::LParen);
      case ')': return single(Tok::RParen);
      case '{': return single(Tok::LBrace);
      case '}': return single(Tok::RBrace);
      case ',': return single(Tok::Comma);
      case '.': return single(Tok::Dot);
      case '[': return single(Tok::LBracket);
      case ']': return single(Tok::RBracket);
      case '-': return single(Tok::Minus);
      // The two-byte forms are tried before the single one. Otherwise "=>" would come out as Eq
      // followed by Gt.
      case '=':
        if (peekAt(1) == '=') return pair(Tok::Eq);
        if (peekAt(1) == '<') return pair(Tok::Le);
        if (peekAt(1) == '>') return pair(Tok::Ge);
        return single(Tok::Eq);
      case '!':
        if (peekAt(1) == '=') return pair(Tok::Ne);
        return single(Tok::Bang);
      case '<':
        if (peekAt(1) == '=') return pair(Tok::Le);
        if (peekAt(1) == '>') return pair(Tok::Ne);
        return single(Tok::Lt);
      case '>':
        if (peekAt(1) == '=') return pair(Tok::Ge);
        return single(Tok::Gt);
      case '&':
        if (peekAt(1) == '&') return pair(Tok::AndAnd);
        return Failure{kSyntax, pos_, "Unexpected '&' (AND is written '&&')"};
      case '|':
        if (peekAt(1) == '|') return pair(Tok::OrOr);
        return Failure{kSyntax, pos_, "Unexpected '|' (OR is written '||')"};
      case '\'':
      case '"': return string(t);
      // These characters belong to constructs that are refused on purpose, so they get
      // kUnsupported with a reason instead of the general syntax error below.
      case '$': return Failure{kUnsupported, pos_, "Variables are not supported"};
      case '%': return Failure{kUnsupported, pos_, "Format arguments are not supported"};
      case '@': return Failure{kUnsupported, pos_, "Collection operators are not supported"};
      case '#': return Failure{kUnsupported, pos_, "Escaped key names are not supported"};
      default: break;
    }
    if (isDigit(c)) return number(t);
    if (isIdentStart(c)) {
      t.kind = Tok::Ident;
      while (pos_ < src_.size() && isIdentChar(static_cast<unsigned char>(src_[pos_]))) ++pos_;
      t.text = std::string(src_.substr(t.offset, pos_ - t.offset));
      return std::nullopt;
    }
    return Failure{kSyntax, pos_, "Unexpected character " + quoted(src_.substr(pos_, 1))};
  }

  // Decodes a quoted string into t.text. Only the quote that opened it closes it, so "it's" needs
  // no escape, and line breaks inside are kept. A missing end is reported at the opening quote,
  // since the place where the text runs out says little.
  std::optional<Failure> string(Token& t) {
    const char quote = src_[pos_++];
    t.kind = Tok::String;
    for (;;) {
      if (pos_ >= src_.size()) return Failure{kSyntax, t.offset, "Unterminated string"};
      char c = src_[pos_++];
      if (c == quote) return std::nullopt;
      if (c != '\\') {
        t.text += c;
        continue;
      }
      if (pos_ >= src_.size()) return Failure{kSyntax, t.offset, "Unterminated string"};
      char e = src_[pos_++];
      switch (e) {
        case '"': t.text += '"'; break;
        case '\'': t.text += '\''; break;
        case '\\': t.text += '\\'; break;
        case 'n': t.text += '\n'; break;
        case 't': t.text += '\t'; break;
        default:
          // Both bytes of the escape have been consumed, so stepping back 2 points at the
          // backslash.
          return Failure{kSyntax, pos_ - 2,
                         "Unknown escape " + quoted(src_.substr(pos_ - 2, 2)) + " in string"};
      }
    }
  }

  // Digits, an optional fraction and an optional exponent. The sign is a token of its own.
  std::optional<Failure> number(Token& t) {
    t.kind = Tok::Number;
    // Steps over a run of digits and tells whether there was at least one. The first call cannot
    // fail, as next() comes here only on a digit; after a point or an exponent mark the result
    // decides whether the number is complete.
    auto digits = [&] {
      size_t start = pos_;
      while (pos_ < src_.size() && isDigit(static_cast<unsigned char>(src_[pos_]))) ++pos_;
      return pos_ > start;
    };
    digits();
    bool malformed = false;
    if (peekAt(0) == '.') {
      ++pos_;
      malformed = !digits();
    }
    if (!malformed && (peekAt(0) == 'e' || peekAt(0) == 'E')) {
      ++pos_;
      if (peekAt(0) == '+' || peekAt(0) == '-') ++pos_;
      malformed = !digits();
    }
    auto partOfWord = [&](size_t at) {
      return at < src_.size() && isIdentChar(static_cast<unsigned char>(src_[at]));
    };
    // A number that runs straight into a letter, as in 12abc, is refused as a whole instead of
    // being split into a number and a name.
    if (malformed || partOfWord(pos_)) {
      // Extends the range for the message only, so that 1.2ex is shown complete and not cut off
      // after the e.
      size_t end = pos_;
      while (partOfWord(end) || (end < src_.size() && src_[end] == '.')) ++end;
      return Failure{kSyntax, t.offset, "Malformed number " + quoted(src_.substr(t.offset, end - t.offset))};
    }
    t.text = std::string(src_.substr(t.offset, pos_ - t.offset));
    return std::nullopt;
  }

  std::string_view src_;
  size_t pos_ = 0;
};

// ---------------------------------------------------------------- parsing

std::string upper(std::string_view s) {
  // Folds ASCII letters only, whatever the locale; other bytes stay as they are.
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Words that are never key names.
bool isReserved(const std::string& word) {
  // The comparison is exact, so the caller must pass the word in upper case. The list also holds
  // words with no use in the grammar here, such as FIRST and SIZE, which therefore cannot be keys
  // either.
  static const char* const kWords[] = {
      "AND",      "OR",       "NOT",      "TRUEPREDICATE", "FALSEPREDICATE", "TRUE",  "FALSE",
      "YES",      "NO",       "NIL",      "NULL",          "SELF",           "IN",    "BEGINSWITH",
      "ENDSWITH", "CONTAINS", "LIKE",     "MATCHES",       "BETWEEN",        "ANY",   "ALL",
      "SOME",     "NONE",     "SUBQUERY", "FUNCTION",      "CAST",           "FIRST", "LAST",
      "SIZE"};
  for (const char* w : kWords)
    if (word == w) return true;
  return false;
}

// Reads the tokens with one function for each grammar rule, loosest binding first: parseOr,
// parseAnd, parseNot, parsePrimary. Each returns false on failure, and then failure_ is already
// set, so callers just pass the false on. Recursion returns to parseOr only through a parenthesis,
// which enter() counts.
class Parser {
 public:
  Parser(std::string_view src, std::vector<Token> tokens) : src_(src), toks_(std::move(tokens)) {}

  // Meant for one call, since it moves failure_ out. The result is empty on success.
  std::optional<Failure> run(Node& root) {
    if (peek().kind == Tok::End) return Failure{kSyntax, 0, "Empty predicate"};
    if (!parseOr(root)) return std::move(failure_);
    // A complete predicate followed by more tokens is an error: in "a == 1 b" the b is reported.
    if (peek().kind != Tok::End) fail(kSyntax, peek(), "Unexpected " + shown(peek()));
    return std::move(failure_);
  }

 private:
  const Token& peek(size_t ahead = 0) const {
    // Looking past the end yields the End token. This needs a non-empty list, because the
    // subtraction would wrap on an empty one.
    size_t i = std::min(pos_ + ahead, toks_.size() - 1);
    return toks_[i];
  }
  // Returns the current token and moves on, but stays on End. The token vector does not change
  // during parsing, so this reference, and those from peek(), stay valid after further calls;
  // parseOperand() and others use them that way.
  const Token& take() {
    const Token& t = toks_[pos_];
    if (pos_ + 1 < toks_.size()) ++pos_;
    return t;
  }

  bool isWord(const Token& t, const char* word) const {
    return t.kind == Tok::Ident && upper(t.text) == word;
  }
  bool atAnd() const { return peek().kind == Tok::AndAnd || isWord(peek(), "AND"); }
  bool atOr() const { return peek().kind == Tok::OrOr || isWord(peek(), "OR"); }
  bool atNot() const { return peek().kind == Tok::Bang || isWord(peek(), "NOT"); }

  std::string shown(const Token& t) const {
    if (t.kind == Tok::End) return "end of predicate";
    return quoted(src_.substr(t.offset, t.length));
  }

  bool fail(ErrorCode code, const Token& at, std::string reason) {
    // Keeps the first failure, the one closest to the cause. The fixed false lets a caller report
    // and leave in one statement.
    if (!failure_) failure_ = Failure{code, at.offset, std::move(reason)};
    return false;
  }

  bool enter(const Token& at) {
    // The 64th level is still accepted and the 65th refused. Levels are given back only where
    // parsing succeeds; after a failure the whole parse ends, so the count no longer matters.
    if (++depth_ > kMaxDepth)
      return fail(kTooDeep, at, "Nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    return true;
  }

  // or := and (OR and)*
  bool parseOr(Node& out) {
    Node first;
    if (!parseAnd(first)) return false;
    if (!atOr()) {
      out = std::move(first);
      return true;
    }
    Node node;
    node.kind = Node::Kind::Or;
    node.children.push_back(std::move(first));
    while (atOr()) {
      take();
      Node next;
      if (!parseAnd(next)) return false;
      node.children.push_back(std::move(next));
    }
    out = std::move(node);
    return true;
  }

  // and := not (AND not)*
  bool parseAnd(Node& out) {
    Node first;
    if (!parseNot(first)) return false;
    if (!atAnd()) {
      out = std::move(first);
      return true;
    }
    Node node;
    node.kind = Node::Kind::And;
    node.children.push_back(std::move(first));
    while (atAnd()) {
      take();
      Node next;
      if (!parseNot(next)) return false;
      node.children.push_back(std::move(next));
    }
    out = std::move(node);
    return true;
  }

  // not := NOT* primary. Each NOT is one level of nesting.
  bool parseNot(Node& out) {
    // Counted in a loop, not by recursion, but each NOT still takes a level because it adds one to
    // the tree that evaluation walks recursively.
    int nots = 0;
    while (atNot()) {
      if (!enter(take())) return false;
      ++nots;
    }
    Node node;
    if (!parsePrimary(node)) return false;
    // Wraps from the inside out. The primary is a complete comparison, so NOT a == 1 negates the
    // result of the comparison and not a.
    for (int i = 0; i < nots; ++i) {
      Node negated;
      negated.kind = Node::Kind::Not;
      negated.children.push_back(std::move(node));
      node = std::move(negated);
    }
    depth_ -= nots;
    out = std::move(node);
    return true;
  }

  // primary := '(' or ')' | TRUEPREDICATE | FALSEPREDICATE | comparison
  bool parsePrimary(Node& out) {
    const Token& t = peek();
    // A parenthesis opens a whole predicate, not an operand, so "(a) == 1" fails at the closing
    // parenthesis, where an operator is expected.
    if (t.kind == Tok::LParen) {
      if (!enter(take())) return false;
      if (!parseOr(out)) return false;
      if (peek().kind != Tok::RParen) return fail(kSyntax, peek(), "Expected ')' but found " + shown(peek()));
      take();
      --depth_;
      return true;
    }
    if (isWord(t, "TRUEPREDICATE") || isWord(t, "FALSEPREDICATE")) {
      out.kind = isWord(t, "TRUEPREDICATE") ? Node::Kind::True : Node::Kind::False;
      take();
      return true;
    }
    return parseComparison(out);
  }

  // comparison := operand operator operand
  bool parseComparison(Node& out) {
    out.kind = Node::Kind::Compare;
    if (!parseOperand(out.lhs, false)) return false;
    if (!parseOperator(out.op)) return false;
    // A bracket after the operator is an option, as in ==[c]; one before it, as in a[0], is a
    // subscript and is caught in parseOperator(). Position alone tells them apart.
    if (peek().kind == Tok::LBracket)
      return fail(kUnsupported, peek(), "Comparison options such as [c] are not supported");
    // Only the right side of IN may be a list, and there a plain literal is refused. On the left
    // of IN a literal is fine: 3 IN numbers.
    if (!parseOperand(out.rhs, out.op == Op::In)) return false;
    return true;
  }

  bool parseOperator(Op& op) {
    const Token& t = peek();
    switch (t.kind) {
      case Tok::Eq: op = Op::Eq; break;
      case Tok::Ne: op = Op::Ne; break;
      case Tok::Lt: op = Op::Lt; break;
      case Tok::Le: op = Op::Le; break;
      case Tok::Gt: op = Op::Gt; break;
      case Tok::Ge: op = Op::Ge; break;
      case Tok::LBracket: return fail(kUnsupported, t, "Subscripts are not supported");
      case Tok::Ident: {
        std::string word = upper(t.text);
        if (word == "IN") op = Op::In;
        else if (word == "BEGINSWITH") op = Op::BeginsWith;
        else if (word == "ENDSWITH") op = Op::EndsWith;
        else if (word == "CONTAINS") op = Op::Contains;
        else if (word == "LIKE" || word == "MATCHES" || word == "BETWEEN")
          return fail(kUnsupported, t, "Unsupported operator " + shown(t));
        else return fail(kSyntax, t, "Expected a comparison operator but found " + shown(t));
        break;
      }
      default: return fail(kSyntax, t, "Expected a comparison operator but found " + shown(t));
    }
    take();
    return true;
  }

  // Expects a freshly constructed out, because nil is expressed by leaving the defaults in place.
  // With afterIn set, a literal is read first and then rejected, so that the message can name it.
  bool parseOperand(Operand& out, bool afterIn) {
    const Token& t = peek();
    switch (t.kind) {
      case Tok::String:
        out.literal = Value(t.text);
        take();
        return literalAllowed(t, afterIn);
      case Tok::Number:
      case Tok::Minus: {
        std::optional<Value> number;
        if (!parseNumber(number)) return false;
        out.literal = std::move(number);
        return literalAllowed(t, afterIn);
      }
      case Tok::LBrace:
        if (!afterIn) return fail(kSyntax, t, "A list is only allowed after IN");
        out.kind = Operand::Kind::List;
        return parseList(out.list);
      case Tok::Ident: break;
      default: return fail(kSyntax, t, "Expected a value but found " + shown(t));
    }

    // Keywords are tested before key names, in any case: yes is a literal, not a path.
    std::string word = upper(t.text);
    if (word == "TRUE" || word == "YES" || word == "FALSE" || word == "NO") {
      out.literal = Value(word == "TRUE" || word == "YES");
      take();
      return literalAllowed(t, afterIn);
    }
    if (word == "NIL" || word == "NULL") {
      take();
      return literalAllowed(t, afterIn);
    }
    out.kind = Operand::Kind::Path;
    if (word == "SELF") {
      take();
      // SELF alone leaves the path empty, which resolve() reads as the object itself. Before a dot
      // it adds nothing, so SELF.a.b gives the same path as a.b.
      if (peek().kind != Tok::Dot) return true;
      take();
    }
    for (;;) {
      if (!parseKey(out.path)) return false;
      if (peek().kind != Tok::Dot) break;
      take();
    }
    if (peek().kind == Tok::LParen) return fail(kUnsupported, peek(), "Function calls are not supported");
    return true;
  }

  bool literalAllowed(const Token& t, bool afterIn) {
    if (afterIn) return fail(kSyntax, t, "IN needs a list or a key path, not " + shown(t));
    return true;
  }

  bool parseKey(std::vector<std::string>& path) {
    const Token& t = peek();
    if (t.kind != Tok::Ident) return fail(kSyntax, t, "Expected a key but found " + shown(t));
    std::string word = upper(t.text);
    // Tested before the reserved words, so that a call to a reserved name such as CAST( is
    // reported as an unsupported function and not as a stray word.
    if (peek(1).kind == Tok::LParen) return fail(kUnsupported, t, "Function calls are not supported");
    if (word == "ANY" || word == "ALL" || word == "SOME" || word == "NONE")
      return fail(kUnsupported, t, "Aggregate operators are not supported");
    if (isReserved(word)) return fail(kSyntax, t, "Unexpected " + shown(t));
    // Stored as written; the upper-case copy serves only the keyword tests.
    path.push_back(t.text);
    take();
    return true;
  }

  // number := '-'? Number. Integers that do not fit 64 bits become reals.
  bool parseNumber(std::optional<Value>& out) {
    const Token& start = peek();
    std::string text;
    if (start.kind == Tok::Minus) {
      take();
      // The sign joins the digits before conversion, since the lowest 64-bit integer has no
      // positive counterpart: -9223372036854775808 fits, while its digits alone do not.
      text = "-";
      if (peek().kind != Tok::Number)
        return fail(kSyntax, peek(), "Expected a number after '-' but found " + shown(peek()));
    }
    const Token& t = take();
    text += t.text;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // A point or an exponent makes a real even when the value is whole, so 1e3 is the real 1000.
    // It still equals the integer 1000 when compared.
    if (t.text.find_first_of(".eE") == std::string::npos) {
      int64_t i = 0;
      auto [end, ec] = std::from_chars(first, last, i);
      // Failure here means overflow and falls through to the real conversion: 9223372036854775808
      // becomes the real 2^63.
      if (ec == std::errc() && end == last) {
        out = Value(i);
        return true;
      }
    }
    double d = 0;
    auto [end, ec] = std::from_chars(first, last, d);
    // Something like 1e400 is refused, so no literal is infinite or NaN.
    if (ec != std::errc() || end != last || !std::isfinite(d))
      return fail(kSyntax, start, "Number out of range " + shown(t));
    out = Value(d);
    return true;
  }

  // list := '{' (literal (',' literal)*)? '}'
  bool parseList(std::vector<std::optional<Value>>& out) {
    take();  // '{'
    // An empty list is accepted; IN then finds nothing and is false.
    if (peek().kind == Tok::RBrace) {
      take();
      return true;
    }
    for (;;) {
      Operand element;
      const Token& t = peek();
      if (t.kind == Tok::LBrace) return fail(kSyntax, t, "Lists cannot be nested");
      // afterIn is false here because literals are exactly what a list holds. A trailing comma
      // fails in this call, which finds '}' where a value must be.
      if (!parseOperand(element, false)) return false;
      if (element.kind != Operand::Kind::Literal)
        return fail(kSyntax, t, "List elements must be literals, not " + shown(t));
      out.push_back(std::move(element.literal));
      if (peek().kind == Tok::RBrace) {
        take();
        return true;
      }
      if (peek().kind != Tok::Comma)
        return fail(kSyntax, peek(), "Expected ',' or '}' but found " + shown(peek()));
      take();
    }
  }

  std::string_view src_;
  std::vector<Token> toks_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::optional<Failure> failure_;
};

// ---------------------------------------------------------------- evaluation

// What an operand denotes in one evaluation: nil, a value, or the evaluated object.
struct View {
  // At most one of the two pointers is set, and both null means nil. They are borrowed, so a View
  // must not outlive the tree or the dictionary it came from.
  const Value* value = nullptr;
  const Dictionary* self = nullptr;
  bool isNil() const { return !value && !self; }
};

// Must not be given a List operand; contained() deals with those before it comes here.
View resolve(const Operand& operand, const Dictionary& object) {
  if (operand.kind == Operand::Kind::Literal)
    return View{operand.literal ? &*operand.literal : nullptr, nullptr};
  if (operand.path.empty()) return View{nullptr, &object};
  const Dictionary* dict = &object;
  const Value* current = nullptr;
  for (const std::string& key : operand.path) {
    // The previous step did not reach a dictionary although keys remain: with a = 3, the path a.b
    // ends here as nil. The last key may lead to a value of any kind.
    if (!dict) return {};
    auto it = dict->find(key);
    if (it == dict->end()) return {};
    current = &it->second;
    dict = current->dictionary();
  }
  return View{current, nullptr};
}

// isInteger tells which of i and d holds the value; the other is a zero filler.
struct Number {
  bool isInteger;
  int64_t i;
  double d;
};

std::optional<Number> number(const Value& v) {
  if (const int64_t* i = v.integer()) return Number{true, *i, 0};
  if (const bool* b = v.boolean()) return Number{true, *b ? 1 : 0, 0};
  if (const double* d = v.real()) return Number{false, 0, *d};
  return std::nullopt;
}

template <class T>
int sign(const T& a, const T& b) {
  // Needs only operator<. Two values that are not ordered would come out as 0, so NaN has to be
  // ruled out before the call.
  return a < b ? -1 : (b < a ? 1 : 0);
}

// The sign of i - d, computed exactly; none when d is NaN.
std::optional<int> compareIntegerReal(int64_t i, double d) {
  if (std::isnan(d)) return std::nullopt;
  // 2^63 is exact as a double, while INT64_MAX is not. The two range tests must precede the cast
  // below, which is undefined for values outside int64_t; they also settle the infinities. The
  // lower test is strict because -2^63 itself fits.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (d >= kTwo63) return -1;
  if (d < -kTwo63) return 1;
  double whole = std::trunc(d);
  int64_t w = static_cast<int64_t>(whole);
  // Compared as integers because converting i to double could round: 9007199254740993 would turn
  // into 9007199254740992 and seem equal to it.
  if (i != w) return i < w ? -1 : 1;
  double fraction = d - whole;
  // The whole parts agree, so the fraction decides. For 2 and 2.5 it is 0.5 and the result -1; for
  // -2 and -2.5 it is -0.5 and the result 1.
  return fraction > 0 ? -1 : (fraction < 0 ? 1 : 0);
}

std::optional<int> compareNumbers(const Number& a, const Number& b) {
  if (a.isInteger && b.isInteger) return sign(a.i, b.i);
  if (!a.isInteger && !b.isInteger) {
    if (std::isnan(a.d) || std::isnan(b.d)) return std::nullopt;
    return sign(a.d, b.d);
  }
  if (a.isInteger) return compareIntegerReal(a.i, b.d);
  // The operands are swapped to put the integer first, so the sign is turned round afterwards.
  auto r = compareIntegerReal(b.i, a.d);
  if (!r) return std::nullopt;
  return -*r;
}

bool equalValues(const Value& a, const Value& b);

bool equalDictionaries(const Dictionary& a, const Dictionary& b) {
  if (a.size() != b.size()) return false;
  // Walks both in step, which relies on equal sets of keys being iterated in the same order. The
  // size test above keeps ib from running past its end.
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
    if (ia->first != ib->first || !equalValues(ia->second, ib->second)) return false;
  return true;
}

bool equalValues(const Value& a, const Value& b) {
  // Numbers come before the type test, since Boolean, integer and real may be equal across types:
  // true, 1 and 1.0 all match. A number against anything else is unequal.
  auto na = number(a);
  auto nb = number(b);
  if (na || nb) {
    if (!na || !nb) return false;
    auto r = compareNumbers(*na, *nb);
    return r && *r == 0;
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case plist::Type::Array: {
      const plist::Array& x = *a.array();
      const plist::Array& y = *b.array();
      if (x.size() != y.size()) return false;
      // Elements go through equalValues() again, so the number rule holds at depth and [1] equals
      // [1.0].
      for (size_t i = 0; i < x.size(); ++i)
        if (!equalValues(x[i], y[i])) return false;
      return true;
    }
    case plist::Type::Dictionary: return equalDictionaries(*a.dictionary(), *b.dictionary());
    default: return a == b;  // string, date, data: same kind, compared as stored
  }
}

bool equal(const View& a, const View& b) {
  if (a.isNil() || b.isNil()) return a.isNil() && b.isNil();
  // SELF has no Value of its own, so it is compared as a dictionary with whatever dictionary the
  // other side holds. Anything else on that side is unequal.
  if (a.self || b.self) {
    const Dictionary* x = a.self ? a.self : a.value->dictionary();
    const Dictionary* y = b.self ? b.self : b.value->dictionary();
    return x && y && equalDictionaries(*x, *y);
  }
  return equalValues(*a.value, *b.value);
}

// The sign of a - b for values that have an order; none otherwise.
std::optional<int> order(const View& a, const View& b) {
  // Nil has no value and neither has SELF, so neither can be ordered.
  if (!a.value || !b.value) return std::nullopt;
  auto na = number(*a.value);
  auto nb = number(*b.value);
  if (na && nb) return compareNumbers(*na, *nb);
  if (const std::string* x = a.value->string())
    if (const std::string* y = b.value->string()) return sign(*x, *y);  // unsigned bytes
  if (const plist::Date* x = a.value->date())
    if (const plist::Date* y = b.value->date()) return sign(*x, *y);
  return std::nullopt;
}

bool contained(const View& needle, const Operand& rhs, const Dictionary& object) {
  if (rhs.kind == Operand::Kind::List) {
    // The needle may be nil and then matches a NIL element. In an array of the dictionary, below,
    // elements are always values, so nil is not found there.
    for (const std::optional<Value>& element : rhs.list)
      if (equal(needle, View{element ? &*element : nullptr, nullptr})) return true;
    return false;
  }
  View haystack = resolve(rhs, object);
  const plist::Array* array = haystack.value ? haystack.value->array() : nullptr;
  if (!array) return false;
  for (const Value& element : *array)
    if (equal(needle, View{&element, nullptr})) return true;
  return false;
}

bool compare(const Node& node, const Dictionary& object) {
  View lhs = resolve(node.lhs, object);
  // Must come before the right side is resolved, as that side may be a list.
  if (node.op == Op::In) return contained(lhs, node.rhs, object);
  View rhs = resolve(node.rhs, object);
  switch (node.op) {
    case Op::Eq: return equal(lhs, rhs);
    case Op::Ne: return !equal(lhs, rhs);
    // Without an order all four comparisons are false. So with a missing, a >= 3 is false while
    // NOT a < 3 is true; the two are not interchangeable.
    case Op::Lt: {
      auto r = order(lhs, rhs);
      return r && *r < 0;
    }
    case Op::Le: {
      auto r = order(lhs, rhs);
      return r && *r <= 0;
    }
    case Op::Gt: {
      auto r = order(lhs, rhs);
      return r && *r > 0;
    }
    case Op::Ge: {
      auto r = order(lhs, rhs);
      return r && *r >= 0;
    }
    default: break;
  }
  const std::string* text = lhs.value ? lhs.value->string() : nullptr;
  const std::string* part = rhs.value ? rhs.value->string() : nullptr;
  // Only two strings can match; numbers are not turned into text. An empty string on the right
  // matches every string under all three operators.
  if (!text || !part) return false;
  switch (node.op) {
    case Op::BeginsWith: return text->starts_with(*part);
    case Op::EndsWith: return text->ends_with(*part);
    case Op::Contains: return text->find(*part) != std::string::npos;
    default: return false;
  }
}

// Recurses once per tree level, which the parser has limited through enter(). And and Or stop at
// the first child that decides the result.
bool evaluateNode(const Node& node, const Dictionary& object) {
  switch (node.kind) {
    case Node::Kind::True: return true;
    case Node::Kind::False: return false;
    case Node::Kind::Not: return !evaluateNode(node.children.front(), object);
    case Node::Kind::And:
      for (const Node& child : node.children)
        if (!evaluateNode(child, object)) return false;
      return true;
    case Node::Kind::Or:
      for (const Node& child : node.children)
        if (evaluateNode(child, object)) return true;
      return false;
    case Node::Kind::Compare: return compare(node, object);
  }
  return false;
}

Error makeError(const Failure& f) {
  return Error(kErrorDomain, f.code, f.reason + " at position " + std::to_string(f.offset + 1));
}

}  // namespace

// Needs a tree in root_, which parse() supplies; a Predicate that has been moved from no longer
// has one.
bool Predicate::evaluate(const Dictionary& object) const { return evaluateNode(*root_, object); }

// The result keeps no reference to format, as tokens and nodes own their strings, so the text may
// go away after the call.
Expected<Predicate> parse(std::string_view format) {
  if (format.size() > kMaxLength)
    return Error(kErrorDomain, kTooLong,
                 "Predicate is " + std::to_string(format.size()) + " bytes long, more than " +
                     std::to_string(kMaxLength));
  std::vector<Token> tokens;
  // The whole text is lexed before any grammar is checked, so a bad character near the end is
  // reported ahead of a grammar error near the start.
  if (auto failure = Lexer(format).run(tokens)) return makeError(*failure);
  auto root = std::make_shared<Node>();
  if (auto failure = Parser(format, std::move(tokens)).run(*root)) return makeError(*failure);
  return Predicate(std::move(root));
}

}  // namespace platform::predicate
