#pragma once
// The command line as every tool of the platform reads it (and the importer too):
//
//   --help       the usage on standard output, exit status 0
//   --version    "<tool> <version>" on standard output, exit status 0
//   --           ends the options: every later word is an operand, even one that starts
//                with "-" (a query such as `-x == "a"`)
//
// Options come before the operands: the first word that is no option (or "-" alone) ends
// them. A word that starts with "-" and is no option of the tool, or an option without its
// value, is a usage error: the usage on standard error, exit status 2. An operation that
// fails exits with 1 and "tool: reason" on standard error.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::tools {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

struct Tool {
  const char* name;
  const char* synopsis;     // "usage: ..." lines, printed for a usage error and atop --help
  const char* description;  // what --help prints below the synopsis
};

struct Option {
  const char* name;  // as written, "--app" or "-currentHost"
  bool takesValue = false;
};

struct CommandLine {
  // Set when the tool is done already: after --help, --version or a usage error.
  std::optional<int> exitStatus;
  std::vector<std::pair<std::string, std::string>> options;  // name and value, in order
  std::vector<std::string> operands;

  bool has(std::string_view option) const;
  std::optional<std::string> value(std::string_view option) const;  // the last one given
};

// Reads `args` (the words after the tool's or its command's name) with the tool's options.
CommandLine parseCommandLine(const Tool& tool, const std::vector<std::string>& args,
                             std::initializer_list<Option> options = {});

// Prints the synopsis on standard error; returns kExitUsage.
int usageError(const Tool& tool);
// Prints "tool: reason" on standard error; returns kExitFailure.
int failure(const Tool& tool, std::string_view reason);

}  // namespace platform::tools
