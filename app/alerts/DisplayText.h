#pragma once
// Display texts as the shell shows them, and the alert states as plain lines.
//
// A localized text is looked up in the application's main string table (the main
// bundle's "Localizable" table for the user's languages) when it is shown; a key without
// translation shows as the key itself. Its arguments fill the "%@" placeholders of the
// looked-up string in order, and nothing else of the string is read as a format: a "%"
// in a translation or an argument stays as it is, and a text without arguments is shown
// unformatted.
//
// Main actor (it reads the shared alert managers).

#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/View.h"

namespace mendrel {

// `format` with each "%@" replaced by the next argument; placeholders beyond the
// arguments stay as written.
std::string fillPlaceholders(std::string_view format, const std::vector<std::string>& arguments);

// The application's string for `key`, the key itself when it has none.
std::string localizedString(const std::string& key);
// Whether the application's string table has a string for `key`.
bool hasLocalizedString(const std::string& key);

std::string displayString(const platform::ui::Text& text);

// One line per presented alert: `alert: "<title>"` with ` "<description>"` when it has
// one, and `account alert: "<title>" for <pane identifier>`. Nothing for an alert
// that is not presented.
std::vector<std::string> describeAlerts();

}  // namespace mendrel
