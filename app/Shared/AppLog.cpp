/*
 * Sends log lines and signposts to the platform logger under one subsystem and category. Both log
 * methods map the level, return early when it is disabled, and print the message or, if it is
 * empty, the place of the call; they differ in how the message is marked for privacy. An interval
 * is a begin mark plus a closure that the caller runs to write the end mark. Copies of that
 * closure share one flag, which tells a first end from a repeated one.
 */
#include "app/Shared/AppLog.h"

#include <atomic>

#include "platform/core/Platform.h"

namespace mendrel {

namespace plog = platform::log;

namespace {

constexpr const char* kSubsystem = "com.velmora.mendrel";
constexpr const char* kCategory = "app";

plog::Level platformLevel(LogLevel level) {
  switch (level) {
    case LogLevel::Default: return plog::Level::Default;
    case LogLevel::Info: return plog::Level::Info;
    case LogLevel::Debug: return plog::Level::Debug;
    case LogLevel::Error: return plog::Level::Error;
  }
  // Reached only by a value outside the enumerators.
  return plog::Level::Default;
}

// The compiler names a function with its return type, qualifiers, parameter types,
// template bindings and enclosing lambdas ("void QxIndexer::search(int) const::<lambda()>");
// the log shows the bare name of the enclosing function with "()" ("search()").
std::string bareFunctionName(std::string_view full) {
  std::string_view s = full;
  // The bindings go first, since behind them the closing '>' of a lambda would not be the last
  // character.
  if (size_t with = s.find(" [with "); with != std::string_view::npos) s = s.substr(0, with);
  // Each pass peels off the innermost lambda. A trailing '>' that belongs to no lambda returns the
  // full name unchanged.
  while (!s.empty() && s.back() == '>') {
    size_t lambda = s.rfind("::<lambda");
    if (lambda == std::string_view::npos) return std::string(full);
    s = s.substr(0, lambda);
  }
  // Starting from the last ')' skips qualifiers such as " const".
  size_t close = s.rfind(')');
  if (close == std::string_view::npos) return std::string(full);
  int depth = 0;
  size_t open = std::string_view::npos;
  // Counting depth finds the '(' that opens the parameter list: in "f(void (*)(int))" the inner
  // pairs cancel out and the scan stops right after "f".
  for (size_t i = close + 1; i-- > 0;) {
    if (s[i] == ')') ++depth;
    else if (s[i] == '(' && --depth == 0) {
      open = i;
      break;
    }
  }
  if (open == std::string_view::npos || open == 0) return std::string(full);
  std::string_view head = s.substr(0, open);
  // The name starts after the last "::" or blank outside template brackets.
  size_t start = 0;
  // The scan runs backwards, so '>' enters brackets and '<' leaves them. For "void put<a::b>" the
  // inner "::" is passed over and the name is "put<a::b>".
  int angle = 0;
  for (size_t i = head.size(); i-- > 0;) {
    char c = head[i];
    if (c == '>') ++angle;
    else if (c == '<') --angle;
    else if (angle == 0 && c == ' ') {
      start = i + 1;
      break;
    } else if (angle == 0 && c == ':' && i > 0 && head[i - 1] == ':') {
      start = i + 1;
      break;
    }
  }
  std::string_view name = head.substr(start);
  if (name.empty()) return std::string(full);
  return std::string(name) + "()";
}

struct IntervalState {
  uint64_t id;
  // Atomic, as copies of the closure may run on different threads.
  std::atomic<bool> open{true};
  explicit IntervalState(uint64_t i) : id(i) {}
};

}  // namespace

// Returns string literals, so the pointer that `beginInterval` captures stays valid for good.
const char* AppLog::name(SignpostName n) {
  switch (n) {
    case SignpostName::AppLaunch: return "AppLaunch";
    case SignpostName::PrefPaneLaunch: return "PrefPaneLaunch";
    case SignpostName::Search: return "Search";
  }
  return "";
}

AppLog& AppLog::shared() {
  return *platform::Platform::current().shared<AppLog>([] { return std::make_shared<AppLog>(); });
}

AppLog::AppLog() : logger_(kSubsystem, kCategory) {}

bool AppLog::isEnabled(LogLevel level) const { return logger_.isEnabled(platformLevel(level)); }

void AppLog::log(std::string_view message, LogLevel level, platform::log::SourceLocation where) const {
  plog::Level l = platformLevel(level);
  // Tested before the arguments are built, which spares a disabled level the parsing of the
  // function name.
  if (!logger_.isEnabled(l)) return;
  if (!message.empty()) {
    // The message is passed as an argument, not as the format, so a '%' in it prints as it is.
    logger_.log(l, "%{public}s", {message}, where);
  } else {
    logger_.log(l, "%{public}s:%ld %{public}s %{public}s",
                {where.file_name(), long(where.line()), bareFunctionName(where.function_name()), message},
                where);
  }
}

void AppLog::logPrivate(std::string_view message, LogLevel level, platform::log::SourceLocation where) const {
  plog::Level l = platformLevel(level);
  if (!logger_.isEnabled(l)) return;
  if (!message.empty()) {
    logger_.log(l, "%{private}s", {message}, where);
  } else {
    // File and function carry no privacy mark here, so the platform's default decides whether they
    // show.
    logger_.log(l, "%s:%ld %s %{private}s",
                {where.file_name(), long(where.line()), bareFunctionName(where.function_name()), message},
                where);
  }
}

void AppLog::emitEvent(SignpostName n, std::string_view message) {
  if (!logger_.signpostsEnabled()) return;
  logger_.signpost(plog::Kind::SignpostEvent, name(n), plog::kExclusiveSignpostID, "%{public}s", {message});
}

AppLog::EndInterval AppLog::beginInterval(SignpostName n, std::string_view message) {
  const char* signpost = name(n);
  if (logger_.signpostsEnabled())
    logger_.signpost(plog::Kind::SignpostBegin, signpost, plog::kExclusiveSignpostID, "%{public}s",
                     {message});
  // Keeps the id used for the begin mark, because both marks need the same id to pair up.
  auto state = std::make_shared<IntervalState>(plog::kExclusiveSignpostID);
  // The end keeps a copy of the logger, so it stays usable after this AppLog is gone.
  return [logger = logger_, signpost, state](std::string_view endMessage) {
    // Comes before the flag is touched: an end that runs while signposts are off does not use up
    // the interval.
    if (!logger.signpostsEnabled()) return;
    // `exchange` returns the old value, so only the first call sees true, even when two threads
    // end the interval at once.
    if (!state->open.exchange(false)) {
      logger.signpost(plog::Kind::SignpostEnd, signpost, state->id, "[Error] Interval already ended");
      return;
    }
    logger.signpost(plog::Kind::SignpostEnd, signpost, state->id, "%{public}s", {endMessage});
  };
}

}  // namespace mendrel
