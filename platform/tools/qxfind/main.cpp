// qxfind [--app ID] [--] QUERY
//
// Prints the hits of QUERY over the search indexes of application ID (default: the
// platform setting "app.identifier", else "com.velmora.mendrel"), one a line: unique
// identifier, domain identifier and title, separated by tabs. A query that does not
// parse, or an index that cannot be read, is reported on stderr with exit status 1;
// wrong usage exits with 2 (platform/tools/CommandLine.h). See README.md.

#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/Platform.h"
#include "platform/search/QueryParser.h"
#include "platform/search/QxSearchQuery.h"
#include "platform/tools/CommandLine.h"

namespace {

// Tabs and line breaks inside a field would break the one-hit-a-line form.
std::string field(std::string s) {
  for (char& c : s)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return s;
}

namespace tools = platform::tools;

const tools::Tool kTool = {
    "qxfind", "usage: qxfind [--app ID] [--] QUERY\n",
    "Prints the hits of QUERY over an application's search indexes, one a line:\n"
    "unique identifier, domain identifier and title, separated by tabs.\n"
    "\n"
    "  --app ID     the application whose indexes to search (default: the platform\n"
    "               setting \"app.identifier\", else \"com.velmora.mendrel\")\n"
    "  --           ends the options, so that QUERY may begin with \"-\"\n"
    "  --help       prints this text\n"
    "  --version    prints the version\n"
    "\n"
    "Exit status: 0 on success, 1 when the query does not parse or the index cannot be\n"
    "read, 2 for wrong usage.\n"};

}  // namespace

int main(int argc, char** argv) {
  tools::CommandLine line =
      tools::parseCommandLine(kTool, std::vector<std::string>(argv + 1, argv + argc), {{"--app", true}});
  if (line.exitStatus) return *line.exitStatus;
  if (line.operands.size() != 1) return tools::usageError(kTool);
  std::string app = line.value("--app").value_or("");
  const std::string& query = line.operands[0];

  platform::Platform::installDefault();
  if (!app.empty()) platform::Platform::current().setSetting("app.identifier", app);

  auto parsed = platform::search::parseQuery(query);
  if (!parsed) return tools::failure(kTool, parsed.error().localizedDescription);

  std::vector<std::shared_ptr<const platform::search::QxSearchableItem>> hits;
  std::promise<platform::OptionalError> done;
  platform::search::QxSearchQuery q(query, {"title"});
  q.setFoundItemsHandler([&](std::vector<std::shared_ptr<const platform::search::QxSearchableItem>> batch) {
    for (auto& h : batch) hits.push_back(std::move(h));
  });
  q.setCompletionHandler([&](platform::OptionalError e) { done.set_value(std::move(e)); });
  q.start();
  platform::OptionalError error = done.get_future().get();
  if (error) return tools::failure(kTool, error->localizedDescription);
  for (const auto& h : hits) {
    std::string title = h->attributeSet.title ? h->attributeSet.title->localizedString() : "";
    std::printf("%s\t%s\t%s\n", field(h->uniqueIdentifier).c_str(),
                field(h->domainIdentifier.value_or("")).c_str(), field(title).c_str());
  }
  return 0;
}
