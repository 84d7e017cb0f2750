/*
 * Names the module's own error codes and turns them into text through one shared category object.
 */
#include "platform/files/FileError.h"

#include <string>

namespace platform::files {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "platform.files"; }
  std::string message(int code) const override {
    switch (static_cast<FileError>(code)) {
      case FileError::notRegularFile: return "not a regular file";
      case FileError::tooLarge: return "larger than the size limit";
      case FileError::notPrivate: return "not a private directory of this user";
    }
    return "unknown error";
  }
};

}  // namespace

const std::error_category& fileErrorCategory() {
  // Error codes compare their categories by address, so one object must serve all; the static is
  // built on first use.
  static const Category category;
  return category;
}

}  // namespace platform::files
