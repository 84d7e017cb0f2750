// The alerts' and the install assistant's part of the shell: the alert a window would
// show while one is presented, the install and replace dialogs while one is up, and
// `dismiss`, which closes the alert (or, with none up, the dialogs).

#include <string>
#include <vector>

#include "app/alerts/AlertManager.h"
#include "app/alerts/DisplayText.h"
#include "app/alerts/VelmoraAccountAlertManager.h"
#include "app/install/InstallAssistant.h"
#include "app/shell/ShellPart.h"

namespace mendrel::shell {

void addAlertsPart(ShellRegistry& registry) {
  ShellCommand dismiss{"dismiss", "dismiss          closes the alert on screen, or else the install dialog",
                       [](Shell& shell, const std::string&) {
                         auto& alert = AlertManager::shared();
                         auto& account = VelmoraAccountAlertManager::shared();
                         auto& assistant = InstallAssistant::shared();
                         if (alert.isPresented()) {
                           alert.setIsPresented(false);
                         } else if (account.isPresented()) {
                           account.setIsPresented(false);
                         } else if (assistant.showInstallDialog.get() || assistant.showReplaceDialog.get() ||
                                    assistant.showInstallingDialog.get()) {
                           assistant.dismissDialogs();
                         } else {
                           shell.fail("nothing to dismiss");
                         }
                       }};
  registry.add({"alerts", {std::move(dismiss)}, [] { return describeAlerts(); }});
  registry.add({"install", {}, [] { return describeInstallDialogs(); }});
}

}  // namespace mendrel::shell
