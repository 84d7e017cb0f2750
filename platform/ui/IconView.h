#pragma once
// The pane icon view, as a headless model: for a placement (`IconStyle`) and an icon
// source it says how large the icon's square is, by how much the icon may extend past
// its layout space (negative insets, by placement, the sidebar's row size and the main
// screen's scale), loads the icon at that size, and describes what the view draws.
//
// What is drawn:
//  - with an icon of the icon service: that icon, loaded at the square's size (the
//    descriptor carries the size also when `fixedSize` is set), made resizable and
//    fitted to its own aspect ratio; until it has loaded, or when it cannot, the symbol
//    "questionmark.square.dashed" padded by 7 points; framed to the square unless
//    `fixedSize`;
//  - else with an image: the image, made resizable and framed to the square unless
//    `fixedSize`, when it is shown unchanged;
//  - else nothing.
// The body pads the content by the insets, or by nothing when `fixedSize`.
//
// Sizes and insets are worked out at each call; the screen's scale is read then.
// Value type.

#include <optional>
#include <string>

#include "platform/ui/Icon.h"
#include "platform/ui/Image.h"

namespace platform::ui {

enum class IconStyle {
  sidebarAdaptive,
  sidebarLarge,
  sidebarMedium,
  sidebarSmall,
  alert,
  formLarge,
  formMedium,
  formSmall,
};

// The sidebar's row size in the view's environment. `other` stands for any value the
// UI may add beyond the three it has now.
enum class SidebarRowSize { small, medium, large, other };

struct EdgeInsets {
  double top = 0, leading = 0, bottom = 0, trailing = 0;
  bool operator==(const EdgeInsets&) const = default;
};

// The side of the icon's square in points.
double iconSide(IconStyle style, SidebarRowSize rowSize);

inline constexpr const char* kPlaceholderSymbol = "questionmark.square.dashed";
inline constexpr double kPlaceholderPadding = 7;

struct IconView {
  struct Content {
    enum class Kind { nothing, icon, placeholder, image };
    Kind kind = Kind::nothing;
    std::optional<Image> picture;          // icon: the loaded icon; image: the image
    std::string symbolName;                // placeholder
    double symbolPadding = 0;              // placeholder, on every edge
    bool resizable = false;                // stretched into its frame
    bool aspectFit = false;                // keeps its aspect ratio
    std::optional<double> frameSide;       // a centred square frame
    std::optional<double> descriptorSide;  // icons: the size asked of the icon service
  };
  struct Body {
    Content content;
    EdgeInsets padding;
  };

  IconView(std::optional<Icon> isIcon, std::optional<Image> image, IconStyle style, bool fixedSize)
      : isIcon(std::move(isIcon)), image(std::move(image)), style(style), fixedSize(fixedSize) {}

  std::optional<Icon> isIcon;
  std::optional<Image> image;
  IconStyle style;
  bool fixedSize;
  SidebarRowSize sidebarRowSize = SidebarRowSize::medium;  // the environment's, not the creator's

  double iconSize() const { return iconSide(style, sidebarRowSize); }
  EdgeInsets iconInsets() const;

  // The icon at the square's size in pixels of the main screen (scale 2 without one);
  // none without an icon or when it cannot be loaded.
  std::optional<Image> loadIcon() const;

  // What the view draws once the icon load has given `loadedIcon` (none: not loaded yet,
  // or failed).
  Body body(const std::optional<Image>& loadedIcon = std::nullopt) const;
};

}  // namespace platform::ui
