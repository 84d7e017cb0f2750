#include "platform/codesign/InternalBuild.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "platform/core/Platform.h"
#include "platform/files/ReadFile.h"
#include "platform/files/Text.h"

namespace platform::codesign {
namespace {

using Fd = files::UniqueFd;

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
    std::string_view line = files::trim(text.substr(start, end - start), " \t\r");
    if (!line.empty() && line[0] != '#' && (line == "*" || line == subsystem)) return true;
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
  if (!folder || !isAdministrators(folder.get(), true)) return false;
  std::error_code error;
  Fd fd = files::openForReading(folder.get(), file.filename().c_str(), files::Links::DontFollow, error);
  if (!fd || !isAdministrators(fd.get(), false)) return false;
  std::string text;
  if (files::readAll(fd.get(), 16 * 1024, text)) return false;
  return listsSubsystem(text, subsystem);
}

}  // namespace platform::codesign
