#include "platform/privileged/PeerFiles.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/core/Platform.h"
#include "platform/files/FileError.h"
#include "platform/files/UniqueFd.h"

namespace platform::privileged {
namespace fs = std::filesystem;
namespace {

std::error_code errnoCode(int code) { return {code, std::generic_category()}; }

bool isInside(const fs::path& item, const fs::path& folder) {
  auto [f, i] = std::mismatch(folder.begin(), folder.end(), item.begin(), item.end());
  return f == folder.end() && i != item.end();
}

// A descriptor of `directory` when it is a real folder (no link) owned by `uid` with
// mode 0700.
std::error_code openPeerDirectory(const fs::path& directory, uid_t uid, files::UniqueFd& out) {
  files::UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errnoCode(errno == ELOOP ? ENOTDIR : errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return errnoCode(errno);
  if (st.st_uid != uid || (st.st_mode & 07777) != 0700) return files::FileError::notPrivate;
  out = std::move(fd);
  return {};
}

}  // namespace

std::optional<fs::path> userDataHome(uid_t uid) {
  if (uid == ::geteuid()) return Platform::current().paths().dataHome;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  if (found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
  return fs::path(found->pw_dir) / ".local/share";
}

std::optional<fs::path> userReplacementDirectory(uid_t uid) {
  auto home = userDataHome(uid);
  if (!home) return std::nullopt;
  return *home / "mendrel" / "Replacement";
}

SourceVerdict judgeSource(const fs::path& path, const std::vector<fs::path>& allowed, fs::path* resolved) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return SourceVerdict::missing;
  if (S_ISLNK(st.st_mode)) return SourceVerdict::link;
  std::error_code e;
  fs::path real = fs::canonical(path, e);
  if (e) return SourceVerdict::missing;
  for (const fs::path& folder : allowed) {
    fs::path realFolder = fs::canonical(folder, e);
    if (e) continue;
    if (isInside(real, realFolder)) {
      if (resolved) *resolved = real;
      return SourceVerdict::inside;
    }
  }
  return SourceVerdict::outside;
}

bool isOwnedBy(const fs::path& path, uid_t uid) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid == uid;
}

std::error_code preparePeerDirectory(const fs::path& directory, uid_t uid, gid_t gid) {
  // Folder by folder through descriptors: the grandparent must be the user's (or root's),
  // and nothing below it is followed if it is a link, so the user cannot point the
  // helper's mkdir at a folder of someone else.
  files::UniqueFd base(
      ::open(directory.parent_path().parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base) return errnoCode(errno);
  struct stat st;
  if (::fstat(base.get(), &st) != 0) return errnoCode(errno);
  if (st.st_uid != uid && st.st_uid != 0) return files::FileError::notPrivate;
  files::UniqueFd at = std::move(base);
  for (const fs::path& part : {directory.parent_path().filename(), directory.filename()}) {
    bool made = ::mkdirat(at.get(), part.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return errnoCode(errno);
    files::UniqueFd next(::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return errnoCode(errno == ELOOP ? ENOTDIR : errno);
    if (made && ::geteuid() == 0 && ::fchown(next.get(), uid, gid) != 0) return errnoCode(errno);
    if (::fstat(next.get(), &st) != 0) return errnoCode(errno);
    if (st.st_uid != uid) return files::FileError::notPrivate;
    at = std::move(next);
  }
  if ((st.st_mode & 07777) != 0700) return files::FileError::notPrivate;
  return {};
}

std::error_code moveToPeer(const fs::path& source, const fs::path& directory, const std::string& name,
                           uid_t uid, gid_t gid) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return errnoCode(EINVAL);
  files::UniqueFd target;
  if (std::error_code e = openPeerDirectory(directory, uid, target)) return e;
  files::UniqueFd from(::open(source.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!from) return errnoCode(errno);
  std::string item = source.filename().string();
  struct stat st;
  if (::fstatat(from.get(), item.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errnoCode(errno);
  if (S_ISLNK(st.st_mode)) return errnoCode(ELOOP);
  if (::renameat2(from.get(), item.c_str(), target.get(), name.c_str(), RENAME_NOREPLACE) != 0)
    return errnoCode(errno);
  if (::geteuid() == 0 && ::fchownat(target.get(), name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0)
    return errnoCode(errno);
  return {};
}

}  // namespace platform::privileged
