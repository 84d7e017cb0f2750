// The built settings-shell, run as a process over the sample system with the launch
// examples staged on it, its commands on standard input.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/TestPlatform.h"

namespace {

namespace fs = std::filesystem;
using platform::testing::TestPlatform;

std::string readAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class ShellProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { stage(); }

  // Stages the sample system with the launch examples, then `overlays`, into `root`.
  void stage(const std::vector<fs::path>& overlays = {}) {
    root = tp.tempDir() / "staged";
    std::vector<std::string> args{(fs::path(QX_SOURCE_DIR) / "scripts/stage-root.sh").string(),
                                  (fs::path(QX_SOURCE_DIR) / "examples/system").string(), QX_BINARY_DIR,
                                  root.string(), (fs::path(QX_SOURCE_DIR) / "examples/launch").string()};
    for (const fs::path& overlay : overlays) args.push_back(overlay.string());
    auto staged = platform::testing::runProcess(tp, "/bin/bash", args);
    ASSERT_EQ(staged.status, 0) << staged.err;
  }

  // Runs the shell with `input` on its standard input; returns its output lines.
  std::vector<std::string> run(const std::string& input, const std::vector<std::string>& args = {}) {
    fs::path commands = tp.tempDir() / "commands.txt";
    std::ofstream(commands) << input;
    std::vector<std::string> env = tp.childEnvironment();
    for (std::string& entry : env)
      if (entry.rfind("PLATFORM_ROOT=", 0) == 0) entry = "PLATFORM_ROOT=" + root.string();
    platform::testing::SpawnOptions options{tp.tempDir() / "out.txt", tp.tempDir() / "err.txt", env};
    // sh -c SCRIPT SHELL COMMANDS ARGS...: the shell reads the commands file.
    std::vector<std::string> shArgs{"-c", "f=$1; shift; exec \"$0\" \"$@\" < \"$f\"",
                                    (platform::testing::binDir() / "settings-shell").string(),
                                    commands.string()};
    shArgs.insert(shArgs.end(), args.begin(), args.end());
    status = platform::testing::waitChild(platform::testing::spawnProcess(tp, "/bin/sh", shArgs, options));
    err = readAll(tp.tempDir() / "err.txt");
    return lines(readAll(tp.tempDir() / "out.txt"));
  }

  // The index of the first line at or after `from` that equals `line`, or -1.
  static int find(const std::vector<std::string>& out, const std::string& line, int from = 0) {
    for (int i = from; i < static_cast<int>(out.size()); ++i)
      if (out[i] == line) return i;
    return -1;
  }

  TestPlatform tp;
  fs::path root;
  int status = -1;
  std::string err;
};

