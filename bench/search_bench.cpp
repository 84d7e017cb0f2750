// The search index at the scale of 100,000 items.
//
// BM_Indexing: the items indexed through the service against a bare SQLite bulk insert
// of the same content (one row per item with its index, identifiers, content type and
// type tree, thumbnail, titles, keywords and expiration), in one transaction with one
// prepared statement. Counter "ratio" = service / bare.
//
// BM_PrefixQuery/N: the sidebar's query for an N-letter prefix through the service,
// against a linear scan of the same strings in memory. The scan folds every string
// once up front and the query once; each scan then splits the folded strings into
// tokens with the same rules and compares the prefix at every token start.
// Counters: "speedup" = scan / service (mean), "p99_ms" and "mean_ms" of the service,
// "hits" per query; "scan_presplit_ms" is a scan whose tokens are also split up
// front (bare comparisons); "copy_ms" is the time to copy the references to the hits
// of the scanned prefixes into batches and drop them (what handing out those hits
// costs at least), "p99_hits" and "p99_copy_ms" the same for the query at the 99th
// percentile; "cold_ms" is the first query over a freshly written index, which builds
// the in-memory index and its hits, and "index_mb" the memory that stays allocated
// after it, SQLite's own caches not counted.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/search/Folding.h"
#include "platform/search/QxSearchQuery.h"
#include "platform/search/QxSearchableIndex.h"
#include "platform/testing/TestPlatform.h"

namespace {

using namespace platform::search;
using Clock = std::chrono::steady_clock;

constexpr int kItems = 100000;
const char* kLanguages[] = {"en", "de", "fr"};

// A made-up vocabulary of 20,000 words per language: letters drawn with the
// frequencies of English text (first letters with those of English word starts),
// 3 to 11 letters long; the German and French forms carry diacritics now and then.
// Texts draw their words with a Zipf law, so a few words are everywhere, as "settings"
// and "display" are in real panes.
struct Corpus {
  std::vector<std::string> words[3];
  struct Entry {
    std::string uid, domain;
    std::string title[3], keywords[3];
  };
  std::vector<Entry> entries;
};

std::string accent(std::string w, std::mt19937& rng) {
  static const char* marks[][2] = {{"a", "ä"}, {"o", "ö"}, {"u", "ü"}, {"e", "é"}, {"e", "è"}};
  auto& m = marks[rng() % 5];
  size_t at = w.find(m[0][0], 1);
  if (at != std::string::npos) w.replace(at, 1, m[1]);
  return w;
}

char drawLetter(std::mt19937& rng, const char* letters, const std::vector<double>& weights) {
  std::discrete_distribution<int> d(weights.begin(), weights.end());
  return letters[d(rng)];
}

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus c;
    std::mt19937 rng(42);
    const char* letters = "etaoinshrdlcumwfgypbvkjxqz";
    const std::vector<double> any = {12.7, 9.1, 8.2, 7.5, 7.0, 6.7, 6.3, 6.1, 6.0, 4.3, 4.0, 2.8, 2.8,
                                     2.4,  2.4, 2.2, 2.0, 2.0, 1.9, 1.5, 1.0, 0.8, 0.2, 0.2, 0.1, 0.1};
    const std::vector<double> initial = {2.8, 16.0, 5.7, 2.6, 3.9, 1.1, 7.8, 4.2, 2.8, 3.2, 2.4, 5.2, 1.2,
                                         4.4, 5.5,  4.0, 1.6, 1.2, 4.6, 4.7, 0.8, 0.6, 0.6, 0.1, 0.2, 0.1};
    std::uniform_int_distribution<int> length(3, 11);
    for (int lang = 0; lang < 3; ++lang) {
      for (int i = 0; i < 20000; ++i) {
        std::string w(1, drawLetter(rng, letters, initial));
        int n = length(rng);
        while (static_cast<int>(w.size()) < n) w += drawLetter(rng, letters, any);
        if (lang > 0 && rng() % 3 == 0) w = accent(w, rng);
        if (rng() % 2 == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
        c.words[lang].push_back(w);
      }
    }
    std::vector<double> zipf(20000);
    for (size_t r = 0; r < zipf.size(); ++r) zipf[r] = 1.0 / static_cast<double>(r + 1);
    std::discrete_distribution<size_t> pick(zipf.begin(), zipf.end());
    auto phrase = [&](int lang, int count) {
      std::string s;
      for (int i = 0; i < count; ++i) {
        if (i > 0) s += ' ';
        s += c.words[lang][pick(rng)];
      }
      return s;
    };
    c.entries.reserve(kItems);
    for (int i = 0; i < kItems; ++i) {
      Corpus::Entry e;
      std::string ext = "com.bench.ext" + std::to_string(i / 100);
      e.uid = ext + "*anchor" + std::to_string(i % 100) + "*" + std::to_string(i % 7);
      e.domain = e.uid;
      std::replace(e.domain.begin(), e.domain.end(), '*', '.');
      for (int lang = 0; lang < 3; ++lang) {
        e.title[lang] = phrase(lang, 2 + static_cast<int>(rng() % 2));
        e.keywords[lang] = phrase(lang, 3 + static_cast<int>(rng() % 3));
      }
      c.entries.push_back(std::move(e));
    }
    return c;
  }();
  return c;
}

