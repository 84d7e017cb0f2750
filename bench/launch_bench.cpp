// The window side's launch over 500 synthetic extensions x 40 search entries x 8
// localizations (bench/gen), on the threaded runtime, in this process.
//
// BM_Launch: a fresh Platform and window side per run; the centre's discovery starts at
// its init. Measured from the installation to the first published pane list
// ("first_list_ms") and to the final readiness, less the fixed one-second wait of the
// second phase ("ready_ms"). The window layer's part is played as the shell plays it: once
// the sidebar is ready it starts the initial pane (there is none here, so the launch goes
// on without). The baseline, in the same run: a bare read of the same 500 Info plists
// with the platform's property-list reader ("baseline_ms"). Counters "first_list_ratio"
// and "ready_ratio" divide the means of the runs by it; "first_list_ratio_max" and
// "ready_ratio_max" are the largest ratios of one run to the baseline read just before
// it. "load" is the one-minute load average when the benchmark ended.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/center/CenterServices.h"
#include "app/center/RzCenter.h"
#include "app/root/WindowSide.h"
#include "bench/gen/SyntheticSystem.h"
#include "platform/core/Platform.h"
#include "platform/plist/Value.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Timer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kExtensions = 500;
constexpr int kEntries = 40;
constexpr int kLocalizations = 8;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The neighbours above the centre do nothing here: the launch of the centre is measured.
class QuietNeighbours final : public mendrel::CenterServices {
 public:
  void detachBundle(const std::string&) override {}
  void updateViewMenu() override {}
  double defaultWindowWidth() override { return 723; }
  platform::runtime::Task<void> updateBadges() override { co_return; }
  void updateCacheIfNeeded() override {}
  bool hasCachedItem(const std::string&) override { return false; }
  std::optional<std::vector<Settings::SidebarItem>> cachedSubItems(const std::string&) override {
    return std::nullopt;
  }
  void disableCaching(const std::string&) override {}
  platform::runtime::Task<bool> insert(std::string) override { co_return false; }
  void navigated(const std::string&, mendrel::NavigationMethods) override {}
};

struct Times {
  double firstList = -1, ready = -1;
};

Times launchOnce(const fs::path& user) {
  for (const char* name : {"CONFIG", "DATA", "CACHE", "STATE", "RUNTIME"})
    fs::create_directories(user / name);
  fs::permissions(user / "RUNTIME", fs::perms::owner_all, fs::perm_options::replace);
  ::setenv("XDG_CONFIG_HOME", (user / "CONFIG").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (user / "DATA").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (user / "CACHE").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (user / "STATE").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (user / "RUNTIME").c_str(), 1);

  Times times;
  const auto start = Clock::now();
  platform::Platform::install(std::make_shared<platform::Platform>(platform::Platform::defaultOptions()));
  mendrel::WindowSide::Parts parts;
  parts.centerServices = std::make_shared<QuietNeighbours>();
  mendrel::WindowSide::install(std::move(parts));
  {
    auto& center = mendrel::RzCenter::shared();
    auto& loop = platform::runtime::RunLoop::main();
    auto& main = platform::runtime::mainExecutor();
    auto firstList = center.availablePanes.publisher().dropFirst().sink([&] {
      if (times.firstList < 0) times.firstList = msSince(start);
    });
    bool started = false;
    auto poll = platform::runtime::Timer::repeating(1ms, main, [&] {
      if (center.sidebarIsReady && !started) {
        started = true;
        center.ensureInitialBundle();
      }
      if (center.sidebarIsFinallyReady) {
        times.ready = msSince(start) - 1000;
        loop.stop();
      }
    });
    auto limit = platform::runtime::Timer::oneShot(60s, main, [&] { loop.stop(); });
    loop.run();
  }
  platform::runtime::current().shutdown();
  platform::Platform::uninstall();
  return times;
}

double loadAverage() {
  double load = -1;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

double bareRead(const gen::System& system, const fs::path& root) {
  const auto start = Clock::now();
  size_t read = 0;
  for (const auto& x : system.extensions) {
    auto info =
        platform::plist::readFile(root / "System/Library/Addonry/Extensions" / x.folder / "Info.plist");
    if (info && info->dictionary()) ++read;
  }
  benchmark::DoNotOptimize(read);
  return msSince(start);
}

void BM_Launch(benchmark::State& state) {
  char tmpl[] = "/tmp/qx-launch-bench-XXXXXX";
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
  std::ofstream(root / "etc/platform.conf") << "log.level = error\nlog.journal = 0\n";
  ::setenv("PLATFORM_ROOT", root.c_str(), 1);
  ::setenv("HOME", "/home/bench", 1);

  double firstList = 0, ready = 0, baseline = 0, firstListMax = 0, readyMax = 0;
  int run = 0;
  for (auto _ : state) {
    ++run;
    const double bare = bareRead(system, root);
    baseline += bare;
    Times t = launchOnce(work / ("user-" + std::to_string(run)));
    if (t.firstList < 0 || t.ready < 0) {
      state.SkipWithError("the launch did not reach the final readiness");
      break;
    }
    state.SetIterationTime(t.ready / 1000);
    firstList += t.firstList;
    ready += t.ready;
    firstListMax = std::max(firstListMax, t.firstList / bare);
    readyMax = std::max(readyMax, t.ready / bare);
  }
  if (run > 0) {
    state.counters["first_list_ms"] = firstList / run;
    state.counters["ready_ms"] = ready / run;
    state.counters["baseline_ms"] = baseline / run;
    state.counters["first_list_ratio"] = firstList / baseline;
    state.counters["ready_ratio"] = ready / baseline;
    state.counters["first_list_ratio_max"] = firstListMax;
    state.counters["ready_ratio_max"] = readyMax;
    state.counters["runs"] = run;
  }
  state.counters["load"] = loadAverage();
  std::error_code ec;
  fs::remove_all(work, ec);
}

BENCHMARK(BM_Launch)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
