// qxfind [--app ID] QUERY
//
// Prints the hits of QUERY over the search indexes of application ID (default: the
// platform setting "app.identifier", else "com.velmora.mendrel"), one a line: unique
// identifier, domain identifier and title, separated by tabs. A query that does not
// parse, or an index that cannot be read, is reported on stderr with exit status 1;
// wrong usage exits with 2.

#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/Platform.h"
#include "platform/search/QueryParser.h"
#include "platform/search/QxSearchQuery.h"

namespace {

// Tabs and line breaks inside a field would break the one-hit-a-line form.
std::string field(std::string s) {
  for (char& c : s)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return s;
}

int usage() {
  std::fprintf(stderr, "usage: qxfind [--app ID] QUERY\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string app;
  std::string query;
  bool haveQuery = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--app") {
      if (i + 1 >= argc) return usage();
      app = argv[++i];
    } else if (!haveQuery) {
      query = arg;
      haveQuery = true;
    } else {
      return usage();
    }
  }
  if (!haveQuery) return usage();

  platform::Platform::installDefault();
  if (!app.empty()) platform::Platform::current().setSetting("app.identifier", app);

  auto parsed = platform::search::parseQuery(query);
  if (!parsed) {
    std::fprintf(stderr, "qxfind: %s\n", parsed.error().localizedDescription.c_str());
    return 1;
  }

  std::vector<std::shared_ptr<const platform::search::QxSearchableItem>> hits;
  std::promise<platform::OptionalError> done;
  platform::search::QxSearchQuery q(query, {"title"});
  q.setFoundItemsHandler([&](std::vector<std::shared_ptr<const platform::search::QxSearchableItem>> batch) {
    for (auto& h : batch) hits.push_back(std::move(h));
  });
  q.setCompletionHandler([&](platform::OptionalError e) { done.set_value(std::move(e)); });
  q.start();
  platform::OptionalError error = done.get_future().get();
  if (error) {
    std::fprintf(stderr, "qxfind: %s\n", error->localizedDescription.c_str());
    return 1;
  }
  for (const auto& h : hits) {
    std::string title = h->attributeSet.title ? h->attributeSet.title->localizedString() : "";
    std::printf("%s\t%s\t%s\n", field(h->uniqueIdentifier).c_str(),
                field(h->domainIdentifier.value_or("")).c_str(), field(title).c_str());
  }
  return 0;
}
