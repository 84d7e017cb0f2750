#pragma once
// One entry of the View menu (and of the dock menu built from the menu cache): the
// sidebar row it stands for, the identifier of a pane hosted inside that row's extension
// when the entry is for one, and the identifier that choosing the entry selects.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mendrel {

class RzSiderbarItem;

struct ViewMenuItem {
  std::shared_ptr<RzSiderbarItem> sidebarItem;
  std::optional<std::string> subIdentifier;
  // The hosted pane's identifier for a hosted entry, else the row's id.
  std::string id;

  // Equal rows (row equality), equal subIdentifier (or both none) and equal id.
  bool operator==(const ViewMenuItem& other) const;
};

// The entry's title: the embedded pane's label for a hosted entry the centre holds; the
// account pane's label for an account personality row; else the row's label.
std::string viewMenuTitle(const ViewMenuItem& item);

}  // namespace mendrel
