#pragma once
// Reading files the system does not own (bundles, other processes' files, configuration).
//
// Opening never blocks: the descriptor is opened with O_NONBLOCK, so a FIFO or a device
// in a file's place opens at once, and then `fstat` on that descriptor must show a
// regular file (FileError::notRegularFile otherwise); what is checked is what is read,
// whatever is swapped in at the path meanwhile. With Links::DontFollow a link as the
// last component is refused (ELOOP). Reads stop at the caller's size limit
// (FileError::tooLarge): a file that grows meanwhile is never read past it.
//
// Errors are error codes: errno values, or the FileError ones. Thread-safe.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

#include "platform/files/FileError.h"
#include "platform/files/UniqueFd.h"

namespace platform::files {

enum class Links { Follow, DontFollow };

// Opens a regular file for reading (see above). An invalid descriptor on failure.
UniqueFd openForReading(const std::filesystem::path& path, Links links, std::error_code& error);
// The same for `name` inside the open directory `directory`.
UniqueFd openForReading(int directory, const char* name, Links links, std::error_code& error);

// Reads the rest of `fd` into `out` (replacing what it held), at most `maxBytes`.
std::error_code readAll(int fd, uint64_t maxBytes, std::string& out);
// Reads the rest of `fd` into `buffer`; `count` is what was read. A file with more
// than fits is FileError::tooLarge. For secrets: nothing is copied anywhere else.
std::error_code readInto(int fd, std::span<char> buffer, size_t& count);

// openForReading and readAll in one.
std::error_code readFile(const std::filesystem::path& path, uint64_t maxBytes, std::string& out,
                         Links links = Links::Follow);

}  // namespace platform::files
