#pragma once
// Writing a file we own so that it is always whole: readers, and whoever reads it after
// a crash or a kill at any moment, see the old content or the new one, never a part.
//
// The bytes go to a temporary file in the target's folder (".<name>.tmp-<pid>-<n>",
// made with O_EXCL and never through a link), which is flushed to disk (fsync) and
// renamed over the target; then the folder is flushed too. The rename replaces whatever
// is at the target's name, a link included, and never writes through it. A writer that
// goes away without `commit` removes its temporary file; a killed process leaves it
// behind, next to the untouched target.
//
// Modes: a new file gets `mode` exactly (whatever the umask), or 0666 less the umask when
// none is given; a regular file that is replaced keeps its own permission bits.
// With Existing::Keep the target is never replaced: `commit` gives
// std::errc::file_exists when something is at its name.
//
// Not thread-safe: one writer per object. Errors are errno values.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/files/UniqueFd.h"

namespace platform::files {

struct AtomicWriteOptions {
  enum class Existing { Replace, Keep };
  std::optional<mode_t> mode;
  Existing existing = Existing::Replace;
};

class AtomicFileWriter {
 public:
  // Creates the temporary file. When `error` is set the writer holds nothing and every
  // later call gives that error again.
  static AtomicFileWriter create(const std::filesystem::path& path, AtomicWriteOptions options,
                                 std::error_code& error);

  AtomicFileWriter(AtomicFileWriter&&) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&&) noexcept;
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  ~AtomicFileWriter();

  // Appends to the temporary file.
  std::error_code write(std::span<const uint8_t> bytes);
  std::error_code write(std::string_view text);
  // Flushes the temporary file, puts it in the target's place and flushes the folder.
  // After a failure the target is as it was and the temporary file is gone.
  std::error_code commit();

 private:
  AtomicFileWriter() = default;
  void discard();

  UniqueFd directory_;
  UniqueFd file_;
  std::string name_;
  std::string tempName_;
  AtomicWriteOptions options_;
  std::error_code error_;
};

// create, write and commit in one.
std::error_code writeFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                                    const AtomicWriteOptions& options = {});

}  // namespace platform::files
