#include "platform/files/AtomicFileWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "platform/files/FileError.h"

namespace platform::files {

AtomicFileWriter AtomicFileWriter::create(const std::filesystem::path& path, AtomicWriteOptions options,
                                          std::error_code& error) {
  static std::atomic<uint64_t> counter{0};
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
  std::string base = "." + w.name_ + ".tmp-" + std::to_string(::getpid()) + "-";
  int openError = EEXIST;
  for (int attempt = 0; attempt < 100; ++attempt) {
    w.tempName_ = base + std::to_string(counter.fetch_add(1));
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
  error.clear();
  return w;
}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& o) noexcept
    : directory_(std::move(o.directory_)),
      file_(std::move(o.file_)),
      name_(std::move(o.name_)),
      tempName_(std::exchange(o.tempName_, std::string())),
      options_(o.options_),
      error_(o.error_) {}

AtomicFileWriter& AtomicFileWriter::operator=(AtomicFileWriter&& o) noexcept {
  if (this != &o) {
    discard();
    directory_ = std::move(o.directory_);
    file_ = std::move(o.file_);
    name_ = std::move(o.name_);
    tempName_ = std::exchange(o.tempName_, std::string());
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

std::error_code AtomicFileWriter::commit() {
  if (error_) return error_;
  if (!file_) return error_ = std::make_error_code(std::errc::bad_file_descriptor);
  auto fail = [this](std::error_code e) {
    error_ = e;
    discard();
    return e;
  };
  if (::fsync(file_.get()) != 0) return fail(lastError());
  if (::close(file_.release()) != 0) return fail(lastError());
  int dir = directory_.get();
  if (options_.existing == AtomicWriteOptions::Existing::Keep) {
    if (::linkat(dir, tempName_.c_str(), dir, name_.c_str(), 0) != 0) return fail(lastError());
    ::unlinkat(dir, tempName_.c_str(), 0);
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
