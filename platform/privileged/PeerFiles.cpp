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
  std::error_code e;
  fs::path parent = directory.parent_path();
  if (!fs::exists(parent, e)) {
    // The user's own data folder may not have the application's folder yet.
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return errnoCode(errno);
    struct stat st;
    if (::lstat(parent.c_str(), &st) != 0) return errnoCode(errno);
    if (!S_ISDIR(st.st_mode)) return errnoCode(ENOTDIR);
    if (::geteuid() == 0 && ::lchown(parent.c_str(), uid, gid) != 0) return errnoCode(errno);
  }
  if (::mkdir(directory.c_str(), 0700) == 0) {
    if (::geteuid() == 0 && ::lchown(directory.c_str(), uid, gid) != 0) return errnoCode(errno);
  } else if (errno != EEXIST) {
    return errnoCode(errno);
  }
  files::UniqueFd fd;
  return openPeerDirectory(directory, uid, fd);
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
