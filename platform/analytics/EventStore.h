#pragma once
// The user-activity event store: streams of records that applications of this user
// give to it, kept on this machine only. The production backend appends each record as
// one JSON line to "events.jsonl" in the user's state directory (README.md gives the
// schema), rotated at 1 MiB.
//
// Records reach a stream through its source, looked up from the library:
//   auto source = EventStore::current().settings().searchTerms().source();
//   source->send(OvCorvaneSearchTerms{"blue", {}});
//
// `EventStore::current()` is the installed Platform's store; a test puts a
// `RecordingEventStore` in first (`RecordingEventStore::install()`). Giving a record
// never fails for the caller: a write error is logged by the backend and the record is
// dropped. Thread-safe.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/Mutex.h"

namespace platform::analytics {

// One result the user chose for a query of the settings search.
struct OvCorvaneSearchTermsSearchResultClickedOn {
  std::string bundleIDwithAnchor;
  std::string searchResultTitle;
  int64_t index = 0;
  bool operator==(const OvCorvaneSearchTermsSearchResultClickedOn&) const = default;
  // {bundleIDwithAnchor: "…", searchResultTitle: "…", index: 0}
  std::string description() const;
};

// One query of the settings search and the results chosen for it, in click order.
struct OvCorvaneSearchTerms {
  static constexpr const char* kStream = "Corvane.SearchTerms";

  std::string searchTerm;
  std::vector<OvCorvaneSearchTermsSearchResultClickedOn> searchResultsClickedOn;
  bool operator==(const OvCorvaneSearchTerms&) const = default;

  nlohmann::json toJson() const;
  // None for anything but the JSON form `toJson` writes.
  static std::optional<OvCorvaneSearchTerms> fromJson(const nlohmann::json& value);
};

class EventStore;

// Where records of one type go: the source of that type's stream.
template <class Record>
class EventSource {
 public:
  explicit EventSource(EventStore& store) : store_(store) {}
  void send(const Record& record);

 private:
  EventStore& store_;
};

template <class Record>
class EventStream {
 public:
  explicit EventStream(EventStore& store) : store_(store) {}
  std::string_view identifier() const { return Record::kStream; }
  std::shared_ptr<EventSource<Record>> source() const {
    return std::make_shared<EventSource<Record>>(store_);
  }

 private:
  EventStore& store_;
};

// The stream group of the settings application.
class SettingsStreamGroup {
 public:
  explicit SettingsStreamGroup(EventStore& store) : store_(store) {}
  EventStream<OvCorvaneSearchTerms> searchTerms() const { return EventStream<OvCorvaneSearchTerms>(store_); }

 private:
  EventStore& store_;
};

class EventStore {
 public:
  virtual ~EventStore() = default;

  // The installed Platform's store (the JSON-lines backend unless a test provided
  // another before the first use). It lives as long as the Platform.
  static EventStore& current();

  SettingsStreamGroup settings() { return SettingsStreamGroup(*this); }

  // Keeps one record of the stream.
  virtual void append(std::string_view stream, const nlohmann::json& record) = 0;
};

template <class Record>
void EventSource<Record>::send(const Record& record) {
  store_.append(Record::kStream, record.toJson());
}

// Keeps every record in memory, in the order given.
class RecordingEventStore final : public EventStore {
 public:
  static std::shared_ptr<RecordingEventStore> install();

  void append(std::string_view stream, const nlohmann::json& record) override;

  // The records of one stream, as given.
  std::vector<nlohmann::json> records(std::string_view stream) const;
  template <class Record>
  std::vector<Record> records() const {
    std::vector<Record> out;
    for (const auto& json : records(Record::kStream)) {
      if (auto record = Record::fromJson(json)) out.push_back(std::move(*record));
    }
    return out;
  }

 private:
  mutable runtime::Mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> records_ QX_GUARDED_BY(mutex_);
};

}  // namespace platform::analytics
