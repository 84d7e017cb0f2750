/*
 * Keeps a locale code in step with the user's settings by observing locale changes from
 * construction to destruction, and reads the machine's model name on demand.
 */
#include "app/Shared/HalvixVariantInfo.h"

#include "platform/core/Platform.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/system/Dmi.h"
#include "platform/system/Locale.h"

namespace mendrel {

using platform::notify::kCurrentLocaleDidChangeNotification;
using platform::notify::NotificationCenter;

HalvixVariantInfo::HalvixVariantInfo() {
  // Inside a constructor this virtual call runs this class's own version; an override takes part
  // only in later notifications.
  updateLocaleCode();
  NotificationCenter::defaultCenter().addObserver(
      this, std::string(kCurrentLocaleDidChangeNotification), nullptr,
      [this](const NotificationCenter::Notification&) { updateLocaleCode(); });
}

HalvixVariantInfo::~HalvixVariantInfo() {
  // Without a platform there is no centre left that could call us.
  if (!platform::Platform::isInstalled()) return;
  // The registered callback holds `this`, so it must be gone before the object is.
  NotificationCenter::defaultCenter().removeObserver(this, kCurrentLocaleDidChangeNotification);
}

const std::optional<std::string>& HalvixVariantInfo::halvixModel() const {
  // An absent name is kept as well: the firmware is not asked again.
  std::call_once(modelOnce_, [this] { halvixModel_ = platform::system::dmiProductName(); });
  return halvixModel_;
}

void HalvixVariantInfo::updateLocaleCode() {
  std::vector<std::string> languages = platform::system::preferredLanguages();
  std::string language = languages.empty() ? "en" : languages.front();
  std::string region = platform::system::currentRegionCode().value_or("US");
  localeCode = language + "_" + region;
}

}  // namespace mendrel
