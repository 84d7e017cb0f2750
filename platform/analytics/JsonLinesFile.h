#pragma once
// A JSON-lines file that several threads and processes of this user append to.
//
// Each `append` writes one whole line with one write(2) on a descriptor opened with
// O_APPEND, under an exclusive flock(2) of the file: lines of different writers never
// interleave, and a reader sees whole lines only (a crash can at most cut the last
// one, which readers skip). When the line would take the file past `maxBytes`, the file
// is first renamed to "<name>.1" (replacing an older one), so the file and its one
// rotated predecessor hold at most about twice the limit.
//
// A line that a killed writer cut short stays on its own: an append to a file that does
// not end with a line feed begins with one.
//
// The file is created with mode 0600 and never opened through a link; opening never
// waits, and anything but a regular file at the name (a FIFO, a device) is
// files::FileError::notRegularFile. Its folder is made (mode 0700) when missing. Errors
// are errno values or that one. Thread-safe.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/runtime/Mutex.h"

namespace platform::analytics {

class JsonLinesFile {
 public:
  JsonLinesFile(std::filesystem::path path, uint64_t maxBytes);

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path rotatedPath() const;

  // Appends `line` and a line feed. `line` must not hold a line feed.
  std::error_code append(std::string_view line);

 private:
  std::filesystem::path path_;
  uint64_t maxBytes_;
  runtime::Mutex mutex_;  // one writer of this process at a time
};

// The lines of a file, without their line feeds; a last line without one (a cut write)
// is left out. Empty when the file cannot be read.
std::vector<std::string> readJsonLines(const std::filesystem::path& path);
// The same for the bytes of such a file.
std::vector<std::string> jsonLinesOf(std::string_view text);

}  // namespace platform::analytics
