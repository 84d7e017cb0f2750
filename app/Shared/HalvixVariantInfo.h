#pragma once
// The machine variant's support information, with a locale code that follows the user's
// language and region.
//
// While an instance lives it observes the platform's current-locale-changed
// notification on the default notification centre and runs `updateLocaleCode` where the
// centre delivers it; release removes the observation. `localeCode` is set at creation.
// Not thread-safe beyond that: read the fields on the thread that posts locale changes.

#include <mutex>
#include <optional>
#include <string>

namespace mendrel {

class HalvixVariantInfo {
 public:
  const std::string URL_DREVIX_SUPPORT = "https://support.velmora.com/drevix";
  const std::string URL_DREVIX_MANUAL = "https://support.velmora.com/drevix/manuals";
  const std::string URL_HALVIX_SUPPORT = "https://support.velmora.com/halvix";
  const std::string URL_HALVIX_MANUAL = "https://support.velmora.com/halvix/manuals";
  const std::string URL_HALVIX_SPECS = "https://support.velmora.com/halvix/specs";
  const std::string helpAnchor = "halvix-variant-info";

  std::string osVersion;
  std::string configCode;
  // "<first preferred language>_<region>", e.g. "de-CH_CH"; "en" and "US" stand in for
  // what is unknown.
  std::string localeCode;

  HalvixVariantInfo();
  virtual ~HalvixVariantInfo();
  HalvixVariantInfo(const HalvixVariantInfo&) = delete;
  HalvixVariantInfo& operator=(const HalvixVariantInfo&) = delete;

  // The machine's model name (from the firmware's product name), worked out at the first
  // read and kept; none when the machine does not say.
  const std::optional<std::string>& halvixModel() const;

  virtual void updateLocaleCode();

 private:
  mutable std::once_flag modelOnce_;
  mutable std::optional<std::string> halvixModel_;
};

}  // namespace mendrel
