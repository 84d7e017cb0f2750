/*
 * Appends signposts to a JSON array on disk by overwriting its tail at a remembered offset.
 * `write` turns the record into JSON before it takes the lock, opens the file on first use and
 * then places the event with `writeAll`. `fd_`, `first_` and `end_` describe the file between
 * calls and change only under the mutex. Any failure goes through `fail`, which sets `failed_` for
 * good.
 */
#include "platform/log/TraceWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/runtime/Executor.h"

namespace platform::log {

namespace {

bool writeAll(int fd, const std::string& text, off_t offset) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::pwrite(fd, p, left, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= size_t(n);
    offset += n;
  }
  return true;
}

int64_t nowMicros() {
  // Without an installed runtime there is no clock to ask, so the event gets timestamp 0.
  if (!runtime::isInstalled()) return 0;
  return std::chrono::duration_cast<std::chrono::microseconds>(runtime::monotonicNow().time_since_epoch())
      .count();
}

}  // namespace

TraceWriter::TraceWriter(std::filesystem::path path) : path_(std::move(path)) {}

TraceWriter::~TraceWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::string TraceWriter::eventJSON(const Record& record, int64_t timestampMicros, long pid) {
  const char* phase = record.kind == Kind::SignpostEvent   ? "i"
                      : record.kind == Kind::SignpostBegin ? "b"
                                                           : "e";
  char id[32];
  std::snprintf(id, sizeof id, "0x%" PRIx64, record.signpostID);
  nlohmann::json event = {
      {"name", record.signpostName},
      {"cat", record.subsystem.empty() ? std::string("default") : record.subsystem},
      {"ph", phase},
      {"ts", timestampMicros},
      {"pid", pid},
      {"tid", record.threadID},
      {"id", id},
      {"args", {{"message", record.redacted}}},
  };
  if (record.kind == Kind::SignpostEvent) event["s"] = "t";  // an instant of its thread
  // Messages are not guaranteed to be UTF-8; bad bytes become U+FFFD instead of throwing.
  return event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// `error` is errno as the caller read it, so the close below cannot change what is reported.
void TraceWriter::fail(const char* what, int error) {
  failed_ = true;
  std::fprintf(stderr, "trace file %s: %s failed: %s; signposts are no longer traced\n", path_.c_str(), what,
               std::strerror(error));
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void TraceWriter::write(const Record& record) {
  if (record.kind == Kind::Message) return;
  // The time is taken before the lock, so events of different threads can land in the file out of
  // timestamp order.
  std::string event = eventJSON(record, nowMicros(), long(::getpid()));
  runtime::MutexLock lock(mutex_);
  if (failed_) return;
  if (fd_ < 0) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return fail("open", errno);
    if (!writeAll(fd_, "[\n]\n", 0)) return fail("write", errno);
    // Just past the "[", so the first event overwrites the "\n]\n" behind it.
    end_ = 1;
  }
  // The new event and a fresh closing bracket replace the old closing bracket.
  std::string text = (first_ ? "\n" : ",\n") + event;
  size_t eventEnd = text.size();
  text += "\n]\n";
  if (!writeAll(fd_, text, off_t(end_))) return fail("write", errno);
  // Counts the separator and the event but not the bracket. A first event of 50 bytes makes 51
  // with its newline and moves the offset from 1 to 52, where the next ",\n" goes.
  end_ += long(eventEnd);
  first_ = false;
}

}  // namespace platform::log
