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
// Signposts: `emitEvent` and `beginInterval` emit only while signposts are enabled; an
// interval's end operation ends it once, and a second call emits "[Error] Interval already
// ended".

#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "platform/log/Log.h"

enum class LogLevel { Default, Info, Debug, Error };

class AppLog {
 public:
  enum class SignpostName { AppLaunch, PrefPaneLaunch, Search };
  static const char* name(SignpostName n);  // "AppLaunch", "PrefPaneLaunch", "Search"

  // The one instance of the process, made on first use.
  static AppLog& shared();

  AppLog();
  virtual ~AppLog() = default;

  void log(std::string_view message, LogLevel level = LogLevel::Default,
           std::source_location where = std::source_location::current()) const;
  void logPrivate(std::string_view message, LogLevel level = LogLevel::Default,
                  std::source_location where = std::source_location::current()) const;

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
                   std::source_location where = std::source_location::current()) {
  AppLog::shared().log(message, level, where);
}
inline void appLogPrivate(std::string_view message, LogLevel level = LogLevel::Default,
                          std::source_location where = std::source_location::current()) {
  AppLog::shared().logPrivate(message, level, where);
}
