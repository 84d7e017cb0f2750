/*
 * Holds the one alert state and fills it from either a failed bundle or an error. Both show
 * overloads go through the comparing setters, so equal values cause no notification. Showing an
 * identical alert that is still presented therefore changes nothing.
 */
#include "app/alerts/AlertManager.h"

#include "app/panes/RzBundle.h"
#include "platform/core/Platform.h"

namespace mendrel {

using platform::ui::Text;

AlertManager& AlertManager::shared() {
  return *platform::Platform::current().installed<AlertManager>("AlertManager::shared()");
}

void AlertManager::setIsPresented(bool value) {
  if (value != isPresented_.get()) isPresented_.set(value);
}

void AlertManager::setTitle(Text value) {
  if (!(value == title_.get())) title_.set(std::move(value));
}

void AlertManager::setDescription(std::optional<Text> value) {
  if (!(value == description_.get())) description_.set(std::move(value));
}

void AlertManager::show(const std::shared_ptr<SettingsBundle>& bundle, Text title,
                        std::optional<Text> description) {
  setTitle(std::move(title));
  if (description) {
    setDescription(std::move(description));
  } else if (bundle) {
    // The bundle's label serves only as a fallback; a given description wins.
    setDescription(Text::localized("CouldNotLoad %@", {bundle->iconLabel.get()}));
  } else {
    setDescription(std::nullopt);
  }
  // Set last, so whoever reacts to the presentation already finds the new title and description.
  setIsPresented(true);
}

void AlertManager::show(const platform::OptionalError& error) {
  setTitle(Text::localized("Preferences Error"));
  setDescription(error ? std::optional(Text::verbatim(error->localizedDescription)) : std::nullopt);
  setIsPresented(true);
}

}  // namespace mendrel
