#pragma once
// A bitmap image: width × height pixels of 8-bit RGBA with straight (not premultiplied)
// alpha, rows from top to bottom without padding, and a scale (pixels per point, 2 for a
// double-density image).
//
// Images decode from PNG or TIFF bytes and encode to either. Decoding outside input is
// safe: bytes that hold no image we can read give none; no input crashes or aborts, and
// the codecs print nothing. The images the system decodes are icons, so decoding has an
// icon's budget: an image larger than kMaxDecodedDimension on a side or
// kMaxDecodedPixels in all is refused before any pixel is decoded, and so is a TIFF
// whose pixel data lies past the end of its bytes. That bounds the time and memory a
// decode costs (about 16 MB of pixels at most).
//
// An Image is a value: copies are independent. Thread-compatible (distinct images may be
// used on distinct threads; the codecs keep no global state).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace platform::ui {

struct RGBA {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const RGBA&) const = default;
};

class Image {
 public:
  static constexpr int kMaxDimension = 16384;
  static constexpr int64_t kMaxPixels = int64_t(1) << 26;
  // An icon's budget: 1024 points at triple density fit, on either side.
  static constexpr int kMaxDecodedDimension = 4096;
  static constexpr int64_t kMaxDecodedPixels = int64_t(1) << 22;

  Image() = default;  // 0 × 0
  // Transparent black. Sizes are clamped to 0..kMaxDimension.
  Image(int width, int height, double scale = 1.0);

  // PNG or TIFF (the first image of the file), told apart by their signatures.
  static std::optional<Image> decode(std::span<const uint8_t> bytes);
  static std::optional<Image> decodePNG(std::span<const uint8_t> bytes);
  static std::optional<Image> decodeTIFF(std::span<const uint8_t> bytes);
  // Reads and decodes an image file: a regular file only (never waiting on a FIFO or a
  // device), of at most the platform's "limits.imageBytes" (platform/core/Limits.h).
  static std::optional<Image> fromFile(const std::filesystem::path& path);

  // None for an empty image or when the codec fails.
  std::optional<std::vector<uint8_t>> encodePNG() const;
  std::optional<std::vector<uint8_t>> encodeTIFF() const;

  int width() const { return width_; }
  int height() const { return height_; }
  bool empty() const { return width_ == 0 || height_ == 0; }
  double scale() const { return scale_; }
  void setScale(double scale) { scale_ = scale > 0 ? scale : 1.0; }

  std::span<uint8_t> pixels() { return pixels_; }
  std::span<const uint8_t> pixels() const { return pixels_; }
  RGBA pixel(int x, int y) const;
  void setPixel(int x, int y, RGBA value);

  Image copy() const { return *this; }

  // Bilinear resampling (on premultiplied values, so transparent pixels do not bleed
  // colour). Keeps the scale.
  Image resized(int width, int height) const;

  // Draws the whole of `source`, scaled to this image's size, over the whole of this
  // image with the source-over operation at opacity `fraction` (clamped to 0...1).
  void draw(const Image& source, double fraction = 1.0);

  bool operator==(const Image&) const = default;

 private:
  int width_ = 0;
  int height_ = 0;
  double scale_ = 1.0;
  std::vector<uint8_t> pixels_;
};

namespace internal {
// Whether a width × height image is within the decoding budget.
bool sizeIsAcceptable(uint64_t width, uint64_t height);
// Turns premultiplied RGBA into straight alpha, in place.
void unpremultiply(std::span<uint8_t> rgba);
}  // namespace internal

}  // namespace platform::ui
