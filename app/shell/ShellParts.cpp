// The shell's parts, one line each, in the order the shell prints them (ShellPart.h).

#include "app/shell/ShellPart.h"

// Declares the part's registration function and calls it.
#define QX_SHELL_PART(add)                    \
  void add(::mendrel::shell::ShellRegistry&); \
  add(registry)

namespace mendrel::shell {

void addShellParts(ShellRegistry& registry) {
  // One line per part; a new part goes at the end.
  QX_SHELL_PART(addPanesPart);
  QX_SHELL_PART(addSidebarPart);
}

}  // namespace mendrel::shell
