// prefs: reads, writes and deletes preference values.
//
//   prefs read [-currentHost] DOMAIN [KEY]
//   prefs write [-currentHost] DOMAIN KEY VALUE
//   prefs delete [-currentHost] DOMAIN KEY
//
// -currentHost picks the values of this host only ("ByHost"); without it the values
// of the user on any host. `read` prints a string as it is and any other value, or the
// whole domain, as an XML property-list fragment. `write` stores VALUE as a string, or,
// when it starts with "<", parses it as an XML fragment such as <integer>3</integer>.
// Exit status 0 on success; 1 with a one-line message on stderr for a bad value, a
// missing domain or key, or a failed write; 2 for bad usage (platform/tools/CommandLine.h).
// See README.md.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Platform.h"
#include "platform/plist/Value.h"
#include "platform/prefs/Store.h"
#include "platform/tools/CommandLine.h"

namespace {

namespace plist = platform::plist;
namespace prefs = platform::prefs;

namespace tools = platform::tools;

const tools::Tool kTool = {
    "prefs",
    "usage: prefs read [-currentHost] [--] DOMAIN [KEY]\n"
    "       prefs write [-currentHost] [--] DOMAIN KEY VALUE\n"
    "       prefs delete [-currentHost] [--] DOMAIN KEY\n",
    "Reads, writes and deletes preference values of the user.\n"
    "\n"
    "  read      prints the value of KEY (a string as it is, any other value as an XML\n"
    "            property-list fragment), or the whole domain without KEY\n"
    "  write     stores VALUE as a string, or parses it when it starts with \"<\"\n"
    "            (<integer>3</integer>, <array>...</array>)\n"
    "  delete    removes KEY\n"
    "\n"
    "  -currentHost  the values of this host only, instead of the user's on any host\n"
    "  --            ends the options\n"
    "  --help        prints this text\n"
    "  --version     prints the version\n"
    "\n"
    "Exit status: 0 on success, 1 for a bad value, a missing domain or key or a failed\n"
    "write, 2 for wrong usage.\n"};

int fail(const std::string& message) { return tools::failure(kTool, message); }

// The value's XML without the document around it.
std::string fragment(const plist::Value& v) {
  auto bytes = plist::serialize(v, plist::Format::XML);
  if (!bytes) return "";
  std::string xml(bytes->begin(), bytes->end());
  size_t open = xml.find("<plist");
  size_t start = open == std::string::npos ? 0 : xml.find('>', open) + 1;
  size_t end = xml.rfind("</plist>");
  if (end == std::string::npos || end < start) end = xml.size();
  std::string body = xml.substr(start, end - start);
  while (!body.empty() && (body.front() == '\n' || body.front() == '\r')) body.erase(0, 1);
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  return body;
}

platform::Expected<plist::Value> parseValue(const std::string& text) {
  if (text.empty() || text[0] != '<') return plist::Value(text);
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + text + "</plist>";
  return plist::parse(doc);
}

int run(const std::vector<std::string>& words) {
  tools::CommandLine command = tools::parseCommandLine(kTool, words);
  if (command.exitStatus) return *command.exitStatus;
  if (command.operands.empty()) return tools::usageError(kTool);
  const std::string verb = command.operands[0];
  tools::CommandLine line = tools::parseCommandLine(
      kTool, std::vector<std::string>(command.operands.begin() + 1, command.operands.end()),
      {{"-currentHost"}});
  if (line.exitStatus) return *line.exitStatus;
  const std::vector<std::string>& args = line.operands;
  prefs::Host host = line.has("-currentHost") ? prefs::Host::Current : prefs::Host::Any;
  bool shapeOK = (verb == "read" && (args.size() == 1 || args.size() == 2)) ||
                 (verb == "write" && args.size() == 3) || (verb == "delete" && args.size() == 2);
  if (!shapeOK) return tools::usageError(kTool);

  platform::Platform::installDefault();
  const std::string& domain = args[0];
  if (!prefs::isValidDomain(domain)) return fail("Invalid preference domain name \"" + domain + "\"");

  prefs::Store& store = prefs::store();
  if (verb == "read") {
    auto all = store.values(domain, host);
    if (!all) return fail("Domain " + domain + " does not exist");
    if (args.size() == 1) {
      std::printf("%s\n", fragment(plist::Value(*all)).c_str());
      return 0;
    }
    auto it = all->find(args[1]);
    if (it == all->end()) return fail("The key " + args[1] + " does not exist in domain " + domain);
    if (const std::string* s = it->second.string()) {
      std::printf("%s\n", s->c_str());
    } else {
      std::printf("%s\n", fragment(it->second).c_str());
    }
    return 0;
  }

  if (verb == "write") {
    auto value = parseValue(args[2]);
    if (!value) return fail("Could not parse the value: " + value.error().localizedDescription);
    if (auto e = store.set(args[1], std::move(*value), domain, host)) return fail(e->localizedDescription);
  } else {
    if (!store.value(args[1], domain, host))
      return fail("The key " + args[1] + " does not exist in domain " + domain);
    if (auto e = store.remove(args[1], domain, host)) return fail(e->localizedDescription);
  }
  if (auto e = store.synchronize(domain, host)) return fail(e->localizedDescription);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int status = run(std::vector<std::string>(argv + 1, argv + argc));
  std::fflush(stdout);
  if (platform::Platform::isInstalled()) platform::Platform::uninstall();
  return status;
}
