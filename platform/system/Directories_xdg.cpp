/*
 * Maps group and directory names to paths under the XDG homes, and creates the private ones on
 * request. A name is checked before it is joined to a home, and an empty home gives no directory.
 * Creation, the ownership check and the mode are then left to makePrivateDirectory(), while the
 * cache home is returned as it is, neither created nor checked.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "platform/core/Platform.h"
#include "platform/files/FileSystem.h"
#include "platform/files/UniqueFd.h"
#include "platform/system/Directories.h"

namespace platform::system {
namespace {

namespace fs = std::filesystem;

// Any ".." is refused, even inside a longer name: "a..b" fails as well as "..".
bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && name.find("..") == std::string_view::npos;
}

class XdgDirectories final : public Directories {
 public:
  std::optional<fs::path> containerDirectory(std::string_view group) override {
    if (!isPlainName(group)) return std::nullopt;
    const Paths& paths = Platform::current().paths();
    if (paths.dataHome.empty()) return std::nullopt;
    return makePrivateDirectory(paths.dataHome / "Containers" / std::string(group));
  }

  std::optional<fs::path> privateDirectory(std::string_view name) override {
    if (!isPlainName(name)) return std::nullopt;
    const Paths& paths = Platform::current().paths();
    if (paths.stateHome.empty()) return std::nullopt;
    return makePrivateDirectory(paths.stateHome / std::string(name));
  }

  std::vector<fs::path> cachesDirectories() override {
    const Paths& paths = Platform::current().paths();
    if (paths.cacheHome.empty()) return {};
    return {paths.cacheHome};
  }
};

}  // namespace

Directories& Directories::current() {
  return *Platform::current().shared<Directories>([] { return new XdgDirectories(); });
}

std::optional<fs::path> makePrivateDirectory(const fs::path& path) {
  if (path.empty() || !path.is_absolute()) return std::nullopt;
  // The folders on the way that are missing are this user's alone too, whatever the
  // umask.
  if (path.has_parent_path() && files::createPrivateDirectories(path.parent_path())) return std::nullopt;
  // An existing entry is accepted for now, whatever it is; the checks on the opened descriptor
  // decide.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  // Checked and narrowed through one descriptor, so that what is checked is what is
  // changed.
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // O_NOFOLLOW makes the open fail on a symbolic link, which leaves fd empty here.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::nullopt;
  // The mask includes the setuid, setgid and sticky bits, so 02700 is reset to 0700 just as 0755
  // is.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return std::nullopt;
  return path;
}

bool removeFileUnlessDirectory(const fs::path& path) {
  struct stat st {};
  // lstat looks at a link itself, so a link to a directory is unlinked and its target stays.
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::unlink(path.c_str()) == 0;
}

}  // namespace platform::system
