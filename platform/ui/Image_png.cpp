// PNG through libpng's simplified API: it catches libpng's own errors inside libpng (its
// setjmp never unwinds our frames) and keeps messages in the image record, printing
// nothing.
#include <png.h>

#include "platform/ui/Image.h"

namespace platform::ui {

std::optional<Image> Image::decodePNG(std::span<const uint8_t> bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()) == 0) {
    png_image_free(&png);
    return std::nullopt;
  }
  if (!internal::sizeIsAcceptable(png.width, png.height)) {
    png_image_free(&png);
    return std::nullopt;
  }
  png.format = PNG_FORMAT_RGBA;
  Image image{int(png.width), int(png.height)};
  if (png_image_finish_read(&png, nullptr, image.pixels_.data(), 0, nullptr) == 0) {
    png_image_free(&png);
    return std::nullopt;
  }
  png_image_free(&png);
  return image;
}

std::optional<std::vector<uint8_t>> Image::encodePNG() const {
  if (empty()) return std::nullopt;
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = png_uint_32(width_);
  png.height = png_uint_32(height_);
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (png_image_write_to_memory(&png, nullptr, &size, 0, pixels_.data(), 0, nullptr) == 0)
    return std::nullopt;
  std::vector<uint8_t> out(size);
  if (png_image_write_to_memory(&png, out.data(), &size, 0, pixels_.data(), 0, nullptr) == 0)
    return std::nullopt;
  out.resize(size);
  return out;
}

}  // namespace platform::ui
