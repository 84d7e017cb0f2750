/*
 * Answers follow-up questions straight from the platform settings, building a key from a fixed
 * table name and the caller's identifier. The service holds no state, so each answer reflects the
 * settings at the time of the call.
 */
#include "platform/core/Platform.h"
#include "platform/system/FollowUp.h"

namespace platform::system {
namespace {

// An empty value counts as absent, so callers never get an empty identifier. Table "extension" and
// key "a" read "followup.extension.a".
std::optional<std::string> setting(std::string_view table, std::string_view key) {
  auto value = Platform::current().setting("followup." + std::string(table) + "." + std::string(key));
  if (value && value->empty()) return std::nullopt;
  return value;
}

class SettingsFollowUpService final : public FollowUpService {
 public:
  bool isSingleAction(std::string_view sidebarIdentifier) override {
    return Platform::current().settingIsOn("followup.singleAction." + std::string(sidebarIdentifier));
  }
  std::optional<std::string> extensionIdentifierToLoad(std::string_view sidebarIdentifier) override {
    return setting("extension", sidebarIdentifier);
  }
  std::optional<std::string> followUpIdentifier(std::string_view fromExtensionIdentifier) override {
    return setting("identifier", fromExtensionIdentifier);
  }
};

}  // namespace

FollowUpService& FollowUpService::current() {
  return *Platform::current().shared<FollowUpService>([] { return new SettingsFollowUpService(); });
}

}  // namespace platform::system
