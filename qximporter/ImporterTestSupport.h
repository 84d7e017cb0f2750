#pragma once
// Helpers of the importer's tests: the sample system as a fixture root, the built tools
// run as child processes, and what outside readers see of a run (the status values, the
// index's hits, the indexing flag).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/Shared/PaneIdentifier.h"
#include "platform/notify/Notify.h"
#include "platform/plist/Value.h"
#include "platform/search/QxSearchQuery.h"
#include "platform/search/QxSearchableIndex.h"
#include "platform/testing/TestPlatform.h"

namespace mendrel {

namespace importer_test {

namespace fs = std::filesystem;
namespace plist = platform::plist;
using platform::testing::TestPlatform;

inline constexpr const char* kStatusDomain = "com.velmora.corvane.extensions";
inline constexpr const char* kLegacyPaneDomain = "com.velmora.corvane.legacyPane";
inline constexpr const char* kSessionID = "importer-tests";
// The importer's test build, which takes the test's switches (qximporter/CMakeLists.txt).
inline constexpr const char* kImporterTestBuild = "testing/qximporter";

// Settings every importer test runs with: one session of its own, a fixed locale, the
// module's info lines in the log, no journal.
inline void applyCommonSettings(TestPlatform& tp) {
  tp.setSetting("session.id", kSessionID);
  tp.setSetting("locale.identifier", "en_US");
  tp.setSetting("locale.languages", "en");
  tp.setSetting("log.level", "info");
  tp.setSetting("log.journal", "0");
}

// Copies examples/system under the test's platform root.
inline void copySampleSystem(TestPlatform& tp) {
  fs::copy(fs::path(QX_SOURCE_DIR) / "examples/system", tp.root(),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A child process whose stdout and stderr go to files of the test's temp dir.
struct Child {
  int pid = -1;
  fs::path out, err;
};

// The child runs in the test's child environment unless `environment` is given.
inline Child spawnLogged(TestPlatform& tp, const std::string& tool, const std::vector<std::string>& args,
                         std::optional<std::vector<std::string>> environment = std::nullopt) {
  static int serial = 0;
  Child c;
  std::string name = fs::path(tool).filename().string();
  c.out = tp.tempDir() / (name + "-" + std::to_string(++serial) + ".out");
  c.err = tp.tempDir() / (name + "-" + std::to_string(serial) + ".err");
  platform::testing::SpawnOptions options;
  options.stdoutPath = c.out;
  options.stderrPath = c.err;
  options.environment = std::move(environment);
  c.pid = platform::testing::spawnProcess(tp, platform::testing::binDir() / tool, args, options);
  return c;
}

struct Finished {
  int status = -1;
  std::string out, err;
};

inline Finished finish(const Child& c) {
  Finished f;
  f.status = platform::testing::waitChild(c.pid);
  f.out = readFile(c.out);
  f.err = readFile(c.err);
  return f;
}

// As finish, for a child that may hang: one still running after `timeout` is killed
// (its status is then 128 + SIGKILL) and the test fails.
inline Finished finishWithin(const Child& c, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (::waitpid(c.pid, &status, WNOHANG) != c.pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the child still runs after " << timeout.count() << " s: killed";
      ::kill(c.pid, SIGKILL);
      ::waitpid(c.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Finished f;
  f.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  f.out = readFile(c.out);
  f.err = readFile(c.err);
  return f;
}

inline Finished runTool(TestPlatform& tp, const std::string& tool,
                        const std::vector<std::string>& args = {}) {
  return finish(spawnLogged(tp, tool, args));
}

// Whether the log (the importer's stderr) has a line whose message is exactly `text`.
inline bool logHas(const std::string& log, const std::string& text) {
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    size_t sep = line.find(": ");
    if (sep != std::string::npos && line.compare(sep + 2, std::string::npos, text) == 0) return true;
  }
  return false;
}

// One status value as an outside reader gets it, or none.
inline std::optional<plist::Value> statusValue(TestPlatform& tp, const std::string& key) {
  Finished r = runTool(tp, "prefs", {"read", "-currentHost", kStatusDomain, key});
  if (r.status != 0) return std::nullopt;
  std::string text = r.out;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty() || text[0] != '<') return plist::Value(text);
  auto parsed =
      plist::parse("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + text + "</plist>");
  EXPECT_TRUE(parsed.ok()) << text;
  if (!parsed) return std::nullopt;
  return *parsed;
}

inline std::optional<std::string> statusString(TestPlatform& tp, const std::string& key) {
  auto v = statusValue(tp, key);
  if (!v || !v->string()) return std::nullopt;
  return *v->string();
}

inline std::optional<std::map<std::string, std::string>> statusDictionary(TestPlatform& tp,
                                                                          const std::string& key) {
  auto v = statusValue(tp, key);
  if (!v || !v->dictionary()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [k, text] : *v->dictionary()) out[k] = text.string() ? *text.string() : "?";
  return out;
}

struct Hit {
  std::string uid, domain, title;
};

// The hits of a query over the application's indexes, through qxfind.
inline std::vector<Hit> find(TestPlatform& tp, const std::string& query) {
  Finished r = runTool(tp, "qxfind", {query});
  EXPECT_EQ(r.status, 0) << query << ": " << r.err;
  std::vector<Hit> hits;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    size_t a = line.find('\t');
    size_t b = line.find('\t', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    hits.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
  }
  return hits;
}

inline std::vector<std::string> uidsOf(const std::vector<Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.uid);
  return out;
}

// Unique identifiers of every stored item, by the extension (or legacy) domain they
// belong to.
inline std::map<std::string, std::vector<std::string>> itemsByOwner(TestPlatform& tp) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& h : find(tp, "title == \"*\"")) {
    std::string owner = h.domain == kLegacyPaneDomain ? h.domain : std::string(PaneIdentifier::hostOf(h.uid));
    out[owner].push_back(h.uid);
  }
  return out;
}

// The state of the session's indexing flag.
inline uint64_t flagState() {
  namespace notify = platform::notify;
  std::string name = std::string("com.velmora.settings.indexingCoordinator.") + kSessionID;
  int token = 0;
  uint64_t state = 99;
  EXPECT_EQ(notify::notify_register_check(name, &token), notify::NOTIFY_STATUS_OK);
  EXPECT_EQ(notify::notify_get_state(token, &state), notify::NOTIFY_STATUS_OK);
  EXPECT_EQ(notify::notify_cancel(token), notify::NOTIFY_STATUS_OK);
  return state;
}

// The sample system's settings extensions that the importer indexes (the nearby-devices
// extension has representations and is skipped).
inline const std::vector<std::string>& indexedSampleExtensions() {
  static const std::vector<std::string> ids{
      "com.velmora.AmbientLight-Settings.extension", "com.velmora.Date-Time-Settings.extension",
      "com.velmora.Household-Settings.extension",    "com.velmora.InputGestures-Settings.extension",
      "com.velmora.PowerBudget-Settings.extension",  "com.velmora.QuietHours-Settings.extension",
      "net.quillon.Keyclick-Settings.extension"};
  return ids;
}
inline constexpr const char* kRepresentedSampleExtension = "com.velmora.NearbyDevices-Settings.extension";

// The legacy panes the pass keeps from the sample system: the two of other developers
// and the platform's developer tool (not the platform's other pane).
inline const std::vector<std::string>& keptSampleLegacyItems() {
  static const std::vector<std::string> ids{"com.velmora.Linkshaper*title",
                                            "net.tidewater.WeatherStation*title",
                                            "org.brightfield.Colorimeter*title"};
  return ids;
}

// Unique identifier -> the text of `attribute` ("title" or "contentDescription") of the
// items the query finds, as a reader of `language` sees it. Queried in this process.
inline std::map<std::string, std::string> textsFor(TestPlatform& tp, const std::string& query,
                                                   const std::string& attribute,
                                                   const std::string& language) {
  tp.setSetting("locale.languages", language);
  std::map<std::string, std::string> texts;
  bool done = false;
  platform::search::QxSearchQuery q(query, {"title", attribute});
  q.setFoundItemsHandler([&](std::vector<std::shared_ptr<const platform::search::QxSearchableItem>> items) {
    for (const auto& item : items) {
      const auto& a = item->attributeSet;
      const auto& text = attribute == "title" ? a.title : a.contentDescription;
      texts[item->uniqueIdentifier] = text ? text->localizedString() : "<none>";
    }
  });
  q.setCompletionHandler([&](platform::OptionalError e) {
    EXPECT_FALSE(e) << e->localizedDescription;
    done = true;
  });
  q.start();
  EXPECT_TRUE(tp.runtime().runUntil([&] { return done; }));
  tp.setSetting("locale.languages", "en");
  return texts;
}

// An item with an English title, as the tests seed an index with.
inline platform::search::QxSearchableItem titledItem(std::string uid, std::string domain, std::string title) {
  platform::search::QxSearchableItemAttributeSet attributes("com.velmora.mendrel.prefpane");
  attributes.title = platform::search::QxLocalizedString({{"en", std::move(title)}});
  return platform::search::QxSearchableItem(std::move(uid), std::move(domain), std::move(attributes));
}

// Stores items and a client state in `index` as one batch, as an earlier run would.
inline void storeBatch(TestPlatform& tp, platform::search::QxSearchableIndex& index,
                       std::vector<platform::search::QxSearchableItem> items,
                       const std::string& clientState) {
  bool done = false;
  platform::OptionalError error;
  index.beginIndexBatch();
  index.indexSearchableItems(std::move(items), [](platform::OptionalError) {});
  index.endIndexBatch(platform::search::ClientState(clientState.begin(), clientState.end()),
                      [&](platform::OptionalError e) {
                        error = std::move(e);
                        done = true;
                      });
  ASSERT_TRUE(tp.runtime().runUntil([&] { return done; }));
  ASSERT_FALSE(error) << error->localizedDescription;
}

}  // namespace importer_test

}  // namespace mendrel
