/*
 * Exercises the identifier class in three ways: splitting literal texts into their parts, building
 * each form and reading it back, and the ownership and prefix relations between two identifiers.
 * The first test applies the same accessors to each row, so a row shows how the ":" and "*"
 * reading and the "&" reading treat one text independently.
 */
#include "app/Shared/PaneIdentifier.h"

#include <gtest/gtest.h>

namespace mendrel {

namespace {

using Opt = std::optional<std::string>;
// For the optional parts, none means that no separator introduces the part, while "" means that
// one does and nothing stands before the next separator or the end: "a&" has the key "", "a" has
// no key.
constexpr std::nullopt_t none = std::nullopt;

TEST(PaneIdentifierTest, EveryFormAndItsParts) {
  // The plain string columns are parts that every text has, even if empty; the optional ones must
  // match in presence as well as in text.
  struct Case {
    const char* text;
    const char* base;
    Opt scene;
    const char* host;
    Opt item;
    const char* pane;
    Opt key;
    Opt title;
  } cases[] = {
      // text, base, scene, host, item, pane, key, title
      {"", "", none, "", none, "", none, none},
      {"com.a.b", "com.a.b", none, "com.a.b", none, "com.a.b", none, none},
      {"com.a.b:Scene", "com.a.b", "Scene", "com.a.b:Scene", none, "com.a.b:Scene", none, none},
      {"com.a.b*U1", "com.a.b", none, "com.a.b", "U1", "com.a.b*U1", none, none},
      {"com.a.b:Scene*U1", "com.a.b", "Scene", "com.a.b:Scene", "U1", "com.a.b:Scene*U1", none, none},
      {"com.a.b&key", "com.a.b&key", none, "com.a.b&key", none, "com.a.b", "key", none},
      {"com.a.b&anchor&Title", "com.a.b&anchor&Title", none, "com.a.b&anchor&Title", none, "com.a.b", "anchor",
       "Title"},
      {"com.a.b*U1&key", "com.a.b", none, "com.a.b", "U1&key", "com.a.b*U1", "key", none},

      // "*": empty parts, several separators.
      {"*x", "", none, "", "x", "*x", none, none},
      {"com.a.b*", "com.a.b", none, "com.a.b", "", "com.a.b*", none, none},
      {"a*b*c", "a", none, "a", "b", "a*b*c", none, none},
      {"a**b", "a", none, "a", "", "a**b", none, none},
      // ":": empty parts, several separators, a ":" inside an item.
      {":x", "", "x", ":x", none, ":x", none, none},
      {"a:", "a", "", "a:", none, "a:", none, none},
      {"a:b:c", "a", "b:c", "a:b:c", none, "a:b:c", none, none},
      {"a*b:c", "a", none, "a", "b:c", "a*b:c", none, none},
      // "&": empty parts and several separators.
      {"&key", "&key", none, "&key", none, "", "key", none},
      {"a&", "a&", none, "a&", none, "a", "", none},
      {"a&&", "a&&", none, "a&&", none, "a", "", ""},
      {"a&b&c&d", "a&b&c&d", none, "a&b&c&d", none, "a", "b", "c&d"},
      // An "&" inside a scene cuts the selection there; the scene keeps it.
      {"id:sc&ene", "id", "sc&ene", "id:sc&ene", none, "id:sc", "ene", none},
      // "&" with a combining mark is another character; the next plain "&" cuts.
      {"a&\u0301b&c", "a&\u0301b&c", none, "a&\u0301b&c", none, "a&\u0301b", "c", none},
      {"a&\u0301", "a&\u0301", none, "a&\u0301", none, "a&\u0301", none, none},
      {"caf\u00e9&x&T\u00eate", "caf\u00e9&x&T\u00eate", none, "caf\u00e9&x&T\u00eate", none, "caf\u00e9", "x",
       "T\u00eate"},
      // Each split ignores the other's separator.
      {"a&b*c", "a&b", none, "a&b", "c", "a", "b*c", none},
      {"a*b&c", "a", none, "a", "b&c", "a*b", "c", none},
  };
  for (const auto& c : cases) {
    const PaneIdentifier id(c.text);
    // The text must come back unchanged whatever separators it holds.
    EXPECT_EQ(id.text(), c.text);
    EXPECT_EQ(id.base(), c.base) << c.text;
    EXPECT_EQ(id.scene(), c.scene) << c.text;
    EXPECT_EQ(id.host(), c.host) << c.text;
    // isPersonality has no column of its own: it must be true exactly where an item exists, an
    // empty item as in "com.a.b*" included.
    EXPECT_EQ(id.isPersonality(), c.item.has_value()) << c.text;
    EXPECT_EQ(id.item(), c.item) << c.text;
    EXPECT_EQ(id.pane().text(), c.pane) << c.text;
    EXPECT_EQ(id.key(), c.key) << c.text;
    EXPECT_EQ(id.title(), c.title) << c.text;
  }
}

TEST(PaneIdentifierTest, BuildersWriteEachForm) {
  EXPECT_EQ(PaneIdentifier::scene("com.a.b", "Scene"), PaneIdentifier("com.a.b:Scene"));
  EXPECT_EQ(PaneIdentifier::personality("com.a.b:Scene", "U1"), PaneIdentifier("com.a.b:Scene*U1"));
  // An empty key still writes the separator, so the selection differs from the plain pane
  // "com.a.b*U1".
  EXPECT_EQ(PaneIdentifier::selection("com.a.b*U1", ""), PaneIdentifier("com.a.b*U1&"));

  // A title may hold "&"; it is read back whole.
  const PaneIdentifier row = PaneIdentifier::searchResult("com.a.b", "anchor", "Sound & Music");
  EXPECT_EQ(row.text(), "com.a.b&anchor&Sound & Music");
  EXPECT_EQ(row.pane(), PaneIdentifier("com.a.b"));
  EXPECT_EQ(row.key(), "anchor");
  // The "&" between blanks is the third one and belongs to the title, which runs from the second
  // "&" to the end.
  EXPECT_EQ(row.title(), "Sound & Music");
}

TEST(PaneIdentifierTest, OwnershipAndPrefixLookup) {
  // Ownership goes one way and, unless the texts are equal, needs a separator straight after the
  // owner's text; ownsItem is true only where that separator is "*".
  struct Owns {
    const char* owner;
    const char* other;
    bool owns;
    bool ownsItem;
  } owns[] = {
      {"com.a.b", "com.a.b", true, false},
      {"com.a.b", "com.a.b:Scene", true, false},
      {"com.a.b", "com.a.b:", true, false},
      {"com.a.b", "com.a.b*U1", true, true},
      {"com.a.b", "com.a.b*", true, true},
      {"com.a.b:Scene", "com.a.b:Scene*U1", true, true},
      // Another extension that merely begins with the same text.
      {"com.a.b", "com.a.bc", false, false},
      {"com.a.b", "com.a.b.c:Scene", false, false},
      {"com.a.b", "com.a.b&key", false, false},
      {"com.a.b:Scene", "com.a.b", false, false},
      {"com.a.b*U1", "com.a.b", false, false},
      {"", "*U1", true, true},
  };
  for (const auto& c : owns) {
    EXPECT_EQ(PaneIdentifier(c.owner).owns(PaneIdentifier(c.other)), c.owns) << c.owner << " " << c.other;
    EXPECT_EQ(PaneIdentifier(c.owner).ownsItem(PaneIdentifier(c.other)), c.ownsItem) << c.owner << " " << c.other;
  }

  // Unlike an owner, a prefix may end in the middle of a name, but one ":" anywhere rules the text
  // out, even inside an item as in "com.a.b*U:1". The empty prefix matches any text without ":".
  struct Prefix {
    const char* text;
    const char* prefix;
    bool found;
  } prefixes[] = {
      {"com.a.b", "com.a.b", true},
      {"com.a.b", "com.a", true},
      {"com.a.b*U1", "com.a.b", true},
      {"com.a.b:Scene", "com.a.b", false},
      {"com.a.b*U:1", "com.a.b", false},
      {"com.a", "com.a.b", false},
      {"com.a.b", "", true},
  };
  for (const auto& c : prefixes)
    EXPECT_EQ(PaneIdentifier(c.text).foundByPrefix(c.prefix), c.found) << c.text << " " << c.prefix;
}

}  // namespace

}  // namespace mendrel
