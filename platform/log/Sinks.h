#pragma once
// The persistent sinks of the unified log. Both write `Record::redacted`, never the
// full message, so private arguments stay out of files and the journal.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/Log.h"

namespace platform::log {

// One line per record on a file descriptor (stderr unless given), written with a single
// write(2) so lines of concurrent writers do not mix:
//   qximporter[1234] default com.velmora.mendrel:app: Indexing done.
//   qximporter[1234] error: notify_register_check returned error code 5
//   qximporter[1234] signpost com.velmora.mendrel:app: Search begin: Search query start.
// The descriptor is not owned.
class StderrSink final : public Sink {
 public:
  explicit StderrSink(int fd = 2);
  void write(const Record& record) override;

  // The line for `record` (ending in "\n") as `process`[`pid`] writes it.
  static std::string line(const Record& record, std::string_view process, long pid);

 private:
  int fd_;
};

// Whether `fd` is the stream that systemd connected to the journal: `journalStream`, the
// JOURNAL_STREAM variable ("<device>:<inode>"), names the file behind `fd`.
bool isJournalStream(int fd, std::string_view journalStream);

// The journal sink when a journal runs (its socket exists) and the build has libsystemd;
// null otherwise.
std::shared_ptr<Sink> makeJournalSink();

// The journal's syslog priority for a level.
int syslogPriority(Level level);

// The journal fields of one record, "NAME=value" each: MESSAGE, PRIORITY, SUBSYSTEM and
// CATEGORY (left out when empty), CODE_FILE, CODE_LINE, CODE_FUNC, and for signposts
// SIGNPOST_NAME and SIGNPOST_ID.
std::vector<std::string> journalFields(const Record& record);

}  // namespace platform::log
