// qxinstallhelper: the privileged install helper. See README.md.

#include <cstdio>
#include <string_view>

#include "app/install/helper/InstallHelper.h"
#include "platform/core/Platform.h"
#include "platform/privileged/UserRights.h"
#include "platform/tools/CommandLine.h"
#ifdef QX_TEST_BUILD
#include "platform/testing/TestPlatform.h"
#endif

namespace {

const platform::tools::Tool kTool = {
    "qxinstallhelper", "usage: qxinstallhelper\n",
    "Serves the install helper \"com.velmora.mendrel.InstallHelper\": moves pane bundles out of\n"
    "the shared install folders for the user who asks, once polkit allows \"mendrel.install\".\n"
    "Listens on the socket systemd passes in, else on the service's own socket.\n"};

}  // namespace

int main(int argc, char** argv) {
  // The child that does the work in a user's folders with the user's rights: it needs
  // nothing of the helper's set-up.
  if (argc > 1 && std::string_view(argv[1]) == platform::privileged::kUserRightsMode)
    return platform::privileged::runUserRightsChild(argc, argv);
  auto line = platform::tools::parseCommandLine(kTool, std::vector<std::string>(argv + 1, argv + argc));
  if (line.exitStatus) return *line.exitStatus;
  if (!line.operands.empty()) return platform::tools::usageError(kTool);

  platform::Platform::installDefault();
#ifdef QX_TEST_BUILD
  // The test build alone takes the test switches (the scripted authority).
  platform::testing::installSwitchesFromParent();
#endif

  std::unique_ptr<platform::ipc::ServiceListener> listener = platform::ipc::ServiceListener::fromActivation();
  if (!listener) {
    auto bound = platform::ipc::ServiceListener::listen(
        platform::ipc::servicePath(mendrel::installhelper::kServiceName));
    if (!bound) return platform::tools::failure(kTool, bound.error().localizedDescription);
    listener = std::move(*bound);
  }
  return mendrel::installhelper::serve(std::move(listener));
}
