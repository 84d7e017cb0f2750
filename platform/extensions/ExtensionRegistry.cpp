#include "platform/extensions/ExtensionRegistry.h"

#include <algorithm>
#include <map>

#include "platform/core/Platform.h"
#include "platform/log/Log.h"

namespace platform::extensions {
namespace {

namespace fs = std::filesystem;

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The "*.appex" folders of one directory, sorted by name.
std::vector<fs::path> bundlesIn(const fs::path& directory) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.' || name.size() <= std::string_view(kExtensionFolderSuffix).size() ||
        !endsWith(name, kExtensionFolderSuffix))
      continue;
    out.push_back(it->path());
  }
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  return out;
}

}  // namespace

// --- Records ----------------------------------------------------------------------------

Expected<std::shared_ptr<const YpExtensionRecord>> YpExtensionRecord::forBundle(const fs::path& location) {
  std::shared_ptr<bundle::Bundle> bundle = bundle::Bundle::open(location);
  if (!bundle) return Error(kErrorDomain, kNoBundle, "No extension bundle at " + location.string());
  std::optional<std::string> identifier = bundle->identifier();
  if (!identifier) return Error(kErrorDomain, kNoIdentifier, location.string() + " has no bundle identifier");
  std::optional<plist::Dictionary> info = bundle->infoDictionary();
  const plist::Value* attributes = nullptr;
  if (info) {
    auto it = info->find(kExtensionAttributesKey);
    if (it != info->end() && it->second.dictionary() != nullptr) attributes = &it->second;
  }
  const plist::Value* point = attributes ? attributes->find(kExtensionPointIdentifierKey) : nullptr;
  if (point == nullptr || point->string() == nullptr)
    return Error(kErrorDomain, kNoExtensionPoint, location.string() + " declares no extension point");

  std::shared_ptr<YpExtensionRecord> record(new YpExtensionRecord());
  record->bundleIdentifier_ = *identifier;
  record->extensionPointIdentifier_ = *point->string();
  record->attributes_ = *attributes->dictionary();
  record->bundle_ = std::move(bundle);
  return std::shared_ptr<const YpExtensionRecord>(std::move(record));
}

// --- The registry -------------------------------------------------------------------------

ExtensionRegistry& ExtensionRegistry::shared() {
  return *Platform::current().shared<ExtensionRegistry>([] { return std::make_shared<ExtensionRegistry>(); });
}

ExtensionRegistry::ExtensionRegistry() : queue_("com.velmora.extensions.registry") {}

std::vector<std::string> ExtensionRegistry::directories() {
  return {kApplicationExtensionsDirectory, kSystemExtensionsDirectory, kLocalExtensionsDirectory};
}

std::vector<YpExtensionIdentity> ExtensionRegistry::extensions(
    std::string_view extensionPointIdentifier) const {
  const Paths& paths = Platform::current().paths();
  std::vector<YpExtensionIdentity> out;
  std::map<std::string, fs::path> seen;
  for (const std::string& directory : directories()) {
    for (const fs::path& location : bundlesIn(paths.resolve(directory))) {
      auto record = YpExtensionRecord::forBundle(location);
      if (!record) {
        log::defaultLog().log(log::Level::Error, "Skipping extension bundle %{public}s: %{public}s",
                              {location.string(), record.error().localizedDescription});
        continue;
      }
      if ((*record)->extensionPointIdentifier() != extensionPointIdentifier) continue;
      const std::string& id = (*record)->bundleIdentifier();
      auto earlier = seen.find(id);
      if (earlier != seen.end()) {
        log::defaultLog().log(log::Level::Error,
                              "Skipping extension bundle %{public}s: %{public}s is already at %{public}s",
                              {location.string(), id, earlier->second.string()});
        continue;
      }
      seen.emplace(id, location);
      out.emplace_back(std::move(*record));
    }
  }
  return out;
}

void ExtensionRegistry::query(YpQuery query,
                              std::function<void(std::vector<YpExtensionIdentity>)> completion) {
  queue_.async([self = shared_from_this(), point = std::move(query.extensionPointIdentifier),
                completion = std::move(completion)] { completion(self->extensions(point)); });
}

void YpQueryController::execute(YpQuery query,
                                std::function<void(std::vector<YpExtensionIdentity>)> completion) {
  ExtensionRegistry::shared().query(std::move(query), std::move(completion));
}

}  // namespace platform::extensions
