#pragma once
// The per-user directories the system keeps its files in, as a service a test can
// replace (`Platform::provide<Directories>(fake)` before the first use).
//
// The default backend follows the XDG base directories of the installed Platform:
//   application group container   <dataHome>/Containers/<group>/
//   private directory             <stateHome>/<name>/
//   caches                        <cacheHome>
// A container or private directory is made on first ask with mode 0700. One that exists
// already must be a real directory (not a symbolic link) owned by this user; a wider
// mode is narrowed to 0700. Otherwise, or when the name is not one plain file name (it
// holds "/", ".." or NUL, or is empty), the answer is none.
//
// Thread-safe.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace platform::system {

class Directories {
 public:
  virtual ~Directories() = default;

  // The installed Platform's service (the XDG backend unless a test provided another).
  static Directories& current();

  // The container directory shared by the applications of the group `group`.
  virtual std::optional<std::filesystem::path> containerDirectory(std::string_view group) = 0;
  // A directory of this user that nobody else may read, for `name`.
  virtual std::optional<std::filesystem::path> privateDirectory(std::string_view name) = 0;
  // The user's caches directories, most preferred first (possibly none).
  virtual std::vector<std::filesystem::path> cachesDirectories() = 0;
};

// Makes `path` (and its missing parents) a private directory of this user as described
// above; none when it cannot be had.
std::optional<std::filesystem::path> makePrivateDirectory(const std::filesystem::path& path);

// Removes the file at `path` unless it is a directory; false when there is none, it is
// a directory, or the removal fails.
bool removeFileUnlessDirectory(const std::filesystem::path& path);

}  // namespace platform::system
