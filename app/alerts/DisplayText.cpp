/*
 * Turns display texts into the strings a user would see, and the two shared alert managers into
 * printable lines. A localized text goes through the main bundle's table first and has its
 * placeholders filled afterwards; a verbatim one skips both steps.
 */
#include "app/alerts/DisplayText.h"

#include "app/alerts/AlertManager.h"
#include "app/alerts/VelmoraAccountAlertManager.h"
#include "app/panes/RzBundle.h"
#include "platform/bundle/Bundle.h"

namespace mendrel {

namespace {

// A value no translation holds: a control character no strings file writes.
constexpr std::string_view kMissing = "\x01missing";

}  // namespace

// One pass from left to right: arguments go straight to the output and are not scanned again, so a
// "%@" inside an argument survives. With "%@-%@" and {"a"} the result is "a-%@", since next has
// reached the end of the list.
std::string fillPlaceholders(std::string_view format, const std::vector<std::string>& arguments) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '@' && next < arguments.size()) {
      out += arguments[next++];
      // Steps over the "@"; the loop's own increment steps over the "%".
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

std::string localizedString(const std::string& key) {
  auto bundle = platform::bundle::Bundle::main();
  return bundle ? bundle->localizedString(key) : key;
}

bool hasLocalizedString(const std::string& key) {
  auto bundle = platform::bundle::Bundle::main();
  // Comparing with the key instead would miss a translation that equals its key.
  return bundle && bundle->localizedString(key, kMissing) != kMissing;
}

std::string displayString(const platform::ui::Text& text) {
  if (text.kind() == platform::ui::Text::Kind::Verbatim) return text.string();
  std::string looked = localizedString(text.string());
  if (text.arguments().empty()) return looked;
  return fillPlaceholders(looked, text.arguments());
}

std::vector<std::string> describeAlerts() {
  std::vector<std::string> lines;
  auto& alert = AlertManager::shared();
  if (alert.isPresented()) {
    std::string line = "alert: \"" + displayString(alert.title()) + "\"";
    if (auto description = alert.description()) line += " \"" + displayString(*description) + "\"";
    lines.push_back(std::move(line));
  }
  auto& account = VelmoraAccountAlertManager::shared();
  if (account.isPresented()) {
    auto pane = account.requestingBundle();
    lines.push_back("account alert: \"" + displayString(account.title()) + "\" for " +
                    (pane ? pane->identifier : std::string("none")));
  }
  return lines;
}

}  // namespace mendrel
