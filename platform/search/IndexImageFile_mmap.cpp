// Image files beside the database: mapped read-only, replaced atomically.

#include <sys/mman.h>
#include <sys/stat.h>

#include "platform/files/AtomicFileWriter.h"
#include "platform/files/ReadFile.h"
#include "platform/search/IndexImage.h"
#include "platform/search/SearchStore.h"

namespace platform::search::internal {
namespace {

// Owns one mapping: address and length stay together because munmap needs both. An object is made
// only after mmap has succeeded, so the destructor unmaps without a check.
class MappedBytes final : public ImageBytes {
 public:
  MappedBytes(void* data, size_t size) : data_(data), size_(size) {}
  ~MappedBytes() override { ::munmap(data_, size_); }
  const uint8_t* data() const override { return static_cast<const uint8_t*>(data_); }
  size_t size() const override { return size_; }

 private:
  void* data_;
  size_t size_;
};

}  // namespace

std::shared_ptr<const ImageBytes> mapImageFile(const std::filesystem::path& path) {
  std::error_code error;
  files::UniqueFd fd = files::openForReading(path, files::Links::DontFollow, error);
  struct stat st {};
  // Zero length is turned away here because mmap refuses it, so an empty file gives null just like
  // one that cannot be opened.
  if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_size <= 0) return nullptr;
  size_t size = static_cast<size_t>(st.st_size);
  // Read whole at once: the first query checks every byte.
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
  if (data == MAP_FAILED) return nullptr;
  // The mapping stays valid after the descriptor closes on return; it lasts until the last
  // shared_ptr to these bytes goes.
  return std::make_shared<MappedBytes>(data, size);
}

OptionalError writeImageFile(const std::filesystem::path& path, const ImageBytes& bytes) {
  // This user's own, like the database it mirrors.
  files::AtomicWriteOptions options;
  options.mode = 0600;
  std::error_code e = files::writeFileAtomically(path, std::span<const uint8_t>(bytes.data(), bytes.size()), options);
  // No value means success; otherwise the system's code is kept as the error's code.
  if (!e) return std::nullopt;
  return Error(kIndexErrorDomain, e.value(), "The search index file " + path.string() + " could not be written: " + e.message());
}

}  // namespace platform::search::internal
