#pragma once
// File operations a privileged helper performs on behalf of a peer user, written so that
// the peer cannot redirect them: root works from descriptors of folders it trusts (the
// system's shared folders) and of folders the user's own rights opened (UserRights.h);
// it follows no path the user controls, and names are single path components.
//
// Errors are errno values (std::error_code, generic category), plus FileError::notPrivate
// for a folder that is not the peer's own. Thread-safe.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/files/UniqueFd.h"

namespace platform::privileged {

// The XDG data directory of the user `uid`: this platform's own for the user the process
// runs as, else "<home>/.local/share" of the user's account. A test build may give a uid
// without an account a home folder with the test switch "privileged.testing.home.<uid>".
std::optional<std::filesystem::path> userDataHome(uid_t uid);

// The group a helper takes when it acts as `uid`: the account's primary group, or
// `fallback` (the peer's group) for a uid without an account.
gid_t userGroup(uid_t uid, gid_t fallback);

// The folder in which a helper hands items back to the user `uid`:
// "mendrel/Replacement" in the user's data directory. Each removal has a folder of its
// own inside it.
std::optional<std::filesystem::path> userReplacementDirectory(uid_t uid);

// Makes a new folder (mode 0700) for one removal inside `replacement`, which must
// exist; `made` receives its path. For the user's own side of a removal.
std::error_code makeRemovalDirectory(const std::filesystem::path& replacement, std::filesystem::path& made);

// Whether `name` is one path component: not empty, not "." or "..", no "/" or NUL.
bool isPlainName(std::string_view name);

// An item of a shared folder, held by descriptors: the folder and the item itself.
struct SharedItem {
  files::UniqueFd folder;
  files::UniqueFd item;
  std::string name;
};

// How an item a peer names relates to the folders it may come from.
enum class SourceVerdict {
  inside,     // a real folder with a bundle's name, directly inside one of the folders
  missing,    // nothing is there
  link,       // the item itself is a symbolic link
  notBundle,  // a file, or a folder whose name has none of the extensions
  outside,    // not directly inside any of the folders ("..", deeper, elsewhere)
};

// Judges `path` (a file-system path as the peer sent it) against `folders` (system
// folders, trusted): it must be one of the folders, "/" and one plain name (a trailing
// "/" aside), the name must end in "." and one of `extensions` (any letter case), and
// the item must be a real folder. The folder is opened from its own path and the item is
// judged with fstatat on that descriptor and opened from it, so `out` (with `inside`)
// holds what was judged.
SourceVerdict judgeSource(const std::filesystem::path& path, const std::vector<std::filesystem::path>& folders,
                          const std::vector<std::string>& extensions, SharedItem* out);

// Moves `source` out of its shared folder into the folder `into` (a descriptor that the
// user's own rights opened; checked again here: a real folder of `uid` with mode 0700)
// under the same name, replacing nothing, and gives the moved item to `uid`/`gid`
// through its descriptor, never by name (the user owns that folder and could swap the
// name).
std::error_code moveToPeer(SharedItem& source, int into, uid_t uid, gid_t gid);

}  // namespace platform::privileged
