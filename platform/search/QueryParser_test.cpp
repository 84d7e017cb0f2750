/*
 * Checks the query parser through parseQuery(): which term a query yields, how operators and
 * parentheses shape the tree, and which strings are refused. The queries stand in raw string
 * literals, so a backslash written there is one the parser sees.
 */
#include "platform/search/QueryParser.h"

#include <gtest/gtest.h>

namespace platform::search {
namespace {

TEST(QueryParser, ParsesTermsWithEscapesWildcardsAndModifiers) {
  struct Case {
    const char* query;
    // The flags follow the order of QueryTerm: prefix, case, diacritic, word, token. Those left
    // out are false, so "title", "x*", true, true would be a case-insensitive prefix term.
    QueryTerm term;
  } cases[] = {
      {R"(title == "disp*"cwdt)", {"title", "disp", true, true, true, true, true}},
      {R"(title=="Display")", {"title", "Display", false, false, false, false, false}},
      {R"(  title   ==   "a b"  )", {"title", "a b", false}},
      {R"(title == "say \"hi\"*"c)", {"title", "say \"hi\"", true, true}},
      {R"(title == "back\\slash")", {"title", "back\\slash", false}},
      {R"(title == "star\*")", {"title", "star*", false}},
      {R"(title == "a*b")", {"title", "a*b", false}},
      {R"(title == "*")", {"title", "", true}},
      {R"(title == "x"t)", {"title", "x", false, false, false, true, true}},
      {R"(com_velmora_mendrel_keywords == "k*"w)",
       {"com_velmora_mendrel_keywords", "k", true, false, false, true}},
  };
  for (const Case& c : cases) {
    auto parsed = parseQuery(c.query);
    ASSERT_TRUE(parsed.ok()) << c.query << ": " << parsed.error().localizedDescription;
    ASSERT_EQ(parsed->kind, QueryNode::Kind::Term) << c.query;
    EXPECT_EQ(parsed->term, c.term) << c.query;
  }
}

TEST(QueryParser, BuildsTheTreeWithAndBindingTighterThanOr) {
  // The expected tree is Or(a, And(b, Or(c, d))): the parentheses leave no node of their own but
  // keep the inner Or below the And.
  auto parsed = parseQuery(R"(a == "1" || b == "2" && (c == "3" || d == "4"))");
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->kind, QueryNode::Kind::Or);
  ASSERT_EQ(parsed->children.size(), 2u);
  EXPECT_EQ(parsed->children[0].term.attribute, "a");
  const QueryNode& conj = parsed->children[1];
  ASSERT_EQ(conj.kind, QueryNode::Kind::And);
  ASSERT_EQ(conj.children.size(), 2u);
  EXPECT_EQ(conj.children[0].term.attribute, "b");
  EXPECT_EQ(conj.children[1].kind, QueryNode::Kind::Or);
}

TEST(QueryParser, RejectsMalformedQueriesWithAnError) {
  // One parenthesis over the limit of 64, while fine sits exactly on it, so both sides of the
  // limit are covered.
  std::string deep(65, '(');
  deep += R"(a == "x")" + std::string(65, ')');
  std::string fine(64, '(');
  fine += R"(a == "x")" + std::string(64, ')');
  ASSERT_TRUE(parseQuery(fine).ok());
  // In the "&&&" query the first two characters are the operator, and the third fails where an
  // attribute name must start. A single "|" is left over as unexpected text.
  for (const std::string& q : std::vector<std::string>{
           "", "   ", "title", R"(title = "x")", R"(title == x)", R"(title == "x)", R"(title == "x\)",
           R"(title == "x"q)", R"(title == "x" ||)", R"(|| title == "x")", R"((title == "x")",
           R"(title == "x"))", R"(title == "x" title == "y")", R"(1title == "x")",
           R"(title == "x" | b == "y")", R"(title == "x" &&& b == "y")", deep}) {
    auto parsed = parseQuery(q);
    ASSERT_FALSE(parsed.ok()) << q;
    EXPECT_EQ(parsed.error().domain, kQueryErrorDomain);
    EXPECT_NE(parsed.error().localizedDescription.find("offset"), std::string::npos);
  }
}

}  // namespace
}  // namespace platform::search
