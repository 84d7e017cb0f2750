// The importer at the scale of N extensions x 40 search entries x 8 localizations
// (N = 50, 500, 2000 and 5000: 2,050 to 205,000 items), made by the scale generator
// (bench/gen).
//
// BM_Importer/N: full runs of the built qximporter, each as a child process over a fresh
// index, against a bare SQLite bulk insert of the same rows, also in a child process:
// one row per item the importer writes (unique identifier, domain, content type, and the
// title and keywords of every localization), one transaction, one prepared statement,
// on a WAL database with a unique index on the identifier. The rows are made before the
// baseline's child is forked, so its peak memory holds them as a bulk insert would.
// Wall time from the start of the child to its end; peak memory from wait4's rusage (the
// importer's taken by bench/measure, which starts it).
// Counters: "importer_s" and "baseline_s" (medians), "time_ratio" (the median of the
// runs' importer / baseline), "importer_MB" and "baseline_MB" (the largest peak),
// "memory_ratio", "items", and "load" (the one-minute load average at the end).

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
  // Through the small `measure`, whose wait4 gives the importer's own peak: this
  // process's memory, rows included, would count in the peak of a child it starts itself.
  std::string measure = (binDir() / "measure").string();
  std::string out = (user / "measured").string();
  std::string exe = (binDir() / "qximporter").string();
  char* argv[] = {measure.data(), out.data(), exe.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string log = (user / "importer.log").string();
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::fflush(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, measure.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {};
  if (reap(pid, Clock::now()).status != 0) return {};
  Outcome o;
  double kilobytes = 0;
  std::ifstream(out) >> o.seconds >> kilobytes >> o.status;
  o.peakMB = kilobytes / 1024.0;
  return o;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double loadAverage() {
  double load = -1;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

void BM_Importer(benchmark::State& state) {
  const int extensions = static_cast<int>(state.range(0));
  char tmpl[] = "/tmp/qx-importer-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  fs::path work = tmpl;
  fs::path root = work / "root";
  gen::System system = gen::make(extensions, kEntries, kLocalizations);
  if (auto e = gen::write(system, root)) {
    state.SkipWithError(e->c_str());
    return;
  }
  fs::create_directories(root / "etc");
  std::ofstream(root / "etc/platform.conf")
      << "log.level = error\nlog.journal = 0\nsession.id = importer-bench\n";
  std::vector<Row> rows = rowsOf(system);

  std::vector<double> importerS, baselineS, ratios;
  double importerMB = 0, baselineMB = 0;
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
    importerS.push_back(importer.seconds);
    baselineS.push_back(baseline.seconds);
    ratios.push_back(importer.seconds / baseline.seconds);
    importerMB = std::max(importerMB, importer.peakMB);
    baselineMB = std::max(baselineMB, baseline.peakMB);
  }
  if (!importerS.empty()) {
    state.counters["importer_s"] = median(importerS);
    state.counters["baseline_s"] = median(baselineS);
    state.counters["time_ratio"] = median(ratios);
    state.counters["importer_MB"] = importerMB;
    state.counters["baseline_MB"] = baselineMB;
    state.counters["memory_ratio"] = importerMB / baselineMB;
    state.counters["items"] = static_cast<double>(rows.size());
    state.counters["load"] = loadAverage();
  }
  std::error_code ec;
  fs::remove_all(work, ec);
}

BENCHMARK(BM_Importer)
    ->Arg(50)
    ->Arg(500)
    ->Arg(2000)
    ->Arg(5000)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
