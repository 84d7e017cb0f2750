// TIFF through libtiff on in-memory client procs. Every handle gets its own silent
// error and warning handlers (no global handler is touched) and a cap on single
// allocations, so hostile files fail as errors.
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/ui/Image.h"

namespace platform::ui {
namespace {

// 256 MB. writeProc also derives its limit on the whole output from this, at four times the value.
constexpr tmsize_t kMaxSingleAlloc = tmsize_t(256) << 20;

// A nonzero result tells libtiff that the message is handled, so it does not go on to the global
// handler.
int silent(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// The state behind one libtiff handle. A non-null `out` selects writing. The struct owns neither
// buffer, and both it and the buffer must outlive the handle.
struct Memory {
  // Reading: `data`/`size`. Writing: `out` grows as libtiff writes.
  const uint8_t* data = nullptr;
  size_t size = 0;
  std::vector<uint8_t>* out = nullptr;
  // May lie past the end after a seek: a read there gives 0 bytes, and a write fills the gap with
  // zeros.
  uint64_t pos = 0;

  size_t length() const { return out != nullptr ? out->size() : size; }
  const uint8_t* bytes() const { return out != nullptr ? out->data() : data; }
};

tmsize_t readProc(thandle_t h, void* buf, tmsize_t n) {
  auto* m = static_cast<Memory*>(h);
  if (n <= 0 || m->pos >= m->length()) return 0;
  // Near the end the read is short: with length 10, position 8 and n = 4, it copies 2 bytes.
  size_t count = std::min<uint64_t>(uint64_t(n), m->length() - m->pos);
  std::memcpy(buf, m->bytes() + m->pos, count);
  m->pos += count;
  return tmsize_t(count);
}

tmsize_t writeProc(thandle_t h, void* buf, tmsize_t n) {
  auto* m = static_cast<Memory*>(h);
  if (m->out == nullptr || n < 0) return -1;
  uint64_t end = m->pos + uint64_t(n);
  if (end > uint64_t(kMaxSingleAlloc) * 4) return -1;
  // Grows only when the write passes the end, since libtiff also seeks back to patch earlier
  // bytes. With 10 bytes held and position 12, a write of 4 resizes to 16 and leaves bytes 10 and
  // 11 zero.
  if (end > m->out->size()) m->out->resize(end);
  std::memcpy(m->out->data() + m->pos, buf, size_t(n));
  m->pos = end;
  return n;
}

toff_t seekProc(thandle_t h, toff_t offset, int whence) {
  auto* m = static_cast<Memory*>(h);
  uint64_t base;
  switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = m->pos; break;
    case SEEK_END: base = m->length(); break;
    default: return toff_t(-1);
  }
  // toff_t is unsigned: a negative relative offset arrives as a huge value and wraps.
  uint64_t target = base + offset;
  // From position 10, an offset of -4 wraps to 6, but -20 wraps to nearly 2^64 and is refused
  // here. The bound also keeps the sum in writeProc from overflowing.
  if (target > (uint64_t(1) << 40)) return toff_t(-1);
  m->pos = target;
  return target;
}

// Nothing to close: the caller owns the Memory.
int closeProc(thandle_t) { return 0; }
toff_t sizeProc(thandle_t h) { return static_cast<Memory*>(h)->length(); }
// 0 means that the data cannot be mapped, so libtiff goes through readProc.
int mapProc(thandle_t, void**, toff_t*) { return 0; }
void unmapProc(thandle_t, void*, toff_t) {}

// Closes the TIFF on every way out of the scope, early returns included.
struct Handle {
  TIFF* tif = nullptr;
  ~Handle() {
    if (tif != nullptr) TIFFClose(tif);
  }
};

// Gives null on failure. libtiff keeps the address of `memory` as its client handle, so the object
// must stay in place until TIFFClose.
TIFF* openMemory(Memory& memory, const char* mode) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (opts == nullptr) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(opts, silent, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, silent, nullptr);
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, kMaxSingleAlloc);
  TIFF* tif = TIFFClientOpenExt("memory", mode, &memory, readProc, writeProc, seekProc, closeProc, sizeProc,
                                mapProc, unmapProc, opts);
  // The options are needed only during the open call, so they are freed whether or not it
  // succeeded.
  TIFFOpenOptionsFree(opts);
  return tif;
}

