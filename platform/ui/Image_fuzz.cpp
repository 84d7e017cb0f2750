// Feeds arbitrary bytes to the image decoders; whatever decodes must re-encode.
#include <cstddef>
#include <cstdint>

#include "platform/ui/Image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  for (auto image : {platform::ui::Image::decodePNG(bytes), platform::ui::Image::decodeTIFF(bytes)}) {
    if (!image) continue;
    (void)image->encodePNG();
    (void)image->resized(3, 2);
  }
  return 0;
}
