#include "platform/files/AtomicFileWriter.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <string_view>

#include "platform/files/FileError.h"

namespace platform::files {
namespace {

std::atomic<uint64_t> gCounter{0};

// A temporary file older than this whose process is gone is a leftover. A writer holds
// its temporary file for the length of one write; the wait covers a pid that another
// process has taken meanwhile, or one of another pid namespace.
constexpr time_t kLeftoverAge = 10 * 60;

// Naming an unnamed file goes through /proc/self/fd; without /proc every file is named.
bool canNameUnnamedFiles() {
  static const bool can = ::access("/proc/self/fd", X_OK) == 0;
  return can;
}

// The pid in `entry` when it is a temporary name the writer makes for `base`
// (".<name>.tmp-"): the pid, "-" and a number.
std::optional<pid_t> leftoverPid(std::string_view entry, std::string_view base) {
  if (entry.substr(0, base.size()) != base) return std::nullopt;
  std::string_view rest = entry.substr(base.size());
  size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == rest.size()) return std::nullopt;
  for (size_t i = 0; i < rest.size(); ++i)
    if (i != dash && (rest[i] < '0' || rest[i] > '9')) return std::nullopt;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + dash, pid);
  if (ec != std::errc() || end != rest.data() + dash || pid <= 0) return std::nullopt;
  return pid;
}

// Removes the temporary files that killed writers of `base`'s file left in `directory`:
// regular files of this user, older than kLeftoverAge by the file system's clock (`now`,
// the time it gave a file just made), whose process is gone.
void removeLeftovers(int directory, std::string_view base, const struct timespec& now) {
  int copy = ::dup(directory);
  if (copy < 0) return;
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    ::close(copy);
    return;
  }
  while (const dirent* e = ::readdir(listing)) {
    auto pid = leftoverPid(e->d_name, base);
    if (!pid) continue;
    struct stat st {};
    if (::fstatat(directory, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid() || st.st_mtim.tv_sec > now.tv_sec - kLeftoverAge)
      continue;
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    ::unlinkat(directory, e->d_name, 0);
  }
  ::closedir(listing);
}

}  // namespace

