/*
 * Checks the image codecs, resampling and drawing through the public interface, and ends with one
 * test of StyledText concatenation. Most image tests build a small picture with sample() or a TIFF
 * byte string with declaredTIFF(), pass the bytes through bytesOf() to Image::decode, and compare
 * pixels. The inputs meant to fail cover cut files, junk, and sizes just past the decoding budget.
 * One grayscale file is written by libtiff to a temporary path and read back.
 */
#include "platform/ui/Image.h"

#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/ui/StyledText.h"

namespace {

using platform::ui::Image;
using platform::ui::RGBA;

Image sample() {
  // The alphas run from 0 to 255 because low ones expose premultiplying: {1, 2, 3, 4}
  // premultiplied gives a red of 1 × 4 / 255, which rounds to 0 and cannot be recovered. Only a
  // codec that keeps straight alpha returns these pixels exactly.
  Image image(3, 2, 2.0);
  image.setPixel(0, 0, {255, 0, 0, 255});
  image.setPixel(1, 0, {0, 255, 0, 128});
  image.setPixel(2, 0, {10, 20, 30, 0});  // colour under zero alpha survives a round trip
  image.setPixel(0, 1, {1, 2, 3, 4});
  image.setPixel(1, 1, {200, 100, 50, 255});
  image.setPixel(2, 1, {0, 0, 255, 77});
  return image;
}

// The span borrows the string's bytes, so the string must outlive it. A temporary argument lasts
// until the end of the full expression, which is long enough for a decode in the same statement.
std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(ImageTest, PNGAndTIFFRoundTripExactly) {
  Image original = sample();
  auto png = original.encodePNG();
  auto tiff = original.encodeTIFF();
  ASSERT_TRUE(png);
  ASSERT_TRUE(tiff);
  for (const auto* encoded : {&*png, &*tiff}) {
    auto decoded = Image::decode(*encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width(), 3);
    EXPECT_EQ(decoded->height(), 2);
    // Only the pixels are compared, not whole images: the sample has scale 2, while both decoders
    // build their image with the default scale of 1.
    EXPECT_TRUE(std::equal(decoded->pixels().begin(), decoded->pixels().end(), original.pixels().begin(),
                           original.pixels().end()));
  }
  EXPECT_FALSE(Image().encodePNG());
  EXPECT_FALSE(Image().encodeTIFF());
}

// A grayscale TIFF goes through libtiff's general reader; it must come out upright and
// opaque.
TEST(ImageTest, DecodesGrayscaleTIFFUpright) {
  // mkstemp replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char path[] = "/tmp/qx-gray-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  TIFF* tif = TIFFOpen(path, "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 2u);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 2u);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2u);
  // Black above white: an upside-down decode would turn pixel (0, 0) white and pixel (1, 1) black,
  // so both checks below would fail.
  uint8_t rows[2][2] = {{0, 0}, {255, 255}};
  TIFFWriteScanline(tif, rows[0], 0, 0);
  TIFFWriteScanline(tif, rows[1], 1, 0);
  TIFFClose(tif);
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path);

  auto image = Image::decode(bytesOf(bytes));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixel(0, 0), (RGBA{0, 0, 0, 255}));
  EXPECT_EQ(image->pixel(1, 1), (RGBA{255, 255, 255, 255}));
}

TEST(ImageTest, BytesThatAreNoImageGiveNone) {
  auto png = *sample().encodePNG();
  auto tiff = *sample().encodeTIFF();
  std::string pngText(png.begin(), png.end());
  std::string tiffText(tiff.begin(), tiff.end());
  // A PNG header claiming 100000 × 100000 pixels (with a valid CRC).
  std::string huge("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\x01\x86\xa0\0\x01\x86\xa0\x08\x06\0\0\0", 29);
  huge.append(4, '\0');  // room for the CRC
  uint32_t crc = 0xFFFFFFFFu;
  // A PNG chunk's CRC covers its type and data but not its length. Here that is bytes 12 to 28: 4
  // of "IHDR" and 13 of header data, after the 8-byte signature and the 4-byte length.
  for (size_t i = 12; i < 29; ++i) {
    crc ^= uint8_t(huge[i]);
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied only for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc ^= 0xFFFFFFFFu;
  // PNG stores numbers with the high byte first: k = 3 puts the top byte at 29, and k = 0 the
  // lowest at 32.
  for (int k = 3; k >= 0; --k) huge[29 + (3 - k)] = char((crc >> (8 * k)) & 0xFF);
  // The signature and the header chunk take 8 + 25 = 33 bytes. The rest comes from a valid PNG,
  // which leaves the claimed size as the reason to refuse the file.
  huge += pngText.substr(33);

  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"text", "not an image at all"},
      {"png signature only", pngText.substr(0, 8)},
      {"png cut in the middle", pngText.substr(0, pngText.size() / 2)},
      {"png with a broken chunk", pngText.substr(0, 40) + std::string(30, '\x7f') + pngText.substr(70)},
      {"tiff header and junk", std::string("II*\0\x08\0\0\0", 8) + std::string(64, '\xff')},
      {"tiff cut short", tiffText.substr(0, 12)},
      {"png too large", huge},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(Image::decode(bytesOf(bytes))) << name;

  // Every prefix of a valid file decodes or fails cleanly.
  for (const std::string* whole : {&pngText, &tiffText})
    for (size_t n = 0; n < whole->size(); ++n) (void)Image::decode(bytesOf(whole->substr(0, n)));
}

