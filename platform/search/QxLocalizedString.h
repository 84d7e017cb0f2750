#pragma once
// A text in several languages, as the search index stores titles, descriptions and
// keywords.
//
// Made from a dictionary language identifier -> text ("en", "de-AT", "zh_Hans",
// "Base", ...), kept whole and unchanged. `localizedString()` picks the text for the
// reader: for each of the reader's languages in order, the exact language, then that
// language without its region or script; then "en"; then "" or "Base"; then the first
// language in sorted order. "-" and "_" are the same separator, and case does not
// matter. An empty dictionary gives "".
//
// The reader's languages come from the platform setting "locale.languages" (a comma
// list, e.g. "de-AT, en"), or else from LC_ALL, LC_MESSAGES or LANG ("de_AT.UTF-8"
// gives "de-AT"; "C" and "POSIX" give "en").
//
// A value type; safe to copy and read from any thread.

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::search {

std::vector<std::string> readerLanguages();

// The position in `languages` (sorted, as a dictionary holds them) of the text to show
// for the reader's `wanted` languages, by the rules above; none for an empty list.
std::optional<size_t> chooseLanguage(const std::vector<std::string_view>& languages,
                                     const std::vector<std::string>& wanted);

class QxLocalizedString {
 public:
  QxLocalizedString() = default;
  explicit QxLocalizedString(std::map<std::string, std::string> localizations)
      : localizations_(std::move(localizations)) {}
  QxLocalizedString(std::initializer_list<std::pair<const std::string, std::string>> l) : localizations_(l) {}

  const std::map<std::string, std::string>& localizations() const { return localizations_; }

  std::string localizedString() const;
  std::string localizedString(const std::vector<std::string>& languages) const;
  // The language whose text `localizedString(languages)` gives; none for an empty
  // dictionary.
  const std::string* chosenLanguage(const std::vector<std::string>& languages) const;

  bool operator==(const QxLocalizedString&) const = default;

 private:
  std::map<std::string, std::string> localizations_;
};

}  // namespace platform::search