AtomicFileWriter AtomicFileWriter::create(const std::filesystem::path& path, AtomicWriteOptions options,
                                          std::error_code& error) {
  AtomicFileWriter w;
  w.options_ = options;
  std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  w.name_ = path.filename().string();
  if (w.name_.empty() || w.name_ == "." || w.name_ == "..") {
    error = w.error_ = std::make_error_code(std::errc::invalid_argument);
    return w;
  }
  w.directory_.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!w.directory_) {
    error = w.error_ = lastError();
    return w;
  }
  // An unnamed file where the file system makes one: a writer that is killed leaves
  // nothing behind. It gets its name only in `commit`.
  if (canNameUnnamedFiles())
    w.file_.reset(::openat(w.directory_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  w.unnamed_ = static_cast<bool>(w.file_);
  int openError = EEXIST;
  for (int attempt = 0; !w.file_ && attempt < 100; ++attempt) {
    w.tempName_ = w.temporaryName();
    w.file_.reset(::openat(w.directory_.get(), w.tempName_.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (w.file_) break;
    openError = errno;
    if (openError != EEXIST && openError != EINTR) break;
  }
  if (!w.file_) {
    error = w.error_ = std::error_code(openError, std::generic_category());
    w.tempName_.clear();
    return w;
  }
  // The replaced file's bits, else the asked ones; else what open() gave.
  std::optional<mode_t> mode = options.mode;
  struct stat st {};
  if (options.existing == AtomicWriteOptions::Existing::Replace &&
      ::fstatat(w.directory_.get(), w.name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    mode = st.st_mode & 07777;
  if (mode && ::fchmod(w.file_.get(), *mode) != 0) {
    error = w.error_ = lastError();
    w.discard();
    return w;
  }
  if (::fstat(w.file_.get(), &st) == 0) removeLeftovers(w.directory_.get(), w.temporaryBase(), st.st_mtim);
  error.clear();
  return w;
}

std::string AtomicFileWriter::temporaryBase() const { return "." + name_ + ".tmp-"; }

std::string AtomicFileWriter::temporaryName() const {
  return temporaryBase() + std::to_string(::getpid()) + "-" + std::to_string(gCounter.fetch_add(1));
}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& o) noexcept
    : directory_(std::move(o.directory_)),
      file_(std::move(o.file_)),
      name_(std::move(o.name_)),
      tempName_(std::exchange(o.tempName_, std::string())),
      unnamed_(o.unnamed_),
      options_(o.options_),
      error_(o.error_) {}

AtomicFileWriter& AtomicFileWriter::operator=(AtomicFileWriter&& o) noexcept {
  if (this != &o) {
    discard();
    directory_ = std::move(o.directory_);
    file_ = std::move(o.file_);
    name_ = std::move(o.name_);
    tempName_ = std::exchange(o.tempName_, std::string());
    unnamed_ = o.unnamed_;
    options_ = o.options_;
    error_ = o.error_;
  }
  return *this;
}

AtomicFileWriter::~AtomicFileWriter() { discard(); }

void AtomicFileWriter::discard() {
  file_.reset();
  if (!tempName_.empty() && directory_) ::unlinkat(directory_.get(), tempName_.c_str(), 0);
  tempName_.clear();
}

std::error_code AtomicFileWriter::write(std::span<const uint8_t> bytes) {
  if (error_) return error_;
  if (!file_) return error_ = std::make_error_code(std::errc::bad_file_descriptor);
  const uint8_t* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(file_.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = lastError();
      discard();
      return error_;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

std::error_code AtomicFileWriter::write(std::string_view text) {
  return write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::error_code AtomicFileWriter::nameUnnamedFile(const std::string& name) {
  std::string self = "/proc/self/fd/" + std::to_string(file_.get());
  if (::linkat(AT_FDCWD, self.c_str(), directory_.get(), name.c_str(), AT_SYMLINK_FOLLOW) != 0)
    return lastError();
  return {};
}

std::error_code AtomicFileWriter::commit() {
  if (error_) return error_;
  if (!file_) return error_ = std::make_error_code(std::errc::bad_file_descriptor);
  auto fail = [this](std::error_code e) {
    error_ = e;
    discard();
    return e;
  };
  if (::fsync(file_.get()) != 0) return fail(lastError());
  int dir = directory_.get();
  if (unnamed_) {
    if (options_.existing == AtomicWriteOptions::Existing::Keep) {
      if (std::error_code e = nameUnnamedFile(name_)) return fail(e);
    } else {
      // A name of its own first (a link cannot replace), then renamed over the target:
      // only a kill between the two leaves a temporary file.
      std::error_code e;
      for (int attempt = 0; attempt < 100; ++attempt) {
        tempName_ = temporaryName();
        e = nameUnnamedFile(tempName_);
        if (e != std::errc::file_exists) break;
      }
      if (e) {
        tempName_.clear();
        return fail(e);
      }
    }
  }
  if (::close(file_.release()) != 0) return fail(lastError());
  if (options_.existing == AtomicWriteOptions::Existing::Keep) {
    if (!unnamed_) {
      if (::linkat(dir, tempName_.c_str(), dir, name_.c_str(), 0) != 0) return fail(lastError());
      ::unlinkat(dir, tempName_.c_str(), 0);
    }
  } else if (::renameat(dir, tempName_.c_str(), dir, name_.c_str()) != 0) {
    return fail(lastError());
  }
  tempName_.clear();
  ::fsync(dir);
  directory_.reset();
  error_ = std::make_error_code(std::errc::bad_file_descriptor);  // committed: nothing more
  return {};
}

std::error_code writeFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                                    const AtomicWriteOptions& options) {
  std::error_code error;
  AtomicFileWriter writer = AtomicFileWriter::create(path, options, error);
  if (error) return error;
  if ((error = writer.write(bytes))) return error;
  return writer.commit();
}

}  // namespace platform::files
