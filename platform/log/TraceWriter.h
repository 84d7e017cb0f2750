#pragma once
// Writes signposts to a file as Chrome trace events, which a trace viewer opens.
//
// The file is one JSON array that stays valid after every event: each event is written
// over the closing bracket together with a new one, in a single write, so a process that
// ends without closing the file still leaves a readable trace. The file is created (or
// emptied) at the first event. An event signpost becomes an instant event ("i"), an
// interval begin and end become async events ("b", "e") whose id is the signpost id; each
// has name, cat (the subsystem, "default" for the default log), ts (microseconds of the
// runtime's monotonic clock), pid, tid and args.message (the redacted message).
//
// Thread-safe; writes are serialized. When the file cannot be opened or written, that is
// reported once on stderr and every later event is dropped.

#include <filesystem>
#include <string>

#include "platform/log/Log.h"
#include "platform/runtime/Mutex.h"

namespace platform::log {

class TraceWriter {
 public:
  explicit TraceWriter(std::filesystem::path path);
  ~TraceWriter();
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes a signpost record; other records are ignored.
  void write(const Record& record);

  // The JSON text of the event for a signpost record.
  static std::string eventJSON(const Record& record, int64_t timestampMicros, long pid);

 private:
  void fail(const char* what, int error) QX_REQUIRES(mutex_);

  std::filesystem::path path_;
  runtime::Mutex mutex_;
  int fd_ QX_GUARDED_BY(mutex_) = -1;
  bool failed_ QX_GUARDED_BY(mutex_) = false;
  bool first_ QX_GUARDED_BY(mutex_) = true;
  long end_ QX_GUARDED_BY(mutex_) = 0;  // offset of the text after the last event ("\n]\n")
};

}  // namespace platform::log