TEST_F(ShellProcessTest, LaunchesPrintsThePanesAndServesCommandsUntilTheEndOfInput) {
  auto out =
      run("select com.velmora.Household-Settings.extension*member-ben\n"
          "open x-velmora.mendrel:com.velmora.Backlight-Settings.extension\n"
          "frobnicate now\n"
          "wait 0.1\n");
  ASSERT_EQ(status, 0) << err;

  // The launch: the first pane hosts, which shows the window; the published list: the
  // launch list in its order (the maker's extensions by folder), then what the second
  // phase added as the answers came (sidebar items, legacy panes, the conditional pane).
  int panes = find(out, "== panes");
  ASSERT_GE(panes, 0) << err;
  EXPECT_GE(find(out, "window: shown"), 0);
  const std::vector<std::string> expected{
      "  com.velmora.AmbientLight-Settings.extension  Ambient Light",
      "  com.velmora.Appearance-Settings.extension  Appearance",
      "  com.velmora.InputGestures-Settings.extension:Stylus  Stylus",
      "  com.velmora.InputGestures-Settings.extension:Touchpad  Touchpad",
      "  com.velmora.InputGestures-Settings.extension  Gestures",
      "  com.velmora.Kiosk-Settings.extension  Kiosk Mode  (disabled)",
      "  com.velmora.NearbyDevices-Settings.extension  Nearby Devices",
      "  com.velmora.PowerBudget-Settings.extension  Power Budget",
      "  com.velmora.QuietHours-Settings.extension  Quiet Hours",
      "  com.velmora.Household-Settings.extension*member-ana  Ana",
      "  com.velmora.Household-Settings.extension*member-ben  Ben",
      "  com.velmora.Linkshaper  Linkshaper",
      "  org.brightfield.Colorimeter  Colorimeter",
      "  net.tidewater.WeatherStation  Weather Station",
      "  com.velmora.Backlight-Settings.extension  Keyboard Backlight",
  };
  const int end = panes + 1 + static_cast<int>(expected.size());
  ASSERT_GT(static_cast<int>(out.size()), end);
  const auto launchList = expected.begin() + 9;
  EXPECT_EQ(std::vector<std::string>(out.begin() + panes + 1, out.begin() + panes + 10),
            std::vector<std::string>(expected.begin(), launchList));
  std::vector<std::string> added(out.begin() + panes + 10, out.begin() + end);
  std::vector<std::string> expectedAdded(launchList, expected.end());
  std::sort(added.begin(), added.end());
  std::sort(expectedAdded.begin(), expectedAdded.end());
  EXPECT_EQ(added, expectedAdded);
  EXPECT_EQ(out[end], "== on screen");
  int first = find(out, "  com.velmora.Appearance-Settings.extension  Appearance", end);
  EXPECT_GE(first, 0);

  // select, then open with the own scheme: each pane comes on screen in turn.
  int ben = find(out, "  com.velmora.Household-Settings.extension*member-ben  Ben", first);
  EXPECT_GT(ben, first);
  int backlight = find(out, "  com.velmora.Backlight-Settings.extension  Keyboard Backlight", ben);
  EXPECT_GT(backlight, ben);
  // A bad command is answered and the shell goes on to the end of its input.
  EXPECT_GT(find(out, "error: unknown command \"frobnicate\" (help lists the commands)", backlight),
            backlight);
  EXPECT_NE(
      err.find("com.velmora.mendrel:app: Found extension pref com.velmora.Appearance-Settings.extension..."),
      std::string::npos);
}

TEST_F(ShellProcessTest, SelectTakesEveryFormOfASidebarIdentifier) {
  // A pane with an empty key, an own-scheme URL, a pane with a key string: each comes on
  // screen in turn, and the sidebar marks the row of a pane it selected. The embedded
  // pane has no row: it is asked for by its own-scheme URL as an outside application
  // would, which it does not take.
  auto out =
      run("select com.velmora.Backlight-Settings.extension&\n"
          "select x-velmora.mendrel:com.velmora.AmbientLight-Settings.extension\n"
          "select com.velmora.Appearance-Settings.extension&Accent\n"
          "select com.velmora.Date-Time-Settings.extension\n"
          "quit\n");
  ASSERT_EQ(status, 0) << err;
  int from = find(out, "== on screen");
  ASSERT_GE(from, 0) << err;
  int launched = from;
  for (const char* pane : {"  com.velmora.Backlight-Settings.extension  Keyboard Backlight",
                           "  com.velmora.AmbientLight-Settings.extension  Ambient Light",
                           "  com.velmora.Appearance-Settings.extension  Appearance"}) {
    int screen = find(out, "== on screen", from + 1);
    ASSERT_GE(screen, 0) << pane << "\n" << err;
    EXPECT_EQ(out.at(screen + 1), pane);
    from = screen;
  }
  EXPECT_GE(find(out, "    * com.velmora.Backlight-Settings.extension  Keyboard Backlight", launched), 0);
  int refused = find(out, "select: not selected", launched);
  EXPECT_GT(refused, from);
  EXPECT_EQ(find(out, "== on screen", refused), -1);
  EXPECT_EQ(find(out, "== alerts"), -1);
}

