/*
 * Turns an icon handle into a picture: the kind picks a source, the source is decoded, the generic
 * icon replaces it where allowed, and the result is scaled into a square. The factories only
 * record what to load, so a handle can exist before its file does. A failed decode travels as an
 * empty optional, and that is what triggers the fallback.
 */
#include "platform/ui/Icon.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/core/Platform.h"

namespace platform::ui {
namespace {

namespace fs = std::filesystem;

// The name becomes one path component under the icons directory. ".." is refused anywhere in it,
// so "a..b" fails too.
bool isPlainFileName(std::string_view text) {
  return !text.empty() && text.find('/') == std::string_view::npos &&
         text.find('\0') == std::string_view::npos && text.find("..") == std::string_view::npos;
}

std::optional<Image> decodeFile(const fs::path& path) { return Image::fromFile(path); }

fs::path themedIcon(std::string_view name) {
  return Platform::current().paths().resolve(std::string(kIconsDirectory) + "/" + std::string(name) + ".png");
}

// `source` scaled to fit a transparent square of side `pixels`, centred.
Image fitted(const Image& source, int pixels) {
  if (source.width() == pixels && source.height() == pixels) return source;
  // The smaller ratio wins, so both sides fit: 8×4 into 16 gives min(2, 4) = 2, a 16×8 picture
  // starting at row 4.
  double factor = std::min(double(pixels) / source.width(), double(pixels) / source.height());
  // A very thin picture would round to nothing: 100×1 into 16 has a height of 0.16, which is
  // raised to one row.
  int w = std::max(1, int(std::lround(source.width() * factor)));
  int h = std::max(1, int(std::lround(source.height() * factor)));
  Image scaled = source.resized(w, h);
  Image out(pixels, pixels, source.scale());
  int x0 = (pixels - w) / 2;
  int y0 = (pixels - h) / 2;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) out.setPixel(x0 + x, y0 + y, scaled.pixel(x, y));
  return out;
}

}  // namespace

Icon Icon::forContentType(std::string contentType) { return Icon(Kind::ContentType, std::move(contentType)); }

Icon Icon::forBundle(std::string bundleIdentifier, std::optional<fs::path> iconFile) {
  Icon icon(Kind::Bundle, std::move(bundleIdentifier));
  icon.file_ = std::move(iconFile);
  return icon;
}

Icon Icon::forImage(Image image) {
  Icon icon(Kind::Image, std::string());
  icon.image_ = std::make_shared<const Image>(std::move(image));
  return icon;
}

std::optional<Image> Icon::load(int pixels) const {
  if (pixels < 1) return std::nullopt;
  std::optional<Image> picture;
  switch (kind_) {
    case Kind::Image:
      if (image_ && !image_->empty()) picture = *image_;
      break;
    case Kind::ContentType:
      if (isPlainFileName(identifier_)) picture = decodeFile(themedIcon(identifier_));
      break;
    case Kind::Bundle:
      // A named file that cannot be decoded goes straight to the generic icon; the identifier's
      // themed icon is tried only when no file is named.
      if (file_) {
        picture = decodeFile(*file_);
      } else if (isPlainFileName(identifier_)) {
        picture = decodeFile(themedIcon(identifier_));
      }
      break;
  }
  if (!picture && kind_ != Kind::Image) picture = decodeFile(themedIcon(kGenericIconName));
  if (!picture || picture->empty()) return std::nullopt;
  // Image clamps its sides to the same maximum, so capping here keeps the centring offsets in step
  // with the square really allocated.
  return fitted(*picture, std::min(pixels, Image::kMaxDimension));
}

std::string Icon::description() const {
  switch (kind_) {
    case Kind::ContentType: return "Icon(contentType: " + identifier_ + ")";
    case Kind::Bundle: return "Icon(bundle: " + identifier_ + ")";
    case Kind::Image:
      return "Icon(image " + std::to_string(image_ ? image_->width() : 0) + "×" +
             std::to_string(image_ ? image_->height() : 0) + ")";
  }
  return "Icon";
}

bool Icon::operator==(const Icon& other) const {
  if (kind_ != other.kind_ || identifier_ != other.identifier_ || file_ != other.file_) return false;
  // Handles sharing one image, or both without one, are equal without comparing pixels.
  if (image_ == other.image_) return true;
  return image_ && other.image_ && *image_ == *other.image_;
}

}  // namespace platform::ui
