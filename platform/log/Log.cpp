/*
 * Turns a logging call into a Record and hands it to the current service, which passes it to its
 * sinks. A Logger first asks service() whether the entry is wanted, then makeRecord renders the
 * full and the redacted text, and deliver either parks the record in the innermost HeldLog of the
 * thread or writes it at once. The level and signpost switches are atomics read without the lock,
 * while the mutex guards the sink list and the trace writer. LogService::write does no filtering,
 * so whoever builds a Record must check the switches first.
 */
#include "platform/log/Log.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "platform/core/Platform.h"
#include "platform/log/Sinks.h"
#include "platform/log/TraceWriter.h"

namespace platform::log {

const char* levelName(Level level) {
  switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Default: return "default";
    case Level::Error: return "error";
    case Level::Fault: return "fault";
  }
  return "default";
}

std::optional<Level> parseLevel(std::string_view text) {
  if (text == "debug") return Level::Debug;
  if (text == "info") return Level::Info;
  if (text == "default") return Level::Default;
  if (text == "error") return Level::Error;
  return std::nullopt;
}

// ---- Rendering

namespace {

constexpr std::string_view kPrivate = "<private>";

// The text follows the type held in the argument and the conversion letter only adjusts it, so a
// format that does not fit its argument still prints the value held.
std::string numberText(const Arg& arg, char conversion, int longs) {
  char buf[400];  // room for any double under %f
  if (const auto* s = std::get_if<std::string>(&arg.value)) return *s;
  if (conversion == 'f') {
    double d = 0;
    if (const auto* i = std::get_if<int64_t>(&arg.value)) d = double(*i);
    else if (const auto* u = std::get_if<uint64_t>(&arg.value)) d = double(*u);
    else d = std::get<double>(arg.value);
    std::snprintf(buf, sizeof buf, "%f", d);
    return buf;
  }
  if (const auto* i = std::get_if<int64_t>(&arg.value)) {
    // Only negatives need the wrap: -1 becomes 4294967295 with no l and 18446744073709551615 with
    // one or two, while a large positive value keeps all its digits even under a plain %u.
    if (conversion == 'u' && *i < 0) {
      uint64_t u = longs == 0 ? uint64_t(uint32_t(*i)) : uint64_t(*i);
      std::snprintf(buf, sizeof buf, "%" PRIu64, u);
    } else {
      std::snprintf(buf, sizeof buf, "%" PRId64, *i);
    }
    return buf;
  }
  if (const auto* u = std::get_if<uint64_t>(&arg.value)) {
    std::snprintf(buf, sizeof buf, "%" PRIu64, *u);
    return buf;
  }
  // Only a double is left here, so the get cannot throw; 1.5 under %d comes out as 1.500000
  // instead of being cut to 1.
  std::snprintf(buf, sizeof buf, "%f", std::get<double>(arg.value));
  return buf;
}

}  // namespace

// One pass over the format fills both texts: literal() adds the same characters to each, and they
// part only at a private argument.
void render(std::string_view format, std::vector<Arg>& args, std::string& message, std::string& redacted) {
  message.clear();
  redacted.clear();
  size_t next = 0;
  const size_t n = format.size();
  size_t i = 0;
  auto literal = [&](std::string_view text) {
    message.append(text);
    redacted.append(text);
  };
  while (i < n) {
    size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      literal(format.substr(i));
      break;
    }
    literal(format.substr(i, percent - i));
    i = percent + 1;
    if (i < n && format[i] == '%') {
      literal("%");
      ++i;
      continue;
    }
    auto privacy = Arg::Privacy::Unspecified;
    if (i < n && format[i] == '{') {
      size_t close = format.find('}', i);
      // Without a closing brace the word is empty, which matches neither form, so "%{public" is
      // copied through to the end of the format.
      std::string_view word =
          close == std::string_view::npos ? std::string_view() : format.substr(i + 1, close - i - 1);
      if (word == "public") {
        privacy = Arg::Privacy::Public;
      } else if (word == "private") {
        privacy = Arg::Privacy::Private;
      } else {
        // Not a privacy form: keep the text as written.
        size_t stop = close == std::string_view::npos ? n : close + 1;
        literal(format.substr(percent, stop - percent));
        i = stop;
        continue;
      }
      i = close + 1;
    }
    int longs = 0;
    while (i < n && format[i] == 'l' && longs < 2) {
      ++longs;
      ++i;
    }
    char conversion = i < n ? format[i] : '\0';
    bool known = ((conversion == 'd' || conversion == 'u')) || (conversion == 's' && longs == 0) ||
                 (conversion == 'f' && longs <= 1);
    if (!known) {
      size_t stop = i < n ? i + 1 : n;
      // Copies from the percent sign through the unknown character, so %5d gives "%5" here and the
      // d follows as literal text on the next pass.
      literal(format.substr(percent, stop - percent));
      i = stop;
      continue;
    }
    ++i;
    if (next >= args.size()) continue;  // a missing argument renders empty
    Arg& arg = args[next++];
    if (privacy == Arg::Privacy::Unspecified)
      privacy = conversion == 's' ? Arg::Privacy::Private : Arg::Privacy::Public;
    arg.privacy = privacy;
    std::string text = numberText(arg, conversion, longs);
    message += text;
    // An empty private argument also shows the marker, so the redacted text does not reveal that
    // it was empty.
    redacted += privacy == Arg::Privacy::Private ? kPrivate : std::string_view(text);
  }
}

