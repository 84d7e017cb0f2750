// Feeds arbitrary bytes to the parser; whatever parses must write and parse again.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/plist/Value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace plist = platform::plist;
  auto value = plist::parse(std::span<const uint8_t>(data, size));
  if (!value) return 0;
  (void)value->description();
  for (plist::Format format : {plist::Format::XML, plist::Format::Binary}) {
    auto bytes = plist::serialize(*value, format);
    if (!bytes) continue;  // e.g. NUL in a binary string, or a date out of range
    auto again = plist::parse(std::span<const uint8_t>(*bytes));
    if (!again) std::abort();
  }
  return 0;
}
