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
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Platform.h"
#include "platform/search/QueryParser.h"
#include "platform/search/QxSearchQuery.h"
#include "platform/tools/CommandLine.h"

namespace {

// The hits' lines, kept until the query has ended well, in pieces that are never moved.
// A piece's room is not zeroed: only what is written is touched.
class Lines {
 public:
  // One hit a line, its fields separated by tabs; a tab or line break inside a field
  // would break that form and is written as a space.
  void add(std::string_view a, std::string_view b, std::string_view c) {
    const size_t n = a.size() + b.size() + c.size() + 3;
    if (static_cast<size_t>(end_ - at_) < n) grow(n);
    at_ = copy(at_, a);
    *at_++ = '\t';
    at_ = copy(at_, b);
    *at_++ = '\t';
    at_ = copy(at_, c);
    *at_++ = '\n';
  }

  void write(std::FILE* out) {
    close();
    for (const Piece& piece : pieces_) std::fwrite(piece.bytes.get(), 1, piece.used, out);
  }

 private:
  static constexpr size_t kPiece = 1 << 20;
  struct Piece {
    std::unique_ptr<char[]> bytes;
    size_t used = 0;
  };

  static char* copy(char* to, std::string_view s) {
    std::memcpy(to, s.data(), s.size());
    if (mayBreak(s))
      for (size_t i = 0; i < s.size(); ++i)
        if (to[i] == '\t' || to[i] == '\n' || to[i] == '\r') to[i] = ' ';
    return to + s.size();
  }
  // Whether the text holds a byte below 14 (tab, line feed and carriage return are),
  // eight bytes at a time; the last eight overlap the ones before.
  static bool mayBreak(std::string_view s) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
    auto below14 = [](const char* p) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      return ((w - kOnes * 14) & ~w & kHighs) != 0;
    };
    const size_t n = s.size();
    if (n < 8) {
      for (char c : s)
        if (static_cast<unsigned char>(c) < 14) return true;
      return false;
    }
    for (size_t i = 0; i + 8 <= n; i += 8)
      if (below14(s.data() + i)) return true;
    return n % 8 != 0 && below14(s.data() + n - 8);
  }
  void close() {
    if (!pieces_.empty()) pieces_.back().used = static_cast<size_t>(at_ - pieces_.back().bytes.get());
  }
  void grow(size_t n) {
    close();
    const size_t size = std::max(kPiece, n);
    pieces_.push_back({std::unique_ptr<char[]>(new char[size]), 0});
    at_ = pieces_.back().bytes.get();
    end_ = at_ + size;
  }

  std::vector<Piece> pieces_;
  char* at_ = nullptr;
  char* end_ = nullptr;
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
    for (const auto& h : batch) lines.add(h.uniqueIdentifier, h.domainIdentifier.value_or(""), h.title.value_or(""));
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