// A little-endian grayscale TIFF that declares width × height pixels in one strip of
// `stripBytes` (compressed as `compression` says) that starts right after the header:
// `data` holds what the file has of it.
std::string declaredTIFF(uint32_t width, uint32_t height, uint16_t compression, uint32_t stripBytes,
                         std::string data) {
  // Little-endian mark, the number 42, and the offset 8 of the first directory, which follows at
  // once.
  std::string out("II*\0\x08\0\0\0", 8);
  auto u16 = [&](uint16_t v) { out += char(v & 0xFF), out += char(v >> 8); };
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xFF);
  };
  // TIFF wants the entries in ascending tag order. Tag 273 is the strip's offset: 8 bytes of
  // header, 2 of entry count, 8 entries of 12 bytes and 4 for the next directory make 110. Adding
  // or removing an entry changes that number.
  const std::pair<uint16_t, uint32_t> entries[] = {{256, width},       {257, height},    {258, 8},
                                                   {259, compression}, {262, 1},         {273, 110},
                                                   {278, height},      {279, stripBytes}};
  u16(uint16_t(std::size(entries)));
  for (auto [tag, value] : entries) {
    bool isShort = tag == 258 || tag == 259 || tag == 262;
    u16(tag);
    u16(isShort ? 3 : 4);
    u32(1);
    // Type 3 is a 16-bit value and type 4 a 32-bit one. The value field has four bytes either way,
    // so a short one comes first and is padded with zeros.
    if (isShort) {
      u16(uint16_t(value));
      u16(0);
    } else {
      u32(value);
    }
  }
  // A next-directory offset of zero ends the list: the file has one image.
  u32(0);
  return out + data;
}

TEST(ImageTest, DecodingKeepsToAnIconsBudget) {
  constexpr uint16_t kNone = 1, kPackBits = 32773;
  // 118 bytes that declare 4097 × 11730 pixels, four runs of 128 bytes each: refused
  // before anything is allocated for them.
  std::string huge =
      declaredTIFF(4097, 11730, kPackBits, 8, std::string("\x81\x7f\x81\x7f\x81\x7f\x81\x7f", 8));
  // 110 bytes before the strip and 8 in it.
  ASSERT_EQ(huge.size(), 118u);
  EXPECT_FALSE(Image::decode(bytesOf(huge)));
  // Within the budget, but with pixel data past the end of the file.
  EXPECT_FALSE(
      Image::decode(bytesOf(declaredTIFF(2000, 2000, kNone, 2000u * 2000u, std::string(8, '\x7f')))));
  // The same builder with a modest size and all its data must decode, which shows that the
  // refusals above do not come from a malformed directory.
  std::string whole = declaredTIFF(2, 2, kNone, 4, std::string("\0\0\xff\xff", 4));
  auto small = Image::decode(bytesOf(whole));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->pixel(1, 1), (RGBA{255, 255, 255, 255}));

  // Whole files at the edges of the budget: 4096 on a side, 2048 × 2048 in all.
  struct Case {
    uint32_t width, height;
    bool decodes;
  };
  // 2048 × 2048 and 4096 × 1024 both make 4194304 pixels, exactly kMaxDecodedPixels. 4097 × 1
  // breaks only the side limit, and 2049 × 2048 only the total, by 2048 pixels.
  const Case cases[] = {{2048, 2048, true}, {4096, 1024, true}, {4097, 1, false}, {2049, 2048, false}};
  for (const Case& c : cases) {
    uint32_t size = c.width * c.height;
    std::string file = declaredTIFF(c.width, c.height, kNone, size, std::string(size, '\x40'));
    EXPECT_EQ(Image::decode(bytesOf(file)).has_value(), c.decodes) << c.width << " x " << c.height;
  }
}

