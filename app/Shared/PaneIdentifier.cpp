/*
 * Joins and splits pane identifiers, keeping a single string and working out each part anew on
 * every call. Two readings exist side by side: base, scene, host and item come from byte searches
 * for ":" and "*", while pane, key and title share the ampersands helper, which looks for "&" as a
 * whole character. The builders only concatenate and do not escape, so a separator inside an
 * argument takes part in later splits.
 */
#include "app/Shared/PaneIdentifier.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <algorithm>
#include <array>
#include <memory>

namespace mendrel {

namespace {

constexpr size_t npos = std::string::npos;

// Byte offsets of the first two "&" that are characters of their own; npos where there
// are fewer.
std::array<size_t, 2> ampersands(const std::string& text) {
  std::array<size_t, 2> found{npos, npos};
  // Texts without "&" leave here before any ICU object is created.
  size_t first = text.find('&');
  if (first == npos) return found;

  // In ASCII text every byte is a character of its own.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    found[0] = first;
    found[1] = text.find('&', first + 1);
    return found;
  }

  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> chars(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  UText* utext = utext_openUTF8(nullptr, text.data(), int64_t(text.size()), &status);
  if (U_FAILURE(status) || !chars) {
    // Without a break iterator every byte counts as a character.
    if (utext != nullptr) utext_close(utext);
    found[0] = first;
    found[1] = text.find('&', first + 1);
    return found;
  }
  // ICU reports boundaries in a UTF-8 UText as native indexes, that is byte offsets, so they can
  // index text directly.
  chars->setText(utext, status);
  size_t count = 0;
  for (int32_t start = chars->first(), end = chars->next(); end != icu::BreakIterator::DONE && count < 2;
       start = end, end = chars->next()) {
    // A one-byte character that is "&" stands alone; with U+0301 attached the character is three
    // bytes long and is passed over.
    if (end - start == 1 && text[size_t(start)] == '&') found[count++] = size_t(start);
  }
  // The UText borrows the bytes of text and is closed here, after the last step of the iterator.
  utext_close(utext);
  return found;
}

}  // namespace

PaneIdentifier PaneIdentifier::scene(std::string_view base, std::string_view scene) {
  std::string text(base);
  text += ':';
  text += scene;
  return PaneIdentifier(std::move(text));
}

PaneIdentifier PaneIdentifier::personality(std::string_view host, std::string_view item) {
  std::string text(host);
  text += '*';
  text += item;
  return PaneIdentifier(std::move(text));
}

PaneIdentifier PaneIdentifier::selection(std::string_view pane, std::string_view key) {
  std::string text(pane);
  text += '&';
  text += key;
  return PaneIdentifier(std::move(text));
}

PaneIdentifier PaneIdentifier::searchResult(std::string_view pane, std::string_view anchor,
                                            std::string_view title) {
  std::string text;
  text.reserve(pane.size() + anchor.size() + title.size() + 2);
  text.append(pane).append("&").append(anchor).append("&").append(title);
  return PaneIdentifier(std::move(text));
}

// With no separator the search yields npos, and substr then returns the whole text.
std::string PaneIdentifier::base() const { return text_.substr(0, text_.find_first_of(":*")); }

std::optional<std::string> PaneIdentifier::scene() const {
  // Searching for both separators at once finds whichever comes first: in "a*b:c" that is the "*",
  // so the ":" belongs to the item and there is no scene.
  size_t colon = text_.find_first_of(":*");
  if (colon == npos || text_[colon] != ':') return std::nullopt;
  size_t star = text_.find('*', colon + 1);
  // For "a:b*c" colon is 1 and star is 3, so one byte is taken from offset 2, which gives "b".
  return text_.substr(colon + 1, star == npos ? npos : star - colon - 1);
}

std::string PaneIdentifier::host() const { return std::string(hostOf(text_)); }

std::string_view PaneIdentifier::hostOf(std::string_view text) { return text.substr(0, text.find('*')); }

bool PaneIdentifier::isPersonality() const { return text_.find('*') != npos; }

std::optional<std::string> PaneIdentifier::item() const {
  std::optional<std::string_view> item = itemOf(text_);
  if (!item) return std::nullopt;
  return std::string(*item);
}

std::optional<std::string_view> PaneIdentifier::itemOf(std::string_view text) {
  size_t star = text.find('*');
  if (star == npos) return std::nullopt;
  size_t next = text.find('*', star + 1);
  return text.substr(star + 1, next == npos ? npos : next - star - 1);
}

bool PaneIdentifier::owns(const PaneIdentifier& other) const {
  const std::string& o = other.text_;
  if (o == text_) return true;
  // The size check comes first because the byte after the prefix is read; that byte must be a
  // separator, or "com.a.b" would own "com.a.bc".
  return o.size() > text_.size() && o.starts_with(text_) && (o[text_.size()] == ':' || o[text_.size()] == '*');
}

bool PaneIdentifier::ownsItem(const PaneIdentifier& other) const {
  const std::string& o = other.text_;
  return o.size() > text_.size() && o.starts_with(text_) && o[text_.size()] == '*';
}

bool PaneIdentifier::foundByPrefix(std::string_view prefix) const { return foundByPrefix(text_, prefix); }

bool PaneIdentifier::foundByPrefix(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix) && text.find(':') == npos;
}

PaneIdentifier PaneIdentifier::pane() const {
  size_t first = ampersands(text_)[0];
  return first == npos ? *this : PaneIdentifier(text_.substr(0, first));
}

std::optional<std::string> PaneIdentifier::key() const {
  auto [first, second] = ampersands(text_);
  if (first == npos) return std::nullopt;
  return text_.substr(first + 1, second == npos ? npos : second - first - 1);
}

std::optional<std::string> PaneIdentifier::title() const {
  size_t second = ampersands(text_)[1];
  if (second == npos) return std::nullopt;
  // Runs to the end without looking for a third "&", so "a&b&c&d" gives "c&d".
  return text_.substr(second + 1);
}

}  // namespace mendrel
