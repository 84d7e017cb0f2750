#pragma once
// A row that an extension adds to the settings sidebar: its UUID (unique within the
// extension), an optional name and subtext, the content type whose icon it shows, the
// count of its badge (0 for none), an optional picture of its own (shown in place of
// the content type's icon; the row's declarative icon and toolkit image are both this
// picture) and whether its row takes the sidebar's flexible width. A value type; equal
// when every field is equal.
//
// A SidebarSection is a group of such rows under an optional label, as an extension
// supplies its own sections for the sidebar.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Icon.h"

namespace Settings {

class SidebarItem {
 public:
  SidebarItem(std::optional<std::string> name, std::optional<std::string> subtext, std::string uuid,
              std::string iconTypeIdentifier, int64_t badgeCount = 0)
      : uuid_(std::move(uuid)),
        name_(std::move(name)),
        subtext_(std::move(subtext)),
        iconTypeIdentifier_(std::move(iconTypeIdentifier)),
        badgeCount_(badgeCount) {}

  const std::string& uuid() const { return uuid_; }
  const std::optional<std::string>& name() const { return name_; }
  const std::optional<std::string>& subtext() const { return subtext_; }
  const std::string& iconTypeIdentifier() const { return iconTypeIdentifier_; }
  int64_t badgeCount() const { return badgeCount_; }
  // The content type, none when the item names none.
  std::optional<std::string> iconDqTypeIdentifier() const {
    return iconTypeIdentifier_.empty() ? std::nullopt : std::optional<std::string>(iconTypeIdentifier_);
  }
  const std::optional<platform::ui::Image>& image() const { return image_; }
  void setImage(std::optional<platform::ui::Image> image) { image_ = std::move(image); }
  bool flexibleWidth() const { return flexibleWidth_; }
  void setFlexibleWidth(bool flexibleWidth) { flexibleWidth_ = flexibleWidth; }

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
  int64_t badgeCount_ = 0;
  std::optional<platform::ui::Image> image_;
  bool flexibleWidth_ = false;
};

struct SidebarSection {
  std::optional<std::string> label;
  std::vector<SidebarItem> content;

  bool operator==(const SidebarSection&) const = default;
};

}  // namespace Settings
