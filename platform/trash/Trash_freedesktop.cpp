/*
 * Moves an item into the home trash by first claiming a name with an exclusively created info file
 * and then renaming the item to the same name under "files". The info file acts as the lock
 * between processes, so it has to exist before the move and is removed on each failure after its
 * creation. Names are tried in turn until one is free in both folders. Errors carry the errno
 * value as their code.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/core/Platform.h"
#include "platform/files/FileSystem.h"
#include "platform/files/UniqueFd.h"
#include "platform/runtime/Executor.h"
#include "platform/system/URL.h"
#include "platform/trash/Trash.h"

namespace platform::trash {
namespace fs = std::filesystem;
namespace {

// The code is kept as a number beside the text, so a caller can tell ENOENT from EXDEV without
// reading the message.
Error posixError(const std::string& what, const fs::path& path, int code) {
  return Error(kErrorDomain, code, what + " " + path.string() + ": " + std::generic_category().message(code));
}

// The time comes from the runtime's clock, which lets a test fix it. The result has 19 characters
// and fits the buffer with its end mark.
std::string localDate() {
  std::time_t t = std::chrono::system_clock::to_time_t(runtime::wallNow());
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  return text;
}

// The n-th candidate name: the item's own name first, then "<stem>.<n><ext>".
std::string candidateName(const fs::path& name, int n) {
  // "Old Pane.prefPane" becomes "Old Pane.2.prefPane" for n = 2. Only the last extension is split
  // off: "a.tar.gz" gives "a.tar.2.gz", and ".profile", which has no extension, gives
  // ".profile.2".
  if (n == 1) return name.string();
  return name.stem().string() + "." + std::to_string(n) + name.extension().string();
}

}  // namespace

Trash& Trash::shared() {
  return *Platform::current().shared<Trash>(
      [] { return new FreedesktopTrash(Platform::current().paths().dataHome / "Trash"); });
}

std::string trashInfo(const fs::path& originalPath, std::string_view deletionDate) {
  // A file URL without its "file://" is the percent-encoded path the format asks for.
  std::string url = system::fileURL(originalPath, system::PathKind::File);
  std::string encoded = url.substr(std::string_view("file://").size());
  return "[Trash Info]\nPath=" + encoded + "\nDeletionDate=" + std::string(deletionDate) + "\n";
}

FreedesktopTrash::FreedesktopTrash(fs::path trashDirectory) : directory_(std::move(trashDirectory)) {}

Expected<fs::path> FreedesktopTrash::trashItem(const fs::path& path) {
  fs::path item = path.lexically_normal();
  // "/a/Pane/" has an empty last part, which would leave no name for the trash; its parent is
  // "/a/Pane". Without the slash, lstat also looks at a link itself and not at what it points to.
  if (item.filename().empty()) item = item.parent_path();
  struct stat st;
  // Checked before any folder is made, so a missing item leaves no empty trash. A link whose
  // target is gone still passes.
  if (::lstat(item.c_str(), &st) != 0) return posixError("Could not find", item, errno);
  fs::path files = directory_ / "files";
  fs::path info = directory_ / "info";
  for (const fs::path& dir : {files, info}) {
    if (std::error_code e = files::createPrivateDirectories(dir))
      return posixError("Could not make", dir, e.value());
  }
  // Made once, since the original path and date are the same for whichever name is won. A relative
  // path is completed with the current directory.
  std::string text = trashInfo(fs::absolute(item), localDate());
  for (int n = 1; n < 10000; ++n) {
    std::string name = candidateName(item.filename(), n);
    fs::path infoFile = info / (name + ".trashinfo");
    fs::path target = files / name;
    // O_EXCL makes the check and the claim one step: of two callers with the same name, one gets
    // the file and the other gets EEXIST and tries the next number.
    files::UniqueFd fd(::open(infoFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return posixError("Could not write", infoFile, errno);
    }
    struct stat taken;
    if (::lstat(target.c_str(), &taken) == 0) {
      // A stray item without its info file keeps its name.
      ::unlink(infoFile.c_str());
      continue;
    }
    bool written = ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    int writeError = errno;
    // The info is flushed before the item leaves its place, and a partial write counts as a
    // failure.
    if (!written || ::fsync(fd.get()) != 0) {
      ::unlink(infoFile.c_str());
      return posixError("Could not write", infoFile, written ? errno : writeError);
    }
    // A failure here ends the call, even when the target has appeared since the lstat above; no
    // further name is tried.
    if (std::error_code e = files::renameNoReplace(item, target)) {
      ::unlink(infoFile.c_str());
      return posixError("Could not move", item, e.value());
    }
    return target;
  }
  // Reached once the names for 1 to 9999 are all taken.
  return posixError("Could not find a free name in", files, EEXIST);
}

}  // namespace platform::trash
