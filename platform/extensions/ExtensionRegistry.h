#pragma once
// The extension registry: the extension bundles installed on the system, found per
// extension point.
//
// Where extensions live: folders named "*.appex" directly inside the extension
// directories: the application's "/System/Applications/Corvane.app/Contents/PlugIns",
// "/System/Library/Addonry/Extensions" (the system's own) and then
// "/Library/Addonry/Extensions" (installed locally), all under the platform root. Each is a
// bundle (platform/bundle) whose Info dictionary holds
//   "JbBundleIdentifier"   text, the extension's identifier;
//   "ExtensionAttributes"  a dictionary with "ExtensionPointIdentifier" (text) and the
//                          point's own attributes (settings extensions keep theirs under
//                          "SettingsExtensionAttributes").
// The record's attribute dictionary is that "ExtensionAttributes" dictionary.
//
// A query lists the extensions of one point in a stable order: the directories in the
// order above, and within each by folder name. A bundle that cannot be read
// (no Info, no identifier, no "ExtensionAttributes" dictionary or no point) is skipped
// with a log line, and so is a bundle whose identifier an earlier bundle already has;
// bundles of other points are left out silently. The directories are read anew for
// every query.
//
// Threading: `YpQueryController::execute` returns at once. The scan runs on the
// registry's serial queue, and the completion is called exactly once, on that queue,
// also when nothing is found (an empty list). `YpExtensionRecord::forBundle` is
// synchronous and may be called from any thread. Records are immutable and shared.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bundle/Bundle.h"
#include "platform/core/Error.h"
#include "platform/plist/Value.h"
#include "platform/runtime/SerialQueue.h"

namespace platform::extensions {

inline constexpr const char* kErrorDomain = "platform.extensions";
enum ErrorCode : int64_t {
  kNoBundle = 1,         // the location is not a bundle directory
  kNoIdentifier = 2,     // its Info has no text "JbBundleIdentifier"
  kNoExtensionPoint = 3  // no "ExtensionAttributes" dictionary with a text point
};

// The application's own extensions, carried inside its bundle.
inline constexpr const char* kApplicationExtensionsDirectory =
    "/System/Applications/Corvane.app/Contents/PlugIns";
inline constexpr const char* kSystemExtensionsDirectory = "/System/Library/Addonry/Extensions";
inline constexpr const char* kLocalExtensionsDirectory = "/Library/Addonry/Extensions";
inline constexpr const char* kExtensionFolderSuffix = ".appex";

// The Info keys of an extension bundle.
inline constexpr const char* kExtensionAttributesKey = "ExtensionAttributes";
inline constexpr const char* kExtensionPointIdentifierKey = "ExtensionPointIdentifier";

// What the registry knows of one extension bundle.
class YpExtensionRecord {
 public:
  // The record of the bundle at `location` (a path on the file system, already resolved
  // under the platform root), whatever directory it lies in.
  static Expected<std::shared_ptr<const YpExtensionRecord>> forBundle(const std::filesystem::path& location);

  const std::string& bundleIdentifier() const { return bundleIdentifier_; }
  const std::string& extensionPointIdentifier() const { return extensionPointIdentifier_; }
  // The Info "ExtensionAttributes" dictionary.
  const plist::Dictionary& attributes() const { return *attributes_; }
  const std::shared_ptr<bundle::Bundle>& bundle() const { return bundle_; }
  const std::filesystem::path& location() const { return bundle_->location(); }

 private:
  YpExtensionRecord() = default;

  std::string bundleIdentifier_;
  std::string extensionPointIdentifier_;
  // Inside the bundle's Info dictionary, which the bundle keeps unchanged for its life.
  const plist::Dictionary* attributes_ = nullptr;
  std::shared_ptr<bundle::Bundle> bundle_;
};

// The handle of one extension that a query hands out; a cheap value over its record.
class YpExtensionIdentity {
 public:
  explicit YpExtensionIdentity(std::shared_ptr<const YpExtensionRecord> record)
      : record_(std::move(record)) {}

  const YpExtensionRecord& record() const { return *record_; }
  const std::shared_ptr<const YpExtensionRecord>& sharedRecord() const { return record_; }
  const std::string& bundleIdentifier() const { return record_->bundleIdentifier(); }

  bool operator==(const YpExtensionIdentity& other) const {
    return record_ == other.record_ || (bundleIdentifier() == other.bundleIdentifier() &&
                                        record_->location() == other.record_->location());
  }

 private:
  std::shared_ptr<const YpExtensionRecord> record_;
};

struct YpQuery {
  std::string extensionPointIdentifier;
};

// The registry service, one per installed Platform.
class ExtensionRegistry : public std::enable_shared_from_this<ExtensionRegistry> {
 public:
  static ExtensionRegistry& shared();

  ExtensionRegistry();

  // The extension directories, as the system names them, in scanning order.
  static std::vector<std::string> directories();

  // Scans now, on the calling thread.
  std::vector<YpExtensionIdentity> extensions(std::string_view extensionPointIdentifier) const;

  // Scans on the registry's queue, reading the bundles on the pool, and calls
  // `completion` on the queue.
  void query(YpQuery query, std::function<void(std::vector<YpExtensionIdentity>)> completion);

 private:
  using RecordResult = Expected<std::shared_ptr<const YpExtensionRecord>>;

  // The "*.appex" folders of every directory, in scanning order.
  static std::vector<std::filesystem::path> bundleLocations();
  // The records of the point, in order, the first of each identifier; logs the others.
  static std::vector<YpExtensionIdentity> select(const std::vector<std::filesystem::path>& locations,
                                                 std::vector<RecordResult>& records,
                                                 std::string_view extensionPointIdentifier);

  runtime::SerialQueue queue_;
};

class YpQueryController {
 public:
  static void execute(YpQuery query, std::function<void(std::vector<YpExtensionIdentity>)> completion);
};

}  // namespace platform::extensions
