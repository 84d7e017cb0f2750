// Runs the built `prefs` tool over a test platform's directories.

#include <gtest/gtest.h>

#include "platform/prefs/Store.h"
#include "platform/testing/TestPlatform.h"

using platform::testing::TestPlatform;
namespace prefs = platform::prefs;
namespace plist = platform::plist;

namespace {

constexpr const char* kDomain = "com.velmora.tool";

using Result = platform::testing::ProcessOutput;

// Each call starts the tool as a process of its own, so a value that a later call sees has been
// stored by an earlier one and isn't just held in memory.
Result runPrefs(TestPlatform& tp, const std::vector<std::string>& args) {
  return platform::testing::runProcess(tp, platform::testing::binDir() / "prefs", args);
}

}  // namespace

// The steps form one session and their order matters: each read or delete relies on the writes
// before it. The whole-domain read has to stand before the delete, since it expects "greeting"
// beside "count" and "list". It also shows that "only", written with -currentHost, stays out of
// the values for any host.
TEST(PrefsToolTest, WritesReadsAndDeletesThroughTheStore) {
  TestPlatform tp;
  tp.writeFile("/etc/machine-id", "tool-host\n");
  const std::string d = kDomain;
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } steps[] = {
      {{"write", d, "greeting", "hello world"}, 0, "", ""},
      {{"read", d, "greeting"}, 0, "hello world\n", ""},
      {{"write", d, "count", "<integer>3</integer>"}, 0, "", ""},
      {{"read", d, "count"}, 0, "<integer>3</integer>\n", ""},
      {{"write", d, "list", "<array><string>a</string></array>"}, 0, "", ""},
      {{"read", d, "list"}, 0, "<array>\n\t<string>a</string>\n</array>\n", ""},
      {{"write", "-currentHost", d, "only", "here"}, 0, "", ""},
      {{"read", "-currentHost", d, "only"}, 0, "here\n", ""},
      {{"read", d, "only"}, 1, "", "prefs: The key only does not exist in domain " + d + "\n"},
      {{"read", d},
       0,
       "<dict>\n\t<key>count</key>\n\t<integer>3</integer>\n\t<key>greeting</key>\n"
       "\t<string>hello world</string>\n\t<key>list</key>\n\t<array>\n\t\t<string>a</string>\n"
       "\t</array>\n</dict>\n",
       ""},
      {{"delete", d, "greeting"}, 0, "", ""},
      {{"read", d, "greeting"}, 1, "", "prefs: The key greeting does not exist in domain " + d + "\n"},
      {{"delete", d, "greeting"}, 1, "", "prefs: The key greeting does not exist in domain " + d + "\n"},
      {{"read", "com.velmora.none"}, 1, "", "prefs: Domain com.velmora.none does not exist\n"},
      {{"read", "com.velmora.none", "k"}, 1, "", "prefs: Domain com.velmora.none does not exist\n"},
      {{"write", d, "bad", "<integer>x</integer>"},
       1,
       "",
       "prefs: Could not parse the value: XML property list has a bad <integer> value \"x\"\n"},
      {{"write", d, "bad", "<array><string>a</string>"},
       1,
       "",
       "prefs: Could not parse the value: malformed XML property list\n"},
      {{"write", "../outside", "k", "v"}, 1, "", "prefs: Invalid preference domain name \"../outside\"\n"},
  };
  // All steps share the same three assertions, so the joined arguments are printed on a mismatch
  // to tell which step went wrong. The status check adds stderr, where the tool gives its reason.
  for (const Step& s : steps) {
    std::string cmd;
    for (const auto& a : s.args) cmd += a + " ";
    Result r = runPrefs(tp, s.args);
    EXPECT_EQ(r.status, s.status) << cmd << r.err;
    EXPECT_EQ(r.out, s.out) << cmd;
    EXPECT_EQ(r.err, s.err) << cmd;
  }

  // The tool wrote where this process's store reads.
  prefs::Store& store = prefs::store();
  // The tool was given "<integer>3</integer>", which begins with "<" and was therefore parsed: the
  // store holds a number here, not that text.
  EXPECT_EQ(store.integer("count", kDomain), 3);
  EXPECT_EQ(store.stringList("list", kDomain), (std::vector<std::string>{"a"}));
  EXPECT_FALSE(store.value("greeting", kDomain));
  // The host has to be named here as well; the step that read "only" without -currentHost ended
  // with status 1.
  EXPECT_EQ(store.value("only", kDomain, prefs::Host::Current), plist::Value("here"));
  // "../outside" joined to a folder directly under configHome would give this path. The tool
  // refuses the name before it asks for the store, so no such file may appear.
  EXPECT_FALSE(std::filesystem::exists(tp.paths().configHome / "outside.plist"));
}

// Each case fails on the number of operands or on the verb. "read -currentHost" has two words, but
// the option is taken out and no domain is left; "read" with three operands has one too many;
// "frobnicate" has a count that suits "delete" but is no known verb.
TEST(PrefsToolTest, BadUsagePrintsTheUsageAndExitsWithTwo) {
  TestPlatform tp;
  const std::string usage =
      "usage: prefs read [-currentHost] [--] DOMAIN [KEY]\n"
      "       prefs write [-currentHost] [--] DOMAIN KEY VALUE\n"
      "       prefs delete [-currentHost] [--] DOMAIN KEY\n";
  std::vector<std::vector<std::string>> cases = {
      {},
      {"read"},
      {"read", "-currentHost"},
      {"read", kDomain, "k", "extra"},
      {"write", kDomain, "k"},
      {"delete", kDomain},
      {"frobnicate", kDomain, "k"},
  };
  for (const auto& args : cases) {
    Result r = runPrefs(tp, args);
    // The number of words is printed to help find the failing case; several cases share a count,
    // so it narrows the search without always settling it.
    EXPECT_EQ(r.status, 2) << args.size();
    EXPECT_EQ(r.out, "");
    // The whole of stderr is compared, so the usage text must come alone, without the "prefs: "
    // that starts the tool's other messages.
    EXPECT_EQ(r.err, usage);
  }
}

// Options count only ahead of the first operand. In the first step the domain comes before "-3",
// which is thus a plain value. In the third, "--" ends the options after -currentHost, and "-flag"
// and a lone "-" are stored as key and value. The last step reads "-flag" without "--", because
// the domain already stands in front of it.
TEST(PrefsToolTest, KeysAndValuesMayBeginWithADash) {
  TestPlatform tp;
  struct Step {
    std::vector<std::string> args;
    std::string out;
  } steps[] = {
      {{"write", kDomain, "offset", "-3"}, ""},
      {{"read", kDomain, "offset"}, "-3\n"},
      {{"write", "-currentHost", "--", kDomain, "-flag", "-"}, ""},
      {{"read", "-currentHost", kDomain, "-flag"}, "-\n"},
  };
  for (const Step& s : steps) {
    Result r = runPrefs(tp, s.args);
    EXPECT_EQ(r.status, 0) << s.args[0] << " " << r.err;
    EXPECT_EQ(r.out, s.out);
  }
}