TEST_F(ShellProcessTest, HelpListsTheCommandsAndSendersAreChecked) {
  auto help = run("", {"--help"});
  EXPECT_EQ(status, 0);
  for (const char* command :
       {"select ID", "open URL", "event SENDER ID", "back", "search TEXT", "wait [SECONDS]", "quit"}) {
    bool listed = false;
    for (const auto& line : help) listed = listed || line.rfind(std::string("  ") + command, 0) == 0;
    EXPECT_TRUE(listed) << command;
  }

  // The unsigned sample is no trusted sender; a signed extension is.
  auto out =
      run("event com.velmora.PowerBudget-Settings.extension com.velmora.QuietHours-Settings.extension\n"
          "event com.velmora.Household-Settings.extension com.velmora.Backlight-Settings.extension\n"
          "quit\n"
          "select com.velmora.QuietHours-Settings.extension\n");
  ASSERT_EQ(status, 0) << err;
  int refused = find(out, "error: the sender com.velmora.PowerBudget-Settings.extension is not trusted");
  EXPECT_GE(refused, 0);
  EXPECT_GT(find(out, "  com.velmora.Backlight-Settings.extension  Keyboard Backlight", refused), refused);
  // Nothing after quit runs.
  EXPECT_EQ(find(out, "  com.velmora.QuietHours-Settings.extension  Quiet Hours", refused), -1);
}

// Requests given with --early reach the window side before its sidebar is ready, and
// are served once it is.
TEST_F(ShellProcessTest, EarlyCommandsArriveBeforeTheSidebarIsReady) {
  auto help = run("", {"--help"});
  EXPECT_NE(std::find_if(help.begin(), help.end(),
                         [](const std::string& l) { return l.rfind("  --early COMMAND", 0) == 0; }),
            help.end());

  auto out = run("quit\n", {"--early", "open x-velmora.mendrel:com.velmora.Backlight-Settings.extension",
                             "--early", "open x-velmora.mendrel:com.velmora.InputGestures-Settings.extension"});
  ASSERT_EQ(status, 0) << err;
  std::vector<std::string> early;
  for (const auto& line : out)
    if (line.rfind("early: ", 0) == 0) early.push_back(line);
  EXPECT_EQ(early, (std::vector<std::string>{
                       "early: open x-velmora.mendrel:com.velmora.Backlight-Settings.extension (sidebar not ready)",
                       "early: open x-velmora.mendrel:com.velmora.InputGestures-Settings.extension (sidebar not ready)"}));
  // Both came before anything of the launch was printed.
  EXPECT_LT(find(out, early.back()), find(out, "== panes"));
  // The later request won the pending slot and was served once the sidebar was ready:
  // its pane, which names no executable, was asked to host.
  EXPECT_NE(err.find("Cannot host com.velmora.InputGestures-Settings.extension"), std::string::npos) << err;
}

// The launch's log: each extension's discovery lines come before the next extension's
// first line, and the extension that the managed list disables logs "Disabling..." once.
TEST_F(ShellProcessTest, DiscoveryLogsOneExtensionAfterTheOther) {
  run("quit\n");
  ASSERT_EQ(status, 0) << err;
  const std::string tag = "com.velmora.mendrel:app: ";
  std::vector<std::string> found;
  std::string current;
  int disabling = 0;
  for (const std::string& line : lines(err)) {
    size_t at = line.find(tag);
    if (at == std::string::npos) continue;
    const std::string message = line.substr(at + tag.size());
    const std::string foundPrefix = "Found extension pref ";
    if (message.rfind(foundPrefix, 0) == 0) {
      current = message.substr(foundPrefix.size(), message.size() - foundPrefix.size() - 3);
      found.push_back(current);
      continue;
    }
    if (message == "Disabling...") {
      ++disabling;
      EXPECT_EQ(current, "com.velmora.Kiosk-Settings.extension");
      continue;
    }
    for (const char* suffix : {" is not on Root volume, ignoring", " doesnt have bundle, ignoring"}) {
      if (message.size() > std::strlen(suffix) &&
          message.compare(message.size() - std::strlen(suffix), std::string::npos, suffix) == 0) {
        EXPECT_EQ(message.substr(0, message.size() - std::strlen(suffix)), current) << message;
      }
    }
    if (message.rfind("Adding ", 0) == 0) {
      EXPECT_EQ(message, "Adding " + current + "...");
    }
  }
  EXPECT_EQ(disabling, 1);
  EXPECT_GE(found.size(), 10u);
  EXPECT_NE(std::find(found.begin(), found.end(), "net.quillon.Keyclick-Settings.extension"), found.end());
}

}  // namespace
