// The systemd journal sink (built when libsystemd is available).
#include <sys/uio.h>
#include <unistd.h>

#include <systemd/sd-journal.h>

#include "platform/log/Sinks.h"

namespace platform::log {

namespace {

constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

class JournalSink final : public Sink {
 public:
  void write(const Record& record) override {
    // The iovecs below only point into these strings, so the strings have to stay alive and
    // unchanged until the send returns.
    std::vector<std::string> fields = journalFields(record);
    std::vector<iovec> iov;
    iov.reserve(fields.size());
    // Taken by reference: a copy would die with each iteration and leave its iovec pointing at a
    // dead string.
    for (auto& f : fields) iov.push_back(iovec{f.data(), f.size()});
    sd_journal_sendv(iov.data(), int(iov.size()));
  }
};

}  // namespace

std::shared_ptr<Sink> makeJournalSink() {
  if (::access(kJournalSocket, F_OK) != 0) return nullptr;
  return std::make_shared<JournalSink>();
}

}  // namespace platform::log
