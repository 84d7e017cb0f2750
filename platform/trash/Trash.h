#pragma once
// The user's Trash, in the home-trash layout that freedesktop.org desktops share:
// `$XDG_DATA_HOME/Trash/files/<name>` holds the item and
// `$XDG_DATA_HOME/Trash/info/<name>.trashinfo` where it came from and when.
//
// `trashItem` moves the item (a file, a folder or a link, never followed) into the Trash
// under a name no other trashed item has (the item's name, else "<stem>.2<ext>",
// ".3", ...), and answers where it went. The info file is made first (exclusively, mode
// 0600), so that two removals at once never take the same name; when the move fails it
// is removed again and nothing is left behind. Items on another file system than the
// Trash are not copied: the move fails with EXDEV.
//
// One service per Platform (`Trash::shared()`); a test may `provide` a double.
// Thread-safe.

#include <filesystem>
#include <string>

#include "platform/core/Error.h"

namespace platform::trash {

inline constexpr const char* kErrorDomain = "KwPOSIXErrorDomain";

class Trash {
 public:
  virtual ~Trash() = default;
  static Trash& shared();

  // Moves the item at `path` (a file-system path) into the Trash; the item's new path.
  virtual Expected<std::filesystem::path> trashItem(const std::filesystem::path& path) = 0;
};

// The home trash of the installed Platform's data directory.
class FreedesktopTrash final : public Trash {
 public:
  explicit FreedesktopTrash(std::filesystem::path trashDirectory);
  Expected<std::filesystem::path> trashItem(const std::filesystem::path& path) override;

  const std::filesystem::path& directory() const { return directory_; }

 private:
  std::filesystem::path directory_;
};

// The text of a .trashinfo file: the original absolute path, percent-encoded, and the
// deletion date in local time ("2026-12-19T06:41:44").
std::string trashInfo(const std::filesystem::path& originalPath, std::string_view deletionDate);

}  // namespace platform::trash
