/*
 * Checks the predicate language end to end: text goes through predicate::parse, and the result is
 * either evaluated over a dictionary or examined as an error. The tables of cases pin down
 * operators, precedence, error codes and exact messages, and the later tests probe the bounds on
 * depth and length. The accepted formats mostly go through one helper, which parses and evaluates
 * in a single step, while the rejected ones look at the error directly. The shared dictionary is
 * built once and is const, so the tests can run in any order.
 */
#include "platform/predicate/Predicate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace plist = platform::plist;
namespace predicate = platform::predicate;
using plist::Dictionary;
using plist::Value;

namespace {

// Scales whole seconds to the microseconds that Date is built from, so 1'000'000 becomes
// 1'000'000'000'000. The product is computed in int64_t.
plist::Date dateAt(int64_t unixSeconds) {
  return plist::Date(std::chrono::microseconds(unixSeconds * 1000000));
}

// Holds one or more values of each kind the cases compare. The keys "missing" and "other" are left
// out on purpose, because the nil cases depend on their absence; adding either would change those
// results.
const Dictionary& state() {
  // Built on first use and shared by reference afterwards. Cases refer to these exact values, so a
  // change here has to be matched in the table that reads them.
  static const Dictionary s = {
      {"enabled", true},
      {"disabled", false},
      {"one", 1},
      {"count", 3},
      {"neg", -2},
      {"ratio", 0.5},
      {"big", std::numeric_limits<int64_t>::max()},
      {"nan", std::nan("")},
      {"name", "wifi"},
      {"mode", "Auto"},
      {"accent", "\xC3\xA9"},  // é: its first byte sorts after every ASCII letter
      {"quote", "it's \"x\"\\\n\t"},
      {"when", dateAt(1'000'000)},
      {"later", dateAt(2'000'000)},
      {"blob", plist::Data{1, 2, 3}},
      {"list", plist::Array{"a", "b", 3}},
      {"nested", Dictionary{{"inner", Dictionary{{"level", 2}, {"label", "deep"}}}}},
  };
  return s;
}

// Parses and evaluates in one step. A format that fails to parse records a test failure with the
// parser's message and then yields false, so a row that expects false cannot pass merely because
// its text was rejected.
bool holds(const std::string& format, const Dictionary& object) {
  auto p = predicate::parse(format);
  EXPECT_TRUE(p.ok()) << format << ": " << (p.ok() ? "" : p.error().localizedDescription);
  return p.ok() && p->evaluate(object);
}

// Runs each format against the shared state and compares only the Boolean result. Rows that expect
// false are still required to parse, which separates a comparison that does not hold from a format
// that is not accepted.
TEST(PredicateTest, EvaluatesOverState) {
  struct Case {
    const char* format;
    bool expected;
  };
  // Some results follow from rules that are easy to break. Equality across kinds is false and its
  // negation true, but an ordering between kinds is false in both directions, so "name < 5" and
  // "name > 5" both fail. Two nils are equal yet not ordered, hence "nil <= missing" is false. The
  // rows around 9223372036854775807 need exact comparison: converted to double, that integer
  // rounds up to 9223372036854775808 and the two would look equal. Backslashes are doubled for
  // C++, so the parser sees half of them.
  const Case cases[] = {
      // comparison operators and their spellings
      {"count == 3", true},
      {"count = 3", true},
      {"count != 3", false},
      {"count <> 4", true},
      {"count < 4", true},
      {"count < 3", false},
      {"count <= 3", true},
      {"count =< 2", false},
      {"count > 2", true},
      {"count > 3", false},
      {"count >= 4", false},
      {"count => 3", true},
      {"3 == count", true},
      {"4 > count", true},
      // constants, connectives, keywords in any case
      {"TRUEPREDICATE", true},
      {"FALSEPREDICATE", false},
      {"NOT FALSEPREDICATE", true},
      {"tRuEpReDiCaTe", true},
      {"count == 3 and name == 'wifi'", true},
      {"count == 3 && name == 'bt'", false},
      {"count == 4 || name == 'wifi'", true},
      {"count == 4 Or name == 'bt'", false},
      {"!(count == 4)", true},
      {"not count == 3", false},
      {"((count == 3))", true},
      // key paths
      {"nested.inner.level == 2", true},
      {"nested.inner.label == 'deep'", true},
      {"nested.inner.level > 1 AND nested.inner.level < 3", true},
      {"SELF.count == 3", true},
      {"self.nested.inner.level == 2", true},
      {"SELF != nil", true},
      {"SELF == nil", false},
      // strings: both quotes, escapes, exact byte-wise comparison
      {"name == 'wifi'", true},
      {"name == \"wifi\"", true},
      {"mode == 'auto'", false},
      {"quote == 'it\\'s \"x\"\\\\\\n\\t'", true},
      {"quote == \"it's \\\"x\\\"\\\\\\n\\t\"", true},
      {"name < 'wifj'", true},
      {"name > 'WIFI'", true},
      {"accent > 'z'", true},
      {"name == ''", false},
      {"'' < name", true},
      // numbers compare by value across integers and reals, exactly
      {"ratio == 0.5", true},
      {"ratio < 1", true},
      {"count == 3.0", true},
      {"count < 3.5", true},
      {"count > 2.999", true},
      {"neg == -2", true},
      {"neg < -1.5", true},
      {"neg > - 3", true},
      {"1e3 > count", true},
      {"ratio == 5e-1", true},
      {"big == 9223372036854775807", true},
      {"big > 9223372036854775806", true},
      {"big < 9223372036854775808", true},
      {"big != 9223372036854775808", true},
      {"nan == nan", false},
      {"nan != nan", true},
      {"nan < 1", false},
      {"nan >= 1", false},
      // Booleans are the numbers 1 and 0
      {"enabled == 1", true},
      {"enabled == YES", true},
      {"enabled == true", true},
      {"enabled == 1.0", true},
      {"enabled != 2", true},
      {"enabled > 0", true},
      {"disabled == 0", true},
      {"disabled == NO", true},
      {"disabled == FALSE", true},
      {"one == TRUE", true},
      {"enabled == disabled", false},
      {"enabled == 'YES'", false},
      // different kinds are never equal and never ordered
      {"name == 5", false},
      {"name != 5", true},
      {"name < 5", false},
      {"name > 5", false},
      {"'3' == count", false},
      {"when < 5", false},
      {"blob < blob", false},
      // dates, data and arrays
      {"when < later", true},
      {"later >= when", true},
      {"when == later", false},
      {"when == when", true},
      {"blob == blob", true},
      {"blob == name", false},
      {"list == list", true},
      {"list == nested", false},
      // missing keys are nil
      {"missing == nil", true},
      {"missing == NULL", true},
      {"missing != nil", false},
      {"missing == other", true},
      {"missing == 0", false},
      {"missing != 0", true},
      {"missing == ''", false},
      {"missing < 1", false},
      {"missing >= 1", false},
      {"nil <= missing", false},
      {"count == nil", false},
      {"count != NIL", true},
      {"missing.deeper == nil", true},
      {"name.length == nil", true},
      {"nested.inner.level.x != 2", true},
      // IN over literal lists and over arrays in the state
      {"name IN {'wifi', 'bt'}", true},
      {"name in {'bt'}", false},
      {"count IN {1, 2, 3}", true},
      {"count IN {'3'}", false},
      {"enabled IN {1}", true},
      {"neg IN {-1, -2}", true},
      {"ratio IN {0.5}", true},
      {"count IN {}", false},
      {"missing IN {NIL}", true},
      {"missing IN {0, ''}", false},
      {"'b' IN list", true},
      {"3 IN list", true},
      {"3.0 IN list", true},
      {"'c' IN list", false},
      {"'w' IN name", false},
      {"name IN name", false},
      {"'a' IN missing", false},
      {"'deep' IN nested.inner", false},
      // string operators (exact, byte-wise)
      {"name BEGINSWITH 'wi'", true},
      {"name beginswith 'WI'", false},
      {"name ENDSWITH 'fi'", true},
      {"name CONTAINS 'if'", true},
      {"name CONTAINS 'x'", false},
      {"count CONTAINS '3'", false},
      {"missing BEGINSWITH ''", false},
  };
  // The trace adds the format to a failure message, since the expectation itself shows only two
  // Booleans. EXPECT lets the remaining rows run after a mismatch.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(holds(c.format, state()), c.expected);
  }
}