// ---- CaptureSink

void CaptureSink::write(const Record& record) {
  runtime::MutexLock lock(mutex_);
  records_.push_back(record);
}

// The copy is complete before the lock is released, so callers can walk it while other threads go
// on writing.
std::vector<Record> CaptureSink::records() const {
  runtime::MutexLock lock(mutex_);
  return records_;
}

std::vector<std::string> CaptureSink::messages() const {
  runtime::MutexLock lock(mutex_);
  std::vector<std::string> out;
  out.reserve(records_.size());
  for (const auto& r : records_) out.push_back(r.message);
  return out;
}

std::vector<std::string> CaptureSink::messages(std::string_view subsystem) const {
  runtime::MutexLock lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : records_)
    if (r.subsystem == subsystem) out.push_back(r.message);
  return out;
}

bool CaptureSink::contains(std::string_view text) const {
  runtime::MutexLock lock(mutex_);
  for (const auto& r : records_)
    if (r.message == text) return true;
  return false;
}

void CaptureSink::clear() {
  runtime::MutexLock lock(mutex_);
  records_.clear();
}

// ---- Logger

namespace {

// Runs on the logging thread, before any holding back, so the thread id and call site stay those
// of the writer even when a HeldLog releases the record elsewhere.
Record makeRecord(const Logger& logger, Kind kind, Level level, std::string_view format,
                  std::vector<Arg> args, const platform::log::SourceLocation& where) {
  Record r;
  r.kind = kind;
  r.subsystem = logger.subsystem();
  r.category = logger.category();
  r.level = level;
  r.format = std::string(format);
  r.args = std::move(args);
  render(r.format, r.args, r.message, r.redacted);
  r.file = where.file_name();
  r.line = where.line();
  r.function = where.function_name();
  r.threadID = static_cast<uint64_t>(::gettid());
  return r;
}

// The records of the innermost live Hold on this thread, if any.
thread_local std::vector<Record>* heldRecords = nullptr;

// A held record has already passed the level check; release() does not check again, so a level
// raised in between does not drop it.
void deliver(LogService& s, Record&& r) {
  if (heldRecords != nullptr) {
    heldRecords->push_back(std::move(r));
    return;
  }
  s.write(r);
}

}  // namespace

// The previous target is saved before it is replaced, which lets Holds nest: the inner destructor
// puts the outer log back. The thread keeps the address of this log's own vector, so the log must
// outlive the Hold.
HeldLog::Hold::Hold(HeldLog& log) : previous_(heldRecords) { heldRecords = &log.records_; }

HeldLog::Hold::~Hold() { heldRecords = previous_; }

void HeldLog::release(size_t count) {
  count = std::min(count, records_.size());
  if (count == 0) return;
  // The entries leave records_ before the first write, so a second release finds them gone even if
  // a sink throws. With three held and a count of 1, the first moves out and two stay.
  std::vector<Record> records;
  if (count == records_.size()) {
    records.swap(records_);
  } else {
    records.assign(std::make_move_iterator(records_.begin()),
                   std::make_move_iterator(records_.begin() + ptrdiff_t(count)));
    records_.erase(records_.begin(), records_.begin() + ptrdiff_t(count));
  }
  LogService& s = service();
  // Bypasses deliver(), or a Hold alive on the releasing thread would catch the entries again.
  for (const Record& r : records) s.write(r);
}

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

bool Logger::isEnabled(Level level) const { return service().isEnabled(level); }

bool Logger::signpostsEnabled() const { return service().signpostsEnabled(); }

void Logger::log(Level level, std::string_view format, std::vector<Arg> args,
                 platform::log::SourceLocation where) const {
  LogService& s = service();
  if (!s.isEnabled(level)) return;
  deliver(s, makeRecord(*this, Kind::Message, level, format, std::move(args), where));
}

void Logger::signpost(Kind kind, std::string_view name, uint64_t id, std::string_view format,
                      std::vector<Arg> args, platform::log::SourceLocation where) const {
  if (kind == Kind::Message) return;
  LogService& s = service();
  if (!s.signpostsEnabled()) return;
  // The level is a label here: only the signpost switch decides, so a minimum level of error does
  // not silence signposts.
  Record r = makeRecord(*this, kind, Level::Default, format, std::move(args), where);
  r.signpostName = std::string(name);
  r.signpostID = id;
  deliver(s, std::move(r));
}

