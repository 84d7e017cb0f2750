#pragma once
// The module's logger and signposter.
//
// Every message of the module goes through AppLog::shared() with one convention: a
// non-empty message is written as "%{public}s" with the whole message as its argument;
// an empty one writes the call site instead, as "%{public}s:%ld %{public}s %{public}s"
// (file, line, function, message). `logPrivate` is the same with the private forms
// ("%{private}s", and "%s:%ld %s %{private}s"), for messages that carry the user's data.
// Messages are built completely by the caller; they are never formats.
//
// The call site's function is written as its bare name with "()", e.g. a call inside
// `void QxIndexer::cancelSearchQuery()` (or a lambda in it) writes "cancelSearchQuery()".
//
// Signposts: `emitEvent` and `beginInterval` emit only while signposts are enabled, all
// with the platform's exclusive signpost id. `beginInterval` always returns an end
// operation; it may be called from any thread and outlives the AppLog safely. While
// signposts are enabled, its first call ends the interval with the given message and any
// later call emits an end signpost with "[Error] Interval already ended"; while they are
// disabled, calling it does nothing and leaves the interval open.
//
// Thread-safe: log and signpost from any thread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include "platform/log/SourceLocation.h"

#include "platform/log/Log.h"

namespace mendrel {

enum class LogLevel { Default, Info, Debug, Error };

class AppLog {
 public:
  enum class SignpostName { AppLaunch, PrefPaneLaunch, Search };
  static const char* name(SignpostName n);  // "AppLaunch", "PrefPaneLaunch", "Search"

  // The one instance of the installed platform, made on first use.
  static AppLog& shared();

  AppLog();
  virtual ~AppLog() = default;

  void log(std::string_view message, LogLevel level = LogLevel::Default,
           platform::log::SourceLocation where = platform::log::SourceLocation::current()) const;
  void logPrivate(std::string_view message, LogLevel level = LogLevel::Default,
                  platform::log::SourceLocation where = platform::log::SourceLocation::current()) const;

  // Whether a message of `level` reaches any sink: a caller may skip building a costly
  // message that nothing would write.
  bool isEnabled(LogLevel level) const;

  virtual void emitEvent(SignpostName name, std::string_view message);

  // Returns the interval's end operation; call it with the end message.
  using EndInterval = std::function<void(std::string_view)>;
  virtual EndInterval beginInterval(SignpostName name, std::string_view message);

  const platform::log::Logger& logger() const { return logger_; }

 private:
  platform::log::Logger logger_;  // subsystem "com.velmora.mendrel", category "app"
};

// Shorthands used throughout the module.
inline void appLog(std::string_view message, LogLevel level = LogLevel::Default,
                   platform::log::SourceLocation where = platform::log::SourceLocation::current()) {
  AppLog::shared().log(message, level, where);
}
inline bool appLogEnabled(LogLevel level) { return AppLog::shared().isEnabled(level); }
inline void appLogPrivate(std::string_view message, LogLevel level = LogLevel::Default,
                          platform::log::SourceLocation where = platform::log::SourceLocation::current()) {
  AppLog::shared().logPrivate(message, level, where);
}

// How a list reads in log lines: "[" + each element's description() joined by ", " + "]".
// Elements may be values or pointers.
template <class List>
std::string describeList(const List& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    if constexpr (requires { item->description(); }) out += item->description();
    else out += item.description();
  }
  return out + "]";
}

}  // namespace mendrel
