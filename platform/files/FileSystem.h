#pragma once
// Folders and files that hold this user's private state, and keeping damaged files.
//
// A private directory is one that only this user can use: `lstat` shows a directory
// (not a link to one), owned by the effective user, with permission bits 0700. One that
// is not is never used as such (FileError::notPrivate, with the reason in `why`).
//
// Modes are set explicitly, so the umask changes nothing. Errors are errno values or
// FileError ones. Thread-safe.

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/files/FileError.h"

namespace platform::files {

// Whether `path` is a private directory (see above).
bool isPrivateDirectory(const std::filesystem::path& path, std::string* why = nullptr);

// Creates `path` with mode 0700 when it is missing (its parent must exist); then, or when
// it was there already, it must be a private directory.
std::error_code makePrivateDirectory(const std::filesystem::path& path, std::string* why = nullptr);

// Creates every missing folder on the way to `path`, each with mode 0700; folders that
// exist are left as they are.
std::error_code createPrivateDirectories(const std::filesystem::path& path);

// Creates an empty regular file with mode 0600 unless something is at `path` already
// (that is no error). Never through a link.
std::error_code createPrivateFile(const std::filesystem::path& path);

// Renames `from` to `to` unless something is at `to` already (std::errc::file_exists).
std::error_code renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames `path` to `path` + `suffix`, or, when that name is taken, to the first free one
// of `path` + `suffix` + ".1", ".2", ...: an earlier file kept aside is never replaced.
// `aside` is the name it got.
std::error_code moveAside(const std::filesystem::path& path, const std::string& suffix,
                          std::filesystem::path& aside);

}  // namespace platform::files