const Logger& defaultLog() {
  static const Logger log("", "");
  return log;
}

// ---- LogService

namespace {

// An absent or unrecognised value is not off, which keeps stderr and journal output on by default;
// settingIsOn leans the other way and takes both as not on.
bool settingIsOff(const std::optional<std::string>& v) {
  return v && (*v == "0" || *v == "false" || *v == "no" || *v == "off");
}

bool settingIsOn(const std::map<std::string, std::string>& settings, const char* key) {
  auto it = settings.find(key);
  if (it == settings.end()) return false;
  const std::string& v = it->second;
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

}  // namespace

LogService::Config LogService::configFromSettings(const std::map<std::string, std::string>& settings,
                                                  Level fallbackLevel) {
  Config c;
  c.minimumLevel = fallbackLevel;
  if (auto it = settings.find("log.level"); it != settings.end())
    c.minimumLevel = parseLevel(it->second).value_or(fallbackLevel);
  c.signposts = settingIsOn(settings, "log.signposts");
  if (auto it = settings.find("log.traceFile"); it != settings.end()) c.traceFile = it->second;
  return c;
}

std::shared_ptr<LogService> LogService::makeDefault() {
  Platform& p = Platform::current();
  auto s = std::make_shared<LogService>(configFromSettings(p.settings()));
  std::shared_ptr<Sink> journal;
  if (!settingIsOff(p.setting("log.journal"))) journal = makeJournalSink();
  // Under systemd, stderr may itself be a stream into the journal: then the journal sink
  // alone writes each record (with its fields), so that no line comes twice.
  const char* stream = std::getenv("JOURNAL_STREAM");
  bool stderrIsJournal = stream != nullptr && isJournalStream(STDERR_FILENO, stream);
  if (!settingIsOff(p.setting("log.stderr")) && !(journal && stderrIsJournal))
    s->addSink(std::make_shared<StderrSink>());
  if (journal) s->addSink(std::move(journal));
  // Written straight to s, because a Logger would call service(), whose factory is what runs this
  // function.
  for (const std::string& note : p.configurationNotes())
    if (s->isEnabled(Level::Error))
      s->write(makeRecord(defaultLog(), Kind::Message, Level::Error, "%{public}s", {note},
                          platform::log::SourceLocation::current()));
  return s;
}

LogService::LogService() : LogService(Config{}) {}

LogService::LogService(Config config) : minimumLevel_(int(Level::Default)), signposts_(false) {
  configure(std::move(config));
}

LogService::~LogService() = default;

void LogService::configure(Config config) {
  // Declared outside the locked block so that, if this is the last reference, the old writer is
  // destroyed after the mutex is released.
  std::shared_ptr<TraceWriter> old;
  {
    runtime::MutexLock lock(mutex_);
    minimumLevel_.store(int(config.minimumLevel), std::memory_order_relaxed);
    signposts_.store(config.signposts, std::memory_order_relaxed);
    if (config.traceFile.empty()) {
      old = std::move(trace_);
    } else if (!trace_ || trace_->path() != config.traceFile) {
      old = std::move(trace_);
      trace_ = std::make_shared<TraceWriter>(config.traceFile);
    }
  }
}

void LogService::addSink(std::shared_ptr<Sink> sink) {
  if (!sink) return;
  runtime::MutexLock lock(mutex_);
  sinks_.push_back(std::move(sink));
}

// Sinks and trace writer are copied under the lock and called without it, so a slow sink does not
// keep the mutex from other threads. The copies also keep a writer alive that configure() replaces
// meanwhile.
void LogService::write(const Record& record) {
  std::vector<std::shared_ptr<Sink>> sinks;
  std::shared_ptr<TraceWriter> trace;
  {
    runtime::MutexLock lock(mutex_);
    sinks = sinks_;
    if (record.kind != Kind::Message) trace = trace_;
  }
  if (trace) trace->write(record);
  for (const auto& sink : sinks) sink->write(record);
}

bool LogService::isEnabled(Level level) const {
  // Relies on the enum running from Debug up to Fault: at a minimum of Default (2), Info (1) is
  // refused and Error (3) passes.
  return int(level) >= minimumLevel_.load(std::memory_order_relaxed);
}

bool LogService::signpostsEnabled() const { return signposts_.load(std::memory_order_relaxed); }

LogService& service() {
  if (!Platform::isInstalled()) {
    // Before a platform is installed (or after it is gone) entries still reach stderr.
    static LogService* fallback = [] {
      // Never deleted, so entries logged during static destruction still find a service.
      auto* s = new LogService(LogService::Config{});
      s->addSink(std::make_shared<StderrSink>());
      return s;
    }();
    return *fallback;
  }
  return *Platform::current().shared<LogService>([] { return LogService::makeDefault(); });
}

}  // namespace platform::log