// 8-bit RGB or RGBA in strips: read the samples as they are (the general path below
// would premultiply them).
bool readPlainRGB(TIFF* tif, uint32_t width, uint32_t height, uint16_t spp, bool associated,
                  std::span<uint8_t> out) {
  // TIFFReadScanline writes a whole scanline into `row`, so libtiff's size must match the buffer:
  // width 3 with 4 samples needs exactly 12 bytes.
  if (TIFFScanlineSize(tif) != tmsize_t(width) * spp) return false;
  std::vector<uint8_t> row(size_t(width) * spp);
  for (uint32_t y = 0; y < height; ++y) {
    if (TIFFReadScanline(tif, row.data(), y, 0) < 0) return false;
    uint8_t* dst = out.data() + size_t(y) * width * 4;
    for (uint32_t x = 0; x < width; ++x) {
      dst[x * 4 + 0] = row[x * spp + 0];
      dst[x * 4 + 1] = row[x * spp + 1];
      dst[x * 4 + 2] = row[x * spp + 2];
      dst[x * 4 + 3] = spp == 4 ? row[x * spp + 3] : 255;
    }
  }
  // Associated alpha means that the file's colours are premultiplied, while an Image holds
  // straight ones.
  if (associated) internal::unpremultiply(out);
  return true;
}

// Whether every strip (or tile) of the image lies within the file: pixels the file
// does not hold are not worth decoding.
bool dataIsPresent(TIFF* tif, uint64_t fileSize) {
  // libtiff's "strile" calls below take a strip or a tile index alike, so one loop serves both
  // layouts.
  uint32_t count = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  if (count == 0) return false;
  for (uint32_t i = 0; i < count; ++i) {
    int err = 0;
    uint64_t offset = TIFFGetStrileOffsetWithErr(tif, i, &err);
    if (err != 0) return false;
    uint64_t length = TIFFGetStrileByteCountWithErr(tif, i, &err);
    // The offset is tested first so that the subtraction cannot wrap, and offset + length is never
    // formed because it could overflow. In a file of 118 bytes, offset 110 with length 8 passes
    // and length 9 fails.
    if (err != 0 || offset > fileSize || length > fileSize - offset) return false;
  }
  return true;
}

}  // namespace

