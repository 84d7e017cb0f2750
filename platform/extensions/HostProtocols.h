#pragma once
// The protocols through which a running settings extension talks back to the host.
//
// - `SettingsHostProtocol` (titlebar, switching panes, subpanes, milestones, accessory
//   data), `SettingsUndoHostProtocol` (undo registration; both messages optional) and
//   `SettingsPrivateHostProtocol` (navigation stack and titles, the begin and end of a
//   hosting): the delegate of a hosting (HostingTypes.h) implements all three.
// - `SettingsHostNavigationProtocol`: the delegate may implement it too, to answer the
//   extension's questions about its navigation history; without it the extension is
//   told of no paths.
// - `SettingsHostServiceProvider`: the delegate of an extension's service
//   (SettingsService.h).
//
// Threads: the framework calls these on a thread of its choosing; see HostingTypes.h and
// SettingsService.h for which. Every callback must return without waiting for the main
// thread. Replies and completions may be called on any thread, once.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/extensions/NavigationTypes.h"
#include "platform/extensions/SidebarItem.h"
#include "platform/ui/StyledText.h"

namespace Settings {

class SettingsHostProtocol {
 public:
  virtual ~SettingsHostProtocol() = default;

  virtual void updateTitlebar(const TitlebarConfiguration& config) = 0;
  // `target`: a pane identifier, or a command beginning with "cmd_".
  virtual void switchTo(const std::string& target, const std::optional<std::string>& arguments) = 0;
  virtual void displayScene(const std::string& scene, const std::string& fromExtension,
                            const std::optional<std::string>& title,
                            std::function<void(bool)> completion) = 0;
  virtual void signal(const std::string& milestone) = 0;
  virtual void updateAccessoryView(const std::string& forExtensionIdentifier, const std::string& sceneName,
                                   const std::optional<std::vector<uint8_t>>& with) = 0;
};

class SettingsUndoHostProtocol {
 public:
  virtual ~SettingsUndoHostProtocol() = default;

  virtual void registerUndoAction(const std::string& label, const std::string& uuid,
                                  const std::string& urlString) {}
  virtual void removeAllUndoActions() {}
};

class SettingsPrivateHostProtocol : public SettingsHostProtocol, public SettingsUndoHostProtocol {
 public:
  virtual void navigationStackDidChange(const NavigationToken& token) = 0;
  virtual void navigationTitleDidChange(const std::optional<std::string>& title) = 0;
  virtual void navigationSubtitleDidChange(const std::optional<platform::ui::StyledText>& subtitle) = 0;
  virtual void signal(const std::string& extensionID, const std::string& milestone) = 0;
  virtual void didBeginHosting() {}
  virtual void didEndHosting(const platform::OptionalError& error) {}

  using SettingsHostProtocol::signal;
};

class SettingsHostNavigationProtocol {
 public:
  virtual ~SettingsHostNavigationProtocol() = default;

  virtual void requestNavigationPathsFromHistory(
      std::function<void(std::vector<SettingsNavigationPath>)> reply) = 0;
  virtual void removeNavigation(const std::vector<SettingsNavigationPath>& paths) = 0;
};

class SettingsHostServiceProvider {
 public:
  virtual ~SettingsHostServiceProvider() = default;

  // What an extension reports of its pane: it may be shown, or not.
  enum class Availability { unavailable, available };

  virtual void updateSidebar(const std::vector<SidebarItem>& items) = 0;
  virtual void updateAvailability(Availability availability) = 0;
  virtual void openTransaction(const std::string& reason, const std::optional<std::string>& description) = 0;
  virtual void closeTransaction() = 0;
};

}  // namespace Settings
