/*
 * Turns log data into the plain values the journal works with: a level into a syslog number and a
 * record into "NAME=value" strings. It also tells whether a descriptor is the journal's own
 * stream. `journalFields` relies on `syslogPriority` for its PRIORITY entry; no function keeps
 * state, so they can be called in any order.
 */
#include "platform/log/Sinks.h"

#include <sys/stat.h>

#include <charconv>
#include <cinttypes>
#include <cstdio>

namespace platform::log {

bool isJournalStream(int fd, std::string_view journalStream) {
  size_t colon = journalStream.find(':');
  if (colon == std::string_view::npos) return false;
  auto number = [](std::string_view text, uint64_t& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // from_chars stops at the first character it cannot use, so the end has to match too: "1234"
    // passes, while "12x" yields 12 but is refused for the leftover "x".
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
  };
  uint64_t device = 0, inode = 0;
  if (!number(journalStream.substr(0, colon), device) || !number(journalStream.substr(colon + 1), inode))
    return false;
  struct stat st {};
  return ::fstat(fd, &st) == 0 && uint64_t(st.st_dev) == device && uint64_t(st.st_ino) == inode;
}

int syslogPriority(Level level) {
  switch (level) {
    case Level::Debug: return 7;    // LOG_DEBUG
    case Level::Info: return 6;     // LOG_INFO
    case Level::Default: return 5;  // LOG_NOTICE
    case Level::Error: return 3;    // LOG_ERR
    case Level::Fault: return 2;    // LOG_CRIT
  }
  // Reached only by a value outside the enumerators, which then counts as Default.
  return 5;
}

std::vector<std::string> journalFields(const Record& record) {
  std::vector<std::string> f;
  std::string message;
  if (record.kind != Kind::Message) {
    const char* kind = record.kind == Kind::SignpostEvent   ? "event"
                       : record.kind == Kind::SignpostBegin ? "begin"
                                                            : "end";
    message = record.signpostName + " " + kind + ": ";
  }
  message += record.redacted;
  f.push_back("MESSAGE=" + message);
  f.push_back("PRIORITY=" + std::to_string(syslogPriority(record.level)));
  if (!record.subsystem.empty()) f.push_back("SUBSYSTEM=" + record.subsystem);
  if (!record.category.empty()) f.push_back("CATEGORY=" + record.category);
  f.push_back("CODE_FILE=" + record.file);
  f.push_back("CODE_LINE=" + std::to_string(record.line));
  f.push_back("CODE_FUNC=" + record.function);
  if (record.kind != Kind::Message) {
    // Large enough: "0x", at most 16 hex digits and the terminator take 19 bytes.
    char id[32];
    std::snprintf(id, sizeof id, "0x%" PRIx64, record.signpostID);
    f.push_back("SIGNPOST_NAME=" + record.signpostName);
    f.push_back(std::string("SIGNPOST_ID=") + id);
  }
  return f;
}

}  // namespace platform::log
