/*
 * Derives an icon's square, its insets and a description of what to draw from the style, the row
 * size and the main screen. Loading and describing are separate steps: the result of loadIcon is
 * handed to body, which loads nothing itself and describes the placeholder when given no picture
 * for an icon.
 */
#include "platform/ui/IconView.h"

#include <cmath>

#include "platform/ui/Screen.h"

namespace platform::ui {
namespace {

// Whether the insets of a scale-2 screen apply: no main screen, or one of exactly 2.0.
bool screenIsScale2() {
  auto screen = Screen::main();
  return !screen || screen->backingScaleFactor() == 2.0;
}

}  // namespace

double iconSide(IconStyle style, SidebarRowSize rowSize) {
  switch (style) {
    case IconStyle::sidebarAdaptive:
      switch (rowSize) {
        case SidebarRowSize::small: return 16;
        case SidebarRowSize::medium: return 24;
        case SidebarRowSize::large: return 32;
        default: return 24;
      }
    case IconStyle::sidebarLarge: return 32;
    case IconStyle::sidebarMedium: return 24;
    case IconStyle::sidebarSmall: return 16;
    case IconStyle::alert: return 64;
    case IconStyle::formLarge: return 32;
    case IconStyle::formMedium: return 24;
    case IconStyle::formSmall: return 16;
  }
  // Reached only by a value outside the enumerators, since every case above returns.
  return 24;
}

EdgeInsets IconView::iconInsets() const {
  const bool scale2 = screenIsScale2();
  switch (style) {
    case IconStyle::formLarge:
    case IconStyle::formMedium:
    case IconStyle::formSmall: return scale2 ? EdgeInsets{-1, -2, -1, -2} : EdgeInsets{0, -1, 0, -1};
    case IconStyle::sidebarAdaptive:
      switch (sidebarRowSize) {
        case SidebarRowSize::small: return scale2 ? EdgeInsets{-1, -1, -1, -3} : EdgeInsets{0, 0, 0, -2};
        // The order is top, leading, bottom, trailing. At scale 2 a 24-point icon padded by these
        // values takes up 17 × 20 points of layout.
        case SidebarRowSize::medium: return scale2 ? EdgeInsets{-2, -2, -2, -5} : EdgeInsets{-1, -1, -1, -4};
        case SidebarRowSize::large: return scale2 ? EdgeInsets{-3, -3, -3, -5} : EdgeInsets{-1, -1, -1, -3};
        default: return {};
      }
    default: return {};
  }
}

std::optional<Image> IconView::loadIcon() const {
  if (!isIcon) return std::nullopt;
  auto screen = Screen::main();
  double scale = screen ? screen->backingScaleFactor() : Screen::kDefaultBackingScale;
  // Points become whole pixels here: 24 points at scale 1.5 ask for 36.
  auto loaded = isIcon->load(static_cast<int>(std::lround(iconSize() * scale)));
  // Fitting keeps the source file's scale, so the screen's is set afterwards; 48 pixels at scale 2
  // then stand for 24 points.
  if (loaded) loaded->setScale(scale);
  return loaded;
}

IconView::Body IconView::body(const std::optional<Image>& loadedIcon) const {
  Body body;
  Content& c = body.content;
  const double side = iconSize();
  // The icon takes precedence: when both sources are given, the image is not drawn, even while the
  // icon is still loading.
  if (isIcon) {
    c.descriptorSide = side;
    if (loadedIcon) {
      c.kind = Content::Kind::icon;
      c.picture = loadedIcon;
      c.resizable = true;
      c.aspectFit = true;
    } else {
      c.kind = Content::Kind::placeholder;
      c.symbolName = kPlaceholderSymbol;
      c.symbolPadding = kPlaceholderPadding;
    }
    if (!fixedSize) c.frameSide = side;
  } else if (image) {
    c.kind = Content::Kind::image;
    c.picture = image;
    if (!fixedSize) {
      c.resizable = true;
      c.frameSide = side;
    }
  }
  // This does not depend on the content, so a view that draws nothing still carries its insets.
  if (!fixedSize) body.padding = iconInsets();
  return body;
}

}  // namespace platform::ui
