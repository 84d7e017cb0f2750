#pragma once
// The unified log.
//
// A Logger names a subsystem and a category (the platform's default log has neither).
// Each entry has a level, a printf-like format with typed arguments, the privacy of each
// argument and the call site. Formats understand %s, %d, %u, %ld, %lu, %lld, %llu, %f,
// %% and the privacy forms %{public}s / %{private}s (also with d, u, ld, lu). Plain %s
// is private, numbers are public, as on the platform we model.
//
// Sinks receive every entry whose level is enabled: a line on stderr, the systemd
// journal when one runs (subsystem and category as fields), and in tests a CaptureSink.
// Persistent sinks write private arguments as "<private>"; the capture sink keeps both
// the full and the redacted text.
//
// Signposts (events and interval begin/end) are entries of their own kind. When the
// platform setting "log.signposts" is on they are emitted, and with "log.traceFile" set
// they are also written to that file as Chrome trace events (JSON), which a trace viewer
// opens.
//
// Thread-safe: log from any thread. Each entry reaches every sink once, in the order the
// calling thread wrote it; entries of different threads interleave in no fixed order.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include "platform/log/SourceLocation.h"

#include "platform/runtime/Mutex.h"

namespace platform::log {

enum class Level { Debug, Info, Default, Error, Fault };

const char* levelName(Level level);  // "debug", "info", "default", "error", "fault"

// "debug", "info", "default" or "error"; anything else gives none.
std::optional<Level> parseLevel(std::string_view text);

struct Arg {
  std::variant<std::string, int64_t, uint64_t, double> value;
  // The privacy the argument was written with: Public or Private once a conversion of
  // the format used it (an unmarked %s counts as Private, an unmarked number as
  // Public); Unspecified for a surplus argument that no conversion used.
  enum class Privacy { Unspecified, Public, Private } privacy = Privacy::Unspecified;

  Arg(std::string s) : value(std::move(s)) {}             // NOLINT
  Arg(std::string_view s) : value(std::string(s)) {}      // NOLINT
  Arg(const char* s) : value(std::string(s ? s : "")) {}  // NOLINT
  Arg(int v) : value(int64_t(v)) {}                       // NOLINT
  Arg(long v) : value(int64_t(v)) {}                      // NOLINT
  Arg(long long v) : value(int64_t(v)) {}                 // NOLINT
  Arg(unsigned v) : value(uint64_t(v)) {}                 // NOLINT
  Arg(unsigned long v) : value(uint64_t(v)) {}            // NOLINT
  Arg(unsigned long long v) : value(uint64_t(v)) {}       // NOLINT
  Arg(double v) : value(v) {}                             // NOLINT
};

enum class Kind { Message, SignpostEvent, SignpostBegin, SignpostEnd };

struct Record {
  Kind kind = Kind::Message;
  std::string subsystem;  // empty for the default log
  std::string category;
  Level level = Level::Default;  // signposts are written at Default
  std::string format;
  std::vector<Arg> args;
  std::string message;       // the format rendered with every argument
  std::string redacted;      // the same with private arguments as "<private>"
  std::string signpostName;  // signposts only
  uint64_t signpostID = 0;   // signposts only
  std::string file;
  uint32_t line = 0;
  std::string function;   // the compiler's name of the calling function
  uint64_t threadID = 0;  // the kernel's thread id of the writer
};

// Renders `format` with `args`, setting each argument's privacy. Missing arguments
// render as empty text; surplus ones are ignored. A conversion it does not know is
// copied as it stands and uses no argument. Numbers keep their value whatever the
// conversion, except that a negative number under %u (%lu, %llu) shows as the unsigned
// number of that width, as printf would. Strings render as themselves under any
// conversion.
void render(std::string_view format, std::vector<Arg>& args, std::string& message, std::string& redacted);

class Sink {
 public:
  virtual ~Sink() = default;
  // Called from any thread, possibly from several at once.
  virtual void write(const Record& record) = 0;
};

// Keeps every record, for tests.
class CaptureSink final : public Sink {
 public:
  void write(const Record& record) override;
  std::vector<Record> records() const;
  // The full message texts of every record (signposts included, which are only written
  // while signposts are on), optionally only those of one subsystem ("" = default log).
  std::vector<std::string> messages() const;
  std::vector<std::string> messages(std::string_view subsystem) const;
  // Whether some message equals `text` exactly.
  bool contains(std::string_view text) const;
  void clear();

