// The importer at the scale of 500 extensions x 40 search entries x 8 localizations
// (20,500 items), made by the scale generator (bench/gen).
//
// BM_Importer: one full run of the built qximporter, as a child process over a fresh
// index, against a bare SQLite bulk insert of the same rows, also in a child process:
// one row per item the importer writes (unique identifier, domain, content type, and the
// title and keywords of every localization), one transaction, one prepared statement,
// on a WAL database with a unique index on the identifier. The rows are made before the
// baseline's child is forked, so its peak memory holds them as a bulk insert would.
// Wall time from the start of the child to its end; peak memory from wait4's rusage.
// Counters: "importer_s", "baseline_s", "time_ratio" (importer / baseline), "importer_MB",
// "baseline_MB", "memory_ratio", "items".

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/gen/SyntheticSystem.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kExtensions = 500;
constexpr int kEntries = 40;
constexpr int kLocalizations = 8;

struct Outcome {
  double seconds = 0;
  double peakMB = 0;
  int status = -1;
};

// Waits for `pid` and reads its peak resident set.
Outcome reap(pid_t pid, Clock::time_point started) {
  Outcome o;
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return o;
  }
  o.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  o.peakMB = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

fs::path binDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

struct Row {
  std::string uid, domain, titles, keywords;
};

// "lang\ttext\n" for each localization, as one column.
std::string joined(const std::vector<std::string>& languages, const std::vector<std::string>& texts) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) out += languages[i] + '\t' + texts[i] + '\n';
  return out;
}

std::vector<Row> rowsOf(const gen::System& system) {
  std::vector<Row> rows;
  for (const auto& x : system.extensions) {
    rows.push_back(
        {x.identifier + "*title", x.identifier + ".title", joined(system.localizations, x.names), ""});
    for (size_t i = 0; i < x.entries.size(); ++i) {
      const auto& e = x.entries[i];
      std::string uid = x.identifier + "*" + e.anchor + "*" + std::to_string(i);
      std::string domain = x.identifier + "." + e.anchor + "." + std::to_string(i);
      rows.push_back(
          {uid, domain, joined(system.localizations, e.titles), joined(system.localizations, e.keywords)});
    }
  }
  return rows;
}

int bareInsert(const fs::path& file, const std::vector<Row>& rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return 1;
  const char* setup =
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
      "CREATE TABLE items(id INTEGER PRIMARY KEY, uid TEXT NOT NULL, domain TEXT,"
      " content_type TEXT, titles TEXT, keywords TEXT);"
      "CREATE UNIQUE INDEX items_uid ON items(uid);";
  if (sqlite3_exec(db, setup, nullptr, nullptr, nullptr) != SQLITE_OK) return 2;
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO items(uid, domain, content_type, titles, keywords) VALUES(?,?,?,?,?)",
                     -1, &insert, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (const Row& r : rows) {
    sqlite3_bind_text(insert, 1, r.uid.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, r.domain.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, "com.velmora.mendrel.prefpane", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, r.titles.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 5, r.keywords.c_str(), -1, SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) return 3;
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return 4;
  return sqlite3_close(db) == SQLITE_OK ? 0 : 5;
}

Outcome runBaseline(const fs::path& dir, const std::vector<Row>& rows) {
  fs::create_directories(dir);
  std::fflush(nullptr);
  auto started = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(bareInsert(dir / "bare.sqlite", rows));
  return reap(pid, started);
}

Outcome runImporter(const fs::path& root, const fs::path& user) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    if (kv.rfind("PLATFORM_ROOT=", 0) != 0 && kv.rfind("HOME=", 0) != 0 && kv.rfind("XDG_", 0) != 0)
      env.push_back(kv);
  }
  env.push_back("PLATFORM_ROOT=" + root.string());
  env.push_back("HOME=/home/bench");
  for (const char* name : {"CONFIG", "DATA", "CACHE", "STATE", "RUNTIME"}) {
    fs::path p = user / name;
    fs::create_directories(p);
    std::string var = std::string("XDG_") + name + (std::string(name) == "RUNTIME" ? "_DIR" : "_HOME");
    env.push_back(var + "=" + p.string());
  }
  fs::permissions(user / "RUNTIME", fs::perms::owner_all, fs::perm_options::replace);
  std::vector<char*> envp;
  for (auto& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);
  std::string exe = (binDir() / "qximporter").string();
  char* argv[] = {exe.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string log = (user / "importer.log").string();
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::fflush(nullptr);
  auto started = Clock::now();
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {};
  return reap(pid, started);
}

void BM_Importer(benchmark::State& state) {
  char tmpl[] = "/tmp/qx-importer-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  fs::path work = tmpl;
  fs::path root = work / "root";
  gen::System system = gen::make(kExtensions, kEntries, kLocalizations);
  if (auto e = gen::write(system, root)) {
    state.SkipWithError(e->c_str());
    return;
  }
  fs::create_directories(root / "etc");
  std::ofstream(root / "etc/platform.conf")
      << "log.level = error\nlog.journal = 0\nsession.id = importer-bench\n";
  std::vector<Row> rows = rowsOf(system);

  double importerS = 0, baselineS = 0, importerMB = 0, baselineMB = 0;
  int run = 0;
  for (auto _ : state) {
    ++run;
    Outcome baseline = runBaseline(work / ("bare-" + std::to_string(run)), rows);
    Outcome importer = runImporter(root, work / ("user-" + std::to_string(run)));
    if (baseline.status != 0 || importer.status != 0) {
      state.SkipWithError("a child process failed");
      break;
    }
    state.SetIterationTime(importer.seconds);
    importerS += importer.seconds;
    baselineS += baseline.seconds;
    importerMB = std::max(importerMB, importer.peakMB);
    baselineMB = std::max(baselineMB, baseline.peakMB);
  }
  if (run > 0) {
    state.counters["importer_s"] = importerS / run;
    state.counters["baseline_s"] = baselineS / run;
    state.counters["time_ratio"] = importerS / baselineS;
    state.counters["importer_MB"] = importerMB;
    state.counters["baseline_MB"] = baselineMB;
    state.counters["memory_ratio"] = importerMB / baselineMB;
    state.counters["items"] = static_cast<double>(rows.size());
  }
  std::error_code ec;
  fs::remove_all(work, ec);
}

BENCHMARK(BM_Importer)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
