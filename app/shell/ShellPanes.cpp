// The pane centre's part of the shell: the published pane list, in order, and the pane
// on screen.

#include <string>
#include <vector>

#include "app/center/RzCenter.h"
#include "app/shell/ShellPart.h"

namespace mendrel::shell {

namespace {

std::string describe(const SettingsBundle& pane) {
  std::string line = pane.identifier + "  " + pane.iconLabel.get();
  if (pane.isDisabled.get()) line += "  (disabled)";
  return line;
}

}  // namespace

void addPanesPart(ShellRegistry& registry) {
  registry.add({"panes", {}, [] {
                  std::vector<std::string> lines;
                  for (const auto& pane : RzCenter::shared().availablePanes.get())
                    lines.push_back(describe(*pane));
                  return lines;
                }});
  registry.add({"on screen", {}, [] {
                  auto pane = RzCenter::shared().currentBundleFinal();
                  return std::vector<std::string>{pane ? describe(*pane) : "(none)"};
                }});
}

}  // namespace mendrel::shell