std::vector<QxSearchableItem> items() {
  auto key =
      QxCustomAttributeKey::make("com_velmora_mendrel_keywords", {.searchable = true, .multiValued = true});
  std::vector<QxSearchableItem> out;
  out.reserve(kItems);
  for (const auto& e : corpus().entries) {
    QxSearchableItemAttributeSet a("com.velmora.mendrel.prefpane");
    a.contentTypeTree = {"com.velmora.package", "com.velmora.bundle", "com.velmora.mendrel.prefpane"};
    std::map<std::string, std::string> title, keywords;
    for (int l = 0; l < 3; ++l) {
      title[kLanguages[l]] = e.title[l];
      keywords[kLanguages[l]] = e.keywords[l];
    }
    a.title = QxLocalizedString(title);
    a.setValue(*key, QxLocalizedString(keywords));
    a.thumbnailBundleID = e.uid.substr(0, e.uid.find('*'));
    QxSearchableItem item(e.uid, e.domain, a);
    item.expirationDate = distantFuture();
    out.push_back(std::move(item));
  }
  return out;
}

// The type tree every item carries, as the bare rows store it.
const char* kTypeTreeText = "com.velmora.package com.velmora.bundle com.velmora.mendrel.prefpane";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Indexes everything through the service as the importer does: one batch, one index
// call per extension's worth of items.
double indexThroughService(platform::testing::TestPlatform& tp, std::vector<QxSearchableItem> all) {
  QxSearchableIndex index("QxSearchableIndexExtension");
  auto start = Clock::now();
  index.beginIndexBatch();
  for (size_t i = 0; i < all.size(); i += 1000) {
    std::vector<QxSearchableItem> chunk(
        std::make_move_iterator(all.begin() + i),
        std::make_move_iterator(all.begin() + std::min(all.size(), i + 1000)));
    index.indexSearchableItems(std::move(chunk), [](platform::OptionalError e) {
      if (e) std::fprintf(stderr, "index: %s\n", e->localizedDescription.c_str());
    });
  }
  bool ok = false;
  index.endIndexBatch({'x'}, [&](platform::OptionalError e) { ok = !e; });
  tp.runtime().runUntilIdle();
  if (!ok) std::fprintf(stderr, "the batch failed\n");
  return seconds(Clock::now() - start);
}

double bareInsert(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
  sqlite3_exec(db,
               "CREATE TABLE items(indexId INTEGER, uid TEXT, domain TEXT, contentType TEXT, "
               "contentTypeTree TEXT, thumbnail TEXT, title_en TEXT, title_de TEXT, title_fr TEXT, "
               "keywords_en TEXT, keywords_de TEXT, keywords_fr TEXT, expiration REAL)",
               nullptr, nullptr, nullptr);
  auto start = Clock::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO items VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)", -1, &st, nullptr);
  for (const auto& e : corpus().entries) {
    std::string thumb = e.uid.substr(0, e.uid.find('*'));
    sqlite3_bind_int64(st, 1, 1);
    sqlite3_bind_text(st, 2, e.uid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, e.domain.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, "com.velmora.mendrel.prefpane", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 5, kTypeTreeText, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 6, thumb.c_str(), -1, SQLITE_TRANSIENT);
    for (int l = 0; l < 3; ++l) {
      sqlite3_bind_text(st, 7 + l, e.title[l].c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 10 + l, e.keywords[l].c_str(), -1, SQLITE_TRANSIENT);
    }
    sqlite3_bind_double(st, 13, 9214646400.0);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  double t = seconds(Clock::now() - start);
  sqlite3_close(db);
  return t;
}

