// Built instead of Sink_journal.cpp when libsystemd is not available: no journal.
#include "platform/log/Sinks.h"

namespace platform::log {

std::shared_ptr<Sink> makeJournalSink() { return nullptr; }

}  // namespace platform::log
