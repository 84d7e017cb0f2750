#pragma once
// The headless application shell behind build/bin/settings-shell: the shell the window
// side assumes, without drawing. It composes the window side over the installed
// Platform, launches it, shows the main window on each change of
// `WindowManager::openWindowSignal` (a line "window: shown"), starts the first pane when
// no request does, prints what a window would show through its parts (ShellPart.h), and
// reads commands, one per line, until `quit` or the end of its input.
//
// Main thread only. The run loop runs only while the shell settles (after the launch,
// after each command, for `wait`), so commands and printing never race the window side.

#include <chrono>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "app/shell/ShellPart.h"
#include "platform/observe/Cancellable.h"

namespace mendrel::shell {

class SettingsShell final : public Shell {
 public:
  // Collects the parts; the window side is composed by `run`.
  explicit SettingsShell(std::ostream& out);

  // The text of --help: the synopsis, the commands and what the shell prints.
  std::string helpText() const;

  // Installs the window side in the current Platform, delivers the `early` commands
  // right after (before discovery has registered any pane, as requests that arrive
  // before the sidebar is ready), launches it and serves `in` until `quit` or its end.
  // Returns the process's exit status.
  int run(std::istream& in, const std::vector<std::string>& early = {});

  // Shell
  void print(const std::string& line) override;
  void fail(const std::string& message) override;
  void settle(std::chrono::milliseconds timersWithin, std::chrono::milliseconds upTo) override;

 private:
  void addOwnCommands();
  void launch(const std::vector<std::string>& early);
  // Runs one line; false when it ends the shell.
  bool execute(const std::string& line);
  // Runs one line's command and nothing after it (no settling, no printing); false when
  // it ends the shell.
  bool runCommand(const std::string& line);
  // Prints each part's block that changed since it was printed last.
  void printChanges();
  // Starts the initial pane once the sidebar is ready, unless a request started one.
  void startFirstPaneIfNeeded();

  std::ostream& out_;
  ShellRegistry registry_;
  // Command name to its command, the later registration winning.
  std::map<std::string, ShellCommand> commands_;
  // In the order of registration, for the help text.
  std::vector<std::string> commandOrder_;
  std::map<std::string, std::vector<std::string>> printed_;
  bool firstPaneChecked_ = false;
  bool quit_ = false;
  platform::observe::Cancellable windowWatch_;
};

}  // namespace mendrel::shell
