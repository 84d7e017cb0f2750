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
// Thread-safe: log from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::log {

enum class Level { Debug, Info, Default, Error, Fault };

const char* levelName(Level level);  // "debug", "info", "default", "error", "fault"

struct Arg {
  std::variant<std::string, int64_t, uint64_t, double> value;
  // How the format marked the argument; filled in by the logger when it formats.
  enum class Privacy { Unspecified, Public, Private } privacy = Privacy::Unspecified;

  Arg(std::string s) : value(std::move(s)) {}              // NOLINT
  Arg(std::string_view s) : value(std::string(s)) {}       // NOLINT
  Arg(const char* s) : value(std::string(s)) {}            // NOLINT
  Arg(int v) : value(int64_t(v)) {}                        // NOLINT
  Arg(long v) : value(int64_t(v)) {}                       // NOLINT
  Arg(long long v) : value(int64_t(v)) {}                  // NOLINT
  Arg(unsigned v) : value(uint64_t(v)) {}                  // NOLINT
  Arg(unsigned long v) : value(uint64_t(v)) {}             // NOLINT
  Arg(unsigned long long v) : value(uint64_t(v)) {}        // NOLINT
  Arg(double v) : value(v) {}                              // NOLINT
};

enum class Kind { Message, SignpostEvent, SignpostBegin, SignpostEnd };

struct Record {
  Kind kind = Kind::Message;
  std::string subsystem;  // empty for the default log
  std::string category;
  Level level = Level::Default;
  std::string format;
  std::vector<Arg> args;
  std::string message;   // the format rendered with every argument
  std::string redacted;  // the same with private arguments as "<private>"
  std::string signpostName;  // signposts only
  uint64_t signpostID = 0;   // signposts only
  std::string file;
  uint32_t line = 0;
  std::string function;
  uint64_t threadID = 0;
};

// Renders `format` with `args`, setting each argument's privacy. Missing arguments
// render as empty text; surplus ones are ignored.
void render(std::string_view format, std::vector<Arg>& args, std::string& message,
            std::string& redacted);

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

// Keeps every record, for tests.
class CaptureSink final : public Sink {
 public:
  void write(const Record& record) override;
  std::vector<Record> records() const;
  // The full message texts, optionally only those of one subsystem ("" = default log).
  std::vector<std::string> messages() const;
  std::vector<std::string> messages(std::string_view subsystem) const;
  // Whether some message equals `text` exactly.
  bool contains(std::string_view text) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

class Logger {
 public:
  Logger(std::string subsystem, std::string category);

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  bool isEnabled(Level level) const;
  bool signpostsEnabled() const;

  void log(Level level, std::string_view format, std::vector<Arg> args = {},
           std::source_location where = std::source_location::current()) const;

  // Signposts. `id` tells intervals of one name apart.
  void signpost(Kind kind, std::string_view name, uint64_t id, std::string_view format,
                std::vector<Arg> args = {},
                std::source_location where = std::source_location::current()) const;

 private:
  std::string subsystem_;
  std::string category_;
};

// The platform's default log: no subsystem, no category.
const Logger& defaultLog();

// The sinks of the installed platform. Made on first use from its settings:
// "log.stderr" (default on; "0" turns it off), "log.journal" (default on when a
// journal runs), "log.level" (lowest level written: debug, info, default or error;
// default "debug" for the capture sink and "info" otherwise), "log.signposts",
// "log.traceFile".
class LogService {
 public:
  LogService();
  ~LogService();
  void addSink(std::shared_ptr<Sink> sink);
  void write(const Record& record);
  bool isEnabled(Level level) const;
  bool signpostsEnabled() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

LogService& service();

}  // namespace platform::log
