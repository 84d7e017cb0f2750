/*
 * Looks up a sidebar row's icon from its content type and renders the row as text for logs.
 */
#include "platform/extensions/SidebarItem.h"

namespace Settings {
namespace {

std::string quoted(const std::optional<std::string>& text) {
  return text ? "\"" + *text + "\"" : std::string("nil");
}

}  // namespace

std::optional<platform::ui::Icon> SidebarItem::icon() const {
  if (iconTypeIdentifier_.empty()) return std::nullopt;
  return platform::ui::Icon::forContentType(iconTypeIdentifier_);
}

std::string SidebarItem::description() const {
  // Badge count, picture and flexible width are left out, so rows that compare unequal can print
  // alike.
  return "SidebarItem(uuid: " + uuid_ + ", name: " + quoted(name_) + ", subtext: " + quoted(subtext_) +
         ", icon: " + iconTypeIdentifier_ + ")";
}

}  // namespace Settings