 private:
  mutable runtime::Mutex mutex_;
  std::vector<Record> records_ QX_GUARDED_BY(mutex_);
};

// The platform's fixed signpost id for intervals that do not overlap within one name.
inline constexpr uint64_t kExclusiveSignpostID = 0x51A7'0000'0000'0E01ull;

class Logger {
 public:
  Logger(std::string subsystem, std::string category);

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  bool isEnabled(Level level) const;
  bool signpostsEnabled() const;

  // Writes nothing (and renders nothing) when `level` is not enabled.
  void log(Level level, std::string_view format, std::vector<Arg> args = {},
           platform::log::SourceLocation where = platform::log::SourceLocation::current()) const;

  // Signposts; `kind` must not be Message. Written only while signposts are enabled.
  // `id` tells intervals of one name apart.
  void signpost(Kind kind, std::string_view name, uint64_t id, std::string_view format,
                std::vector<Arg> args = {},
                platform::log::SourceLocation where = platform::log::SourceLocation::current()) const;

 private:
  std::string subsystem_;
  std::string category_;
};

// The platform's default log: no subsystem, no category.
const Logger& defaultLog();

// Entries held back from the sinks, for work done ahead of its turn: while a Hold of a
// HeldLog lives on a thread, the entries that loggers write on that thread (messages
// and signposts of enabled levels, rendered as usual) go into the HeldLog instead of
// the sinks. `release()` later hands them to the installed service in the order they
// were written, each as it was (texts, level, call site, writing thread), so the work
// logs at its turn what it would have logged doing it then.
//
// Threading: a Hold belongs to the thread that made it and must end on that thread,
// before the thread goes on to other work (a scope without suspension points); Holds
// nest, the innermost holding. A HeldLog without a live Hold may be moved to and
// released on any thread; each entry is written once, by the first release that
// reaches it.
class HeldLog {
 public:
  class Hold {
   public:
    explicit Hold(HeldLog& log);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    std::vector<Record>* previous_;
  };

  HeldLog() = default;
  HeldLog(HeldLog&&) = default;
  HeldLog& operator=(HeldLog&&) = default;

  // Writes the first `count` held entries (all by default) and keeps the rest.
  void release(size_t count = SIZE_MAX);
  const std::vector<Record>& records() const { return records_; }

 private:
  std::vector<Record> records_;
};

class TraceWriter;

// The sinks of the installed platform and what they let through.
//
// The production service (`makeDefault`) is made on first use from the platform's
// settings: "log.level" (lowest level written: debug, info, default or error; default
// "default"), "log.stderr" (on unless "0"; off also when stderr is itself a stream into
// the journal and the journal sink writes), "log.journal" (on when a journal runs, unless
// "0"), "log.signposts" (off unless on) and "log.traceFile" (a file path; none by
// default). The platform's configuration notes (Platform::configurationNotes) are
// written first, at error level. A TestPlatform installs its own service instead (capture sink, every level).
// Without an installed platform, entries go to a stderr-only service at "default".
class LogService {
 public:
  struct Config {
    Level minimumLevel = Level::Default;
    bool signposts = false;
    std::string traceFile;  // empty: no trace file
  };

  // Reads "log.level", "log.signposts" and "log.traceFile"; `fallbackLevel` applies
  // when "log.level" is absent or not a level name.
  static Config configFromSettings(const std::map<std::string, std::string>& settings,
                                   Level fallbackLevel = Level::Default);

  // The production service for the installed platform's settings, with its sinks.
  static std::shared_ptr<LogService> makeDefault();

  // No sinks; Config{}.
  LogService();
  explicit LogService(Config config);
  ~LogService();
  LogService(const LogService&) = delete;
  LogService& operator=(const LogService&) = delete;

  // Replaces the level, signpost switch and trace file. A changed trace file path starts
  // a new file; the same path keeps the open one.
  void configure(Config config);
  void addSink(std::shared_ptr<Sink> sink);

  // Hands the record to every sink, and a signpost also to the trace file. Does not
  // filter: the Logger checks the level and the signpost switch before it renders.
  void write(const Record& record);

  bool isEnabled(Level level) const;
  bool signpostsEnabled() const;

 private:
  std::atomic<int> minimumLevel_;
  std::atomic<bool> signposts_;
  mutable runtime::Mutex mutex_;
  std::vector<std::shared_ptr<Sink>> sinks_ QX_GUARDED_BY(mutex_);
  std::shared_ptr<TraceWriter> trace_ QX_GUARDED_BY(mutex_);
};

// The installed platform's service.
LogService& service();

}  // namespace platform::log
