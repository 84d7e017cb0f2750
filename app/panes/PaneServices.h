#pragma once
// What the pane entries need of their neighbours: the pane centre, the navigation
// history, the alerts, analytics and the sidebar cache. The entries reach them only
// through this interface, so the pane entries (and the importer, which links them) do
// not depend on the window side above them.
//
// The window side's composition root (app/root/WindowSide.h) installs the one
// implementation per Platform; a test may install a fake with `install` before the
// entries first use it. `paneServices()` without an installed implementation is a
// programming error and aborts with a message naming it.
//
// Main actor, unless an operation says otherwise.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/Shared/NavigationMethods.h"
#include "app/Shared/PaneIdentifier.h"
#include "platform/core/Error.h"
#include "platform/extensions/NavigationTypes.h"
#include "platform/extensions/SidebarItem.h"
#include "platform/ui/View.h"

namespace platform::ui {
class UndoManager;
}

namespace mendrel {

class SettingsBundle;
class OpenBundleArguments;

// Whether a sidebar update replaces the host's title items in the search index.
enum class SearchIndexTitles { keep, replace };

// Whether a pane is to be listed among the available panes, or taken off the list.
enum class Shown { no, yes };

// The history's arguments that may be left out, named, so that a call says which one is.
inline constexpr std::nullopt_t noPersonality = std::nullopt;
inline constexpr std::nullopt_t noToken = std::nullopt;
// removeNavigationPathsFromHistory without a list of paths removes every entry of the key.
inline constexpr std::nullopt_t allPaths = std::nullopt;

class PaneServices {
 public:
  using BundlePtr = std::shared_ptr<SettingsBundle>;

  virtual ~PaneServices() = default;

  // Installs `services` as this Platform's implementation; before the first use only.
  static void install(std::shared_ptr<PaneServices> services);

  // The pane centre.
  virtual bool select(std::optional<std::string> bundleID,
                      std::shared_ptr<OpenBundleArguments> arguments) = 0;
  virtual std::string initialBundleID() = 0;
  virtual BundlePtr bundle(const std::optional<std::string>& forID, IdentifierMatch match) = 0;
  virtual void navigationStackDidChange(BundlePtr bundle) = 0;
  virtual void bundleDidBeginHosting(BundlePtr bundle) = 0;
  virtual void updateSidebar(const std::vector<Settings::SidebarItem>& items,
                             const std::string& forIdentifier, SearchIndexTitles titles) = 0;
  virtual void setPaneShown(const BundlePtr& bundle, Shown shown) = 0;
  virtual void process(const nlohmann::json& request) = 0;
  // The window's undo manager, when the window layer has handed it over.
  virtual std::shared_ptr<platform::ui::UndoManager> undoManager() = 0;

  // The navigation history.
  virtual void appendToHistory(const BundlePtr& bundle, std::optional<std::string> personality,
                               std::optional<Settings::NavigationToken> token) = 0;
  // A subpane of `parentIdentifier` showing `sceneID` of `bundleID` came up: recorded, or
  // the end of a step back that was heading for it.
  virtual void subpaneShown(const std::string& bundleID, const std::string& title,
                            const std::string& parentIdentifier, const std::string& sceneID) = 0;
  // A pane asked to go back: steps back one entry; false when there is nothing to go
  // back to.
  virtual bool goBack() = 0;
  virtual std::vector<Settings::SettingsNavigationPath> navigationPaths(
      const std::string& forBundleID, std::optional<std::string> personality) = 0;
  virtual void removeNavigationPathsFromHistory(
      const std::string& forBundleID, std::optional<std::string> personality,
      std::optional<std::vector<Settings::SettingsNavigationPath>> paths) = 0;

  // Alerts.
  virtual void showAlert(const platform::OptionalError& error) = 0;
  virtual void showAlert(const BundlePtr& bundle, platform::ui::Text title,
                         std::optional<platform::ui::Text> description) = 0;

  // Analytics: records how a pane was reached; does not wait.
  virtual void navigated(const std::string& bundleID, NavigationMethods method) = 0;

  // The sidebar cache: the rows may have changed.
  virtual void sidebarRowsMayHaveChanged() = 0;
};

// This Platform's installed implementation.
PaneServices& paneServices();

}  // namespace mendrel
