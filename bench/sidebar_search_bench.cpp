// A typed search end to end over the sidebar of the synthetic system of 500 extensions x
// 40 search entries x 8 localizations (bench/gen), indexed by the importer in-process,
// with one sidebar row per extension.
//
// BM_SidebarSearch/L: texts of L letters (the first letters of the extensions' names).
// Per text, in one run and on the same index:
//   query     the bare index query (QxIndexer::search, call to callback);
//   e2e       the settled text handed to filterSidebarList until the result sections
//             are stored on the main thread;
//   match     the sidebar's own work off the main thread (matching and ranking the hits
//             against the snapshot);
//   main      the main thread's share: taking the snapshot plus binding and storing the
//             finished list (the list it replaces is let go as the sidebar lets go of
//             it).
// BM_OnePaneOfManyEntries/N: the matching of N hits of one pane, as an extension that
// indexes N entries makes them, timed as `match` above ("match_ms", the median of the
// runs): one hit list of N rows.
//
// Counters: p50 and p99 of each in ms, "match_per_query" (p50 match / p50 query; target
// at most 1) and "main_p99_ms" (target within one 16.7 ms frame), "hits" per query, and
// "load", the one-minute load average when the benchmark ended.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/Shared/QxIndexer.h"
#include "app/center/RzCenter.h"
#include "app/root/WindowSide.h"
#include "app/sidebar/SidebarSearchSnapshot.h"
#include "app/sidebar/SidebarViewModel.h"
#include "bench/gen/SyntheticSystem.h"
#include "platform/runtime/Executor.h"
#include "platform/search/QxSearchableIndex.h"
#include "platform/testing/TestPlatform.h"
#include "qximporter/ImportExtension.h"

