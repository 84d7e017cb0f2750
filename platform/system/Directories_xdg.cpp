#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "platform/core/Platform.h"
#include "platform/system/Directories.h"

namespace platform::system {
namespace {

namespace fs = std::filesystem;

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
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::nullopt;
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) return std::nullopt;
  return path;
}

bool removeFileUnlessDirectory(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::unlink(path.c_str()) == 0;
}

}  // namespace platform::system
