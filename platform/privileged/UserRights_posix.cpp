/*
 * Lets a privileged process work in a user's folders through a child that has only that user's
 * rights. The parent's calls start the child with spawnChild, which passes job, uid, gid and path
 * as arguments and a socket as descriptor 3; runUserRightsChild drops to the user and runs the
 * job. For "folder" the child sends a code and a descriptor, which openUserDirectory checks again.
 * For "tree" TreeSender streams records that copyUserTree and writeRecord turn into a copy. Both
 * sides must agree on record layout and limits, and one deadline covers each whole call.
 */
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/TestSwitches.h"
#include "platform/files/FileError.h"
#include "platform/privileged/PeerFiles.h"
#include "platform/privileged/UserRights.h"

namespace platform::privileged {
namespace fs = std::filesystem;
namespace {

// The child's end of the socket pair.
constexpr int kChildSocket = 3;
// What the child reports for a folder that is not the user's own 0700 folder.
constexpr int32_t kNotPrivateCode = 0x10000;
// Limits both relative paths and link targets, in bytes. The child refuses longer ones and the
// parent rejects them in the stream, so the two sides have to change together.
constexpr size_t kMaxPath = 4096;
// The top folder has depth 0, so a folder 64 names below it is still listed and one 65 names below
// it ends the copy with ENAMETOOLONG.
constexpr int kMaxDepth = 64;
// For example, 04775 becomes 0755 and 0664 becomes 0644.
constexpr mode_t kCopyModeMask = 0755;  // no set-id or sticky bits, no write for others

std::error_code errnoCode(int code) { return {code, std::generic_category()}; }

// Turns a failure code from the child into an error. A code of zero or below becomes EPROTO,
// because an error_code of value 0 would read as success to the caller.
std::error_code fromChildCode(int32_t code) {
  if (code == kNotPrivateCode) return files::FileError::notPrivate;
  return errnoCode(code > 0 ? code : EPROTO);
}

// Most significant byte first: 258 is written as 00 00 01 02.
void putUint32(std::string& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void putUint64(std::string& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint64_t readBigEndian(const char* p, size_t n) {
  uint64_t v = 0;
  // The cast to unsigned char matters where char is signed: a byte of 0x80 would otherwise extend
  // its sign over all the higher bits.
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Keeps empty parts so that isPlainName can refuse them later: "a//b" gives "a", "", "b" and "a/"
// gives "a", "". Even an empty text gives one part, so the result always has a last element.
std::vector<std::string> components(const std::string& relative) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    out.push_back(relative.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// --- The parent's side --------------------------------------------------------------

// A started child: killed (if it still runs) and reaped when this goes away. It is never
// signalled after it was reaped, so its pid cannot have been reused by then.
struct Child {
  // Stays -1 until posix_spawn has succeeded.
  pid_t pid = -1;
  files::UniqueFd socket;

  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    socket.reset();
    // With -1, kill would signal every process it may reach, and with 0 the caller's own process
    // group, so a child that was never started must stop here.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    // A signal can interrupt the wait. Giving up then would leave a zombie, so it is tried again.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
};

std::error_code spawnChild(const char* job, const UserIdentity& user, const fs::path& path, Child& child) {
  int pair[2];
  // Close-on-exec on both ends keeps them out of programs that other threads start at the same
  // time. It also keeps the parent's end out of this child, so each side notices when the other
  // closes.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return errnoCode(errno);
  files::UniqueFd mine(pair[0]);
  files::UniqueFd theirs(pair[1]);
  // dup2 onto itself would keep close-on-exec set: keep the child's end off that number.
  if (theirs.get() == kChildSocket) theirs.reset(::fcntl(theirs.get(), F_DUPFD_CLOEXEC, kChildSocket + 1));
  if (!theirs) return errnoCode(errno);

  std::string executable = testSwitch("privileged.testing.userRightsExecutable").value_or("/proc/self/exe");
  // runUserRightsChild reads these by position and expects exactly six.
  std::vector<std::string> args = {executable, kUserRightsMode, job, std::to_string(user.uid),
                                   std::to_string(user.gid), path.string()};
  std::vector<char*> argv;
  // The pointers refer to the strings in `args`, which must not change or go away before
  // posix_spawn returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* envp[] = {nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy on descriptor 3 does not inherit close-on-exec and so survives the exec. It must be
  // made before descriptor 0 is opened below, since the socket itself may hold number 0 if the
  // process had its standard input closed.
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), kChildSocket);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec, and so does the blocked mask. Both are reset so that
  // the child does not depend on the state of the thread that started it.
  for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), envp);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) return errnoCode(rc);
  child.pid = pid;
  // The parent's copy of the child's end closes on return. Were it left open, reads would never
  // see the end of the stream when the child dies.
  child.socket = std::move(mine);
  return {};
}

// Waits until `fd` is readable or `deadline` passes: 0, or ETIMEDOUT or an errno value.
int waitReadable(int fd, runtime::MonotonicTime deadline) {
  for (;;) {
    // Rounding up turns a remaining 0.3 ms into 1 ms; rounding down would give 0 and report a
    // timeout too early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - runtime::monotonicNow()).count();
    if (left <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLIN, 0};
    // The cap keeps the value within an int. After 60 seconds without data the loop works out the
    // remaining time again, so longer deadlines still hold.
    int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60'000)));
    // A closed peer also counts as ready; the read that follows then finds the end of the stream.
    if (ready > 0) return 0;
    if (ready < 0 && errno != EINTR) return errno;
  }
}

// Reads from the child, each wait bounded by the deadline of the whole call.
class StreamReader {
 public:
  StreamReader(int fd, runtime::MonotonicTime deadline) : fd_(fd), deadline_(deadline) {}

