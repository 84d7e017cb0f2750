/*
 * Makes and checks directories and files for one user alone, and renames without replacing. The
 * creating functions set modes through an open descriptor once the umask has had its effect, and
 * moveAside builds on renameNoReplace by trying one name after another.
 */
#include "platform/files/FileSystem.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/files/UniqueFd.h"

namespace platform::files {
namespace {

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
  return text;
}

// Sets the mode of the directory just made at `path` through a descriptor: a link put
// in its place meanwhile is not followed.
std::error_code setDirectoryMode(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd || ::fchmod(fd.get(), 0700) != 0) return lastError();
  return {};
}

}  // namespace

bool isPrivateDirectory(const std::filesystem::path& path, std::string* why) {
  struct stat st {};
  std::string reason;
  // The first test that fails gives the reason. lstat looks at a link itself, so a link to a
  // private directory is refused too.
  if (::lstat(path.c_str(), &st) != 0) reason = std::generic_category().message(errno);
  else if (S_ISLNK(st.st_mode)) reason = "a link";
  else if (!S_ISDIR(st.st_mode)) reason = "not a directory";
  else if (st.st_uid != ::geteuid()) reason = "owned by user " + std::to_string(st.st_uid);
  else if ((st.st_mode & 07777) != 0700) reason = "mode " + octal(st.st_mode);
  // Written on success too, as an empty string.
  if (why != nullptr) *why = reason;
  return reason.empty();
}

std::error_code makePrivateDirectory(const std::filesystem::path& path, std::string* why) {
  if (::mkdir(path.c_str(), 0700) == 0) {
    // mkdir applied the umask; the mode is ours to set.
    if (std::error_code e = setDirectoryMode(path)) return e;
  } else if (errno != EEXIST) {
    std::error_code e = lastError();
    if (why != nullptr) *why = e.message();
    return e;
  }
  if (!isPrivateDirectory(path, why)) return FileError::notPrivate;
  return {};
}

std::error_code createPrivateDirectories(const std::filesystem::path& path) {
  if (path.empty()) return {};
  struct stat st {};
  // stat follows links, so a link to a directory counts as an existing folder here.
  if (::stat(path.c_str(), &st) == 0)
    return S_ISDIR(st.st_mode) ? std::error_code() : std::make_error_code(std::errc::not_a_directory);
  // Parents come first. The root is its own parent and would recurse without end but for the
  // second test.
  if (path.has_parent_path() && path.parent_path() != path)
    if (std::error_code e = createPrivateDirectories(path.parent_path())) return e;
  if (::mkdir(path.c_str(), 0700) != 0) {
    // Something else made it between the stat and the mkdir; it is left with its own mode.
    if (errno == EEXIST) return {};
    return lastError();
  }
  return setDirectoryMode(path);
}

std::error_code createPrivateFile(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return errno == EEXIST ? std::error_code() : lastError();
  if (::fchmod(fd.get(), 0600) != 0) return lastError();
  return {};
}

std::error_code renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // These two can mean that the flag or the call is not supported; other errors, an existing
  // target among them, go to the caller.
  if (errno != EINVAL && errno != ENOSYS) return lastError();
  // A file system without RENAME_NOREPLACE: a link cannot replace either.
  if (::link(from.c_str(), to.c_str()) != 0) return lastError();
  ::unlink(from.c_str());
  return {};
}

std::error_code moveAside(const std::filesystem::path& path, const std::string& suffix,
                          std::filesystem::path& aside) {
  for (int n = 0; n < 1000; ++n) {
    // For "state" and ".bad" the names run state.bad, state.bad.1, up to state.bad.999. After a
    // failure `aside` holds the last name tried.
    aside = path.string() + suffix + (n == 0 ? std::string() : "." + std::to_string(n));
    std::error_code e = renameNoReplace(path, aside);
    if (e != std::errc::file_exists) return e;
  }
  return std::make_error_code(std::errc::file_exists);
}

}  // namespace platform::files
