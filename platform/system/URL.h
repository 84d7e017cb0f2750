#pragma once
// URLs, read and written by uriparser (RFC 3986). Text from outside stays data: a text
// that does not parse is none, never a guess.
//
// Thread-safe; pure functions.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::system {

struct URLParts {
  std::string scheme;  // in lower case
  std::string host;    // as written (still percent-encoded); empty when there is none
};

// The scheme and host of an absolute URL; none when `text` is not one.
std::optional<URLParts> parseURL(std::string_view text);

// The absolute path a "file:" URL names, percent-decoded: "file:///a%20b" and
// "file://localhost/a%20b" give "/a b". None for another scheme, another host, or a URL
// that does not parse or names no absolute path.
std::optional<std::string> filePathFromURL(std::string_view url);

// The percent-decoded path of a URL reference (absolute, or relative without a scheme):
// "x-example:com.a.b" and "com.a.b" give "com.a.b", "s://h/a%20b" gives "/a b".
// None when `text` does not parse.
std::optional<std::string> pathOfURL(std::string_view text);
// A URL reference split into its components, each as written (still percent-encoded,
// the scheme in its own case), not resolved against a base URL.
struct URLComponents {
  std::string scheme;                   // empty when there is none
  std::optional<std::string> host;      // present when the reference has an authority
  std::string path;                     // empty when there is none
  std::optional<std::string> query;     // after the first "?", up to the fragment
  std::optional<std::string> fragment;  // after the "#"
  std::string string;                   // the reference recomposed from its components
};

// None when `text` is not a URL reference.
std::optional<URLComponents> parseURLComponents(std::string_view text);

// `text` percent-encoded as one URL path: every byte but the unreserved characters,
// the sub-delimiters, ":", "@" and "/" becomes "%XX" ("%", "?", "#", blanks, non-ASCII).
std::string percentEncodedPath(std::string_view text);

// `text` with its percent-escapes decoded; none when that would give a NUL.
std::optional<std::string> percentDecoded(std::string_view text);

enum class PathKind { File, Directory };

// The "file:" URL of a path (made absolute first), percent-encoded where a URL needs it;
// a directory's ends in "/".
std::string fileURL(const std::filesystem::path& path, PathKind kind);

}  // namespace platform::system