void BM_Indexing(benchmark::State& state) {
  double service = 0, bare = 0;
  int rounds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<QxSearchableItem> all = items();
    platform::testing::TestPlatform tp;
    state.ResumeTiming();
    service += indexThroughService(tp, std::move(all));
    state.PauseTiming();
    bare += bareInsert(tp.tempDir() / "bare.sqlite");
    ++rounds;
    state.ResumeTiming();
  }
  state.counters["service_s"] = service / rounds;
  state.counters["bare_s"] = bare / rounds;
  state.counters["ratio"] = service / bare;
}
BENCHMARK(BM_Indexing)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

using Hit = std::shared_ptr<const QxSearchableItem>;

size_t serviceQuery(platform::testing::TestPlatform& tp, const std::string& prefix,
                    std::vector<Hit>* keep = nullptr) {
  std::string q =
      "com_velmora_mendrel_keywords == \"" + prefix + "*\"cwdt || title == \"" + prefix + "*\"cwdt";
  QxSearchQuery query(q, {"title", "displayName"});
  size_t hits = 0;
  query.setFoundItemsHandler([&](std::vector<Hit> batch) {
    hits += batch.size();
    if (keep != nullptr) keep->insert(keep->end(), batch.begin(), batch.end());
  });
  query.setCompletionHandler([](platform::OptionalError) {});
  query.start();
  tp.runtime().runUntilIdle();
  return hits;
}

// The bytes malloc has handed out, large blocks (mapped on their own) included.
size_t heapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// One index for every query benchmark, and the same strings folded once for the scans.
struct QueryFixture {
  platform::testing::TestPlatform tp;
  double coldQuery = 0;
  double indexBytes = 0;
  // Per item, its six texts (titles and keywords in three languages), folded.
  std::vector<std::array<std::string, 6>> folded;
  // The same, with the start of every token found up front.
  std::vector<std::array<std::vector<uint32_t>, 6>> tokenStarts;

  QueryFixture() {
    indexThroughService(tp, items());
    malloc_trim(0);
    size_t heapBefore = heapInUse();
    sqlite3_int64 sqliteBefore = sqlite3_memory_used();
    auto start = Clock::now();
    serviceQuery(tp, "a");
    coldQuery = seconds(Clock::now() - start);
    indexBytes = static_cast<double>(heapInUse() - heapBefore) -
                 static_cast<double>(sqlite3_memory_used() - sqliteBefore);
    for (const auto& e : corpus().entries) {
      std::array<std::string, 6> texts;
      std::array<std::vector<uint32_t>, 6> starts;
      for (int l = 0; l < 3; ++l) {
        texts[2 * l] = fold(e.keywords[l]);
        texts[2 * l + 1] = fold(e.title[l]);
      }
      for (size_t t = 0; t < 6; ++t)
        for (const WordSpan& w : words(texts[t], WordSplit::Tokens))
          starts[t].push_back(static_cast<uint32_t>(w.begin));
      folded.push_back(std::move(texts));
      tokenStarts.push_back(std::move(starts));
    }
  }
};

QueryFixture& fixture() {
  static QueryFixture* f = new QueryFixture;  // lives to the end of the process
  return *f;
}

// What people type: the first letters of words as they occur in titles.
std::vector<std::string> prefixes(size_t letters, size_t count) {
  std::mt19937 rng(7);
  std::vector<std::string> out;
  const auto& entries = corpus().entries;
  while (out.size() < count) {
    const std::string& title = entries[rng() % entries.size()].title[0];
    std::vector<WordSpan> ws = words(title);
    const WordSpan& w = ws[rng() % ws.size()];
    std::string word = fold(std::string_view(title).substr(w.begin, w.end - w.begin));
    out.push_back(std::string(truncateUtf8(word, letters)));
  }
  return out;
}

bool startsWithAt(const std::string& text, size_t at, const std::string& prefix) {
  return text.compare(at, prefix.size(), prefix) == 0;
}

