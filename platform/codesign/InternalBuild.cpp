#include "platform/codesign/InternalBuild.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "platform/codesign/internal/Fd.h"
#include "platform/core/Platform.h"

namespace platform::codesign {
namespace {

using internal::Fd;

// Only the administrator can have made it: owned by root, writable by nobody else.
bool isAdministrators(int fd, bool wantDirectory) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  bool rightType = wantDirectory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  return rightType && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool listsSubsystem(std::string_view text, std::string_view subsystem) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    size_t b = line.find_first_not_of(" \t\r");
    if (b != std::string_view::npos) {
      line = line.substr(b, line.find_last_not_of(" \t\r") - b + 1);
      if (line[0] != '#' && (line == "*" || line == subsystem)) return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

bool os_variant_has_internal_ui(std::string_view subsystem) {
  if (subsystem.empty()) return false;
  std::filesystem::path file = Platform::current().paths().resolve(kInternalBuildPath);
  // The folder and then the file, each opened without following a link and judged by
  // what was opened, so nothing can be swapped in between the check and the read.
  Fd folder(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.ok() || !isAdministrators(folder.get(), true)) return false;
  Fd fd(::openat(folder.get(), file.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok() || !isAdministrators(fd.get(), false)) return false;
  char text[16 * 1024];
  ssize_t n = internal::readAll(fd.get(), text, sizeof text);
  if (n < 0) return false;
  return listsSubsystem(std::string_view(text, static_cast<size_t>(n)), subsystem);
}

}  // namespace platform::codesign
