// The JSON forms of events and records, and the recording backends.

#include <sys/random.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "platform/analytics/AnalyticsReporter.h"
#include "platform/analytics/EventStore.h"
#include "platform/core/Platform.h"
#include "platform/runtime/Assert.h"

namespace platform::analytics {

nlohmann::json toJson(const AnalyticsEvent& event) {
  // An explicit empty object, so that an event without fields is written as {} and not as null,
  // which analyticsEventFrom would refuse.
  nlohmann::json fields = nlohmann::json::object();
  for (const auto& field : event.fields) {
    const std::string& key = field.first;
    // Each alternative of the variant is stored as its own JSON type, and the reader goes by that
    // type: a double 1.0 is written as 1.0 and comes back as a double, not as an integer.
    std::visit([&fields, &key](const auto& v) { fields[key] = v; }, field.second);
  }
  return {{"event", event.name}, {"fields", std::move(fields)}};
}

// All or nothing: a missing or mistyped "event" or "fields", or a single field of another type
// (null, array, object), drops the whole event. Other top-level keys are ignored.
std::optional<AnalyticsEvent> analyticsEventFrom(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto name = value.find("event");
  auto fields = value.find("fields");
  if (name == value.end() || !name->is_string() || fields == value.end() || !fields->is_object())
    return std::nullopt;
  AnalyticsEvent event{name->get<std::string>(), {}};
  for (const auto& [key, field] : fields->items()) {
    if (field.is_string()) event.fields[key] = field.get<std::string>();
    else if (field.is_boolean()) event.fields[key] = field.get<bool>();
    else if (field.is_number_integer()) event.fields[key] = field.get<int64_t>();
    else if (field.is_number_float()) event.fields[key] = field.get<double>();
    else return std::nullopt;
  }
  return event;
}

// A random (version 4) UUID in upper case, 36 characters long.
std::string randomUUIDString() {
  uint8_t bytes[16];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    // getrandom may fill only part of the buffer or be interrupted by a signal; the loop asks for
    // the rest, and EINTR is the one error it retries.
    ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n > 0) filled += static_cast<size_t>(n);
    else QX_ASSERT(errno == EINTR, "getrandom failed");
  }
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 become the
  // variant, binary 10: 0xAB turns into 0x4B in the first, 0xFF into 0xBF in the second.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < sizeof bytes; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

void send(std::string_view eventName, const Fields& fields) {
  AnalyticsReporter::current().send(eventName, fields);
}

// The platform and the caller share one reporter, so what is sent through the platform shows up in
// events() of the returned object.
std::shared_ptr<RecordingAnalyticsReporter> RecordingAnalyticsReporter::install() {
  auto reporter = std::make_shared<RecordingAnalyticsReporter>();
  Platform::current().provide<AnalyticsReporter>(reporter);
  return reporter;
}

void RecordingAnalyticsReporter::send(std::string_view eventName, const Fields& fields) {
  runtime::MutexLock lock(mutex_);
  events_.push_back({std::string(eventName), fields});
}

std::vector<AnalyticsEvent> RecordingAnalyticsReporter::events() const {
  runtime::MutexLock lock(mutex_);
  return events_;
}

std::vector<AnalyticsEvent> RecordingAnalyticsReporter::events(std::string_view name) const {
  std::vector<AnalyticsEvent> out;
  // events() takes the lock and returns a copy, so this loop runs without the lock and may move
  // out of the elements.
  for (auto& event : events()) {
    if (event.name == name) out.push_back(std::move(event));
  }
  return out;
}

void RecordingAnalyticsReporter::clear() {
  runtime::MutexLock lock(mutex_);
  events_.clear();
}

std::string OvCorvaneSearchTermsSearchResultClickedOn::description() const {
  return "{bundleIDwithAnchor: \"" + bundleIDwithAnchor + "\", searchResultTitle: \"" + searchResultTitle +
         "\", index: " + std::to_string(index) + "}";
}

nlohmann::json OvCorvaneSearchTerms::toJson() const {
  // Starts as an array so that no clicks are written as [], which fromJson accepts, and not as
  // null.
  nlohmann::json clicked = nlohmann::json::array();
  for (const auto& result : searchResultsClickedOn) {
    clicked.push_back({{"bundleIDwithAnchor", result.bundleIDwithAnchor},
                       {"searchResultTitle", result.searchResultTitle},
                       {"index", result.index}});
  }
  return {{"searchTerm", searchTerm}, {"searchResultsClickedOn", std::move(clicked)}};
}

// Also all or nothing: one malformed click rejects the whole record, while an empty click list is
// valid.
std::optional<OvCorvaneSearchTerms> OvCorvaneSearchTerms::fromJson(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto term = value.find("searchTerm");
  auto clicked = value.find("searchResultsClickedOn");
  if (term == value.end() || !term->is_string() || clicked == value.end() || !clicked->is_array())
    return std::nullopt;
  OvCorvaneSearchTerms record{term->get<std::string>(), {}};
  for (const auto& result : *clicked) {
    if (!result.is_object()) return std::nullopt;
    auto id = result.find("bundleIDwithAnchor");
    auto title = result.find("searchResultTitle");
    auto index = result.find("index");
    if (id == result.end() || !id->is_string() || title == result.end() || !title->is_string() ||
        index == result.end() || !index->is_number_integer())
      return std::nullopt;
    record.searchResultsClickedOn.push_back(
        {id->get<std::string>(), title->get<std::string>(), index->get<int64_t>()});
  }
  return record;
}

std::shared_ptr<RecordingEventStore> RecordingEventStore::install() {
  auto store = std::make_shared<RecordingEventStore>();
  Platform::current().provide<EventStore>(store);
  return store;
}

void RecordingEventStore::append(std::string_view stream, const nlohmann::json& record) {
  runtime::MutexLock lock(mutex_);
  // One list serves all streams, in order of arrival; records() filters it by name.
  records_.emplace_back(std::string(stream), record);
}

std::vector<nlohmann::json> RecordingEventStore::records(std::string_view stream) const {
  runtime::MutexLock lock(mutex_);
  std::vector<nlohmann::json> out;
  for (const auto& [name, record] : records_) {
    if (name == stream) out.push_back(record);
  }
  return out;
}

}  // namespace platform::analytics
