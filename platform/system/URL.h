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

enum class PathKind { File, Directory };

// The "file:" URL of a path (made absolute first), percent-encoded where a URL needs it;
// a directory's ends in "/".
std::string fileURL(const std::filesystem::path& path, PathKind kind);

}  // namespace platform::system
