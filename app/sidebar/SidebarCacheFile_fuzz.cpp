// Feeds arbitrary bytes to the sidebar cache file's decoder: nothing crashes, and a
// decoded cache writes and decodes again to the same cache.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "app/sidebar/SidebarCacheFile.h"

namespace mendrel {

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace plist = platform::plist;
  auto cache = mendrel::FullCache::decode(std::span<const uint8_t>(data, size));
  if (!cache) return 0;
  auto bytes = plist::serialize(cache->plistValue(), plist::Format::Binary);
  if (!bytes) return 0;  // text that a binary property list cannot hold
  auto again = mendrel::FullCache::decode(std::span<const uint8_t>(*bytes));
  if (!again || !again->isIdentical(*cache)) std::abort();
  return 0;
}

}  // namespace mendrel
