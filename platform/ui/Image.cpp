/*
 * Holds pixels row by row as four bytes of red, green, blue and alpha, with colour not multiplied
 * by alpha. Files are read up to a size limit and passed to the PNG or TIFF decoder by their first
 * bytes. Scaling and drawing multiply colour by alpha while they mix and divide it out again at
 * the end, so the hidden colour of transparent pixels does not bleed into the result.
 */
#include "platform/ui/Image.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/core/Limits.h"
#include "platform/files/ReadFile.h"

namespace platform::ui {

namespace internal {

// The sides are tested first, so the product is formed only from sides within the limit.
bool sizeIsAcceptable(uint64_t width, uint64_t height) {
  return width > 0 && height > 0 && width <= uint64_t(Image::kMaxDecodedDimension) &&
         height <= uint64_t(Image::kMaxDecodedDimension) &&
         width * height <= uint64_t(Image::kMaxDecodedPixels);
}

void unpremultiply(std::span<uint8_t> rgba) {
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
    unsigned a = rgba[i + 3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) {
      // Adding half of alpha rounds to nearest: 64 at alpha 128 gives (16320 + 64) / 128 = 128. A
      // colour larger than its alpha would exceed 255 and is capped.
      rgba[i + c] = a == 0 ? 0 : uint8_t(std::min(255u, (rgba[i + c] * 255u + a / 2) / a));
    }
  }
}

}  // namespace internal

// The buffer is sized from the clamped members, so width_ and height_ must be declared before
// pixels_. Negative sides become 0.
Image::Image(int width, int height, double scale)
    : width_(std::clamp(width, 0, kMaxDimension)),
      height_(std::clamp(height, 0, kMaxDimension)),
      scale_(scale > 0 ? scale : 1.0),
      pixels_(size_t(width_) * size_t(height_) * 4, 0) {}

std::optional<Image> Image::decode(std::span<const uint8_t> bytes) {
  static constexpr uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() >= sizeof png && std::equal(png, png + sizeof png, bytes.begin())) return decodePNG(bytes);
  // Only the byte-order mark is checked here; the rest of the header is left to decodeTIFF.
  if (bytes.size() >= 4 && ((bytes[0] == 'I' && bytes[1] == 'I') || (bytes[0] == 'M' && bytes[1] == 'M')))
    return decodeTIFF(bytes);
  return std::nullopt;
}

std::optional<Image> Image::fromFile(const std::filesystem::path& path) {
  std::string bytes;
  // A result that tests true means the read failed.
  if (files::readFile(path, limits().imageBytes, bytes)) return std::nullopt;
  return decode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

RGBA Image::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return {};
  const uint8_t* p = &pixels_[(size_t(y) * size_t(width_) + size_t(x)) * 4];
  return {p[0], p[1], p[2], p[3]};
}

void Image::setPixel(int x, int y, RGBA v) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  uint8_t* p = &pixels_[(size_t(y) * size_t(width_) + size_t(x)) * 4];
  p[0] = v.r;
  p[1] = v.g;
  p[2] = v.b;
  p[3] = v.a;
}

Image Image::resized(int width, int height) const {
  Image out(width, height, scale_);
  // An empty source gives a transparent image of the requested size, and the sampling below never
  // meets a side of 0.
  if (out.empty() || empty()) return out;
  auto premultiplied = [&](int x, int y, int c) -> double {
    const uint8_t* p = &pixels_[(size_t(y) * size_t(width_) + size_t(x)) * 4];
    return c == 3 ? p[3] : p[c] * (p[3] / 255.0);
  };
  const double sx = double(width_) / out.width_;
  const double sy = double(height_) / out.height_;
  for (int y = 0; y < out.height_; ++y) {
    // Pixel centres are mapped, not corners. Going from 4 rows to 2, row 0 samples at 0.5 × 2 -
    // 0.5 = 0.5, midway between source rows 0 and 1; the clamp holds the edges.
    double fy = std::clamp((y + 0.5) * sy - 0.5, 0.0, double(height_ - 1));
    int y0 = int(fy), y1 = std::min(y0 + 1, height_ - 1);
    double ty = fy - y0;
    for (int x = 0; x < out.width_; ++x) {
      double fx = std::clamp((x + 0.5) * sx - 0.5, 0.0, double(width_ - 1));
      int x0 = int(fx), x1 = std::min(x0 + 1, width_ - 1);
      double tx = fx - x0;
      double v[4];
      for (int c = 0; c < 4; ++c) {
        double top = premultiplied(x0, y0, c) * (1 - tx) + premultiplied(x1, y0, c) * tx;
        double bottom = premultiplied(x0, y1, c) * (1 - tx) + premultiplied(x1, y1, c) * tx;
        v[c] = top * (1 - ty) + bottom * ty;
      }
      RGBA p;
      p.a = uint8_t(std::lround(std::clamp(v[3], 0.0, 255.0)));
      auto straight = [&](double c) {
        // Dividing by the unrounded alpha keeps the colour exact: opaque red mixed evenly with a
        // clear pixel has 127.5 in both red and alpha, giving red 255.
        return v[3] <= 0 ? uint8_t(0) : uint8_t(std::lround(std::clamp(c * 255.0 / v[3], 0.0, 255.0)));
      };
      p.r = straight(v[0]);
      p.g = straight(v[1]);
      p.b = straight(v[2]);
      out.setPixel(x, y, p);
    }
  }
  return out;
}

void Image::draw(const Image& source, double fraction) {
  if (empty() || source.empty()) return;
  fraction = std::clamp(fraction, 0.0, 1.0);
  // The source is stretched to this image's size without keeping its aspect. It is a copy, so
  // drawing an image onto itself works.
  const Image scaled =
      source.width_ == width_ && source.height_ == height_ ? source : source.resized(width_, height_);
  for (size_t i = 0; i + 3 < pixels_.size(); i += 4) {
    const uint8_t* s = &scaled.pixels_[i];
    uint8_t* d = &pixels_[i];
    double sa = s[3] / 255.0 * fraction, da = d[3] / 255.0;
    // Source-over blending: opaque red at fraction 0.5 over opaque blue gives alpha 1 and the
    // colour (128, 0, 128).
    double oa = sa + da * (1 - sa);
    for (int c = 0; c < 3; ++c) {
      double premultiplied = s[c] / 255.0 * sa + d[c] / 255.0 * da * (1 - sa);
      d[c] = oa <= 0 ? uint8_t(0) : uint8_t(std::lround(std::clamp(premultiplied / oa, 0.0, 1.0) * 255));
    }
    d[3] = uint8_t(std::lround(oa * 255));
  }
}

}  // namespace platform::ui
