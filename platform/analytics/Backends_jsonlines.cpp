// The production backends: JSON lines in the user's state directory.

#include <nlohmann/json.hpp>

#include "platform/analytics/AnalyticsReporter.h"
#include "platform/analytics/EventStore.h"
#include "platform/analytics/JsonLinesFile.h"
#include "platform/core/Platform.h"
#include "platform/log/Log.h"
#include "platform/runtime/Executor.h"

namespace platform::analytics {

namespace {

// 1,048,576 bytes, applied to each of the two files separately.
constexpr uint64_t kMaxFileBytes = 1u << 20;

double secondsSince1970() {
  return std::chrono::duration<double>(runtime::wallNow().time_since_epoch()).count();
}

void appendOrLog(JsonLinesFile& file, const nlohmann::json& line) {
  // An indent of -1 keeps the object on one line, and line feeds inside text are escaped. The
  // `replace` handler substitutes invalid UTF-8; the default handler would throw out of `send`,
  // which must not fail for its caller.
  if (std::error_code e = file.append(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)))
    log::defaultLog().log(log::Level::Error, "Cannot write %{public}s: %{public}s",
                          {file.path().string(), e.message()});
}

class JsonLinesAnalyticsReporter final : public AnalyticsReporter {
 public:
  explicit JsonLinesAnalyticsReporter(std::filesystem::path path) : file_(std::move(path), kMaxFileBytes) {}

  void send(std::string_view eventName, const Fields& fields) override {
    nlohmann::json line = toJson(AnalyticsEvent{std::string(eventName), fields});
    // Added after `toJson`, beside "event" and "fields", so it cannot collide with a caller's
    // field named "time".
    line["time"] = secondsSince1970();
    appendOrLog(file_, line);
  }

 private:
  JsonLinesFile file_;
};

class JsonLinesEventStore final : public EventStore {
 public:
  explicit JsonLinesEventStore(std::filesystem::path path) : file_(std::move(path), kMaxFileBytes) {}

  void append(std::string_view stream, const nlohmann::json& record) override {
    // A braced list of pairs that each start with a string becomes a JSON object, so `record` is
    // nested whole under its own key.
    appendOrLog(file_, {{"time", secondsSince1970()}, {"stream", stream}, {"record", record}});
  }

 private:
  JsonLinesFile file_;
};

}  // namespace

AnalyticsReporter& AnalyticsReporter::current() {
  auto& platform = Platform::current();
  // The lambda builds the file backend only when a reporter is needed and none was provided. The
  // returned reference relies on the Platform keeping the object alive.
  return *platform.shared<AnalyticsReporter>(
      [&] { return new JsonLinesAnalyticsReporter(platform.paths().stateHome / "analytics.jsonl"); });
}

EventStore& EventStore::current() {
  auto& platform = Platform::current();
  // Same scheme as the reporter, with its own file, so the two rotate independently.
  return *platform.shared<EventStore>(
      [&] { return new JsonLinesEventStore(platform.paths().stateHome / "events.jsonl"); });
}

}  // namespace platform::analytics
