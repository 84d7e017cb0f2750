/*
 * Turns lines of text into calls on the settings window side and writes the resulting state back
 * as plain lines. The constructor fills one command table from the shell's own commands and the
 * registered parts. A run then installs the window side, delivers the early commands, settles and
 * prints. After that, each input line passes through lookup, its handler, another settle and a
 * printout of the changed blocks. Handlers mostly just start work; it makes progress while
 * settling drives the main run loop in short slices. The quit flag, set by a handler, is what the
 * dispatch code reads to stop.
 */
#include "app/shell/SettingsShell.h"

#include <istream>
#include <ostream>
#include <sstream>

#include "app/center/RzCenter.h"
#include "app/root/WindowSide.h"
#include "app/sidebar/HistoryManager.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Timer.h"

namespace mendrel::shell {

namespace {

using namespace std::chrono_literals;
namespace runtime = platform::runtime;

// How long the window side has to stay idle before the shell takes it as settled: work
// of other threads (an extension's answer on its connection) is posted a moment later.
constexpr auto kQuiet = 250ms;
// Length of one run loop pass in settle, which looks at idleness and its deadline only between
// passes.
constexpr auto kSlice = 20ms;
// After the launch and `wait` without a number: timers due this soon still count as work
// (the final readiness waits one second, the sidebar cache two more).
constexpr auto kLaunchTimers = 5s;
constexpr auto kLaunchLimit = 30s;
// After any other command: only ready work counts.
constexpr auto kCommandLimit = 10s;
constexpr auto kWaitDefault = 10s;
constexpr auto kWaitLimit = 600s;

// Strips blanks and line ends at both ends, so " open x \r" becomes "open x". Text of blanks alone
// has to return early: substr would throw on a start of npos.
std::string trim(const std::string& text) {
  const char* space = " \t\r\n";
  size_t begin = text.find_first_not_of(space);
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

}  // namespace

SettingsShell::SettingsShell(std::ostream& out) : out_(out) {
  addOwnCommands();
  addShellParts(registry_);
  for (const ShellPart& part : registry_.parts()) {
    for (const ShellCommand& command : part.commands) {
      // A name enters the order only the first time, so a command that a later part replaces keeps
      // its place in the help and is listed once, with the newer help text.
      if (!commands_.count(command.name)) commandOrder_.push_back(command.name);
      commands_[command.name] = command;
    }
  }
}

void SettingsShell::addOwnCommands() {
  ShellPart own{"shell", {}, nullptr};
  own.commands.push_back({"open", "open URL         opens a URL as an outside application asks for it",
                          [](Shell& shell, const std::string& argument) {
                            if (argument.empty()) return shell.fail("open needs a URL");
                            // An outside URL comes with the source `url`, never with one of
                            // the window's own sources.
                            RzCenter::shared().openURL(argument, std::nullopt, RzCenter::openURLSource::url);
                          }});
  own.commands.push_back({"event",
                          "event SENDER ID  another application, the extension SENDER, asks for the pane ID",
                          [](Shell& shell, const std::string& argument) {
                            size_t space = argument.find_first_of(" \t");
                            // The argument arrives already trimmed from runCommand, so a blank
                            // found here has text on both sides and neither sender nor pane can be
                            // empty.
                            if (space == std::string::npos)
                              return shell.fail("event needs a sender and a pane identifier");
                            const std::string sender = argument.substr(0, space);
                            const std::string pane = trim(argument.substr(space));
                            RzCenter& center = RzCenter::shared();
                            // Only a sender that passes the check reaches the centre's trusted opens.
                            auto verified = center.verifySender(sender);
                            if (!verified) return shell.fail("the sender " + sender + " is not trusted");
                            if (!center.handleTrustedVE(*verified, pane, nullptr))
                              shell.print("event: not opened");
                          }});
  own.commands.push_back(
      {"back", "back             steps back in the navigation history", [](Shell& shell, const std::string&) {
         auto& history = HistoryManager::shared();
         if (!history.canGoBack.get()) return shell.print("back: nothing to go back to");
         history.goBack();
       }});
  own.commands.push_back({"wait", "wait [SECONDS]   lets the window side run until it is idle, or that long",
                          [](Shell& shell, const std::string& argument) {
                            auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kWaitDefault);
                            if (!argument.empty()) {
                              std::istringstream number(argument);
                              double seconds = -1;
                              number >> seconds;
                              // The eof test rejects trailing text: "5x" reads 5 but leaves the x,
                              // so it fails, as do "-1" and "601". "1.5" passes and becomes 1500
                              // ms.
                              if (!number || !number.eof() || seconds < 0 || seconds > kWaitLimit.count()) {
                                return shell.fail("wait takes a number of seconds from 0 to " +
                                                  std::to_string(kWaitLimit.count()));
                              }
                              limit = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
                            }
                            // The limit serves as both arguments, so a timer due within the wait
                            // keeps it going. The wait still ends early once nothing is left to
                            // do.
                            shell.settle(limit, limit);
                          }});
  own.commands.push_back({"help", "help             lists the commands",
                          [this](Shell&, const std::string&) { out_ << helpText(); }});
  own.commands.push_back({"quit", "quit             ends the shell (so does the end of the input)",
                          [this](Shell&, const std::string&) { quit_ = true; }});
  registry_.add(std::move(own));
}

std::string SettingsShell::helpText() const {
  std::ostringstream text;
  text << "usage: settings-shell [--help] [--early COMMAND]...\n"
          "\n"
          "Runs the settings window side over the platform root (PLATFORM_ROOT), without\n"
          "drawing: launches it, prints what the window shows as plain lines, and reads\n"
          "commands from standard input, one per line. After the launch and after each\n"
          "command it prints every block that changed (\"== <name>\" and its lines) and\n"
          "\"window: shown\" for each request to show the main window.\n"
          "\n"
          "Options:\n"
          "  --early COMMAND  delivers COMMAND right after the window side is installed,\n"
          "                   before discovery has registered any pane: a request that\n"
          "                   arrives before the sidebar is ready. Repeatable, in order;\n"
          "                   each prints \"early: COMMAND (sidebar not ready)\" first.\n"
          "\n"
          "Commands:\n";
  for (const std::string& name : commandOrder_) text << "  " << commands_.at(name).help << "\n";
  text << "\n"
          "A command that cannot be done prints \"error: ...\" and the shell goes on.\n"
          "Exit status: 0 after quit or the end of the input; 2 for wrong usage.\n";
  return text.str();
}

// Flushes on every line, so a process reading the shell through a pipe gets each answer at once.
void SettingsShell::print(const std::string& line) { out_ << line << "\n" << std::flush; }

void SettingsShell::fail(const std::string& message) { print("error: " + message); }

// Returns once the window side has been idle for kQuiet, or at the first check past `upTo`. If it
// is first seen idle after 20 ms, the return comes at about 280 ms, the first slice end at least
// 250 ms later. At least one slice runs, even with a limit of zero.
void SettingsShell::settle(std::chrono::milliseconds timersWithin, std::chrono::milliseconds upTo) {
  auto& rt = runtime::current();
  const auto start = rt.monotonicNow();
  // Fixed at the start and not moved with each pass, so a timer that keeps rearming itself stops
  // counting as work once its due time lies past this point.
  const auto horizon = start + timersWithin;
  const auto deadline = start + upTo;
  auto quietSince = start;
  bool quiet = false;
  for (;;) {
    {
      // This timer is what ends the run() below, so it has to be set first; run() blocks until
      // stop() is called.
      auto stop = runtime::Timer::oneShot(kSlice, rt.mainExecutor(), [] { runtime::RunLoop::main().stop(); });
      runtime::RunLoop::main().run();
    }
    // Comes before the idle check, so that work started by the first pane can still hold off the
    // return.
    startFirstPaneIfNeeded();
    const auto now = rt.monotonicNow();
    if (rt.isIdle(horizon)) {
      // Only the change from busy to idle sets the start of the quiet period. Setting it on each
      // pass would keep the difference at zero, and only the deadline would end the loop.
      if (!quiet) quietSince = now;
      quiet = true;
      if (now - quietSince >= kQuiet) return;
    } else {
      quiet = false;
    }
    if (now >= deadline) return;
  }
}

void SettingsShell::startFirstPaneIfNeeded() {
  if (firstPaneChecked_) return;
  RzCenter& center = RzCenter::shared();
  // Leaves the flag unset, so the next slice asks again until the sidebar is ready.
  if (!center.sidebarIsReady) return;
  firstPaneChecked_ = true;
  // The window layer starts the sidebar's initial selection when no request has started
  // a pane; it does nothing while one is loading.
  center.ensureInitialBundle();
}

void SettingsShell::launch(const std::vector<std::string>& early) {
  WindowSide::install();
  // Subscribed before the early commands run, so a request to show the window that they cause is
  // printed too. The first value delivered is dropped and prints nothing.
  windowWatch_ = WindowManager::shared().openWindowSignal.publisher().dropFirst().sink(
      [this] { print("window: shown"); });
  // Nothing of the launch has run yet: the centre's discovery starts in the run loop.
  for (const std::string& command : early) {
    print("early: " + trim(command) +
          (RzCenter::shared().sidebarIsReady ? " (sidebar ready)" : " (sidebar not ready)"));
    // An early quit skips the remaining early commands, but the launch still settles and prints
    // once before run returns.
    if (!runCommand(command)) break;
  }
  settle(kLaunchTimers, kLaunchLimit);
  printChanges();
}

void SettingsShell::printChanges() {
  for (const ShellPart& part : registry_.parts()) {
    if (!part.print) continue;
    std::vector<std::string> lines = part.print();
    // A block that had lines and lost them differs from its stored copy, so its heading is printed
    // once with nothing below. The empty copy is then stored, and the block stays silent until it
    // has lines again.
    auto known = printed_.find(part.name);
    // A block is printed when it changed; one that has never had lines is not printed.
    if (known != printed_.end() ? known->second == lines : lines.empty()) continue;
    out_ << "== " << part.name << "\n";
    for (const std::string& line : lines) out_ << "  " << line << "\n";
    out_ << std::flush;
    printed_[part.name] = std::move(lines);
  }
}

bool SettingsShell::runCommand(const std::string& rawLine) {
  const std::string line = trim(rawLine);
  if (line.empty() || line[0] == '#') return true;
  size_t space = line.find_first_of(" \t");
  // Without a blank, `space` is npos and substr takes the whole line as the name.
  std::string name = line.substr(0, space);
  std::string argument = space == std::string::npos ? "" : trim(line.substr(space));
  auto command = commands_.find(name);
  if (command == commands_.end()) {
    fail("unknown command \"" + name + "\" (help lists the commands)");
    return true;
  }
  command->second.run(*this, argument);
  return !quit_;
}

// After quit nothing settles or prints. Blank lines and "#" lines do nothing themselves but still
// settle, so changes that arrived meanwhile are printed.
bool SettingsShell::execute(const std::string& line) {
  if (!runCommand(line)) return false;
  settle(0ms, kCommandLimit);
  printChanges();
  return true;
}

int SettingsShell::run(std::istream& in, const std::vector<std::string>& early) {
  launch(early);
  if (quit_) {
    // The subscription's callback captures this object and writes to its stream, so it is
    // cancelled before run returns.
    windowWatch_.cancel();
    return 0;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (!execute(line)) break;
  }
  windowWatch_.cancel();
  return 0;
}

}  // namespace mendrel::shell
