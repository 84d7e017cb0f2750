/*
 * Looks a flag up in two steps, domain and then feature, in a property list parsed afresh for each
 * call. Each step that finds nothing answers off.
 */
#include <filesystem>

#include "platform/core/Limits.h"
#include "platform/core/Platform.h"
#include "platform/log/Log.h"
#include "platform/plist/Value.h"
#include "platform/system/FeatureFlags.h"

namespace platform::system {

bool isFeatureEnabled(std::string_view domain, std::string_view feature) {
  std::filesystem::path file = Platform::current().paths().resolve("/etc/featureflags.plist");
  std::error_code ec;
  // A missing file returns before the parse, so it is not logged as an error.
  if (!std::filesystem::exists(file, ec)) return false;
  Expected<plist::Value> flags = plist::readFile(file, limits().propertyListBytes);
  if (!flags) {
    log::defaultLog().log(log::Level::Error, "Cannot read feature flags %{public}s: %{public}s",
                          {file.string(), flags.error().localizedDescription});
    return false;
  }
  const plist::Value* features = flags->find(domain);
  if (features == nullptr) return false;
  const plist::Value* value = features->find(feature);
  // The null checks come first because the last line dereferences the pointer boolean() gives.
  if (value == nullptr || value->boolean() == nullptr) return false;
  return *value->boolean();
}

}  // namespace platform::system
