#pragma once
// File operations a privileged helper performs on behalf of a peer user, written so that
// the peer cannot redirect them: nothing follows a link that the peer could have placed,
// folders are checked through descriptors, and names are single path components.
//
// Errors are errno values (std::error_code, generic category), plus FileError::notPrivate
// for a folder that is not the peer's own. Thread-safe.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace platform::privileged {

// The XDG data directory of the user `uid`: this platform's own for the user the process
// runs as, else "<home>/.local/share" of the user's account.
std::optional<std::filesystem::path> userDataHome(uid_t uid);

// Where a helper puts items it hands back to the user `uid`: "mendrel/Replacement" in the
// user's data directory.
std::optional<std::filesystem::path> userReplacementDirectory(uid_t uid);

// How an item a peer names relates to the folders it may come from.
enum class SourceVerdict {
  inside,   // its real path lies inside one of the folders, and it is not a link
  missing,  // nothing is there
  link,     // the item itself is a symbolic link
  outside,  // its real path lies outside every folder (".." or a link on the way out)
};

// Judges `path` (a file-system path) against `allowed` (file-system folders). With
// `inside`, `resolved` receives the item's real path.
SourceVerdict judgeSource(const std::filesystem::path& path,
                          const std::vector<std::filesystem::path>& allowed,
                          std::filesystem::path* resolved = nullptr);

// Whether the item at `path` itself (not what a link points at) belongs to `uid`.
bool isOwnedBy(const std::filesystem::path& path, uid_t uid);

// Makes the folder `directory` and its parent when missing, each mode 0700 and owned by
// `uid`/`gid`, and checks that both are real folders (no links) of that user and that
// `directory` has mode 0700. The folder above the parent must exist and belong to the
// user or to root.
std::error_code preparePeerDirectory(const std::filesystem::path& directory, uid_t uid, gid_t gid);

// Moves the item `source` (a real path, not a link) into `directory` under the name
// `name` (one component) without replacing anything there; `directory` must still be
// the peer's own folder when the move happens. The moved item is then owned by
// `uid`/`gid`, so that the user can move it on.
std::error_code moveToPeer(const std::filesystem::path& source, const std::filesystem::path& directory,
                           const std::string& name, uid_t uid, gid_t gid);

}  // namespace platform::privileged
