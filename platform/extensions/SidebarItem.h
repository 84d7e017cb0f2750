#pragma once
// A row that an extension adds to the settings sidebar: its UUID (unique within the
// extension), an optional name and subtext, and the content type whose icon it shows.
// A value type; equal when every field is equal.

#include <optional>
#include <string>

#include "platform/ui/Icon.h"

namespace Settings {

class SidebarItem {
 public:
  SidebarItem(std::optional<std::string> name, std::optional<std::string> subtext, std::string uuid,
              std::string iconTypeIdentifier)
      : uuid_(std::move(uuid)),
        name_(std::move(name)),
        subtext_(std::move(subtext)),
        iconTypeIdentifier_(std::move(iconTypeIdentifier)) {}

  const std::string& uuid() const { return uuid_; }
  const std::optional<std::string>& name() const { return name_; }
  const std::optional<std::string>& subtext() const { return subtext_; }
  const std::string& iconTypeIdentifier() const { return iconTypeIdentifier_; }

  // The icon of the content type; none when the item names no type.
  std::optional<platform::ui::Icon> icon() const;

  // "SidebarItem(uuid: U, name: N, subtext: nil, icon: T)" for logs.
  std::string description() const;

  bool operator==(const SidebarItem&) const = default;

 private:
  std::string uuid_;
  std::optional<std::string> name_;
  std::optional<std::string> subtext_;
  std::string iconTypeIdentifier_;
};

}  // namespace Settings
