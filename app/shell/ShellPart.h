#pragma once
// The headless shell's parts. A part is what one subsystem adds to the shell: commands
// (a name, one help line, a handler) and a print hook that gives its state as plain
// lines. The shell runs every print hook after the launch and after each command, and
// prints a part's lines (under "== <part name>") only when they differ from what it
// printed for that part last.
//
// A part lives in one file of app/shell (ShellPanes.cpp, say) that defines
//   void addPanesPart(ShellRegistry& registry) { registry.add({...}); }
// and adds one line to ShellParts.cpp: QX_SHELL_PART(addPanesPart);
//
// Handlers and print hooks run on the main thread, between turns of the main run loop,
// so they may read and change main-actor state directly. A command's effects that need
// the run loop (tasks, timers) happen when the shell settles after the handler returns.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace mendrel::shell {

// What a handler can ask of the shell.
class Shell {
 public:
  virtual ~Shell() = default;
  // One plain line on standard output.
  virtual void print(const std::string& line) = 0;
  // A command that cannot be done: "error: <message>" on standard output; the shell
  // goes on with the next command.
  virtual void fail(const std::string& message) = 0;
  // Runs the window side until it is idle (no job queued or running, no timer due within
  // `timersWithin`), or for `upTo` at most.
  virtual void settle(std::chrono::milliseconds timersWithin, std::chrono::milliseconds upTo) = 0;
};

struct ShellCommand {
  // The command's first word.
  std::string name;
  // One line for --help and `help`: the synopsis, then what it does.
  std::string help;
  // Runs the command; `argument` is the rest of the line, trimmed (maybe empty).
  std::function<void(Shell& shell, const std::string& argument)> run;
};

struct ShellPart {
  // The heading of the part's printed block.
  std::string name;
  std::vector<ShellCommand> commands;
  // The part's state as lines; none prints nothing.
  std::function<std::vector<std::string>()> print;
};

class ShellRegistry {
 public:
  // A command of a later part with the name of an earlier one (or of the shell's own)
  // replaces it.
  void add(ShellPart part) { parts_.push_back(std::move(part)); }
  const std::vector<ShellPart>& parts() const { return parts_; }

 private:
  std::vector<ShellPart> parts_;
};

// Every part of ShellParts.cpp, in its order.
void addShellParts(ShellRegistry& registry);

}  // namespace mendrel::shell
