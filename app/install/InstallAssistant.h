#pragma once
// Installation and removal of pane bundles that other developers ship.
//
// `insert` decides what opening a pane bundle file does: decline (the pane centre goes on
// with the file), open the copy that is installed, raise an alert (the system is too old,
// the bundle conflicts with a system copy or is the maker's and installed already), or
// offer the install or the replace dialog, whose state the shell observes here. One
// decision at a time: the dialog slot is claimed on the main actor when `insert` starts
// and stays taken while a dialog is up, and a pane file opened meanwhile is answered
// true with an alert that a dialog is open.
//
// A bundle counts as the maker's only when its signature verifies against the maker's
// requirement (platform/codesign). Candidates for the installed copy are built from the
// file's name, which must be one plain path component; a candidate that is a link is
// never followed, and "the same file" means the same file-system object, whatever the
// path.
//
// `uninstallBundle` removes an installed bundle: straight to the user's Trash, or, for a
// bundle under "/Library/", through the privileged install helper, which moves it into
// a folder of this removal alone inside the user's replacement folder
// ("mendrel/Replacement/Removal-XXXXXX"), from where it goes to the Trash; the folder is
// removed again unless the bundle had to stay in it. Each removal keeps
// its own identifier and finishing callback. Failures other than a cancelled
// authorization are shown through AlertManager; success forgets a legacy pane in the
// legacy loader, plays the trash sound and calls the finishing callback.
//
// Main actor, except where an operation says otherwise.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/panes/ExtensionMap.h"
#include "platform/authorization/Authorization.h"
#include "platform/core/Error.h"
#include "platform/ipc/Service.h"
#include "platform/observe/ObservableObject.h"
#include "platform/observe/Published.h"
#include "platform/runtime/Task.h"

namespace mendrel {

// Errors of a helper status: its code in this domain.
inline constexpr const char* kInstallAssistantErrorDomain = "install assistant";

class InstallAssistant : public platform::observe::ObservableObject,
                         public std::enable_shared_from_this<InstallAssistant> {
 public:
  // The pane centre's hand-off: the installed bundle's path and its identifier.
  using HandOff = std::function<void(const std::string& path, const std::string& bundleID)>;

  static InstallAssistant& shared();
  explicit InstallAssistant(HandOff openInstalledPane);

  platform::observe::Published<bool> showInstallDialog{*this, false};
  platform::observe::Published<bool> showInstallingDialog{*this, false};
  platform::observe::Published<bool> showReplaceDialog{*this, false};
  platform::observe::Published<bool> installShared{*this, false};
  std::string bundleID;
  std::string installPath;
  std::string installMessage;
  bool installShowShared = false;
  std::optional<ExtensionConfiguration> installConfiguration;
  HandOff finishInstall;
  std::function<void()> finishUninstall;
  std::shared_ptr<platform::authorization::Authorization> authorization;

  // True when the file at `bundleURL` (a file URL) was dealt with here.
  platform::runtime::Task<bool> insert(std::string bundleURL);

  // Whether the bundle is signed by the platform's maker.
  enum class IsMakers { no, yes };
  // Whether the installed copy lies in the shared location.
  enum class InstalledIsShared { no, yes };
  void presentInstallDialog(const std::string& path, const std::string& identifier, HandOff handOff,
                            const ExtensionConfiguration& configuration, const std::string& moduleName,
                            const std::string& bundleName, IsMakers isMakers);
  void presentReplaceDialog(const std::string& newVersion, const std::string& installedVersion,
                            const std::string& moduleName, InstalledIsShared installedIsShared,
                            HandOff handOff, const ExtensionConfiguration& configuration,
                            const std::string& identifier, const std::string& path);
  // The shell closed the dialogs: the flags go down and the slot is free again.
  void dismissDialogs();

  // The connection to the install helper and the authorization's external form. Runs the
  // authorization and the connection on the concurrent executor, `preStep` (when given)
  // on the main actor in between; the completion runs on the concurrent executor.
  using HelperCompletion =
      std::function<void(std::shared_ptr<platform::ipc::ServiceConnection>,
                         std::optional<platform::authorization::ExternalForm>, platform::OptionalError)>;
  void connectToInstallHelper(std::function<void()> preStep, HelperCompletion completion);

  // Moves the bundle at `url` (a file URL) to the Trash; `completion` runs once on the
  // main actor with the error, none on success.
  using UninstallCompletion = std::function<void(platform::OptionalError)>;
  void uninstall(std::string url, UninstallCompletion completion);

  // The removal entry for the shell: false when `url` is no bundle with an identifier,
  // else true once the removal is queued; `finish` runs after a successful removal.
  platform::runtime::Task<bool> uninstallBundle(std::string url, std::function<void()> finish);

 private:
  struct Decision;
  platform::runtime::Task<bool> decide(std::string path, std::optional<ExtensionConfiguration> configuration);
  void finishUninstalling(const platform::OptionalError& error, const std::string& url,
                          const std::string& identifier, uint64_t removal,
                          const std::function<void()>& finish);
  void uninstallViaHelper(const std::string& url, const std::string& source, const std::string& destination,
                          const UninstallCompletion& completion);

  HandOff openInstalledPane_;
  bool dialogClaimed_ = false;
  uint64_t removals_ = 0;
  uint64_t finishOwner_ = 0;  // the removal whose callback finishUninstall holds
};

// The dialog state as plain lines: `install dialog: "<message>" path=<path>
// showShared=<0|1> shared=<0|1>` or `replace dialog: ...`; nothing while none is up.
std::vector<std::string> describeInstallDialogs();

}  // namespace mendrel