// The strings were folded up front; the query is folded here, once.
size_t linearScan(const QueryFixture& f, const std::string& query) {
  std::string prefix = fold(query);
  size_t hits = 0;
  for (const auto& texts : f.folded) {
    bool hit = false;
    for (size_t t = 0; t < texts.size() && !hit; ++t)
      for (const WordSpan& w : words(texts[t], WordSplit::Tokens))
        if (startsWithAt(texts[t], w.begin, prefix)) {
          hit = true;
          break;
        }
    hits += hit ? 1 : 0;
  }
  return hits;
}

size_t presplitScan(const QueryFixture& f, const std::string& query) {
  std::string prefix = fold(query);
  size_t hits = 0;
  for (size_t i = 0; i < f.folded.size(); ++i) {
    bool hit = false;
    for (size_t t = 0; t < 6 && !hit; ++t)
      for (uint32_t at : f.tokenStarts[i][t])
        if (startsWithAt(f.folded[i][t], at, prefix)) {
          hit = true;
          break;
        }
    hits += hit ? 1 : 0;
  }
  return hits;
}

// Copies references to ready hits into batches of 100 as a query hands them out, and
// drops them.
double copyHits(const std::vector<Hit>& hits) {
  auto start = Clock::now();
  size_t n = 0;
  for (size_t i = 0; i < hits.size(); i += 100) {
    std::vector<Hit> batch(hits.begin() + static_cast<long>(i),
                           hits.begin() + static_cast<long>(std::min(hits.size(), i + 100)));
    n += batch.size();
    benchmark::DoNotOptimize(batch.data());
  }
  benchmark::DoNotOptimize(n);
  return seconds(Clock::now() - start);
}

void BM_PrefixQuery(benchmark::State& state) {
  QueryFixture& f = fixture();
  size_t letters = static_cast<size_t>(state.range(0));
  std::vector<std::string> ps = prefixes(letters, 200);
  struct Run {
    double seconds;
    size_t prefix;
    size_t hits;
    bool operator<(const Run& o) const { return seconds < o.seconds; }
  };
  std::vector<Run> runs;
  size_t hits = 0;
  size_t i = 0;
  for (auto _ : state) {
    size_t k = i++ % ps.size();
    auto start = Clock::now();
    size_t n = serviceQuery(f.tp, ps[k]);
    runs.push_back({seconds(Clock::now() - start), k, n});
    hits += n;
  }
  std::sort(runs.begin(), runs.end());
  double mean = 0;
  for (const Run& r : runs) mean += r.seconds;
  mean /= static_cast<double>(runs.size());
  const Run& p99 = runs[std::min(runs.size() - 1, runs.size() * 99 / 100)];
  std::vector<Hit> p99Hits;
  serviceQuery(f.tp, ps[p99.prefix], &p99Hits);
  double p99Copy = copyHits(p99Hits);

  // The scans are slow: a few of the same prefixes.
  double scan = 0, presplit = 0, copy = 0;
  size_t scanHits = 0, presplitHits = 0, serviceHits = 0;
  const size_t scans = 5;
  for (size_t k = 0; k < scans; ++k) {
    auto start = Clock::now();
    scanHits += linearScan(f, ps[k]);
    scan += seconds(Clock::now() - start);
    start = Clock::now();
    presplitHits += presplitScan(f, ps[k]);
    presplit += seconds(Clock::now() - start);
    std::vector<Hit> kept;
    serviceHits += serviceQuery(f.tp, ps[k], &kept);
    copy += copyHits(kept);
  }
  scan /= scans;
  presplit /= scans;
  copy /= scans;
  if (scanHits != serviceHits || presplitHits != serviceHits)
    state.SkipWithError("the scans and the index disagree about the hits");
  state.counters["p99_ms"] = p99.seconds * 1000;
  state.counters["p99_hits"] = static_cast<double>(p99.hits);
  state.counters["p99_copy_ms"] = p99Copy * 1000;
  state.counters["mean_ms"] = mean * 1000;
  state.counters["scan_ms"] = scan * 1000;
  state.counters["speedup"] = scan / mean;
  state.counters["scan_presplit_ms"] = presplit * 1000;
  state.counters["copy_ms"] = copy * 1000;
  state.counters["cold_ms"] = f.coldQuery * 1000;
  state.counters["index_mb"] = f.indexBytes / 1e6;
  state.counters["hits"] = static_cast<double>(hits) / static_cast<double>(runs.size());
}
BENCHMARK(BM_PrefixQuery)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