namespace {

using namespace mendrel;
using Clock = std::chrono::steady_clock;

constexpr int kExtensions = 500;
constexpr int kEntries = 40;
constexpr int kLocalizations = 8;
constexpr int kRowsPerSection = 25;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double loadAverage() {
  double load = -1;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// The benchmark's thread is the main thread: it made the runtime. It runs the main loop
// only to let a search publish.
struct World {
  platform::testing::TestPlatform tp{{.threadedRuntime = true}};
  gen::System system = gen::make(kExtensions, kEntries, kLocalizations);

  World() {
    tp.setSetting("locale.identifier", "en_US");
    tp.setSetting("locale.languages", "en");
    tp.setSetting("log.level", "error");
    tp.setSetting("process.name", "qximporter");
    if (auto error = gen::write(system, tp.root())) throw std::runtime_error(*error);
    {
      ImportExtension handler;
      std::promise<void> indexed;
      handler.searchableIndex(platform::search::QxSearchableIndex("QxSearchableIndexExtension"), std::nullopt,
                              [&] { indexed.set_value(); });
      indexed.get_future().get();
    }
    WindowSide::install({.center = std::make_shared<RzCenter>(RzCenter::Discovery::none)});
    RzCenter& center = RzCenter::shared();
    std::vector<SectionPtr> sections;
    std::vector<std::shared_ptr<RzSiderbarItem>> rows;
    for (const gen::Extension& x : system.extensions) {
      auto pane = std::make_shared<SettingsBundle>(x.identifier);
      pane->iconLabel.set(x.names[0]);
      center.rzBundleMap[x.identifier] = pane;
      rows.push_back(RzSiderbarItem::make(x.identifier, pane));
      if (rows.size() == kRowsPerSection) {
        sections.push_back(RzSiderbarSection::ofRows(std::move(rows)));
        rows.clear();
      }
    }
    if (!rows.empty())
      sections.push_back(RzSiderbarSection::ofRows(std::move(rows)));
    SidebarViewModel::shared().setSidebarList(std::move(sections));
  }
};

// Made once and never torn down (the window side's threads would outlive it at exit);
// its files go when the benchmarks have run.
World* made = nullptr;

World& world() {
  if (!made) made = new World();
  return *made;
}

void BM_SidebarSearch(benchmark::State& state) {
  World& w = world();
  SidebarViewModel& model = SidebarViewModel::shared();
  const size_t letters = size_t(state.range(0));
  std::vector<double> query, e2e, match, mainShare, hits;
  Clock::time_point started;
  // The direct call publishes first; the settling of the same text 300 ms later
  // publishes again and ends the turn, so no settling spills into the next text.
  int published = 0;
  auto sink = model.scrollToPublisher.publisher().sink([&](const std::string&) {
    if (++published == 1) e2e.push_back(ms(Clock::now() - started));
    if (published == 2) platform::runtime::current().stopMainLoop();
  });
  // Distinct texts: the same text twice in a row would not settle again.
  std::vector<std::string> texts;
  for (size_t x = 0; x < w.system.extensions.size() && texts.size() < 40; x += 7) {
    std::string text = w.system.extensions[x].names[0].substr(0, letters);
    if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(std::move(text));
  }
  for (auto _ : state) {
    for (const std::string& text : texts) {
      // Typed texts settle 300 ms apart: what the previous one left to do off the main
      // thread (letting go of its results) has ended before the next one starts.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // The bare query; its callback comes on the index's queue.
      std::promise<std::vector<QxItem>> found;
      started = Clock::now();
      QxIndexer::shared().search(text, [&](std::vector<QxItem> items, platform::OptionalError) {
        found.set_value(std::move(items));
      });
      std::vector<QxItem> items = found.get_future().get();
      query.push_back(ms(Clock::now() - started));
      hits.push_back(double(items.size()));

      // The same hits through the sidebar's steps, timed one by one: the same calls as
      // filterSidebarList and its completion make.
      auto mirror = std::make_shared<SearchTextMirror>();
      mirror->set(text);
      SidebarSearchStaleness isStale(mirror, text);
      auto t0 = Clock::now();
      SidebarSearchCapture capture = takeSidebarSearchSnapshot(
          model.sidebarRows(), RzCenter::shared().embeddedBundles, RzCenter::shared().rzBundleMap);
      auto t1 = Clock::now();
      auto results = matchSidebarSearch(*capture.snapshot, std::move(items), text, isStale);
      auto t2 = Clock::now();
      showSidebarSearchResult(model, *capture.snapshot, std::move(capture.objects), std::move(*results),
                              ScrollToTop::no);
      auto t3 = Clock::now();
      match.push_back(ms(t2 - t1));
      mainShare.push_back(ms(t1 - t0) + ms(t3 - t2));

      // End to end: the settled text until the sections are stored.
      model.searchString.set(text);
      published = 0;
      started = Clock::now();
      model.filterSidebarList(text, ScrollToTop::yes);
      platform::runtime::current().runMainLoop();
    }
  }
  if (percentile(hits, 0.5) == 0) state.SkipWithError("the index answered no hits: nothing was indexed");
  state.counters["query_p50_ms"] = percentile(query, 0.5);
  state.counters["query_p99_ms"] = percentile(query, 0.99);
  state.counters["e2e_p50_ms"] = percentile(e2e, 0.5);
  state.counters["e2e_p99_ms"] = percentile(e2e, 0.99);
  state.counters["match_p50_ms"] = percentile(match, 0.5);
  state.counters["match_p99_ms"] = percentile(match, 0.99);
  state.counters["main_p50_ms"] = percentile(mainShare, 0.5);
  state.counters["main_p99_ms"] = percentile(mainShare, 0.99);
  state.counters["match_per_query"] = percentile(match, 0.5) / std::max(1e-9, percentile(query, 0.5));
  state.counters["hits"] = percentile(hits, 0.5);
  state.counters["load"] = loadAverage();
}

void BM_OnePaneOfManyEntries(benchmark::State& state) {
  world();  // the platform and the window side
  const int entries = int(state.range(0));
  const std::string pane = "com.example.synthetic.many-Settings.extension";
  auto bundle = std::make_shared<SettingsBundle>(pane);
  bundle->iconLabel.set("Many");
  InsertionOrderedMap<std::shared_ptr<SettingsBundle>> registry;
  registry.insert_or_assign(pane, bundle);
  const std::vector<std::vector<std::shared_ptr<RzSiderbarItem>>> rows = {{RzSiderbarItem::make(pane, bundle)}};
  SidebarSearchCapture capture = takeSidebarSearchSnapshot(rows, {}, registry);
  std::vector<QxItem> hits;
  for (int e = 0; e < entries; ++e)
    hits.push_back(QxItem{pane, "Anchor" + std::to_string(e), "Setting " + std::to_string(e), std::nullopt,
                          std::nullopt});
  auto mirror = std::make_shared<SearchTextMirror>();
  mirror->set("s");
  std::vector<double> match;
  for (auto _ : state) {
    SidebarSearchStaleness isStale(mirror, "s");
    std::vector<QxItem> taken = hits;
    auto t0 = Clock::now();
    auto results = matchSidebarSearch(*capture.snapshot, std::move(taken), "s", isStale);
    match.push_back(ms(Clock::now() - t0));
    if (!results || results->size() != 1 || results->front().hits.size() != size_t(entries))
      state.SkipWithError("the pane's rows are not all in its section");
  }
  state.counters["match_ms"] = percentile(match, 0.5);
  state.counters["load"] = loadAverage();
}

}  // namespace

BENCHMARK(BM_SidebarSearch)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OnePaneOfManyEntries)->Arg(20000)->Arg(80000)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (made) {
    std::error_code ec;
    std::filesystem::remove_all(made->tp.tempDir(), ec);
  }
  return 0;
}
