// Any byte string must parse or be refused with an error; never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/search/QueryParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = platform::search::parseQuery(text);
  if (!parsed.ok() && parsed.error().domain.empty()) __builtin_trap();
  return 0;
}
