// settings-shell: the headless application shell of the settings window side (see
// SettingsShell.h). Takes no arguments but --help and --early COMMAND; reads its
// commands from standard input.

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "app/shell/SettingsShell.h"
#include "platform/core/Platform.h"
#include "platform/tools/CommandLine.h"

int main(int argc, char** argv) {
  mendrel::shell::SettingsShell shell(std::cout);
  const std::string help = shell.helpText();
  // The synopsis is the help text's first line; --help prints the rest below it.
  const std::string synopsis = help.substr(0, help.find('\n') + 1);
  const std::string description = help.substr(help.find('\n') + 2);
  const platform::tools::Tool tool{"settings-shell", synopsis.c_str(), description.c_str()};
  auto line = platform::tools::parseCommandLine(tool, std::vector<std::string>(argv + 1, argv + argc),
                                                {{"--early", true}});
  if (line.exitStatus) return *line.exitStatus;
  if (!line.operands.empty()) return platform::tools::usageError(tool);
  std::vector<std::string> early;
  for (const auto& [option, value] : line.options)
    if (option == "--early") early.push_back(value);

  platform::Platform::installDefault();
  int status = shell.run(std::cin, early);
  // The runtime's threads stop and the window side goes (its extensions' connections
  // close and their threads are joined); work still queued is dropped, and so are the
  // tasks it would have resumed.
  platform::Platform::uninstall();
  std::fflush(nullptr);
  ::_exit(status);
}
