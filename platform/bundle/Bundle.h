#pragma once
// A bundle: a directory with an Info.plist at its top that describes it. The layout is
// documented in platform/bundle/README.md.
//
// A Bundle is opened from a directory path on the file system (already resolved under
// the platform root). Its Info dictionary is read on first use and kept; a missing,
// unreadable or non-dictionary Info.plist gives none (an unreadable one is logged).
// Bundles are shared objects; every operation is thread-safe.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/plist/Value.h"

namespace platform::bundle {

class Bundle {
 public:
  // None when `path` is not a directory.
  static std::shared_ptr<Bundle> open(const std::filesystem::path& path);

  explicit Bundle(std::filesystem::path location);

  const std::filesystem::path& location() const { return location_; }

  std::optional<plist::Dictionary> infoDictionary() const;

  // The Info key "JbBundleIdentifier", when it is text.
  std::optional<std::string> identifier() const;

 private:
  std::filesystem::path location_;
  mutable std::once_flag infoOnce_;
  mutable std::optional<plist::Dictionary> info_;
};

}  // namespace platform::bundle
