/*
 * Reads a settings extension's attributes, name and icon out of its registry record and bundle.
 * The constructor finds the settings dictionary once and keeps a pointer to it, which the
 * attribute lookups then use; name and icon ask the bundle anew on each call.
 */
#include "platform/extensions/SettingsExtension.h"

namespace Settings {
namespace {

// Stands in when a record has no settings dictionary, so settingsAttributes_ is never null. Being
// static, it outlives every extension that points to it.
const platform::plist::Dictionary& emptyDictionary() {
  static const platform::plist::Dictionary empty;
  return empty;
}

std::optional<std::string> textOf(const platform::plist::Dictionary& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end() || it->second.string() == nullptr) return std::nullopt;
  return *it->second.string();
}

}  // namespace

const char* SettingsExtension::key(SettingsAttributes attribute) {
  switch (attribute) {
    case SettingsAttributes::providesSidebarItems: return "providesSidebarItems";
    case SettingsAttributes::hasPersonalities: return "hasPersonalities";
    case SettingsAttributes::hasAvailabilityCheck: return "hasAvailabilityCheck";
    case SettingsAttributes::allowsXVelmoraMendrelURLScheme: return "allowsXVelmoraMendrelURLScheme";
    case SettingsAttributes::urlSchemes: return "urlSchemes";
    case SettingsAttributes::searchTermsFileName: return "searchTermsFileName";
  }
  return "";
}

SettingsExtension::SettingsExtension(platform::extensions::YpExtensionIdentity identity)
    : identity_(std::move(identity)), settingsAttributes_(&emptyDictionary()) {
  // Taken from identity_, not from the moved-from parameter. The pointer kept below leads into the
  // shared record, which is why copies of the extension can use it too.
  const platform::plist::Dictionary& all = identity_.record().attributes();
  auto it = all.find(kSettingsAttributesKey);
  if (it != all.end() && it->second.dictionary() != nullptr) settingsAttributes_ = it->second.dictionary();
}

const platform::plist::Value* SettingsExtension::attributeValue(std::string_view key) const {
  auto it = settingsAttributes_->find(std::string(key));
  return it == settingsAttributes_->end() ? nullptr : &it->second;
}

std::string SettingsExtension::name() const {
  static const char* kDisplayName = "JbBundleDisplayName";
  static const char* kName = "JbBundleName";
  const auto& b = bundle();
  if (!b) return id();
  std::optional<platform::plist::Dictionary> names;
  std::vector<std::string> preferred = b->preferredLocalizations();
  if (!preferred.empty()) names = b->localizedInfoDictionary(preferred.front(), {kDisplayName, kName});
  // One dictionary is used, never a mix: when a localized one exists, Info values missing from it
  // must already have been filled in by localizedInfoDictionary.
  const std::optional<platform::plist::Dictionary>& from = names ? names : b->info();
  if (from) {
    // The display name is tried before the short name, and a value that is not text counts as
    // missing.
    if (auto text = textOf(*from, kDisplayName)) return *text;
    if (auto text = textOf(*from, kName)) return *text;
  }
  return id();
}

platform::ui::Icon SettingsExtension::icon() const {
  const auto& b = bundle();
  if (!b) return platform::ui::Icon::forBundle(id(), std::nullopt);
  return platform::ui::Icon::forBundle(id(), b->iconFile());
}

std::string SettingsExtension::description() const {
  return "SettingsExtension(" + id() + " at " + identity_.record().location().string() + ")";
}

}  // namespace Settings
