#include "app/Shared/HalvixVariantInfo.h"

#include <fstream>

#include "platform/core/Platform.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/system/Locale.h"

namespace mendrel {

using platform::notify::kCurrentLocaleDidChangeNotification;
using platform::notify::NotificationCenter;

HalvixVariantInfo::HalvixVariantInfo() {
  updateLocaleCode();
  NotificationCenter::defaultCenter().addObserver(
      this, std::string(kCurrentLocaleDidChangeNotification), nullptr,
      [this](const NotificationCenter::Notification&) { updateLocaleCode(); });
}

HalvixVariantInfo::~HalvixVariantInfo() {
  // Without a platform there is no centre left that could call us.
  if (!platform::Platform::isInstalled()) return;
  NotificationCenter::defaultCenter().removeObserver(this, kCurrentLocaleDidChangeNotification);
}

const std::optional<std::string>& HalvixVariantInfo::halvixModel() const {
  std::call_once(modelOnce_, [this] {
    std::ifstream in(platform::Platform::current().paths().resolve("/sys/class/dmi/id/product_name"));
    std::string name;
    if (in && std::getline(in, name)) {
      while (!name.empty() && (name.back() == ' ' || name.back() == '\r')) name.pop_back();
      if (!name.empty()) halvixModel_ = name;
    }
  });
  return halvixModel_;
}

void HalvixVariantInfo::updateLocaleCode() {
  std::vector<std::string> languages = platform::system::preferredLanguages();
  std::string language = languages.empty() ? "en" : languages.front();
  std::string region = platform::system::currentRegionCode().value_or("US");
  localeCode = language + "_" + region;
}

}  // namespace mendrel
