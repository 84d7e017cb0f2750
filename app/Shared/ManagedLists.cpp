/*
 * Reads a managed list from the application's preference domain and tests identifiers against a
 * fixed exemption table; neither function consults the other, so a caller has to apply the
 * exemption itself.
 */
#include "app/Shared/ManagedLists.h"

#include "app/Shared/KnownPanes.h"
#include "platform/prefs/Store.h"

namespace mendrel {

std::optional<std::vector<std::string>> managedList(std::string_view key) {
  platform::prefs::Store& store = platform::prefs::store();
  auto value = store.managedValue(key, store.applicationDomain());
  if (!value) return std::nullopt;
  return value->stringArray();
}

bool isExemptFromManagedLists(std::string_view identifier) {
  static constexpr std::string_view exempt[] = {
      "com.velmora.FollowUpSettings.FollowUpSettingsExtension",
      kGeneralSettingsID,
      kAboutExtensionID,
      "com.velmora.settings.PrivacySecurity.extension",
  };
  // Whole identifiers are compared, case included, so a longer one beginning with an exempt one
  // does not match.
  for (std::string_view id : exempt)
    if (id == identifier) return true;
  return false;
}

}  // namespace mendrel
