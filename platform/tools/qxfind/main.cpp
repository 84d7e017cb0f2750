// qxfind [--app ID] [--] QUERY
//
// Prints the hits of QUERY over the search indexes of application ID (default: the
// platform setting "app.identifier", else "com.velmora.mendrel"), one a line: unique
// identifier, domain identifier and title, separated by tabs. A query that does not
// parse, or an index that cannot be read, is reported on stderr with exit status 1;
// wrong usage exits with 2 (platform/tools/CommandLine.h). See README.md.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Platform.h"
#include "platform/search/QueryParser.h"
#include "platform/search/QxSearchQuery.h"
#include "platform/tools/CommandLine.h"

namespace {

// The hits' lines, kept until the query has ended well, in pieces that are never moved.
class Lines {
 public:
  // Appends a field; tabs and line breaks inside it would break the one-hit-a-line form.
  void field(std::string_view s) {
    const bool breaks = mayBreak(s);
    std::string& to = room(s.size());
    const size_t at = to.size();
    to.append(s);
    if (breaks)
      for (size_t i = at; i < to.size(); ++i)
        if (to[i] == '\t' || to[i] == '\n' || to[i] == '\r') to[i] = ' ';
  }
  void end(char c) { room(1) += c; }

  void write(std::FILE* out) const {
    for (const std::string& piece : pieces_) std::fwrite(piece.data(), 1, piece.size(), out);
  }

 private:
  static constexpr size_t kPiece = 1 << 20;

  // Whether the text holds a byte below 14 (tab, line feed and carriage return are),
  // eight bytes at a time.
  static bool mayBreak(std::string_view s) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (((w - kOnes * 14) & ~w & kHighs) != 0) return true;
    }
    for (; i < s.size(); ++i)
      if (static_cast<unsigned char>(s[i]) < 14) return true;
    return false;
  }
  std::string& room(size_t n) {
    if (pieces_.empty() || pieces_.back().size() + n > pieces_.back().capacity()) {
      pieces_.emplace_back();
      pieces_.back().reserve(std::max(kPiece, n));
    }
    return pieces_.back();
  }
  std::vector<std::string> pieces_;
};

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

  // The hits are read in place as they come and printed once the query has ended well.
  Lines lines;
  std::promise<platform::OptionalError> done;
  platform::search::QxSearchQuery q(query, {"title"});
  q.setFoundViewsHandler([&](const std::vector<platform::search::QxHitView>& batch) {
    for (const auto& h : batch) {
      lines.field(h.uniqueIdentifier);
      lines.end('\t');
      lines.field(h.domainIdentifier.value_or(""));
      lines.end('\t');
      lines.field(h.title.value_or(""));
      lines.end('\n');
    }
  });
  q.setCompletionHandler([&](platform::OptionalError e) { done.set_value(std::move(e)); });
  q.start();
  platform::OptionalError error = done.get_future().get();
  if (error) return tools::failure(kTool, error->localizedDescription);
  lines.write(stdout);
  // The work is done and written: what is left, the platform's threads and its mapped
  // index, the system undoes faster than a teardown.
  std::fflush(nullptr);
  std::_Exit(0);
}
