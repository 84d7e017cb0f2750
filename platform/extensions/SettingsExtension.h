#pragma once
// A settings extension as the settings application and the importer see it: made from
// the registry's identity of an extension bundle, it gives the extension's identifier,
// localized name, icon, bundle and attributes.
//
// Attributes are read from the "SettingsExtensionAttributes" dictionary inside the
// record's attribute dictionary (an absent or non-dictionary value counts as empty),
// either by a case of `SettingsAttributes` (the attributes this framework defines) or
// by a text key (any other attribute an extension declares, e.g. "representations",
// "alt_name", "scenes"). `attribute<T>(key)` converts the value to T or gives none when
// the key is absent or the value has another type:
//   std::string                text only;
//   bool                       a Boolean, or a number read as its Boolean value (not 0);
//   int64_t, double            a number (integer or real) or a Boolean (0 or 1); a real
//                              read as int64_t is truncated, and one out of range is none;
//   plist::Array, plist::Dictionary, plist::Value   the value as it stands;
//   std::vector<T>             an array whose every element converts to T;
//   std::map<std::string, T>   a dictionary whose every value converts to T
// (so the scenes map reads as std::map<std::string, std::map<std::string, std::string>>).
//
// A value type, cheap to copy (the record is shared and immutable); usable from any
// thread.

#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bundle/Bundle.h"
#include "platform/extensions/ExtensionRegistry.h"
#include "platform/plist/Value.h"
#include "platform/ui/Icon.h"

namespace Settings {

namespace internal {

template <class T>
struct AttributeConverter;

template <>
struct AttributeConverter<std::string> {
  static std::optional<std::string> from(const platform::plist::Value& v) {
    if (const std::string* s = v.string()) return *s;
    return std::nullopt;
  }
};

template <>
struct AttributeConverter<bool> {
  static std::optional<bool> from(const platform::plist::Value& v) {
    if (const bool* b = v.boolean()) return *b;
    if (const int64_t* i = v.integer()) return *i != 0;
    if (const double* d = v.real()) return *d != 0.0;
    return std::nullopt;
  }
};

template <>
struct AttributeConverter<int64_t> {
  static std::optional<int64_t> from(const platform::plist::Value& v) {
    if (const int64_t* i = v.integer()) return *i;
    if (const bool* b = v.boolean()) return *b ? 1 : 0;
    if (const double* d = v.real()) {
      // -2^63 fits, 2^63 does not.
      if (!std::isfinite(*d) || *d < -9223372036854775808.0 || *d >= 9223372036854775808.0)
        return std::nullopt;
      return static_cast<int64_t>(*d);
    }
    return std::nullopt;
  }
};

template <>
struct AttributeConverter<double> {
  static std::optional<double> from(const platform::plist::Value& v) {
    if (const double* d = v.real()) return *d;
    if (const int64_t* i = v.integer()) return static_cast<double>(*i);
    if (const bool* b = v.boolean()) return *b ? 1.0 : 0.0;
    return std::nullopt;
  }
};

template <>
struct AttributeConverter<platform::plist::Value> {
  static std::optional<platform::plist::Value> from(const platform::plist::Value& v) { return v; }
};

template <>
struct AttributeConverter<platform::plist::Array> {
  static std::optional<platform::plist::Array> from(const platform::plist::Value& v) {
    if (const platform::plist::Array* a = v.array()) return *a;
    return std::nullopt;
  }
};

template <>
struct AttributeConverter<platform::plist::Dictionary> {
  static std::optional<platform::plist::Dictionary> from(const platform::plist::Value& v) {
    if (const platform::plist::Dictionary* d = v.dictionary()) return *d;
    return std::nullopt;
  }
};

template <class T>
struct AttributeConverter<std::vector<T>> {
  static std::optional<std::vector<T>> from(const platform::plist::Value& v) {
    const platform::plist::Array* a = v.array();
    if (a == nullptr) return std::nullopt;
    std::vector<T> out;
    out.reserve(a->size());
    for (const platform::plist::Value& element : *a) {
      std::optional<T> converted = AttributeConverter<T>::from(element);
      if (!converted) return std::nullopt;
      out.push_back(std::move(*converted));
    }
    return out;
  }
};

template <class T>
struct AttributeConverter<std::map<std::string, T>> {
  static std::optional<std::map<std::string, T>> from(const platform::plist::Value& v) {
    const platform::plist::Dictionary* d = v.dictionary();
    if (d == nullptr) return std::nullopt;
    std::map<std::string, T> out;
    for (const auto& [key, element] : *d) {
      std::optional<T> converted = AttributeConverter<T>::from(element);
      if (!converted) return std::nullopt;
      out.emplace(key, std::move(*converted));
    }
    return out;
  }
};

}  // namespace internal

class SettingsExtension {
 public:
  // The extension point of settings extensions.
  static constexpr const char* UIExtensionPointIdentifier = "com.velmora.settings.extension";
  // The key of the settings attributes inside the record's attribute dictionary.
  static constexpr const char* kSettingsAttributesKey = "SettingsExtensionAttributes";

  // The attributes this framework defines; each is stored under its own name.
  enum class SettingsAttributes {
    providesSidebarItems,            // Boolean: the extension contributes sidebar items
    hasPersonalities,                // Boolean: its sidebar items are personalities
    hasAvailabilityCheck,            // Boolean: it answers an availability query
    allowsXVelmoraMendrelURLScheme,  // Boolean: may be opened by the application's scheme
    urlSchemes,                      // list of text: URL schemes it opens
    searchTermsFileName,             // text: name of its "searchTerms" resources
  };
  static const char* key(SettingsAttributes attribute);

  explicit SettingsExtension(platform::extensions::YpExtensionIdentity identity);

  // The extension's bundle identifier.
  const std::string& id() const { return identity_.bundleIdentifier(); }

  // The display name in the reader's language: "JbBundleDisplayName", else
  // "JbBundleName", of the bundle's preferred localization (falling back to the Info
  // dictionary); the identifier when the bundle names itself nowhere.
  std::string name() const;

  // The bundle's icon ("JbBundleIconFile"), or the generic icon.
  platform::ui::Icon icon() const;

  std::shared_ptr<platform::bundle::Bundle> bundle() const { return identity_.record().bundle(); }

  // The value stored for `key`, null when absent.
  const platform::plist::Value* attributeValue(std::string_view key) const;
  const platform::plist::Value* attributeValue(SettingsAttributes attribute) const {
    return attributeValue(key(attribute));
  }

  template <class T>
  std::optional<T> attribute(std::string_view forKey) const {
    const platform::plist::Value* v = attributeValue(forKey);
    if (v == nullptr) return std::nullopt;
    return internal::AttributeConverter<T>::from(*v);
  }
  template <class T>
  std::optional<T> attribute(SettingsAttributes forKey) const {
    return attribute<T>(key(forKey));
  }

  // The record's whole attribute dictionary, and the settings attributes within it.
  const platform::plist::Dictionary& attributes() const { return identity_.record().attributes(); }
  const platform::plist::Dictionary& settingsAttributes() const { return *settingsAttributes_; }

  const platform::extensions::YpExtensionIdentity& identity() const { return identity_; }

  // "SettingsExtension(<id> at <location>)" for log lines.
  std::string description() const;

  bool operator==(const SettingsExtension& other) const { return identity_ == other.identity_; }

 private:
  platform::extensions::YpExtensionIdentity identity_;
  const platform::plist::Dictionary* settingsAttributes_;
};

// The shorter name some callers use.
using Extension = SettingsExtension;

}  // namespace Settings
