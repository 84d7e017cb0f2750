#pragma once
// One row of the sidebar cache file, as the sidebar shows it before its pane has been
// discovered (the file and its reader: app/sidebar/SidebarCacheFile.h).
//
// A plain value. At most one way of naming the icon is filled, except that a row made
// from an extension's own item with a picture carries both `iconData` (TIFF) and
// `bundleIdentifier`.
//
// Equality (`==`) compares the label, the sub-label, the three icon sources and the
// UUID (absent equals only absent, data byte by byte), not `flexibleWidth` and `index`.
// `isIdentical` compares every field.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mendrel {

struct CachedSidebarItem {
  std::string label;
  std::optional<std::string> subLabel;
  // The content type whose system icon is the row's icon.
  std::optional<std::string> iconDqTypeIdentifier;
  // The bundle whose icon is the row's icon.
  std::optional<std::string> bundleIdentifier;
  // The UUID of the extension's own item the row stands for.
  std::optional<std::string> uuid;
  // The item's picture as TIFF.
  std::optional<std::vector<uint8_t>> iconData;
  bool flexibleWidth = false;
  // The row's position among the entries of one rebuild, from 0.
  int64_t index = 0;

  bool operator==(const CachedSidebarItem& other) const {
    return label == other.label && subLabel == other.subLabel &&
           iconDqTypeIdentifier == other.iconDqTypeIdentifier && bundleIdentifier == other.bundleIdentifier &&
           uuid == other.uuid && iconData == other.iconData;
  }
  bool isIdentical(const CachedSidebarItem& other) const {
    return *this == other && flexibleWidth == other.flexibleWidth && index == other.index;
  }
};

}  // namespace mendrel
