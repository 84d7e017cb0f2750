/*
 * Converts navigation and search-abandonment cases to fixed texts and back, and shortens pane
 * identifiers for analytics. Both conversions use a case's number as the index of its text, so
 * each table must keep the order and length of its enumeration. A text that matches no entry
 * exactly gives none.
 */
#include "app/Shared/NavigationMethods.h"

#include <array>

#include "app/Shared/PaneIdentifier.h"

namespace mendrel {

namespace {

constexpr std::array<std::string_view, 10> kRawValues = {
    "Quenby Search",
    "View Menu",
    "Side Bar",
    "Typing in Search Field",
    "Search Suggestion",
    "Open via URL",
    "Pref Pane bundle path",
    "Dock",
    "Redirect",
    "History",
};

constexpr std::array<std::string_view, 3> kAbandonmentRawValues = {"timeOut", "searchCleared", "appQuit"};

// Panes whose personality is part of the reported identifier.
constexpr std::array<std::string_view, 2> kPersonalityReported = {
    "com.velmora.Battery-Settings.extension",
    "com.velmora.Pressmark-Settings.extension",
};

// Without c, find() returns npos and substr() keeps everything: cutting at '?', "a?b" becomes "a"
// and "ab" stays "ab".
std::string_view before(std::string_view text, char c) { return text.substr(0, text.find(c)); }

}  // namespace

std::string_view NavigationMethods::rawValue() const { return kRawValues[static_cast<size_t>(case_)]; }

std::optional<NavigationMethods> NavigationMethods::fromRawValue(std::string_view raw) {
  for (size_t i = 0; i < kRawValues.size(); ++i) {
    if (kRawValues[i] == raw) return NavigationMethods(static_cast<Case>(i));
  }
  return std::nullopt;
}

std::string_view SearchAbandonmentState::rawValue() const {
  return kAbandonmentRawValues[static_cast<size_t>(case_)];
}

std::optional<SearchAbandonmentState> SearchAbandonmentState::fromRawValue(std::string_view raw) {
  for (size_t i = 0; i < kAbandonmentRawValues.size(); ++i) {
    if (kAbandonmentRawValues[i] == raw) return SearchAbandonmentState(static_cast<Case>(i));
  }
  return std::nullopt;
}

std::string analyticsBundleID(std::string_view identifier) {
  const PaneIdentifier pane = PaneIdentifier(identifier).pane();
  const std::string host = pane.host();
  // The "?" cut drops a URL's key string.
  for (std::string_view special : kPersonalityReported) {
    // Cuts the pane's full text instead of its host, so what follows the host survives up to the
    // first '?'.
    if (host == special) return std::string(before(pane.text(), '?'));
  }
  // before() returns a view into the local host, so the text is copied out.
  return std::string(before(host, '?'));
}

}  // namespace mendrel
