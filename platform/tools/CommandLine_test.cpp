// The conventions every tool shares: the parser itself, and the built tools run as
// processes.

#include "platform/tools/CommandLine.h"

#include <gtest/gtest.h>

#include <regex>

#include "platform/testing/TestPlatform.h"

namespace {

namespace tools = platform::tools;
using platform::testing::TestPlatform;

const tools::Tool kTool = {"demo", "usage: demo [--name N] [-v] [--] WORD...\n", "More.\n"};

// Each row holds the words, the expected exit status (none when parsing succeeds) and the expected
// split. The row `--name -v` shows that a known option can be swallowed as a value, and `-v
// --name` that an option missing its value at the end is refused.
TEST(CommandLineTest, OptionsEndAtTheFirstOperandOrAtDoubleDash) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> exitStatus;
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::string> operands;
  } cases[] = {
      {{}, std::nullopt, {}, {}},
      {{"--name", "n", "-v", "a", "b"}, std::nullopt, {{"--name", "n"}, {"-v", ""}}, {"a", "b"}},
      {{"a", "-v", "--name"}, std::nullopt, {}, {"a", "-v", "--name"}},
      {{"-v", "--", "-x == \"a\"", "--help"}, std::nullopt, {{"-v", ""}}, {"-x == \"a\"", "--help"}},
      {{"-", "-v"}, std::nullopt, {}, {"-", "-v"}},
      {{"--name", "-v"}, std::nullopt, {{"--name", "-v"}}, {}},
      {{"-x", "a"}, tools::kExitUsage, {}, {}},
      {{"--verbose"}, tools::kExitUsage, {}, {}},
      {{"-v", "--name"}, tools::kExitUsage, {}, {}},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    tools::CommandLine parsed = tools::parseCommandLine(kTool, c.args, {{"--name", true}, {"-v"}});
    EXPECT_EQ(parsed.exitStatus, c.exitStatus);
    // After a usage error the result can still hold options read before the bad word (`-v --name`
    // leaves -v in it), so for those rows the status alone is compared.
    if (c.exitStatus) continue;
    EXPECT_EQ(parsed.options, c.options);
    EXPECT_EQ(parsed.operands, c.operands);
  }
}

// Covers both parsing levels of the built tools: `prefs --help` is answered before a command is
// known, `prefs read --help` by the command. The codesign rows that must fail give verify an
// option belonging to sign, and sign a key but no bundle.
TEST(CommandLineTest, TheToolsAnswerHelpAndVersionAndRefuseBadUsage) {
  TestPlatform tp;
  struct Case {
    const char* tool;
    std::vector<std::string> args;
    int status;
    bool usageOnStdout;
    bool usageOnStderr;
  } cases[] = {
      {"prefs", {"--help"}, 0, true, false},
      {"prefs", {"read", "--help"}, 0, true, false},
      {"prefs", {"--frobnicate"}, 2, false, true},
      {"prefs", {"read", "-allHosts", "com.velmora.tool"}, 2, false, true},
      {"qxfind", {"--help"}, 0, true, false},
      {"qxfind", {"--app"}, 2, false, true},
      {"qxfind", {"-x == \"a\""}, 2, false, true},
      {"codesign", {"--help"}, 0, true, false},
      {"codesign", {"verify", "--key", "k", "b.appex"}, 2, false, true},
      {"codesign", {"sign", "--key", "k"}, 2, false, true},
  };
  for (const Case& c : cases) {
    std::string line = c.tool;
    for (const auto& a : c.args) line += " " + a;
    SCOPED_TRACE(line);
    auto r = platform::testing::runProcess(tp, platform::testing::binDir() / c.tool, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    // The space at the end makes the tool's name match as a whole word.
    std::string usage = std::string("usage: ") + c.tool + " ";
    // rfind from position 0 can match at the very start or not at all, so this is a prefix test.
    EXPECT_EQ(r.out.rfind(usage, 0) == 0, c.usageOnStdout) << r.out;
    EXPECT_EQ(r.err.rfind(usage, 0) == 0, c.usageOnStderr) << r.err;
    if (c.usageOnStdout) {
      EXPECT_EQ(r.err, "");
    }
    if (c.usageOnStderr) {
      EXPECT_EQ(r.out, "");
    }
  }
  for (const char* tool : {"prefs", "qxfind", "codesign"}) {
    auto r = platform::testing::runProcess(tp, platform::testing::binDir() / tool, {"--version"});
    EXPECT_EQ(r.status, 0) << tool;
    // regex_match has to cover the whole output, so "prefs 1.2\n" passes while an extra line or a
    // missing newline fails.
    EXPECT_TRUE(std::regex_match(r.out, std::regex(std::string(tool) + " [0-9]+(\\.[0-9]+)*\n"))) << r.out;
  }
}

}  // namespace
