/*
 * Wraps uriparser's C calls in functions that return strings of their own. The functions that
 * parse directly copy the input, parse it, copy out the ranges they need and then free the URI.
 * That order matters, because the ranges point into the copied text. Reading a file URL builds on
 * the plain parser for its scheme and host checks before uriparser converts the rest to a path.
 */
#include <uriparser/Uri.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/system/URL.h"

namespace platform::system {
namespace {

// A null start means the component is absent, and the result is then empty. Callers that must tell
// absent from empty test the pointer themselves.
std::string text(const UriTextRangeA& r) {
  return r.first ? std::string(r.first, r.afterLast) : std::string();
}

}  // namespace

std::optional<URLParts> parseURL(std::string_view input) {
  std::string copy(input);  // uriparser wants a terminated string
  // A C string ends at its first NUL, so without this check only the text before it would be
  // parsed and the rest silently dropped.
  if (copy.find('\0') != std::string::npos) return std::nullopt;
  UriUriA uri;
  const char* errorPos = nullptr;
  if (uriParseSingleUriA(&uri, copy.c_str(), &errorPos) != URI_SUCCESS) return std::nullopt;
  URLParts parts{text(uri.scheme), text(uri.hostText)};
  uriFreeUriMembersA(&uri);
  // A relative reference parses too, but it has no scheme and is not an absolute URL.
  if (parts.scheme.empty()) return std::nullopt;
  std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return parts;
}

std::optional<URLComponents> parseURLComponents(std::string_view input) {
  std::string copy(input);  // uriparser wants a terminated string
  if (copy.find('\0') != std::string::npos) return std::nullopt;
  UriUriA uri;
  const char* errorPos = nullptr;
  if (uriParseSingleUriA(&uri, copy.c_str(), &errorPos) != URI_SUCCESS) return std::nullopt;
  URLComponents parts;
  parts.scheme = text(uri.scheme);
  if (uri.hostText.first) parts.host = text(uri.hostText);
  // uriparser keeps the path as segments without slashes, so the leading one is added back for an
  // absolute path or one that follows a host. The path of "x:com.a" gets none.
  if (uri.pathHead && (uri.absolutePath || parts.host)) parts.path = "/";
  for (UriPathSegmentA* segment = uri.pathHead; segment; segment = segment->next) {
    parts.path += text(segment->text);
    if (segment->next) parts.path += "/";
  }
  if (uri.query.first) parts.query = text(uri.query);
  if (uri.fragment.first) parts.fragment = text(uri.fragment);
  int length = 0;
  // The required length leaves out the terminator, hence the extra character in both the buffer
  // and the limit passed on.
  if (uriToStringCharsRequiredA(&uri, &length) == URI_SUCCESS) {
    std::vector<char> out(static_cast<size_t>(length) + 1);
    if (uriToStringA(out.data(), &uri, length + 1, nullptr) == URI_SUCCESS) parts.string = out.data();
  }
  uriFreeUriMembersA(&uri);
  return parts;
}

std::string percentEncodedPath(std::string_view input) {
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(input.size());
  for (unsigned char c : input) {
    // The bound of 0x80 keeps the result independent of the locale, in which isalnum may accept
    // higher bytes.
    if (std::isalnum(c) && c < 0x80) {
      out += char(c);
    } else if (kKept.find(char(c)) != std::string_view::npos) {
      out += char(c);
    } else {
      out += '%';
      // The high half of the byte comes first: "#" is 0x23 and becomes "%23".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::optional<std::string> percentDecoded(std::string_view input) {
  std::vector<char> buffer(input.begin(), input.end());
  buffer.push_back('\0');
  // The returned pointer marks the end of the decoded text. Using it instead of the first NUL lets
  // the check below notice the NUL that "%00" produces.
  const char* end = uriUnescapeInPlaceExA(buffer.data(), URI_FALSE, URI_BR_DONT_TOUCH);
  std::string out(static_cast<const char*>(buffer.data()), end);
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

std::optional<std::string> filePathFromURL(std::string_view url) {
  std::optional<URLParts> parts = parseURL(url);
  if (!parts || parts->scheme != "file" || !(parts->host.empty() || parts->host == "localhost"))
    return std::nullopt;
  // uriparser's conversion expects "file:///path": the scheme in lower case, and no
  // "localhost" host.
  std::string local = "file" + std::string(url.substr(parts->scheme.size()));
  if (!parts->host.empty()) local.erase(local.find("localhost"), std::string_view("localhost").size());
  std::vector<char> out(local.size() + 1);
  if (uriUriStringToUnixFilenameA(local.c_str(), out.data()) != URI_SUCCESS) return std::nullopt;
  std::string path(out.data());
  if (path.empty() || path[0] != '/') return std::nullopt;
  return path;
}

std::optional<std::string> pathOfURL(std::string_view input) {
  std::string copy(input);
  if (copy.find('\0') != std::string::npos) return std::nullopt;
  UriUriA uri;
  const char* errorPos = nullptr;
  if (uriParseSingleUriA(&uri, copy.c_str(), &errorPos) != URI_SUCCESS) return std::nullopt;
  // The slash is decided before the URI is freed, and decoding waits until the segments are
  // joined.
  std::string path =
      uri.absolutePath || (uri.hostText.first != nullptr && uri.pathHead != nullptr) ? "/" : "";
  for (const UriPathSegmentA* segment = uri.pathHead; segment != nullptr; segment = segment->next) {
    if (segment != uri.pathHead) path += "/";
    path += text(segment->text);
  }
  uriFreeUriMembersA(&uri);
  std::vector<char> decoded(path.begin(), path.end());
  decoded.push_back('\0');
  uriUnescapeInPlaceExA(decoded.data(), URI_FALSE, URI_BR_DONT_TOUCH);
  return std::string(decoded.data());
}

std::string fileURL(const std::filesystem::path& path, PathKind kind) {
  std::error_code ec;
  std::string name = (path.is_absolute() ? path : std::filesystem::absolute(path, ec)).string();
  // At most three characters for each one, after "file://".
  std::vector<char> out(7 + 3 * name.size() + 1);
  // If the working directory cannot be found, the name is empty, and the result is then an empty
  // string.
  if (name.empty() || name[0] != '/' || uriUnixFilenameToUriStringA(name.c_str(), out.data()) != URI_SUCCESS)
    return {};
  std::string url(out.data());
  if (kind == PathKind::Directory && url.back() != '/') url += '/';
  return url;
}

}  // namespace platform::system