std::optional<Image> Image::decodeTIFF(std::span<const uint8_t> bytes) {
  // Declared before the handle and so destroyed after it: TIFFClose still finds it alive.
  Memory memory;
  memory.data = bytes.data();
  memory.size = bytes.size();
  Handle h;
  // "m" turns off memory mapping.
  h.tif = openMemory(memory, "rm");
  if (h.tif == nullptr) return std::nullopt;

  uint32_t width = 0, height = 0;
  // The size and the data's presence are checked before the pixels are allocated below. The size
  // limit also makes the conversions to int exact.
  if (TIFFGetField(h.tif, TIFFTAG_IMAGEWIDTH, &width) != 1 ||
      TIFFGetField(h.tif, TIFFTAG_IMAGELENGTH, &height) != 1 || !internal::sizeIsAcceptable(width, height) ||
      !dataIsPresent(h.tif, bytes.size()))
    return std::nullopt;

  uint16_t bps = 0, spp = 0, photometric = 0, planar = 0;
  TIFFGetFieldDefaulted(h.tif, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(h.tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(h.tif, TIFFTAG_PLANARCONFIG, &planar);
  // Photometric is asked for without a default, so a file that lacks the tag is not taken for RGB
  // and goes to the general reader.
  bool hasPhotometric = TIFFGetField(h.tif, TIFFTAG_PHOTOMETRIC, &photometric) == 1;
  uint16_t extraCount = 0;
  uint16_t* extra = nullptr;
  TIFFGetFieldDefaulted(h.tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);

  Image image{int(width), int(height)};
  bool plain = hasPhotometric && photometric == PHOTOMETRIC_RGB && bps == 8 &&
               planar == PLANARCONFIG_CONTIG && !TIFFIsTiled(h.tif) &&
               (spp == 3 || (spp == 4 && extraCount == 1));
  if (plain) {
    // plain requires one extra sample when spp is 4, so extra[0] exists here. Alpha of any other
    // kind is kept as it is.
    bool associated = spp == 4 && extra[0] == EXTRASAMPLE_ASSOCALPHA;
    if (!readPlainRGB(h.tif, width, height, spp, associated, image.pixels_)) return std::nullopt;
    return image;
  }

  char message[1024];
  if (TIFFRGBAImageOK(h.tif, message) != 1) return std::nullopt;
  // One packed 32-bit value per pixel, taken apart by the TIFFGet macros below.
  std::vector<uint32_t> raster(size_t(width) * height);
  if (TIFFReadRGBAImageOriented(h.tif, width, height, raster.data(), ORIENTATION_TOPLEFT, 0) != 1)
    return std::nullopt;
  for (size_t i = 0; i < raster.size(); ++i) {
    image.pixels_[i * 4 + 0] = uint8_t(TIFFGetR(raster[i]));
    image.pixels_[i * 4 + 1] = uint8_t(TIFFGetG(raster[i]));
    image.pixels_[i * 4 + 2] = uint8_t(TIFFGetB(raster[i]));
    image.pixels_[i * 4 + 3] = uint8_t(TIFFGetA(raster[i]));
  }
  // The RGBA reader hands out premultiplied colour.
  internal::unpremultiply(image.pixels_);
  return image;
}

std::optional<std::vector<uint8_t>> Image::encodeTIFF() const {
  if (empty()) return std::nullopt;
  std::vector<uint8_t> out;
  Memory memory;
  memory.out = &out;
  {
    // The inner scope closes the handle before `out` is returned, because closing may still write
    // through `memory`.
    Handle h;
    h.tif = openMemory(memory, "w");
    if (h.tif == nullptr) return std::nullopt;
    // Declares the alpha as straight. decodeTIFF then takes its plain path and leaves the colours
    // alone, which makes the round trip exact.
    uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    // The chain stops at the first refused field. Rows per strip come last because the default
    // strip size is computed from the width and sample fields set before it.
    bool ok = TIFFSetField(h.tif, TIFFTAG_IMAGEWIDTH, uint32_t(width_)) == 1 &&
              TIFFSetField(h.tif, TIFFTAG_IMAGELENGTH, uint32_t(height_)) == 1 &&
              TIFFSetField(h.tif, TIFFTAG_BITSPERSAMPLE, uint16_t(8)) == 1 &&
              TIFFSetField(h.tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(4)) == 1 &&
              TIFFSetField(h.tif, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_RGB)) == 1 &&
              TIFFSetField(h.tif, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG)) == 1 &&
              TIFFSetField(h.tif, TIFFTAG_EXTRASAMPLES, uint16_t(1), extra) == 1 &&
              TIFFSetField(h.tif, TIFFTAG_ORIENTATION, uint16_t(ORIENTATION_TOPLEFT)) == 1 &&
              TIFFSetField(h.tif, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_LZW)) == 1 &&
              TIFFSetField(h.tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(h.tif, 0)) == 1;
    if (!ok) return std::nullopt;
    std::vector<uint8_t> row(size_t(width_) * 4);
    for (int y = 0; y < height_; ++y) {
      // TIFFWriteScanline takes a non-const buffer that a codec may alter, so each row is copied
      // out of the image first.
      std::memcpy(row.data(), pixels_.data() + size_t(y) * row.size(), row.size());
      if (TIFFWriteScanline(h.tif, row.data(), uint32_t(y), 0) < 0) return std::nullopt;
    }
    // Flushing here reports a failed write; TIFFClose returns nothing and could not.
    if (TIFFFlush(h.tif) != 1) return std::nullopt;
  }
  return out;
}

}  // namespace platform::ui
