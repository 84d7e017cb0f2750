// Feeds arbitrary text to the URL wrapper: every function gives an answer or none, and a
// decoded text never holds a NUL.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/system/URL.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace sys = platform::system;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto parts = sys::parseURLComponents(text)) {
    for (const std::string& part : {parts->path, parts->query.value_or(""), parts->fragment.value_or("")}) {
      auto decoded = sys::percentDecoded(part);
      if (decoded && decoded->find('\0') != std::string::npos) std::abort();
    }
    (void)sys::parseURLComponents(parts->string);
  }
  (void)sys::parseURL(text);
  (void)sys::filePathFromURL(text);
  return 0;
}
