#pragma once
// The user's languages and locale.
//
// Settings override what the environment of the process says, so tests and the demo can
// fix them: "locale.languages" (comma list of language tags; "" means none),
// "locale.identifier" (the current locale, e.g. "de_CH") and "locale.region" (a region
// code; "" means none). Without them, the languages come from LANGUAGE (a colon list) or
// else LC_ALL, LC_MESSAGES or LANG, and the locale from LC_ALL, LC_MESSAGES or LANG.
// Read at every call; thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::system {

// The user's preferred languages, most preferred first, as language tags ("de-CH").
std::vector<std::string> preferredLanguages();

// The current locale as an ICU locale id ("de_CH"); "" (the root locale) when unknown.
std::string currentLocaleIdentifier();

// The current locale's region code ("CH"), none when unknown.
std::optional<std::string> currentRegionCode();

// "de_CH.UTF-8" and "de_CH@euro" give "de-CH"; "C", "POSIX" and "" give none.
std::optional<std::string> languageTagFromPosixLocale(std::string_view posixLocale);

}  // namespace platform::system
