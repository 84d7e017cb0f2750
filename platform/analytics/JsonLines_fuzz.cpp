// The analytics and event files are appended to by every process of the user and cut by
// kills: whatever the bytes, the reader splits them into whole lines, each line parses
// or is skipped, and what reads as an event or a record writes and reads back the same.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/analytics/AnalyticsReporter.h"
#include "platform/analytics/EventStore.h"
#include "platform/analytics/JsonLinesFile.h"

namespace {

namespace analytics = platform::analytics;

nlohmann::json again(const nlohmann::json& value) {
  return nlohmann::json::parse(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void checkRecord(const nlohmann::json& value) {
  auto record = analytics::OvCorvaneSearchTerms::fromJson(value);
  if (!record) return;
  auto back = analytics::OvCorvaneSearchTerms::fromJson(again(record->toJson()));
  if (!back || !(*back == *record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string& line : analytics::jsonLinesOf(text)) {
    if (line.find('\n') != std::string::npos) std::abort();
    nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_discarded()) continue;
    if (auto event = analytics::analyticsEventFrom(value)) {
      auto back = analytics::analyticsEventFrom(again(analytics::toJson(*event)));
      if (!back || !(*back == *event)) std::abort();
    }
    checkRecord(value);
    if (value.is_object())
      if (auto record = value.find("record"); record != value.end()) checkRecord(*record);
  }
  return 0;
}
