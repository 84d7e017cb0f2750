#pragma once
// A pane identifier: the text that names a pane, a sidebar row or a selection, and its
// parts.
//
//   "base"               an extension, a bundle or a legacy pane
//   "base:scene"         one scene of an extension
//   "host*item"          a sidebar item (a personality) that an extension provides; the
//                        host is a pane identifier itself, a scene pane's too
//   "pane&key"           a selection that carries a key string
//   "pane&anchor&title"  a search-result row; its key is the hit's anchor
//
// Any text is an identifier and converts back to exactly that text. Each part is read the
// way its own form is written, apart from the others:
//   - ":" and "*" are plain bytes. The host is the text before the first "*" (an "&" in it
//     stays); the base is the text before the first ":" or "*"; a scene follows a ":" that
//     comes before any "*" and runs to the first "*".
//   - "&" separates only as a user-perceived character of its own: "&" followed by a
//     combining mark is another character, and no separator.
// A selection's pane is an identifier again, so `PaneIdentifier(s).pane().host()` reads
// the host of a selected personality row.
//
// A value; safe to use from any thread like any const std::string.

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace mendrel {

// How a lookup by identifier matches: exactly, or else by prefix (`foundByPrefix`).
enum class IdentifierMatch { exact, orPrefix };

class PaneIdentifier {
 public:
  PaneIdentifier() = default;
  explicit PaneIdentifier(std::string text) : text_(std::move(text)) {}
  explicit PaneIdentifier(std::string_view text) : text_(text) {}
  explicit PaneIdentifier(const char* text) : text_(text) {}

  // "base:scene".
  static PaneIdentifier scene(std::string_view base, std::string_view scene);
  // "host*item".
  static PaneIdentifier personality(std::string_view host, std::string_view item);
  // "pane&key".
  static PaneIdentifier selection(std::string_view pane, std::string_view key);
  // "pane&anchor&title".
  static PaneIdentifier searchResult(std::string_view pane, std::string_view anchor, std::string_view title);

  const std::string& text() const& { return text_; }
  std::string text() && { return std::move(text_); }
  bool empty() const { return text_.empty(); }

  // --- As a pane identifier ("&" plays no part) ---

  // The text before the first ":" or "*": the extension or bundle the pane belongs to.
  std::string base() const;
  // After the first ":" up to the first "*"; none when no ":" comes before any "*".
  std::optional<std::string> scene() const;
  // The text before the first "*", or the whole text.
  std::string host() const;
  // Whether the text holds a "*".
  bool isPersonality() const;
  // After the first "*" up to the next "*" or the end; none without "*".
  std::optional<std::string> item() const;

  // Whether `other` is this pane or one it shows: this text, or this text followed by
  // ":" or "*" and anything.
  bool owns(const PaneIdentifier& other) const;
  // Whether `other` is a sidebar item of this pane: this text, "*" and anything.
  bool ownsItem(const PaneIdentifier& other) const;
  // Whether a lookup by prefix finds this identifier for `prefix`: it begins with
  // `prefix` and holds no ":" anywhere, so scene panes are never found that way.
  bool foundByPrefix(std::string_view prefix) const;

  // The same parts read from a text in place, for paths that must not copy it.
  static std::string_view hostOf(std::string_view text);
  static std::optional<std::string_view> itemOf(std::string_view text);
  static bool foundByPrefix(std::string_view text, std::string_view prefix);

  // --- As a selection ("&" by user-perceived characters) ---

  // The characters before the first "&", or the whole text.
  PaneIdentifier pane() const;
  // After the first "&" up to the next "&" or the end; none without "&".
  std::optional<std::string> key() const;
  // Everything after the second "&"; none with fewer than two.
  std::optional<std::string> title() const;

  friend bool operator==(const PaneIdentifier&, const PaneIdentifier&) = default;
  friend std::strong_ordering operator<=>(const PaneIdentifier&, const PaneIdentifier&) = default;

 private:
  std::string text_;
};

}  // namespace mendrel
