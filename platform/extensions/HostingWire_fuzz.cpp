// Feeds arbitrary bytes to the hosting wire's decoder, in two pieces split where the
// input says, and reads every value form out of each message it yields. Nothing may
// crash, and whatever decodes must quote within its bound.

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/extensions/HostingWire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace wire = Settings::wire;
  using nlohmann::json;
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t split = std::min<size_t>(data[0], input.size());

  // Small limits, so that the fuzzer reaches them.
  wire::LineDecoder decoder(/*maxLineBytes=*/4096, /*maxDepth=*/8);
  auto read = [](std::optional<json> message, wire::LineDecoder::Failure failure, std::string_view line) {
    if (failure != wire::LineDecoder::Failure::none) {
      if (message) std::abort();
      (void)Settings::excerptText(line);
      return;
    }
    if (!message || !message->is_object()) std::abort();
    const json& m = *message;
    if (Settings::excerpt(m, 100).size() > 100 + std::string_view("…").size()) std::abort();
    (void)wire::text(m, "type");
    (void)wire::boolean(m, "ready");
    (void)wire::integer(m, "id");
    (void)wire::texts(m, "responds");
    if (auto data = wire::text(m, "data")) (void)wire::base64Decode(*data);
    for (const char* key : {"token", "config", "subtitle", "items", "sections", "error", "paths", "path"}) {
      auto it = m.find(key);
      if (it == m.end()) continue;
      (void)wire::tokenFrom(*it);
      (void)wire::titlebarFrom(*it);
      (void)wire::styledTextFrom(*it);
      (void)wire::itemsFrom(*it);
      (void)wire::sectionsFrom(*it);
      (void)wire::errorFrom(*it);
      (void)wire::pathsFrom(*it);
      (void)wire::pathFrom(*it);
    }
  };
  decoder.feed(input.substr(0, split), read);
  decoder.feed(input.substr(split), read);
  decoder.feed("\n", read);
  return 0;
}
