/*
 * Works out languages, locale and region, asking the platform settings first and the process
 * environment second. The environment's POSIX names all pass through languageTagFromPosixLocale(),
 * which yields hyphenated tags; the locale identifier turns the hyphens back into underscores. The
 * region is derived from that identifier, so overriding the identifier changes the region too.
 */
#include "platform/system/Locale.h"

#include <unicode/locid.h>

#include <cstdlib>

#include "platform/core/Platform.h"
#include "platform/files/Text.h"

namespace platform::system {
namespace {

std::string trim(std::string_view s) { return std::string(files::trim(s, files::kBlanks)); }

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // With <= a trailing separator still yields its empty last item: "a," gives "a" and "". Callers
  // drop the empty ones.
  while (start <= s.size()) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) end = s.size();
    out.push_back(trim(s.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

// Unset and empty variables look the same to callers, so both fall through to the next source.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// The POSIX locale the process's messages follow.
std::string messagesLocale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string v = env(name);
    if (!v.empty()) return v;
  }
  return {};
}

}  // namespace

std::optional<std::string> languageTagFromPosixLocale(std::string_view posix) {
  // When neither mark occurs, cut is npos and the whole name is kept.
  size_t cut = posix.find_first_of(".@");
  std::string base(posix.substr(0, cut));
  if (base.empty() || base == "C" || base == "POSIX") return std::nullopt;
  for (char& c : base)
    if (c == '_') c = '-';
  return base;
}

std::vector<std::string> preferredLanguages() {
  std::vector<std::string> out;
  // A setting that is present but empty returns an empty list; the environment is not consulted.
  if (auto forced = Platform::current().setting("locale.languages")) {
    for (auto& tag : split(*forced, ','))
      if (!tag.empty()) out.push_back(tag);
    return out;
  }
  std::string list = env("LANGUAGE");
  if (list.empty()) list = messagesLocale();
  for (auto& item : split(list, ':'))
    if (auto tag = languageTagFromPosixLocale(item)) out.push_back(*tag);
  return out;
}

std::string currentLocaleIdentifier() {
  if (auto forced = Platform::current().setting("locale.identifier")) return *forced;
  auto tag = languageTagFromPosixLocale(messagesLocale());
  if (!tag) return {};
  std::string id = *tag;
  for (char& c : id)
    if (c == '-') c = '_';
  return id;
}

std::optional<std::string> currentRegionCode() {
  if (auto forced = Platform::current().setting("locale.region")) {
    if (forced->empty()) return std::nullopt;
    return *forced;
  }
  // ICU parses the identifier: "de_CH" has the country "CH", while "de" has none.
  icu::Locale locale(currentLocaleIdentifier().c_str());
  std::string country = locale.getCountry();
  if (country.empty()) return std::nullopt;
  return country;
}

}  // namespace platform::system
