/*
 * Pins how own-scheme URLs split into identifier and key string, which texts are refused, and that
 * parse undoes forPane. The first test walks a table of literal URLs; the second builds URLs from
 * awkward identifiers and reads them back.
 */
#include "app/Shared/OwnSchemeURL.h"

#include <gtest/gtest.h>

namespace mendrel {

namespace {

using Opt = std::optional<std::string>;
// Lets the tables and comparisons write a missing part briefly, and keeps it apart from "", which
// means a part that is present but empty.
constexpr std::nullopt_t none = std::nullopt;

TEST(OwnSchemeURLTest, ReadsTheIdentifierAndTheKeyString) {
  struct Case {
    const char* text;
    Opt identifier;
    Opt key;
  } cases[] = {
      {"x-velmora.mendrel:com.a.b", "com.a.b", none},
      {"x-velmora.mendrel:com.a.b*U1", "com.a.b*U1", none},
      {"x-velmora.mendrel:com.a.b?A", "com.a.b", "A"},
      {"x-velmora.mendrel:com.a.b?", "com.a.b", ""},
      {"x-velmora.mendrel:com.a.b?a?b", "com.a.b", "a?b"},
      {"x-velmora.mendrel:com.a.b?a#f", "com.a.b", "a#f"},
      {"x-velmora.mendrel:com.a.b#f", "com.a.b", none},
      // The key string stays as written.
      {"x-velmora.mendrel:com.a.b?a%20b", "com.a.b", "a%20b"},
      {"x-velmora.mendrel:My%20Pane%2a", "My Pane*", none},
      {"x-velmora.mendrel:/abs", "/abs", none},
      // The identifier after "//" is a host: no identifier.
      {"x-velmora.mendrel://com.a.b?A", "", "A"},
      {"x-velmora.mendrel:", "", none},
      // A path that decodes to a NUL names nothing.
      {"x-velmora.mendrel:a%00b", none, none},
  };
  for (const auto& c : cases) {
    auto url = OwnSchemeURL::parse(c.text);
    // An ASSERT, since the lines below dereference the optional.
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->identifier(), c.identifier) << c.text;
    EXPECT_EQ(url->keyString(), c.key) << c.text;
    EXPECT_EQ(url->text(), c.text);
  }

  // Only the own scheme, as written, and only what parses.
  for (const char* text : {"X-Velmora.Mendrel:com.a.b", "x-velmora.mendrelx:com.a.b", "https://h/com.a.b",
                           "com.a.b", "x-velmora.mendrel:a b", ""})
    EXPECT_FALSE(OwnSchemeURL::parse(text)) << text;
  // This parse must succeed first, so that the refusal below comes from the scheme and not from a
  // malformed text.
  auto other = platform::system::parseURLComponents("s-pane:x?a?b#f");
  ASSERT_TRUE(other);
  EXPECT_FALSE(OwnSchemeURL::fromComponents(*other));
  // Another scheme's key string follows the same rule.
  EXPECT_EQ(urlKeyString(*other), "a?b#f");
}

TEST(OwnSchemeURLTest, AnIdentifierComesBackWhateverItHolds) {
  for (std::string id : {"com.a.b", "com.a.b*U1", "com.a.b:Scene", "id&anchor&Title", "a?b#c", "100%", "a b",
                         "caf\xC3\xA9&k", "/abs", "//host/x", ""}) {
    // No key may appear even for "a?b#c": forPane escapes the "?" and "#" of the identifier, so
    // the URL holds no raw "?".
    const std::string text = OwnSchemeURL::forPane(id);
    auto url = OwnSchemeURL::parse(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(url->identifier(), id) << text;
    EXPECT_EQ(url->keyString(), none) << text;
  }
  EXPECT_EQ(OwnSchemeURL::forPane("com.a.b*U1"), "x-velmora.mendrel:com.a.b*U1");
  EXPECT_EQ(OwnSchemeURL::forPane("a?b#c%"), "x-velmora.mendrel:a%3Fb%23c%25");
  // Only the first slash is escaped; "%2F/host" no longer begins with "//", yet it decodes to
  // "//host".
  EXPECT_EQ(OwnSchemeURL::forPane("//host"), "x-velmora.mendrel:%2F/host");
}

}  // namespace

}  // namespace mendrel