TEST(ImageTest, ResizeBlendsPremultipliedAndKeepsScale) {
  Image two(2, 1, 2.0);
  two.setPixel(0, 0, {255, 0, 0, 255});
  two.setPixel(1, 0, {0, 255, 0, 0});  // transparent green must not tint the result
  Image one = two.resized(1, 1);
  EXPECT_EQ(one.scale(), 2.0);
  // The mean of alphas 255 and 0 is 127.5, rounded to 128. Red stays at 255 because its
  // premultiplied mean is divided by the same mean alpha; averaging straight values would have
  // mixed in green.
  EXPECT_EQ(one.pixel(0, 0), (RGBA{255, 0, 0, 128}));

  Image up = sample().resized(6, 4);
  EXPECT_EQ(up.width(), 6);
  EXPECT_EQ(up.pixel(0, 0), (RGBA{255, 0, 0, 255})) << "corners keep their colour";
  // The last pixel must equal the source's corner exactly, alpha 77 included, so nothing from
  // beyond the edge may blend in.
  EXPECT_EQ(up.pixel(5, 3), sample().pixel(2, 1));

  Image copy = two.copy();
  copy.setPixel(0, 0, {});
  EXPECT_EQ(two.pixel(0, 0), (RGBA{255, 0, 0, 255})) << "a copy is independent";
}

TEST(ImageTest, DrawScalesTheSourceOverTheImage) {
  // For half opacity, red is 255 × 0.5 = 127.5 and blue keeps the other half, so both round to 128
  // while alpha stays full.
  struct Case {
    const char* what;
    RGBA below;
    RGBA source;
    double fraction;
    RGBA expected;
  } cases[] = {
      {"onto transparent", {}, {255, 0, 0, 255}, 1.0, {255, 0, 0, 255}},
      {"opaque over opaque", {0, 0, 255, 255}, {255, 0, 0, 255}, 1.0, {255, 0, 0, 255}},
      {"half opacity", {0, 0, 255, 255}, {255, 0, 0, 255}, 0.5, {128, 0, 128, 255}},
      {"transparent source", {0, 0, 255, 255}, {255, 0, 0, 0}, 1.0, {0, 0, 255, 255}},
      {"half-transparent onto transparent", {}, {0, 255, 0, 128}, 1.0, {0, 255, 0, 128}},
  };
  for (const Case& c : cases) {
    Image canvas(4, 4, 2.0);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) canvas.setPixel(x, y, c.below);
    // Smaller than the canvas and of another scale: the draw has to stretch it, and the canvas
    // must keep its own size and scale. Pixel (3, 3) would stay untouched if the source were drawn
    // at 2 × 2.
    Image source(2, 2);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x) source.setPixel(x, y, c.source);
    canvas.draw(source, c.fraction);
    EXPECT_EQ(canvas.width(), 4) << c.what;
    EXPECT_EQ(canvas.scale(), 2.0) << c.what;
    EXPECT_EQ(canvas.pixel(0, 0), c.expected) << c.what;
    EXPECT_EQ(canvas.pixel(3, 3), c.expected) << c.what << ": the whole rectangle";
  }
}

TEST(StyledTextTest, ConcatenationKeepsOrderAndMergesEqualRuns) {
  using platform::ui::StyledText;
  using platform::ui::TextAttributes;
  TextAttributes bold{platform::ui::FontWeight::Bold, std::nullopt, std::nullopt};
  // "a" and "b" share default attributes and merge. The symbol stands between the two bold pieces
  // and keeps them apart, which gives the segments "ab", "c", the symbol and "d". The symbol adds
  // nothing to the plain text.
  StyledText t = StyledText("a") + StyledText("b") + StyledText("c", bold) + StyledText::symbol("gear") +
                 StyledText("d", bold);
  EXPECT_EQ(t.plainText(), "abcd");
  ASSERT_EQ(t.segments().size(), 4u);
  EXPECT_EQ(t.segments()[0].text, "ab");
  EXPECT_EQ(t.segments()[2].attributes.symbolName, "gear");
  EXPECT_EQ(StyledText("ab"), StyledText("a") + StyledText("b"));
  // Appending a text to itself: the segments being read belong to the object that is growing.
  t += t;
  EXPECT_EQ(t.plainText(), "abcdabcd");
}

}  // namespace
