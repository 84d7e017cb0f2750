/*
 * Finds extension bundles on disk, turns each into a record and returns those of one extension
 * point. Both the synchronous `extensions` and the queued `query` go through the same steps:
 * `bundleLocations` lists the folders, `forBundle` reads each one, and `select` filters, drops
 * duplicates and logs failures. `query` differs in that pool jobs share out the reading, with the
 * results kept by folder index so that the order in which the readers finish does not matter.
 */
#include "platform/extensions/ExtensionRegistry.h"

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "platform/core/Platform.h"
#include "platform/log/Log.h"
#include "platform/runtime/Executor.h"

namespace platform::extensions {
namespace {

namespace fs = std::filesystem;

// Pool jobs that read the bundles of one scan.
constexpr size_t kReaders = 8;

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The "*.appex" folders of one directory, sorted by name.
std::vector<fs::path> bundlesIn(const fs::path& directory) {
  // The names straight from the directory stream: a system holds hundreds of bundles.
  std::vector<std::string> names;
  // A directory that cannot be opened counts as empty.
  if (DIR* stream = ::opendir(directory.c_str())) {
    while (const dirent* entry = ::readdir(stream)) {
      std::string_view name(entry->d_name);
      // Hidden names are left out, and so is a name that is nothing but the suffix. "Foo.appex"
      // passes. Whether the entry is a folder is not checked here; `forBundle` reports a location
      // that does not open as a bundle.
      if (name.empty() || name[0] == '.' || name.size() <= std::string_view(kExtensionFolderSuffix).size() ||
          !endsWith(name, kExtensionFolderSuffix))
        continue;
      names.emplace_back(name);
    }
    ::closedir(stream);
  }
  // Names of one component compare as their paths do.
  std::sort(names.begin(), names.end());
  std::vector<fs::path> out;
  out.reserve(names.size());
  for (const std::string& name : names) out.push_back(directory / name);
  return out;
}

}  // namespace

// --- Records ----------------------------------------------------------------------------

Expected<std::shared_ptr<const YpExtensionRecord>> YpExtensionRecord::forBundle(const fs::path& location) {
  std::shared_ptr<bundle::Bundle> bundle = bundle::Bundle::open(location);
  if (!bundle) return Error(kErrorDomain, kNoBundle, "No extension bundle at " + location.string());
  std::optional<std::string> identifier = bundle->identifier();
  if (!identifier) return Error(kErrorDomain, kNoIdentifier, location.string() + " has no bundle identifier");
  const std::optional<plist::Dictionary>& info = bundle->info();
  const plist::Value* attributes = nullptr;
  if (info) {
    auto it = info->find(kExtensionAttributesKey);
    // A value of another type counts as absent and leads to `kNoExtensionPoint` below.
    if (it != info->end() && it->second.dictionary() != nullptr) attributes = &it->second;
  }
  const plist::Value* point = attributes ? attributes->find(kExtensionPointIdentifierKey) : nullptr;
  if (point == nullptr || point->string() == nullptr)
    return Error(kErrorDomain, kNoExtensionPoint, location.string() + " declares no extension point");

  // `make_shared` cannot reach the private constructor.
  std::shared_ptr<YpExtensionRecord> record(new YpExtensionRecord());
  record->bundleIdentifier_ = *identifier;
  record->extensionPointIdentifier_ = *point->string();
  // Points into the bundle's Info, so the record must also hold the bundle; moving the shared
  // pointer on the next line leaves the dictionary where it is.
  record->attributes_ = attributes->dictionary();
  record->bundle_ = std::move(bundle);
  return std::shared_ptr<const YpExtensionRecord>(std::move(record));
}

// --- The registry -------------------------------------------------------------------------

ExtensionRegistry& ExtensionRegistry::shared() {
  return *Platform::current().shared<ExtensionRegistry>([] { return std::make_shared<ExtensionRegistry>(); });
}

ExtensionRegistry::ExtensionRegistry() : queue_("com.velmora.extensions.registry") {}

std::vector<std::string> ExtensionRegistry::directories() {
  // The order decides duplicates: `select` keeps the first bundle of an identifier within a point,
  // so a local extension does not replace one of the application or the system.
  return {kApplicationExtensionsDirectory, kSystemExtensionsDirectory, kLocalExtensionsDirectory};
}

std::vector<std::filesystem::path> ExtensionRegistry::bundleLocations() {
  const Paths& paths = Platform::current().paths();
  std::vector<fs::path> out;
  for (const std::string& directory : directories()) {
    std::vector<fs::path> found = bundlesIn(paths.resolve(directory));
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  return out;
}

// `records[i]` must be the result for `locations[i]`. Chosen records are moved out of `records`,
// so the caller must not count on them afterwards.
std::vector<YpExtensionIdentity> ExtensionRegistry::select(const std::vector<fs::path>& locations,
                                                           std::vector<RecordResult>& records,
                                                           std::string_view extensionPointIdentifier) {
  std::vector<YpExtensionIdentity> out;
  // Identifier -> the location that has it.
  std::unordered_map<std::string_view, size_t> seen;
  for (size_t at = 0; at < locations.size(); ++at) {
    const fs::path& location = locations[at];
    RecordResult& record = records[at];
    if (!record) {
      log::defaultLog().log(log::Level::Error, "Skipping extension bundle %{public}s: %{public}s",
                            {location.string(), record.error().localizedDescription});
      continue;
    }
    // Tested before the duplicate check, so a bundle of another point does not claim its
    // identifier.
    if ((*record)->extensionPointIdentifier() != extensionPointIdentifier) continue;
    const std::string& id = (*record)->bundleIdentifier();
    auto earlier = seen.find(id);
    if (earlier != seen.end()) {
      log::defaultLog().log(log::Level::Error,
                            "Skipping extension bundle %{public}s: %{public}s is already at %{public}s",
                            {location.string(), id, locations[earlier->second].string()});
      continue;
    }
    // The identifier lives in the record, which `out` keeps.
    seen.emplace(id, at);
    out.emplace_back(std::move(*record));
  }
  return out;
}

std::vector<YpExtensionIdentity> ExtensionRegistry::extensions(
    std::string_view extensionPointIdentifier) const {
  std::vector<fs::path> locations = bundleLocations();
  std::vector<RecordResult> records;
  records.reserve(locations.size());
  // Failures stay in `records` so that `select` can log them in folder order.
  for (const fs::path& location : locations) records.push_back(YpExtensionRecord::forBundle(location));
  return select(locations, records, extensionPointIdentifier);
}

void ExtensionRegistry::query(YpQuery query,
                              std::function<void(std::vector<YpExtensionIdentity>)> completion) {
  // The queue lists the folders; the pool reads the bundles, each on its own; the queue
  // then takes them in folder order, so the answer and its log lines are those of a scan
  // on one thread.
  struct Scan {
    std::shared_ptr<ExtensionRegistry> registry;
    std::string point;
    std::function<void(std::vector<YpExtensionIdentity>)> completion;
    std::vector<fs::path> locations;
    // One slot per location, sized before the readers start. Each reader writes only the slots it
    // drew, so they need no lock.
    std::vector<std::optional<RecordResult>> records;
    // The next index to read; the atomic increment gives each index to one reader.
    std::atomic<size_t> next{0};
    // Records still to be read. It falls only after a slot is written, so at zero every slot is
    // filled and `finish` can take them.
    std::atomic<size_t> left{0};
  };
  auto scan = std::make_shared<Scan>();
  // Keeps the registry, and with it `queue_`, alive until the scan is over.
  scan->registry = shared_from_this();
  scan->point = std::move(query.extensionPointIdentifier);
  scan->completion = std::move(completion);
  queue_.async([scan] {
    scan->locations = bundleLocations();
    scan->records.resize(scan->locations.size());
    scan->left = scan->locations.size();
    auto finish = [scan] {
      std::vector<RecordResult> records;
      records.reserve(scan->records.size());
      for (auto& record : scan->records) records.push_back(std::move(*record));
      scan->completion(select(scan->locations, records, scan->point));
    };
    // With no folders no reader would bring `left` to zero, and the completion would never be
    // called.
    if (scan->locations.empty()) {
      finish();
      return;
    }
    // Three folders start 3 jobs; twenty start 8, and each job goes on drawing indexes until none
    // is left.
    for (size_t i = 0; i < std::min(kReaders, scan->locations.size()); ++i) {
      runtime::concurrentExecutor().post([scan, finish] {
        for (size_t at = scan->next++; at < scan->locations.size(); at = scan->next++) {
          scan->records[at] = YpExtensionRecord::forBundle(scan->locations[at]);
          // The last record read hands the scan back to the queue.
          if (--scan->left == 0) scan->registry->queue_.async(finish);
        }
      });
    }
  });
}

void YpQueryController::execute(YpQuery query,
                                std::function<void(std::vector<YpExtensionIdentity>)> completion) {
  ExtensionRegistry::shared().query(std::move(query), std::move(completion));
}

}  // namespace platform::extensions
