#pragma once
// The call site a log entry records: `platform::log::SourceLocation::current()` as a
// default argument captures the caller's file, line and function.
//
// It is the standard library's source_location wherever the compiler supports it; older
// clang releases (used for the fuzz builds) lack the builtin the standard header needs,
// and get an equivalent made of the older builtins.

#if defined(__clang__) && __clang_major__ < 15
#include <cstdint>

namespace platform::log {

class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          uint_least32_t line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) noexcept {
    SourceLocation s;
    s.file_ = file;
    s.line_ = line;
    s.function_ = function;
    return s;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr uint_least32_t line() const noexcept { return line_; }
  constexpr uint_least32_t column() const noexcept { return 0; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* file_ = "";
  uint_least32_t line_ = 0;
  const char* function_ = "";
};

}  // namespace platform::log
#else
#include <source_location>

namespace platform::log {
using SourceLocation = std::source_location;
}  // namespace platform::log
#endif
