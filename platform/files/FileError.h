#pragma once
// The errors of platform/files beyond errno: std::error_code values of the category
// "platform.files". Everything else is an errno value in std::generic_category().

#include <cerrno>
#include <system_error>

namespace platform::files {

enum class FileError {
  notRegularFile = 1,  // a FIFO, device, socket or directory where a file was wanted
  tooLarge = 2,        // more bytes than the caller's limit
};

const std::error_category& fileErrorCategory();

inline std::error_code make_error_code(FileError e) { return {static_cast<int>(e), fileErrorCategory()}; }

// The current errno as an error code.
inline std::error_code lastError() { return {errno, std::generic_category()}; }

}  // namespace platform::files

template <>
struct std::is_error_code_enum<platform::files::FileError> : std::true_type {};
