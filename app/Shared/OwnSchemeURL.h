#pragma once
// URLs of the application's own scheme: "x-velmora.mendrel:IDENTIFIER?KEY".
//
// The identifier is the URL's path, percent-encoded, so that an identifier keeps "?",
// "#", "%", blanks and other characters as its own. The key string is everything after
// the first "?" of the URL as written, the fragment included; it is not decoded. The form
// with "//" after the scheme puts the text into the host, so its identifier is empty and
// names no pane.
//
// A value; the functions are pure and thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "platform/system/URL.h"

namespace mendrel {

// The scheme, compared as is (case included).
inline constexpr std::string_view kOwnScheme = "x-velmora.mendrel";

// The key string of a URL of any scheme: after the first "?" of the URL as recomposed
// from its components, to its end (the fragment included); none without "?".
std::optional<std::string> urlKeyString(const platform::system::URLComponents& url);

class OwnSchemeURL {
 public:
  // The URL that names `identifier`, with no key string. It parses back to the same
  // identifier, unless the identifier holds a NUL.
  static std::string forPane(std::string_view identifier);

  // None unless `text` is a URL reference of exactly the own scheme.
  static std::optional<OwnSchemeURL> parse(std::string_view text);
  // The same for a URL already split; none for another scheme.
  static std::optional<OwnSchemeURL> fromComponents(platform::system::URLComponents components);

  // The path as written, still percent-encoded.
  const std::string& encodedPath() const { return components_.path; }
  // The identifier the URL names: its path percent-decoded; none when decoding would give
  // a NUL. Empty for "x-velmora.mendrel:" and "x-velmora.mendrel://ID".
  std::optional<std::string> identifier() const;
  // urlKeyString of this URL.
  std::optional<std::string> keyString() const { return urlKeyString(components_); }
  // The URL as recomposed from its components.
  const std::string& text() const { return components_.string; }

 private:
  explicit OwnSchemeURL(platform::system::URLComponents components) : components_(std::move(components)) {}

  platform::system::URLComponents components_;
};

}  // namespace mendrel
