// Feeds arbitrary text to the parser. Whatever parses is evaluated over a state that has
// every kind of value; whatever does not must come back as a readable error.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/predicate/Predicate.h"

namespace {

const platform::plist::Dictionary& fuzzState() {
  namespace plist = platform::plist;
  static const plist::Dictionary state = {
      {"a", 1},
      {"b", 2.5},
      {"c", "text"},
      {"d", true},
      {"e", plist::Date(std::chrono::microseconds(1234567))},
      {"f", plist::Data{0, 1, 2}},
      {"g", plist::Array{"x", 1, false, plist::Array{}}},
      {"h", plist::Dictionary{{"i", plist::Dictionary{{"j", -1}}}, {"k", std::nan("")}}},
  };
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace predicate = platform::predicate;
  std::string_view format(reinterpret_cast<const char*>(data), size);
  auto p = predicate::parse(format);
  if (!p) {
    const platform::Error& e = p.error();
    if (e.domain != predicate::kErrorDomain || e.localizedDescription.empty()) std::abort();
    return 0;
  }
  (void)p->evaluate(fuzzState());
  (void)p->evaluate({});
  return 0;
}