  // 0, or an errno value (EPIPE: the child ended early).
  int read(char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
      // The deadline is a fixed point in time, so a child that sends one byte now and then cannot
      // stretch the call.
      if (int rc = waitReadable(fd_, deadline_)) return rc;
      ssize_t n = ::read(fd_, data + done, size - done);
      if (n == 0) return EPIPE;
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return errno;
      }
      done += static_cast<size_t>(n);
    }
    return 0;
  }
  // `bytes` must be at most 8, the size of the buffer and of the result.
  int readNumber(size_t bytes, uint64_t& value) {
    char buffer[8];
    if (int rc = read(buffer, bytes)) return rc;
    value = readBigEndian(buffer, bytes);
    return 0;
  }
  int readText(size_t maxSize, std::string& text) {
    uint64_t size = 0;
    if (int rc = readNumber(4, size)) return rc;
    // Checked before the allocation below, so that a length claimed by the child, up to 4 GB in 32
    // bits, cannot make the parent reserve that much.
    if (size == 0 || size > maxSize) return EBADMSG;
    text.assign(size, '\0');
    if (int rc = read(text.data(), text.size())) return rc;
    // A NUL inside would cut the text short once it is passed on as a C string, so the name used
    // would differ from the name checked.
    return text.find('\0') == std::string::npos ? 0 : EBADMSG;
  }

 private:
  int fd_;
  runtime::MonotonicTime deadline_;
};

// The folder of `relative`'s last name inside `top`, walked by descriptors, no link followed.
int openParent(int top, const std::vector<std::string>& parts, files::UniqueFd& out) {
  // Works on a duplicate, so that closing `at` on the way down leaves the caller's `top` open.
  files::UniqueFd at(::fcntl(top, F_DUPFD_CLOEXEC, 0));
  if (!at) return errno;
  // Stops before the last name: "a/b/c" opens "a" and then "b", while "c" alone yields the top
  // folder itself. A missing parent is an error, so a folder's record has to come before those of
  // its contents.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    files::UniqueFd next(::openat(at.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return errno;
    at = std::move(next);
  }
  out = std::move(at);
  return 0;
}

// Writes `size` bytes from the child into `fd`.
int copyData(StreamReader& reader, int fd, uint64_t size) {
  // For 150000 bytes the chunks are 65536, 65536 and 18928. The minimum is taken in 64 bits,
  // before the value is narrowed to size_t.
  char buffer[64 * 1024];
  while (size > 0) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(size, sizeof buffer));
    if (int rc = reader.read(buffer, chunk)) return rc;
    size_t written = 0;
    while (written < chunk) {
      ssize_t n = ::write(fd, buffer + written, chunk - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      written += static_cast<size_t>(n);
    }
    size -= chunk;
  }
  return 0;
}

