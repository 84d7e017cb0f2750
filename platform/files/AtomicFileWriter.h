#pragma once
// Writing a file we own so that it is always whole: readers, and whoever reads it after
// a crash or a kill at any moment, see the old content or the new one, never a part.
//
// The bytes go to a temporary file in the target's folder: an unnamed one (O_TMPFILE)
// where the file system makes one, else ".<name>.tmp-<pid>-<n>" (made with O_EXCL and
// never through a link). It is flushed to disk (fsync), given that name if it has none
// yet, and renamed over the target; then the folder is flushed too. The rename replaces
// whatever is at the target's name, a link included, and never writes through it. A
// writer that goes away without `commit` leaves nothing; a killed one leaves nothing
// either while its file is unnamed. Temporary files that killed writers left (a named
// one, or one killed between naming and renaming) go when the next writer of the same
// target begins: only regular files of this user, older than ten minutes, whose process
// is gone (pids are reused).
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
  std::string temporaryBase() const;  // ".<name>.tmp-"
  std::string temporaryName() const;  // the base, the pid, "-" and a number
  std::error_code nameUnnamedFile(const std::string& name);

  UniqueFd directory_;
  UniqueFd file_;
  std::string name_;
  std::string tempName_;  // the temporary file's name, once it has one
  bool unnamed_ = false;  // made with O_TMPFILE
  AtomicWriteOptions options_;
  std::error_code error_;
};

// create, write and commit in one.
std::error_code writeFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                                    const AtomicWriteOptions& options = {});

}  // namespace platform::files
