/*
 * Decides whether an item a peer names may be taken from a shared folder, and hands it over to
 * that peer's user. judgeSource compares the peer's path as text only and opens the shared folder
 * and the item itself, so the SharedItem it fills carries descriptors of what was judged.
 * moveToPeer needs that SharedItem: it renames by folder descriptor and name, then proves by the
 * item's descriptor that the judged folder is what arrived. The remaining functions look up a
 * user's data folder and group and make the folder that receives a removal.
 */
#include "platform/privileged/PeerFiles.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "platform/core/Platform.h"
#include "platform/core/TestSwitches.h"
#include "platform/files/FileError.h"

namespace platform::privileged {
namespace fs = std::filesystem;
namespace {

std::error_code errnoCode(int code) { return {code, std::generic_category()}; }

// The account of `uid`, or none.
std::optional<passwd> account(uid_t uid, std::vector<char>& buffer) {
  // The strings of the returned passwd, pw_dir among them, point into this buffer, so the caller
  // must keep it alive and unchanged while it uses the entry.
  buffer.assign(16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  // For an unknown uid getpwuid_r returns 0 and leaves `found` null, so both conditions are
  // needed.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  return entry;
}

// Keeps a lone slash: "/a//" becomes "/a", but "//" becomes "/", never an empty string.
std::string withoutTrailingSlashes(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool hasExtension(const std::string& name, const std::vector<std::string>& extensions) {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  size_t dot = name.rfind('.');
  // A name that only starts with a dot has no extension: ".prefPane" is refused here, while
  // "A.prefPane" gives "prefpane" for the comparison.
  if (dot == std::string::npos || dot == 0) return false;
  std::string extension = lower(name.substr(dot + 1));
  return std::any_of(extensions.begin(), extensions.end(),
                     [&](const std::string& e) { return lower(e) == extension; });
}

}  // namespace

std::optional<fs::path> userDataHome(uid_t uid) {
  if (auto home = testSwitch("privileged.testing.home." + std::to_string(uid)))
    return fs::path(*home) / ".local/share";
  if (uid == ::geteuid()) return Platform::current().paths().dataHome;
  std::vector<char> buffer;
  auto found = account(uid, buffer);
  if (!found || found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
  return fs::path(found->pw_dir) / ".local/share";
}

gid_t userGroup(uid_t uid, gid_t fallback) {
  std::vector<char> buffer;
  auto found = account(uid, buffer);
  return found ? found->pw_gid : fallback;
}

std::optional<fs::path> userReplacementDirectory(uid_t uid) {
  auto home = userDataHome(uid);
  if (!home) return std::nullopt;
  return *home / "mendrel" / "Replacement";
}

std::error_code makeRemovalDirectory(const fs::path& replacement, fs::path& made) {
  std::string pattern = (replacement / "Removal-XXXXXX").string();
  // mkdtemp writes the chosen letters over the X's in `pattern`, which is why `pattern` is the
  // result. On failure `made` stays as it was.
  if (::mkdtemp(pattern.data()) == nullptr) return errnoCode(errno);
  made = pattern;
  return {};
}

bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

SourceVerdict judgeSource(const fs::path& path, const std::vector<fs::path>& folders,
                          const std::vector<std::string>& extensions, SharedItem* out) {
  std::string text = withoutTrailingSlashes(path.string());
  size_t slash = text.rfind('/');
  if (slash == std::string::npos) return SourceVerdict::outside;
  std::string parent = slash == 0 ? "/" : text.substr(0, slash);
  std::string name = text.substr(slash + 1);
  if (!isPlainName(name)) return SourceVerdict::outside;
  for (const fs::path& folder : folders) {
    std::error_code e;
    fs::path real = fs::canonical(folder, e);
    if (e) continue;
    // The peer may spell the folder as configured or as resolved. Since this compares text,
    // "S/../x" has the parent "S/.." and matches neither form of "S".
    if (parent != withoutTrailingSlashes(folder.string()) && parent != real.string()) continue;
    files::UniqueFd folderFd(::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folderFd) return SourceVerdict::missing;
    struct stat st;
    if (::fstatat(folderFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return SourceVerdict::missing;
    // Without following links, fstatat describes the link itself. This test comes before the
    // folder test, which would otherwise report a link as notBundle.
    if (S_ISLNK(st.st_mode)) return SourceVerdict::link;
    if (!S_ISDIR(st.st_mode) || !hasExtension(name, extensions)) return SourceVerdict::notBundle;
    files::UniqueFd item(::openat(folderFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!item) return errno == ELOOP ? SourceVerdict::link : SourceVerdict::missing;
    if (out) *out = SharedItem{std::move(folderFd), std::move(item), name};
    return SourceVerdict::inside;
  }
  return SourceVerdict::outside;
}

std::error_code moveToPeer(SharedItem& source, int into, uid_t uid, gid_t gid) {
  struct stat st;
  if (::fstat(into, &st) != 0) return errnoCode(errno);
  // The mask 07777 takes in the set-id and sticky bits, so 01700 is refused as well as 0755.
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 07777) != 0700) return files::FileError::notPrivate;
  if (::renameat2(source.folder.get(), source.name.c_str(), into, source.name.c_str(), RENAME_NOREPLACE) != 0)
    return errnoCode(errno);
  // What was judged must be what moved: else the descriptor names something that stayed
  // in the shared folder, and that is not given away.
  struct stat moved, judged;
  if (::fstat(source.item.get(), &judged) != 0) return errnoCode(errno);
  // Device and inode together identify a file, so equal pairs show that the name in `into` is the
  // item judged earlier.
  if (::fstatat(into, source.name.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0 || moved.st_dev != judged.st_dev ||
      moved.st_ino != judged.st_ino)
    return errnoCode(ESTALE);
  // Changing the owner takes root; any other process leaves the item with the owner it has.
  if (::geteuid() == 0 && ::fchown(source.item.get(), uid, gid) != 0) return errnoCode(errno);
  return {};
}

}  // namespace platform::privileged
