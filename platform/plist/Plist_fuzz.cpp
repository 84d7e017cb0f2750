// Feeds arbitrary bytes to the parser, with the default limits and with tight ones as a
// cache reader passes them; whatever parses must write and parse again, and nothing
// parsed under tight limits may hold more values than they allow.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/plist/Value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace plist = platform::plist;
  const plist::Limits tight{.maxBytes = 1 << 16, .maxValues = 256, .maxDepth = 8};
  if (auto bounded = plist::parse(std::span<const uint8_t>(data, size), tight)) {
    uint64_t values = 0;
    std::vector<const plist::Value*> todo{&*bounded};
    while (!todo.empty()) {
      const plist::Value* v = todo.back();
      todo.pop_back();
      ++values;
      if (auto* a = v->array())
        for (const auto& e : *a) todo.push_back(&e);
      if (auto* d = v->dictionary())
        for (const auto& [k, e] : *d) todo.push_back(&e);
    }
    if (values > tight.maxValues) std::abort();
  }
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