// One record of the stream below `top`, after its type. 0, or an errno value.
int writeRecord(char type, StreamReader& reader, int top) {
  std::string relative;
  if (int rc = reader.readText(kMaxPath, relative)) return rc;
  std::vector<std::string> parts = components(relative);
  for (const std::string& part : parts)
    if (!isPlainName(part)) return EBADMSG;
  uint64_t mode = 0;
  if (int rc = reader.readNumber(4, mode)) return rc;
  files::UniqueFd parent;
  if (int rc = openParent(top, parts, parent)) return rc;
  const char* leaf = parts.back().c_str();
  mode_t safe = static_cast<mode_t>(mode) & kCopyModeMask;
  switch (type) {
    case 'D': {
      // mkdirat fails on a name that exists, so a second record for the same path ends the copy
      // instead of changing what is there.
      if (::mkdirat(parent.get(), leaf, 0700) != 0) return errno;
      files::UniqueFd made(::openat(parent.get(), leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // The mode given to mkdirat is cut by the umask; fchmod sets the exact one, on the folder
      // just opened and not by name.
      if (!made || ::fchmod(made.get(), safe) != 0) return errno;
      return 0;
    }
    case 'F': {
      uint64_t size = 0;
      if (int rc = reader.readNumber(8, size)) return rc;
      files::UniqueFd file(
          ::openat(parent.get(), leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!file) return errno;
      if (int rc = copyData(reader, file.get(), size)) return rc;
      return ::fchmod(file.get(), safe) == 0 ? 0 : errno;
    }
    case 'L': {
      std::string target;
      if (int rc = reader.readText(kMaxPath, target)) return rc;
      // The target is stored as text and not resolved here. The mode that was read goes unused for
      // a link.
      return ::symlinkat(target.c_str(), parent.get(), leaf) == 0 ? 0 : errno;
    }
  }
  return EBADMSG;
}

// --- The child's side ---------------------------------------------------------------

std::optional<uint32_t> parseID(const char* text) {
  // strtoull itself would accept leading blanks and a sign, and turn "-1" into a huge number, so
  // the first character has to be a digit.
  if (text == nullptr || *text < '0' || *text > '9') return std::nullopt;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 10);
  // The highest 32-bit value is left out because setresuid and setresgid take it, as -1, to mean
  // "leave unchanged". Text too large for strtoull yields its maximum and fails the same test.
  if (*end != '\0' || value > 0xfffffffeULL) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// Gives up root for good. 0, or an errno value.
int dropTo(uid_t uid, gid_t gid) {
  // Not root: there is nothing to give up, and nobody else to become.
  if (::geteuid() != 0) return uid == ::geteuid() ? 0 : EPERM;
  // Groups go first, then the gid, then the uid: once the uid is no longer root, the process may
  // not change its groups any more.
  if (::setgroups(1, &gid) != 0) return errno;
  if (::setresgid(gid, gid, gid) != 0) return errno;
  // Sets the real, effective and saved ids together; a saved id of 0 would let the process return
  // to root.
  if (::setresuid(uid, uid, uid) != 0) return errno;
  // Still able to become root again: stop before touching anything.
  if (uid != 0 && ::setuid(0) == 0) ::_exit(70);
  return 0;
}

bool writeAllTo(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a parent that has gone into an EPIPE error here, where SIGPIPE would end
    // the process.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Sends the four-byte code with `fd` attached, or the code alone when `fd` is negative. The return
// value serves as the child's exit status: 0 only if the answer was sent and the code is 0.
int sendFolderAnswer(int32_t code, int fd) {
  std::string payload;
  putUint32(payload, static_cast<uint32_t>(code));
  iovec io{payload.data(), payload.size()};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    // The kernel gives the receiver a descriptor of its own for the same open folder, so it stays
    // valid after the child has ended.
    std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
  }
  while (::sendmsg(kChildSocket, &message, MSG_NOSIGNAL) < 0) {
    if (errno != EINTR) return 1;
  }
  return code == 0 ? 0 : 1;
}

// Opens or makes the folder, component by component, with the user's rights.
int childFolder(const fs::path& path) {
  if (!path.is_absolute()) return sendFolderAnswer(EINVAL, -1);
  files::UniqueFd at(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at) return sendFolderAnswer(errno, -1);
  std::vector<std::string> parts;
  for (const fs::path& part : path.relative_path()) {
    std::string name = part.string();
    // A trailing slash makes the path iterate to an empty last part: "/home/u/" gives "home", "u"
    // and "".
    if (name.empty()) continue;
    if (!isPlainName(name)) return sendFolderAnswer(EINVAL, -1);
    parts.push_back(name);
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    // Links higher up are followed, which grants nothing extra because the process has only the
    // user's rights. The last part must be the folder itself.
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (last ? O_NOFOLLOW : 0);
    files::UniqueFd next(::openat(at.get(), parts[i].c_str(), flags));
    if (!next && errno == ENOENT) {
      // EEXIST means that another process made the folder since the open above failed. The second
      // open then decides whether it will do.
      if (::mkdirat(at.get(), parts[i].c_str(), 0700) != 0 && errno != EEXIST) return sendFolderAnswer(errno, -1);
      next.reset(::openat(at.get(), parts[i].c_str(), flags));
    }
    if (!next) {
      // Saved first, because fstatat below may overwrite errno.
      int code = errno;
      struct stat st;
      bool isLink = ::fstatat(at.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      return sendFolderAnswer(last && isLink ? kNotPrivateCode : code, -1);
    }
    at = std::move(next);
  }
  struct stat st;
  if (::fstat(at.get(), &st) != 0) return sendFolderAnswer(errno, -1);
  // After the drop, getuid is the user the job is for. A folder that already existed is refused if
  // its owner or mode differs; its mode is not corrected.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 07777) != 0700)
    return sendFolderAnswer(kNotPrivateCode, -1);
  return sendFolderAnswer(0, at.get());
}

// Streams the tree: "D" path mode, "F" path mode size bytes, "L" path mode target, then
// "E"; "X" code when an item cannot be sent. Texts are a uint32 length and their bytes,
// numbers big-endian.
class TreeSender {
 public:
  explicit TreeSender(uid_t uid) : uid_(uid) {}

  int run(const fs::path& path) {
    files::UniqueFd top(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top) {
      int code = errno;
      struct stat st;
      // lstat tells a link from other failures, so a link at the top is reported as ELOOP whatever
      // the open returned.
      return fail(::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? ELOOP : code);
    }
    struct stat st;
    if (::fstat(top.get(), &st) != 0) return fail(errno);
    if (st.st_uid != uid_) return fail(EPERM);
    std::string record(1, 'D');
    // The length 0 stands for an empty path, which marks the top folder; copyUserTree insists on
    // it in the first record.
    putUint32(record, 0);
    putUint32(record, st.st_mode & 07777);
    if (!writeAllTo(kChildSocket, record)) return 1;
    // A positive result means the stream stands between two records, where an "X" can be
    // understood. After -1 the parent may still be waiting for file data and would take an "X" for
    // part of it, so nothing more is sent.
    if (int rc = walk(top.get(), "", 0)) return rc < 0 ? 1 : fail(rc);
    return writeAllTo(kChildSocket, "E") ? 0 : 1;
  }

 private:
  int fail(int code) {
    std::string record(1, 'X');
    putUint32(record, static_cast<uint32_t>(code));
    (void)writeAllTo(kChildSocket, record);  // the parent may be gone; nothing else to do
    return 1;
  }

  static std::string header(char type, const std::string& relative, mode_t mode) {
    std::string record(1, type);
    putUint32(record, static_cast<uint32_t>(relative.size()));
    record += relative;
    putUint32(record, mode & 07777);
    return record;
  }

  // 0, an errno value for an item that cannot be sent (before any of it was), or -1 when
  // the stream broke off inside a record.
  int walk(int folder, const std::string& prefix, int depth) {
    if (depth > kMaxDepth) return ENAMETOOLONG;
    std::vector<std::string> names;
    {
      // fdopendir takes over its descriptor and closedir closes it, so it gets a duplicate and
      // `folder` stays usable for the calls below.
      int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
      DIR* listing = copy >= 0 ? ::fdopendir(copy) : nullptr;
      if (listing == nullptr) {
        if (copy >= 0) ::close(copy);
        return errno;
      }
      while (dirent* entry = ::readdir(listing)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      ::closedir(listing);
    }
    // Makes the order of the stream independent of the order in which the file system lists names.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      // The stream carries paths relative to the top: prefix "Contents" and name "Info.plist" give
      // "Contents/Info.plist", and names in the top have no prefix.
      std::string relative = prefix.empty() ? name : prefix + "/" + name;
      if (relative.size() > kMaxPath) return ENAMETOOLONG;
      struct stat st;
      if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
      if (S_ISDIR(st.st_mode)) {
        files::UniqueFd sub(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // Looks at the opened folder again, so the mode sent belongs to the folder that is walked
        // and not to something that had the name earlier.
        if (!sub || ::fstat(sub.get(), &st) != 0) return errno;
        // The record goes out before the contents, because the parent must have the folder before
        // it can open it for the items inside.
        if (!writeAllTo(kChildSocket, header('D', relative, st.st_mode))) return -1;
        if (int rc = walk(sub.get(), relative, depth + 1)) return rc;
      } else if (S_ISREG(st.st_mode)) {
        // Opened without blocking and looked at again: what was swapped in since the
        // fstatat (a FIFO, a link) is refused, not waited on or followed.
        files::UniqueFd file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file || ::fstat(file.get(), &st) != 0) return errno;
        if (!S_ISREG(st.st_mode)) return EINVAL;
        std::string record = header('F', relative, st.st_mode);
        // The size is a promise: the parent takes exactly this many bytes as data, so sendData has
        // to deliver them or the stream is broken.
        putUint64(record, static_cast<uint64_t>(st.st_size));
        if (!writeAllTo(kChildSocket, record)) return -1;
        if (!sendData(file.get(), static_cast<uint64_t>(st.st_size))) return -1;
      } else if (S_ISLNK(st.st_mode)) {
        // One byte more than the limit shows an overlong target: readlinkat cuts it without an
        // error, and a result of 4097 bytes is refused below.
        char target[kMaxPath + 1];
        ssize_t n = ::readlinkat(folder, name.c_str(), target, sizeof target);
        if (n < 0) return errno;
        if (n == 0 || static_cast<size_t>(n) > kMaxPath) return ENAMETOOLONG;
        std::string record = header('L', relative, st.st_mode);
        putUint32(record, static_cast<uint32_t>(n));
        record.append(target, static_cast<size_t>(n));
        if (!writeAllTo(kChildSocket, record)) return -1;
      } else {
        return EINVAL;  // a FIFO, socket or device has no place in a bundle
      }
    }
    return 0;
  }

  // Exactly `size` bytes of the file; false when it ended early or the parent went.
  static bool sendData(int fd, uint64_t size) {
    char buffer[64 * 1024];
    while (size > 0) {
      ssize_t n = ::read(fd, buffer, static_cast<size_t>(std::min<uint64_t>(size, sizeof buffer)));
      if (n < 0 && errno == EINTR) continue;
      // The file became shorter than the size already announced. Bytes added after that size was
      // read are simply not sent.
      if (n <= 0) return false;
      if (!writeAllTo(kChildSocket, std::string(buffer, static_cast<size_t>(n)))) return false;
      size -= static_cast<uint64_t>(n);
    }
    return true;
  }

  uid_t uid_;
};

}  // namespace

std::error_code openUserDirectory(const UserIdentity& user, const fs::path& directory, runtime::Duration deadline,
                                  files::UniqueFd& out) {
  // Taken before the spawn, so the time needed to start the child counts as well.
  auto until = runtime::monotonicNow() + deadline;
  Child child;
  if (std::error_code e = spawnChild("folder", user, directory, child)) return e;
  if (int rc = waitReadable(child.socket.get(), until)) return errnoCode(rc);
  char payload[4];
  iovec io{payload, sizeof payload};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  // Room for more than the one descriptor expected, so that extra ones arrive, are closed with
  // `received` and are refused by the count below.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  // MSG_CMSG_CLOEXEC marks the descriptors as they arrive, leaving no moment in which a program
  // started by another thread could inherit them.
  while ((n = ::recvmsg(child.socket.get(), &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (n < 0) return errnoCode(errno);
  std::vector<files::UniqueFd> received;
  for (cmsghdr* h = CMSG_FIRSTHDR(&message); h != nullptr; h = CMSG_NXTHDR(&message, h)) {
    if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(h) + i * sizeof(int), sizeof fd);
      // Each descriptor gets an owner before any check can return, so no failure below leaves one
      // open.
      received.emplace_back(fd);
    }
  }
  // A stream socket may deliver the four bytes in pieces. The descriptor comes with the first
  // piece, so the rest can be read plainly.
  if (n < static_cast<ssize_t>(sizeof payload)) {
    if (n == 0) return errnoCode(EPIPE);
    StreamReader rest(child.socket.get(), until);
    if (int rc = rest.read(payload + n, sizeof payload - static_cast<size_t>(n))) return errnoCode(rc);
  }
  // The control data did not fit, so the descriptors in hand may not be all that were sent.
  if ((message.msg_flags & MSG_CTRUNC) != 0) return errnoCode(EPROTO);
  auto code = static_cast<int32_t>(readBigEndian(payload, sizeof payload));
  if (code != 0) return fromChildCode(code);
  if (received.size() != 1) return errnoCode(EPROTO);
  // The child had the user's rights and no more trust: the same checks again.
  struct stat st;
  if (::fstat(received[0].get(), &st) != 0) return errnoCode(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != user.uid || (st.st_mode & 07777) != 0700)
    return files::FileError::notPrivate;
  // `out` is set on this path only; after an error it still holds what the caller had in it.
  out = std::move(received[0]);
  return {};
}

CopyResult copyUserTree(const UserIdentity& user, const fs::path& source, int into, const std::string& name,
                        runtime::Duration deadline) {
  auto until = runtime::monotonicNow() + deadline;
  auto copyFault = [](int code) { return CopyResult{CopyFault::copy, errnoCode(code)}; };
  if (!isPlainName(name)) return copyFault(EINVAL);
  Child child;
  if (std::error_code e = spawnChild("tree", user, source, child)) return {CopyFault::copy, e};
  StreamReader reader(child.socket.get(), until);

  char type = 0;
  if (int rc = reader.read(&type, 1)) return copyFault(rc);
  uint64_t value = 0;
  if (type == 'X') {
    // A refusal in place of the first record means that nothing has been created yet in `into`.
    if (int rc = reader.readNumber(4, value)) return copyFault(rc);
    return {CopyFault::source, fromChildCode(static_cast<int32_t>(value))};
  }
  // The first record is the top: an empty name and its mode.
  if (type != 'D' || reader.readNumber(4, value) != 0 || value != 0) return copyFault(EBADMSG);
  uint64_t topMode = 0;
  if (int rc = reader.readNumber(4, topMode)) return copyFault(rc);
  // Fails if `name` exists, so the copy never merges with an older folder. From here on a failure
  // leaves a partial folder behind.
  if (::mkdirat(into, name.c_str(), 0700) != 0) return copyFault(errno);
  files::UniqueFd top(::openat(into, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // All later records are written relative to this descriptor, so `name` is not looked up again.
  if (!top || ::fchmod(top.get(), 0700) != 0) return copyFault(errno);
  for (;;) {
    if (int rc = reader.read(&type, 1)) return copyFault(rc);
    // Without "E" the copy is not whole: a child that dies between two records makes the read
    // above return EPIPE.
    if (type == 'E') break;
    if (type == 'X') {
      if (int rc = reader.readNumber(4, value)) return copyFault(rc);
      return {CopyFault::source, fromChildCode(static_cast<int32_t>(value))};
    }
    if (int rc = writeRecord(type, reader, top.get())) return copyFault(rc);
  }
  // Applied only once the stream is complete, which keeps other users out of a half-written copy.
  if (::fchmod(top.get(), static_cast<mode_t>(topMode) & kCopyModeMask) != 0) return copyFault(errno);
  return {};
}

int runUserRightsChild(int argc, char** argv) {
  if (argc != 6 || std::strcmp(argv[1], kUserRightsMode) != 0) return 64;
  auto uid = parseID(argv[3]);
  auto gid = parseID(argv[4]);
  std::string job = argv[2];
  fs::path path = argv[5];
  // An unknown job or a malformed id ends the child before it changes its ids or touches any
  // folder.
  if (!uid || !gid || (job != "folder" && job != "tree")) return 64;
  // Read before the drop, so that the later comparison can notice if the parent ended in the
  // meantime.
  pid_t parent = ::getppid();
  int rc = dropTo(*uid, *gid);
  // The child ends with the helper. Set after the drop, which clears it, and checked
  // against a parent that went before it was set.
  if (rc == 0 && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)) return 1;
  if (rc != 0) {
    // The parent reads each job's answer in its own form, a bare code for "folder" and an "X"
    // record for "tree", so a failed drop must be reported in the matching one.
    if (job == "folder") return sendFolderAnswer(rc, -1);
    std::string record(1, 'X');
    putUint32(record, static_cast<uint32_t>(rc));
    (void)writeAllTo(kChildSocket, record);  // the parent may be gone; nothing else to do
    return 1;
  }
  ::umask(077);
  if (job == "folder") return childFolder(path);
  return TreeSender(*uid).run(path);
}

}  // namespace platform::privileged
