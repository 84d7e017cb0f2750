#pragma once
// The protocol through which every pane entry drives the object behind its pane: a
// legacy pane object in this process (LegacyPreferencePane) or the settings object of a
// hosted extension (SettingsPane). Used on the main actor; replies and completions may
// come on other threads (each adapter says which).
//
// Completions that report readiness take an optional error: none when the pane is ready,
// the failure otherwise, so that whoever waits is always told.

#include <functional>
#include <string>

#include "platform/core/Error.h"
#include "platform/extensions/HostingTypes.h"
#include "platform/extensions/NavigationTypes.h"

namespace mendrel {

class PreferencePane {
 public:
  using Completion = std::function<void(const platform::OptionalError&)>;

  virtual ~PreferencePane() = default;

  virtual void willResignActive() = 0;
  virtual void willUnselect() = 0;
  virtual void didUnselect() = 0;
  virtual void reloadMainView(Completion completion) = 0;
  virtual void popNavigationStack() = 0;
  virtual void willSelect(Completion completion) = 0;
  // true lets the switch to another pane go on, false cancels it.
  virtual void shouldUnselect(std::function<void(bool)> reply) = 0;
  virtual void revealElement(const std::string& forKey) = 0;
  virtual void handleOpenParameter(const Settings::VEDescCodable& veDesc) = 0;
  // `url`: a file URL.
  virtual void openDocument(const std::string& url) = 0;
  virtual void setNavigation(const Settings::SettingsNavigationPath& path) = 0;
  virtual void undoLast() = 0;
};

}  // namespace mendrel
