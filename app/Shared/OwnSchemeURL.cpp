/*
 * Builds and reads URLs of the own scheme on top of the platform's URL parser. Text goes through
 * parse, which splits it, and then fromComponents, the one place that checks the scheme; the
 * accessors work on the stored components.
 */
#include "app/Shared/OwnSchemeURL.h"

namespace mendrel {

std::optional<std::string> urlKeyString(const platform::system::URLComponents& url) {
  // The first "?" decides, so "x:p?a?b#f" gives "a?b#f", and a URL that ends in its only "?" gives
  // an empty key, not none.
  size_t question = url.string.find('?');
  if (question == std::string::npos) return std::nullopt;
  return url.string.substr(question + 1);
}

std::string OwnSchemeURL::forPane(std::string_view identifier) {
  std::string path = platform::system::percentEncodedPath(identifier);
  // A path that begins with "//" would read as a host.
  if (path.starts_with("//")) path.replace(0, 1, "%2F");
  std::string url(kOwnScheme);
  url += ':';
  url += path;
  return url;
}

std::optional<OwnSchemeURL> OwnSchemeURL::parse(std::string_view text) {
  auto components = platform::system::parseURLComponents(text);
  if (!components) return std::nullopt;
  return fromComponents(std::move(*components));
}

std::optional<OwnSchemeURL> OwnSchemeURL::fromComponents(platform::system::URLComponents components) {
  if (components.scheme != kOwnScheme) return std::nullopt;
  return OwnSchemeURL(std::move(components));
}

std::optional<std::string> OwnSchemeURL::identifier() const {
  return platform::system::percentDecoded(components_.path);
}

}  // namespace mendrel
