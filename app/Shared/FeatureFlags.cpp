/*
 * Translates feature cases and extension identifiers into (domain, feature) keys and asks the
 * platform whether that feature is on. The manager looks the identifier up in a table filled at
 * construction, then passes the key found to the same platform query.
 */
#include "app/Shared/FeatureFlags.h"

#include "app/Shared/KnownPanes.h"
#include "platform/core/Platform.h"
#include "platform/system/FeatureFlags.h"

namespace mendrel {

std::string_view FeatureFlags::domain() const {
  switch (case_) {
    case ovaline: return "MendrelApp";
    case newTopLevelOrder: return "MendrelApp";
    case extensible_enablement: return "Addonry";
  }
  // Reached only by a value outside the enum. Without a default label the compiler can warn when a
  // new case is missing above.
  return {};
}

std::string_view FeatureFlags::feature() const {
  switch (case_) {
    case ovaline: return "Ovaline";
    case newTopLevelOrder: return "UpdatedPrimaryListOrdering";
    case extensible_enablement: return "extensible_enablement";
  }
  return {};
}

bool FeatureFlags::isEnabled() const { return platform::system::isFeatureEnabled(*this); }

FFManager& FFManager::shared() {
  // The factory runs when the current platform holds no manager yet.
  return *platform::Platform::current().shared<FFManager>([] { return std::make_shared<FFManager>(); });
}

FFManager::FFManager()
    : map{
          {std::string(kLoginItemsExtensionID),
           FFKey("Addonry", "extensible_enablement", FFKey::HideInSidebar::no)},
          {std::string(kPasswordsExtensionID),
           FFKey("VudividuzivazeZedezovaro", "UplevelPasswordManagement", FFKey::HideInSidebar::yes)},
      } {}

bool FFManager::isEnabled(std::string_view extensionIdentifier) const {
  if (map.empty()) return false;
  // The map's comparator takes std::string, so the view is copied for the lookup.
  auto it = map.find(std::string(extensionIdentifier));
  if (it == map.end()) return false;
  return platform::system::isFeatureEnabled(it->second);
}

bool FFManager::isHiddenInSidebar(std::string_view extensionIdentifier) const {
  auto it = map.find(std::string(extensionIdentifier));
  if (it == map.end()) return false;
  // Both must hold: a gate marked `no` gives false even while its feature is on.
  return platform::system::isFeatureEnabled(it->second) && it->second.hideInSidebar();
}

}  // namespace mendrel