// NOT binds tighter than AND, AND tighter than OR.
TEST(PredicateTest, Precedence) {
  // The three integers become the values of keys a, b and c, so one format can be tried under
  // several truth assignments.
  struct Case {
    const char* format;
    int a, b, c;
    bool expected;
  };
  // The values are picked so that a wrong grouping changes the answer. With 1, 2, 3 the first
  // format is (NOT true) OR (true AND true), which is true; a NOT that covered the whole
  // expression would give false. With 0, 0, 0 it is true OR (false AND false), again true, whereas
  // an OR that bound tighter than AND would give false. The parenthesized rows check that explicit
  // grouping overrides these rules.
  const Case cases[] = {
      {"NOT a == 1 OR b == 2 AND c == 3", 1, 2, 3, true},
      {"NOT a == 1 OR b == 2 AND c == 3", 1, 2, 0, false},
      {"NOT a == 1 OR b == 2 AND c == 3", 0, 0, 0, true},
      {"a == 1 OR b == 2 AND c == 3", 1, 0, 0, true},
      {"a == 1 AND b == 2 OR c == 3", 0, 0, 3, true},
      {"NOT (a == 1 OR b == 2) AND c == 3", 0, 0, 3, true},
      {"NOT (a == 1 OR b == 2) AND c == 3", 0, 2, 3, false},
      {"(a == 1 OR b == 2) AND c == 3", 1, 0, 0, false},
      {"!a == 1 && !b == 2", 0, 0, 0, true},
      {"NOT NOT a == 1", 1, 0, 0, true},
  };
  for (const Case& c : cases) {
    // Several rows share the same format, so the trace includes the values to tell them apart.
    SCOPED_TRACE(std::string(c.format) + " with a=" + std::to_string(c.a) + " b=" + std::to_string(c.b) +
                 " c=" + std::to_string(c.c));
    EXPECT_EQ(holds(c.format, Dictionary{{"a", c.a}, {"b", c.b}, {"c", c.c}}), c.expected);
  }
}

