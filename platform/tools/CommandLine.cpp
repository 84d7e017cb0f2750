/*
 * Splits a tool's words into options and operands in one pass from left to right, then answers
 * lookups on the result. Help, version and bad usage are printed on the spot and end the pass with
 * exitStatus set, so a caller tests that before using the rest. Operands are kept as written,
 * which lets a tool parse them again with a command's own options.
 */
#include "platform/tools/CommandLine.h"

#include <algorithm>
#include <cstdio>

namespace platform::tools {

bool CommandLine::has(std::string_view option) const { return value(option).has_value(); }

std::optional<std::string> CommandLine::value(std::string_view option) const {
  // Searched from the back, so `--name a --name b` gives "b".
  for (auto it = options.rbegin(); it != options.rend(); ++it)
    if (it->first == option) return it->second;
  return std::nullopt;
}

CommandLine parseCommandLine(const Tool& tool, const std::vector<std::string>& args,
                             std::initializer_list<Option> options) {
  CommandLine out;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") {
      ++i;
      break;
    }
    if (word.size() < 2 || word[0] != '-') break;
    if (word == "--help") {
      std::printf("%s\n%s", tool.synopsis, tool.description);
      out.exitStatus = kExitSuccess;
      return out;
    }
    if (word == "--version") {
      std::printf("%s %s\n", tool.name, QX_VERSION);
      out.exitStatus = kExitSuccess;
      return out;
    }
    auto known =
        std::find_if(options.begin(), options.end(), [&](const Option& o) { return word == o.name; });
    if (known == options.end() || (known->takesValue && i + 1 >= args.size())) {
      out.exitStatus = usageError(tool);
      return out;
    }
    // The next word is taken as the value whatever it looks like: `--name -v` stores "-v" under
    // --name.
    out.options.emplace_back(word, known->takesValue ? args[++i] : std::string());
  }
  // Here i is at the first operand, or at args.size() when there is none, which gives an empty
  // list.
  out.operands.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

int usageError(const Tool& tool) {
  std::fprintf(stderr, "%s", tool.synopsis);
  return kExitUsage;
}

int failure(const Tool& tool, std::string_view reason) {
  // A string_view need not end in a null byte, so its length goes along as the precision.
  std::fprintf(stderr, "%s: %.*s\n", tool.name, static_cast<int>(reason.size()), reason.data());
  return kExitFailure;
}

}  // namespace platform::tools
