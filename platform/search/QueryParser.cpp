/*
 * Turns a query string into a tree by recursive descent. parse() goes down through parseOr,
 * parseAnd, parsePrimary and parseTerm, which share one read position that only moves forward. A
 * method that fails stores its error through fail() and returns false; its callers pass the false
 * up, and parse() returns the stored error. The tree owns its strings, so the text need only live
 * during the call.
 */
#include "platform/search/QueryParser.h"

namespace platform::search {
namespace {

constexpr int kMaxDepth = 64;

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Expected<QueryNode> parse() {
    skipBlanks();
    if (pos_ == s_.size()) return fail("The query is empty");
    QueryNode node;
    if (!parseOr(node, 0)) return error_;
    skipBlanks();
    if (pos_ != s_.size()) return fail("Unexpected text");
    return node;
  }

 private:
  // The offset is the read position in bytes at the moment of the call, so a caller must report
  // before it moves on.
  Error fail(std::string_view what) {
    error_ = Error(kQueryErrorDomain, 1,
                   std::string(what) + " at offset " + std::to_string(pos_) + " of the query.");
    return error_;
  }

  void skipBlanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }

  bool eat(std::string_view token) {
    skipBlanks();
    if (s_.substr(pos_, token.size()) == token) {
      pos_ += token.size();
      return true;
    }
    return false;
  }

  bool parseOr(QueryNode& out, int depth) {
    QueryNode first;
    if (!parseAnd(first, depth)) return false;
    if (!peekIs("||")) {
      out = std::move(first);
      return true;
    }
    // Reached only with a second operator ahead, so an Or node that parses has two or more
    // children. A chain of three operands gives one node with three children, not nested pairs.
    out = QueryNode{QueryNode::Kind::Or, {}, {}};
    out.children.push_back(std::move(first));
    while (eat("||")) {
      QueryNode next;
      if (!parseAnd(next, depth)) return false;
      out.children.push_back(std::move(next));
    }
    return true;
  }

  bool parseAnd(QueryNode& out, int depth) {
    QueryNode first;
    if (!parsePrimary(first, depth)) return false;
    if (!peekIs("&&")) {
      out = std::move(first);
      return true;
    }
    out = QueryNode{QueryNode::Kind::And, {}, {}};
    out.children.push_back(std::move(first));
    while (eat("&&")) {
      QueryNode next;
      if (!parsePrimary(next, depth)) return false;
      out.children.push_back(std::move(next));
    }
    return true;
  }

  bool peekIs(std::string_view token) {
    skipBlanks();
    return s_.substr(pos_, token.size()) == token;
  }

  bool parsePrimary(QueryNode& out, int depth) {
    if (eat("(")) {
      // Bounds the recursion, so a long run of "(" cannot use up the stack: the 64th open
      // parenthesis is taken, the 65th refused.
      if (depth + 1 > kMaxDepth) {
        fail("Parentheses nest too deep");
        return false;
      }
      if (!parseOr(out, depth + 1)) return false;
      if (!eat(")")) {
        fail("Expected \")\"");
        return false;
      }
      return true;
    }
    return parseTerm(out);
  }

  static bool identStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
  static bool identChar(char c) { return identStart(c) || (c >= '0' && c <= '9'); }

  bool parseTerm(QueryNode& out) {
    skipBlanks();
    if (pos_ >= s_.size()) {
      fail("Expected an attribute name");
      return false;
    }
    if (!identStart(s_[pos_])) {
      fail("Expected an attribute name");
      return false;
    }
    size_t begin = pos_;
    while (pos_ < s_.size() && identChar(s_[pos_])) ++pos_;
    QueryTerm term;
    term.attribute = std::string(s_.substr(begin, pos_ - begin));
    if (!eat("==")) {
      fail("Expected \"==\"");
      return false;
    }
    skipBlanks();
    if (pos_ >= s_.size() || s_[pos_] != '"') {
      fail("Expected a quoted value");
      return false;
    }
    ++pos_;
    bool closed = false;
    bool lastWasWildcard = false;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') {
        closed = true;
        break;
      }
      // A star waits for the next character before its meaning is settled. In "a*b" the b turns it
      // into a literal star; in "disp*" the closing quote leaves the loop first, and the star
      // becomes the prefix flag. "**" gives the value "*" with the flag set.
      if (lastWasWildcard) term.value += '*';  // a star that was not the last character
      lastWasWildcard = false;
      if (c == '\\') {
        // A backslash as the last byte leaves closed false and so ends as an unterminated value.
        if (pos_ >= s_.size()) break;
        term.value += s_[pos_++];
      } else if (c == '*') {
        lastWasWildcard = true;
      } else {
        term.value += c;
      }
    }
    if (!closed) {
      fail("Unterminated quoted value");
      return false;
    }
    term.prefix = lastWasWildcard;
    // No blanks are skipped here, so modifiers must touch the quote. Digits and unknown letters
    // are read as modifiers too, and refused at their own offset.
    while (pos_ < s_.size() && identChar(s_[pos_])) {
      switch (s_[pos_]) {
        case 'c': term.caseInsensitive = true; break;
        case 'd': term.diacriticInsensitive = true; break;
        case 'w': term.wordBased = true; break;
        case 't': term.tokenized = term.wordBased = true; break;
        default: fail(std::string("Unknown modifier \"") + s_[pos_] + "\""); return false;
      }
      ++pos_;
    }
    out = QueryNode{QueryNode::Kind::Term, std::move(term), {}};
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  Error error_;
};

}  // namespace

Expected<QueryNode> parseQuery(std::string_view text) { return Parser(text).parse(); }

}  // namespace platform::search