// Checks that a bad format yields an error with the right domain and code. Constructs the parser
// recognizes but does not implement, such as LIKE, variables or function calls, are expected to
// give kUnsupported; text that does not fit the grammar gives kSyntax.
TEST(PredicateTest, MalformedFormatsAreErrors) {
  using predicate::kSyntax;
  using predicate::kUnsupported;
  // The format is a std::string because one row contains a NUL byte. Its explicit length of 7
  // keeps that byte, which a plain C string would drop, leaving the valid "a == 1".
  struct Case {
    std::string format;
    int64_t code;
  };
  // Which code a row gets depends on what the parser meets first. For example, "a FOO 1" is a
  // syntax error because FOO is no known operator, while "a LIKE 'x*'" names an operator that is
  // known and refused.
  const Case cases[] = {
      {"", kSyntax},
      {"  \n", kSyntax},
      // parentheses
      {"(a == 1", kSyntax},
      {"a == 1)", kSyntax},
      {"((a == 1)", kSyntax},
      {")(", kSyntax},
      {"()", kSyntax},
      // dangling or misplaced operators
      {"a ==", kSyntax},
      {"== 1", kSyntax},
      {"a == 1 AND", kSyntax},
      {"AND a == 1", kSyntax},
      {"a == 1 OR OR b == 2", kSyntax},
      {"NOT", kSyntax},
      {"a == NOT b", kSyntax},
      {"enabled", kSyntax},
      {"TRUE", kSyntax},
      {"a - 1 == 2", kSyntax},
      // strings
      {"a == 'wifi", kSyntax},
      {"a == \"wifi'", kSyntax},
      {"a == 'x\\'", kSyntax},
      {"a == 'x\\", kSyntax},
      {"a == 'x\\q'", kSyntax},
      // unknown operators
      {"a === 1", kSyntax},
      {"a =! 1", kSyntax},
      {"a ~= 1", kSyntax},
      {"a & b", kSyntax},
      {"a | b", kSyntax},
      {"a FOO 1", kSyntax},
      {"a < > 1", kSyntax},
      {"a LIKE 'x*'", kUnsupported},
      {"a MATCHES '.*'", kUnsupported},
      {"a BETWEEN {1, 2}", kUnsupported},
      {"a BEGINSWITH[c] 'x'", kUnsupported},
      {"a ==[cd] 'x'", kUnsupported},
      {"a[0] == 1", kUnsupported},
      // functions, variables, format arguments, aggregates
      {"now() > a", kUnsupported},
      {"FUNCTION(a, 'x') == 1", kUnsupported},
      {"a.count() == 1", kUnsupported},
      {"SUBQUERY(list, $x, $x == 1)", kUnsupported},
      {"$x == 1", kUnsupported},
      {"a == $limit", kUnsupported},
      {"%@ == 1", kUnsupported},
      {"list.@count == 2", kUnsupported},
      {"ANY list == 'a'", kUnsupported},
      {"#key == 1", kUnsupported},
      // trailing garbage
      {"a == 1 b", kSyntax},
      {"a == 1 2", kSyntax},
      {"TRUEPREDICATE x", kSyntax},
      {"a == 1 == 2", kSyntax},
      {"a == 1;", kSyntax},
      // numbers
      {"a == 1.", kSyntax},
      {"a == 1x", kSyntax},
      {"a == 0x10", kSyntax},
      {"a == 1e", kSyntax},
      {"a == 1e999", kSyntax},
      {"a == --1", kSyntax},
      {"a == -b", kSyntax},
      // lists
      {"a == {1}", kSyntax},
      {"{1} IN a", kSyntax},
      {"a IN {1,}", kSyntax},
      {"a IN {1 2}", kSyntax},
      {"a IN {b}", kSyntax},
      {"a IN {{1}}", kSyntax},
      {"a IN {1", kSyntax},
      {"a IN 'abc'", kSyntax},
      {"a IN 3", kSyntax},
      // key paths
      {"a. == 1", kSyntax},
      {"a.b. == 1", kSyntax},
      {".a == 1", kSyntax},
      {"a.in == 1", kSyntax},
      {"a.5 == 1", kSyntax},
      // bytes that are not part of the language
      {std::string("a == 1\0", 7), kSyntax},
      {"a == \x01", kSyntax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    auto p = predicate::parse(c.format);
    // ASSERT leaves the test at the first format that parses, because reading the error of a
    // successful result below would make no sense.
    ASSERT_FALSE(p.ok());
    // The domain is spelled out rather than taken from the constant, so a change to the constant's
    // text is noticed here.
    EXPECT_EQ(p.error().domain, "platform.predicate");
    EXPECT_EQ(p.error().code, c.code) << p.error().localizedDescription;
    // Only the presence of a position is checked for these rows; exact wording and numbers are
    // left to the next test.
    EXPECT_NE(p.error().localizedDescription.find(" at position "), std::string::npos)
        << p.error().localizedDescription;
  }
}

// Pins whole messages, so any rewording in the parser has to be repeated here.
TEST(PredicateTest, ErrorsNameReasonAndPosition) {
  struct Case {
    const char* format;
    const char* description;
  };
  // Positions count from 1. In "a == 'oops" the opening quote has index 5 and is reported as 6,
  // and it is the start of the string that is named, not the place where the text ran out. An
  // error at the end of the input is placed one past the last character: "(a == 1" has 7
  // characters and reports 8. An unprintable byte appears as a hex escape.
  const Case cases[] = {
      {"a == 'oops", "Unterminated string at position 6"},
      {"a == 1)", "Unexpected ')' at position 7"},
      {"(a == 1", "Expected ')' but found end of predicate at position 8"},
      {"a == 1 AND", "Expected a value but found end of predicate at position 11"},
      {"a LIKE 'x'", "Unsupported operator 'LIKE' at position 3"},
      {"a == $x", "Variables are not supported at position 6"},
      {"a == \x01", "Unexpected character '\\x01' at position 6"},
  };
  for (const Case& c : cases) {
    auto p = predicate::parse(c.format);
    ASSERT_FALSE(p.ok()) << c.format;
    EXPECT_EQ(p.error().localizedDescription, c.description);
  }
}

// Tests both sides of kMaxDepth: exactly that many levels must parse, and one more must give
// kTooDeep. Parentheses and NOT draw on the same allowance.
TEST(PredicateTest, NestingIsBounded) {
  // Repeats the opening text depth times before a comparison that is true for the object below,
  // and the closing text as often after it. NOT has no closing text, so an empty string is passed
  // for it.
  auto nested = [](int depth, const std::string& open, const std::string& close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += "a == 1";
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  const Dictionary object{{"a", 1}};
  const int max = predicate::kMaxDepth;

  EXPECT_TRUE(holds(nested(max, "(", ")"), object));
  EXPECT_TRUE(holds(nested(max, "NOT ", ""), object));  // an even number of NOTs
  // Each "!(" uses two levels, one for the negation and one for the parenthesis, so half the
  // repetitions reach the limit. The result is true only if max / 2 is even as well. A limit of
  // 102, for instance, would give 51 negations and turn the result false, so a new value for
  // kMaxDepth should be a multiple of 4.
  EXPECT_TRUE(holds(nested(max / 2, "!(", ")"), object));

  // The last input is cut to kMaxLength so that the length check does not answer first and the
  // depth check has to. What remains is far from balanced, yet the expected code is kTooDeep, so
  // the depth must be noticed before the missing parentheses.
  for (const std::string& tooDeep :
       {nested(max + 1, "(", ")"), nested(max + 1, "NOT ", ""), nested(max / 2 + 1, "!(", ")"),
        nested(100000, "(", ")").substr(0, predicate::kMaxLength)}) {
    auto p = predicate::parse(tooDeep);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().code, predicate::kTooDeep) << p.error().localizedDescription;
  }
}

// Covers the other bound, and shows that length alone costs no depth.
TEST(PredicateTest, LengthIsBoundedAndLongFlatChainsWork) {
  const Dictionary object{{"a", 1}};
  std::string atLimit = "a == 1";
  // Padding with blanks reaches the exact limit without changing the meaning, so this also checks
  // that trailing blanks are accepted.
  atLimit.resize(predicate::kMaxLength, ' ');
  EXPECT_TRUE(holds(atLimit, object));

  // One more blank is enough to be refused: the limit counts bytes of text, not meaningful tokens.
  auto tooLong = predicate::parse(atLimit + " ");
  ASSERT_FALSE(tooLong.ok());
  EXPECT_EQ(tooLong.error().code, predicate::kTooLong);

  // Thousands of terms in one chain nest nothing, so they parse and evaluate.
  std::string andChain = "a == 1";
  // Every term of this chain is false until the last one is appended after the loop.
  std::string orChain = "a == 2";
  // Each pass adds 11 characters to the AND chain and 10 to the OR chain, so the OR chain stays
  // the shorter one and checking only the AND chain's size is sufficient.
  while (andChain.size() + 16 < predicate::kMaxLength) {
    andChain += " AND a == 1";
    orChain += " OR a == 2";
  }
  // This sole true term comes last, so a true result shows that evaluation went through the whole
  // chain. The false term appended to the AND chain below plays the mirrored part.
  orChain += " OR a == 1";
  EXPECT_TRUE(holds(andChain, object));
  EXPECT_TRUE(holds(orChain, object));
  EXPECT_FALSE(holds(andChain + " AND a == 2", object));
}

// The list of literals belongs to the parsed predicate, so a copy must keep what it needs once the
// original is destroyed.
TEST(PredicateTest, CopiesEvaluateIndependentlyOfTheOriginal) {
  std::optional<predicate::Predicate> copy;
  {
    auto p = predicate::parse("name IN {'wifi', 'bt'}");
    ASSERT_TRUE(p.ok());
    // The original dies with the enclosing block, before the copy is evaluated. A copy that merely
    // pointed into it would be left dangling here.
    copy = *p;
  }
  EXPECT_TRUE(copy->evaluate(Dictionary{{"name", "bt"}}));
  // Without the key, name is nil, and nil is not in a list of strings.
  EXPECT_FALSE(copy->evaluate(Dictionary{}));
}

}  // namespace
