/*
 * Chooses which language of a text to show. readerLanguages() gathers the reader's languages from
 * the platform setting or the environment, chooseLanguage() turns them into a position in a sorted
 * list, and chosenLanguage() turns that position back into a key of the dictionary, under which
 * localizedString() finds the text.
 */
#include "platform/search/QxLocalizedString.h"

#include <cstdlib>

#include "platform/core/Platform.h"
#include "platform/files/Text.h"

namespace platform::search {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Language identifiers compare without case, "-" and "_" being the same.
bool sameLanguage(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] == '_' ? '-' : lower(a[i]);
    char y = b[i] == '_' ? '-' : lower(b[i]);
    if (x != y) return false;
  }
  return true;
}

std::string trimmed(std::string_view s) { return std::string(files::trim(s, files::kBlanks)); }

// "de_AT.UTF-8@euro" -> "de-AT"
std::string fromLocaleName(std::string_view name) {
  // Without a "." or "@" the search gives npos, and substr keeps the whole name. "C.UTF-8" is cut
  // to "C" and so becomes "en".
  std::string_view base = name.substr(0, name.find_first_of(".@"));
  if (base == "C" || base == "POSIX") return std::string("en");
  std::string lang;
  lang.reserve(base.size());
  for (char c : base) lang += c == '_' ? '-' : c;
  return lang;
}

}  // namespace

std::vector<std::string> readerLanguages() {
  std::vector<std::string> out;
  if (Platform::isInstalled()) {
    if (auto list = Platform::current().setting("locale.languages")) {
      std::string_view rest = *list;
      while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string item = trimmed(rest.substr(0, comma));
        if (!item.empty()) out.push_back(item);
        // Must come before the next line: npos + 1 wraps to 0, nothing would be removed, and the
        // loop would not end.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      if (!out.empty()) return out;
    }
  }
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    // The first variable that is set and not empty decides alone; those after it are not read.
    if (v != nullptr && *v != '\0') {
      std::string lang = fromLocaleName(v);
      if (!lang.empty()) out.push_back(lang);
      return out;
    }
  }
  out.push_back("en");
  return out;
}

std::string QxLocalizedString::localizedString() const {
  // A single text is the answer for any reader, so the setting and the environment need not be
  // read.
  if (localizations_.size() == 1) return localizations_.begin()->second;
  return localizedString(readerLanguages());
}

std::string QxLocalizedString::localizedString(const std::vector<std::string>& languages) const {
  const std::string* lang = chosenLanguage(languages);
  return lang == nullptr ? std::string() : localizations_.at(*lang);
}

std::optional<size_t> chooseLanguage(const std::vector<std::string_view>& languages,
                                     const std::vector<std::string>& wanted) {
  if (languages.empty()) return std::nullopt;
  if (languages.size() == 1) return 0;
  auto find = [&](std::string_view w) -> std::optional<size_t> {
    for (size_t i = 0; i < languages.size(); ++i)
      if (sameLanguage(languages[i], w)) return i;
    return std::nullopt;
  };
  for (const std::string& lang : wanted) {
    if (auto i = find(lang)) return i;
    // Cuts at the first separator, so "zh-Hans-CN" is tried whole and then as "zh", not as
    // "zh-Hans". Both tries come before the reader's next language.
    size_t cut = lang.find_first_of("-_");
    if (cut != std::string::npos)
      if (auto i = find(std::string_view(lang).substr(0, cut))) return i;
  }
  // The comparison ignores case, so "base" also finds a key written "Base".
  for (std::string_view fallback : {"en", "", "base"})
    if (auto i = find(fallback)) return i;
  return 0;
}

const std::string* QxLocalizedString::chosenLanguage(const std::vector<std::string>& languages) const {
  std::vector<std::string_view> keys;
  keys.reserve(localizations_.size());
  for (const auto& [key, text] : localizations_) keys.push_back(key);
  auto i = chooseLanguage(keys, languages);
  if (!i) return nullptr;
  // keys follows the order of the map, so position i names the same entry in both. The pointer
  // refers to the key inside the map and is good only as long as that entry.
  return &std::next(localizations_.begin(), static_cast<long>(*i))->first;
}

}  // namespace platform::search
