#pragma once
// Analytics reporting: an event is a name and a flat dictionary from text keys to a
// text, an integer, a double or a Boolean. Nothing leaves the machine: the production
// backend appends each event as one JSON line to "analytics.jsonl" in the user's state
// directory (README.md gives the schema), rotated at 1 MiB.
//
//   platform::analytics::send("com.example.event", {{"count", int64_t{2}}});
//
// `AnalyticsReporter::current()` is the installed Platform's reporter; a test puts a
// `RecordingAnalyticsReporter` in first (`RecordingAnalyticsReporter::install()`).
// Sending never fails for the caller: a write error is logged by the backend and the
// event is dropped. Thread-safe.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/runtime/Mutex.h"

namespace platform::analytics {

using FieldValue = std::variant<std::string, int64_t, double, bool>;
using Fields = std::map<std::string, FieldValue>;

struct AnalyticsEvent {
  std::string name;
  Fields fields;
  bool operator==(const AnalyticsEvent&) const = default;
};

// {"event": name, "fields": {...}}; `fromJson` gives none for anything else (a field of
// another JSON type included).
nlohmann::json toJson(const AnalyticsEvent& event);
std::optional<AnalyticsEvent> analyticsEventFrom(const nlohmann::json& value);

class AnalyticsReporter {
 public:
  virtual ~AnalyticsReporter() = default;

  // The installed Platform's reporter (the JSON-lines backend unless a test provided
  // another before the first use).
  static AnalyticsReporter& current();

  virtual void send(std::string_view eventName, const Fields& fields) = 0;
};

// AnalyticsReporter::current().send(eventName, fields).
void send(std::string_view eventName, const Fields& fields);

// A new random (version 4) UUID in its canonical 36-character upper-case form, for
// identifiers that tie events together.
std::string randomUUIDString();

// Keeps every event in memory, in the order sent.
class RecordingAnalyticsReporter final : public AnalyticsReporter {
 public:
  // Makes one and provides it to the installed Platform (before the reporter's first
  // use).
  static std::shared_ptr<RecordingAnalyticsReporter> install();

  void send(std::string_view eventName, const Fields& fields) override;

  std::vector<AnalyticsEvent> events() const;
  // The events of one name.
  std::vector<AnalyticsEvent> events(std::string_view name) const;
  void clear();

 private:
  mutable runtime::Mutex mutex_;
  std::vector<AnalyticsEvent> events_ QX_GUARDED_BY(mutex_);
};

}  // namespace platform::analytics
