// The search index at the scale of 100,000 and 300,000 items, against the strongest
// baselines, measured in the same run over the same corpus.
//
// The corpus: items in 3 localizations, titles of 2-3 words and keywords of 3-5 words,
// drawn with a Zipf law from 20,000 made-up words per language.
//
// BM_Indexing/N: the items indexed through the service in one batch against a bare
// SQLite bulk insert of the same content (one row per item, one transaction, one
// prepared statement). Counter "ratio" = service / bare.
//
// BM_PrefixQuery/N/L: the sidebar's query for an L-letter prefix (keywords or title,
// prefix, "cwdt") through the service, its found-items handler reading the identifier
// and title of every hit as the sidebar does, against
//  - an FTS5 table of the same texts with prefix='1 2 3' and the unicode61 tokenizer
//    with remove_diacritics 2, reading the identifier and title of every hit
//    ("fts_ms"), and rowids only ("fts_rowids_ms"), and
//  - a linear scan over the same texts folded and split into tokens once up front
//    ("scan_ms"): a prefix comparison at every token start.
// The queries run back to back in the order drawn, nothing made for them ahead: the
// first query that finds an item pays for whatever the service makes for its hit.
// Counters: "mean_ms" and "p99_ms" of the service, "hits" per query, and the ratios
// "vs_fts", "vs_fts_rowids", "vs_scan" (baseline / service, over the same prefixes).
//
// BM_FirstQueryAfterChange/N: one item replaced, then the next query (2-letter
// prefixes in turn); the same for FTS5 (the row updated, then the same query reading
// identifiers and titles, or rowids only). Counters: "mean_ms" and "max_ms" of the
// service's first query after the change, "fts_mean_ms", "fts_max_ms",
// "fts_rowids_mean_ms", "fts_rowids_max_ms".
//
// BM_NewReader/N: a new reader in this process (a fresh connection of the store), with
// the index's file beside the database and a few changes logged since it was written.
// "first_nohits_ms": its first query, one without hits (the index mapped, checked and
// brought up to date); "fts_first_ms": FTS5's first query on a fresh connection,
// reading identifiers and titles. Memory: "index_heap_B" the heap the reader's index
// takes per item (before any hit), "index_file_B" the size of the mapped file per item,
// "hits_heap_B" the heap per item that a 1-letter query (the sidebar's, hits read)
// leaves behind, "memory_B" the three together; SQLite's own caches not counted.
// "rebuild_ms" is the first query when the index must be built from the rows (no file,
// or a log that no longer reaches back).
//
// BM_NewProcess/N: the first query of a new process, as a user of `qxfind` waits for
// it: the built qxfind started (through bench/measure, which times it from its start to
// its exit) for the sidebar's query, over the same database with a few changes logged
// since the index's file was written, printing every hit to a file. For five prefixes
// of each length, three runs each: "first_<L>letter_ms" is the slowest prefix's median,
// "hits_<L>letter" its hit count; "process_ms" the median of `qxfind --version` (a
// process that starts and exits without opening the index), "peak_MB" the largest
// peak resident set of a 1-letter run.
//
// Every benchmark also reports "load", the one-minute load average when it ended.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/search/Folding.h"
#include "platform/search/QueryParser.h"
#include "platform/search/QxSearchQuery.h"
#include "platform/search/QxSearchableIndex.h"
#include "platform/search/SearchService.h"
#include "platform/search/SearchStore.h"
#include "platform/testing/TestPlatform.h"

namespace {

using namespace platform::search;
using Clock = std::chrono::steady_clock;
using Hit = std::shared_ptr<const QxSearchableItem>;

const char* kLanguages[] = {"en", "de", "fr"};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A made-up vocabulary of 20,000 words per language: letters drawn with the
// frequencies of English text (first letters with those of English word starts),
// 3 to 11 letters long; the German and French forms carry diacritics now and then.
// Texts draw their words with a Zipf law, so a few words are everywhere, as "settings"
// and "display" are in real panes.
struct Entry {
  std::string uid, domain;
  std::string title[3], keywords[3];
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

std::vector<Entry> makeCorpus(int items) {
  std::vector<std::string> words[3];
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
      words[lang].push_back(w);
    }
  }
  std::vector<double> zipf(20000);
  for (size_t r = 0; r < zipf.size(); ++r) zipf[r] = 1.0 / static_cast<double>(r + 1);
  std::discrete_distribution<size_t> pick(zipf.begin(), zipf.end());
  auto phrase = [&](int lang, int count) {
    std::string s;
    for (int i = 0; i < count; ++i) {
      if (i > 0) s += ' ';
      s += words[lang][pick(rng)];
    }
    return s;
  };
  std::vector<Entry> entries;
  entries.reserve(items);
  for (int i = 0; i < items; ++i) {
    Entry e;
    std::string ext = "com.bench.ext" + std::to_string(i / 100);
    e.uid = ext + "*anchor" + std::to_string(i % 100) + "*" + std::to_string(i % 7);
    e.domain = e.uid;
    std::replace(e.domain.begin(), e.domain.end(), '*', '.');
    for (int lang = 0; lang < 3; ++lang) {
      e.title[lang] = phrase(lang, 2 + static_cast<int>(rng() % 2));
      e.keywords[lang] = phrase(lang, 3 + static_cast<int>(rng() % 3));
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

QxSearchableItem itemOf(const Entry& e) {
  static const auto key =
      QxCustomAttributeKey::make("com_velmora_mendrel_keywords", {.searchable = true, .multiValued = true});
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
  return item;
}

// The type tree every item carries, as the bare rows store it.
const char* kTypeTreeText = "com.velmora.package com.velmora.bundle com.velmora.mendrel.prefpane";

// Indexes everything through the service as the importer does: one batch, one index
// call per thousand items.
double indexThroughService(platform::testing::TestPlatform& tp, const std::vector<Entry>& entries) {
  std::vector<std::vector<QxSearchableItem>> chunks;
  for (size_t i = 0; i < entries.size(); i += 1000) {
    auto& chunk = chunks.emplace_back();
    for (size_t k = i; k < std::min(entries.size(), i + 1000); ++k) chunk.push_back(itemOf(entries[k]));
  }
  QxSearchableIndex index("QxSearchableIndexExtension");
  auto start = Clock::now();
  index.beginIndexBatch();
  for (auto& chunk : chunks)
    index.indexSearchableItems(std::move(chunk), [](platform::OptionalError e) {
      if (e) std::fprintf(stderr, "index: %s\n", e->localizedDescription.c_str());
    });
  bool ok = false;
  index.endIndexBatch({'x'}, [&](platform::OptionalError e) { ok = !e; });
  tp.runtime().runUntilIdle();
  if (!ok) std::fprintf(stderr, "the batch failed\n");
  return seconds(Clock::now() - start);
}

sqlite3* openDatabase(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
  return db;
}

double bareInsert(const std::filesystem::path& path, const std::vector<Entry>& entries) {
  sqlite3* db = openDatabase(path);
  sqlite3_exec(db,
               "CREATE TABLE items(indexId INTEGER, uid TEXT, domain TEXT, contentType TEXT, "
               "contentTypeTree TEXT, thumbnail TEXT, title_en TEXT, title_de TEXT, title_fr TEXT, "
               "keywords_en TEXT, keywords_de TEXT, keywords_fr TEXT, expiration REAL)",
               nullptr, nullptr, nullptr);
  auto start = Clock::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO items VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)", -1, &st, nullptr);
  for (const auto& e : entries) {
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

double loadAverage() {
  double load = -1;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

// The bytes malloc has handed out, large blocks (mapped on their own) included.
size_t heapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The FTS5 baseline: one row per item, the identifier stored but not indexed.
struct Fts {
  sqlite3* db = nullptr;
  sqlite3_stmt* titles = nullptr;  // identifiers and titles of the hits
  sqlite3_stmt* rowids = nullptr;
  sqlite3_stmt* update = nullptr;

  void open(const std::filesystem::path& path) {
    db = openDatabase(path);
    sqlite3_prepare_v2(db, "SELECT uid, title_en FROM fts WHERE fts MATCH ?1", -1, &titles, nullptr);
    sqlite3_prepare_v2(db, "SELECT rowid FROM fts WHERE fts MATCH ?1", -1, &rowids, nullptr);
    sqlite3_prepare_v2(db, "UPDATE fts SET title_en = ?2 WHERE rowid = ?1", -1, &update, nullptr);
  }
  void close() {
    for (sqlite3_stmt* st : {titles, rowids, update}) sqlite3_finalize(st);
    sqlite3_close(db);
    *this = Fts();
  }

  static void create(const std::filesystem::path& path, const std::vector<Entry>& entries) {
    sqlite3* db = openDatabase(path);
    sqlite3_exec(db,
                 "CREATE VIRTUAL TABLE fts USING fts5(uid UNINDEXED, title_en, title_de, title_fr, "
                 "keywords_en, keywords_de, keywords_fr, prefix='1 2 3', "
                 "tokenize='unicode61 remove_diacritics 2')",
                 nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO fts(rowid, uid, title_en, title_de, title_fr, keywords_en, "
                       "keywords_de, keywords_fr) VALUES(?,?,?,?,?,?,?,?)",
                       -1, &st, nullptr);
    int64_t row = 0;
    for (const auto& e : entries) {
      sqlite3_bind_int64(st, 1, ++row);
      sqlite3_bind_text(st, 2, e.uid.c_str(), -1, SQLITE_STATIC);
      for (int l = 0; l < 3; ++l) {
        sqlite3_bind_text(st, 3 + l, e.title[l].c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 6 + l, e.keywords[l].c_str(), -1, SQLITE_STATIC);
      }
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "INSERT INTO fts(fts) VALUES('optimize')", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }

  // Reads the identifier and title of every hit (without copying them), or the rowids.
  size_t query(const std::string& prefix, bool rowidsOnly) {
    sqlite3_stmt* st = rowidsOnly ? rowids : titles;
    std::string match = prefix + "*";
    sqlite3_bind_text(st, 1, match.c_str(), -1, SQLITE_TRANSIENT);
    size_t hits = 0, bytes = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      ++hits;
      if (rowidsOnly) {
        bytes += static_cast<size_t>(sqlite3_column_int64(st, 0));
      } else {
        bytes += static_cast<size_t>(sqlite3_column_bytes(st, 0)) +
                 static_cast<size_t>(sqlite3_column_bytes(st, 1));
        benchmark::DoNotOptimize(sqlite3_column_text(st, 0));
        benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
      }
    }
    sqlite3_reset(st);
    benchmark::DoNotOptimize(bytes);
    return hits;
  }

  void replaceTitle(int64_t rowid, const std::string& title) {
    sqlite3_bind_int64(update, 1, rowid);
    sqlite3_bind_text(update, 2, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(update);
    sqlite3_reset(update);
  }
};

std::string sidebarQuery(const std::string& prefix) {
  return "com_velmora_mendrel_keywords == \"" + prefix + "*\"cwdt || title == \"" + prefix + "*\"cwdt";
}

// What a reader of a hit touches: the bytes of its identifier and title.
size_t readText(std::string_view id, std::string_view title) {
  size_t n = id.size() + title.size();
  if (!id.empty()) n += static_cast<unsigned char>(id.front()) + static_cast<unsigned char>(id.back());
  if (!title.empty()) n += static_cast<unsigned char>(title.front()) + static_cast<unsigned char>(title.back());
  return n;
}

size_t readHits(const std::vector<Hit>& batch) {
  size_t bytes = 0;
  for (const Hit& h : batch) {
    const auto& title = h->attributeSet.title;
    bytes += readText(h->uniqueIdentifier, title ? title->localizations().begin()->second : std::string());
  }
  return bytes;
}

// The sidebar's query through the service; the found-items handler reads the identifier
// and the title of every hit.
size_t serviceQuery(platform::testing::TestPlatform& tp, const std::string& prefix) {
  QxSearchQuery query(sidebarQuery(prefix), {"title", "displayName"});
  size_t hits = 0, bytes = 0;
  query.setFoundItemsHandler([&](std::vector<Hit> batch) {
    hits += batch.size();
    bytes += readHits(batch);
  });
  query.setCompletionHandler([](platform::OptionalError) {});
  query.start();
  tp.runtime().runUntilIdle();
  benchmark::DoNotOptimize(bytes);
  return hits;
}

// The same query on one store, as the service runs it for a new reader.
size_t storeQuery(internal::SearchStore& store, const std::string& prefix) {
  auto parsed = parseQuery(sidebarQuery(prefix));
  internal::SearchStore::QueryOptions options{
      {"title", "displayName"}, readerLanguages(), platform::runtime::wallNow()};
  size_t hits = 0, bytes = 0;
  platform::OptionalError e = store.query(*parsed, options, [&](std::vector<Hit> batch) {
    hits += batch.size();
    bytes += readHits(batch);
    return true;
  });
  if (e) std::fprintf(stderr, "query: %s\n", e->localizedDescription.c_str());
  benchmark::DoNotOptimize(bytes);
  return hits;
}

// One corpus, its index through the service, the FTS5 table and the texts folded and
// split once for the scan.
struct Fixture {
  int items;
  std::vector<Entry> entries;
  platform::testing::TestPlatform tp;
  std::filesystem::path db;
  Fts fts;
  std::vector<std::array<std::string, 6>> folded;
  std::vector<std::array<std::vector<uint32_t>, 6>> tokenStarts;

  explicit Fixture(int n) : items(n), entries(makeCorpus(n)) {
    indexThroughService(tp, entries);
    db = internal::SearchService::databasePath();
    serviceQuery(tp, "qqq");  // builds the index and writes its file; no hit
    Fts::create(tp.tempDir() / "fts.sqlite", entries);
    fts.open(tp.tempDir() / "fts.sqlite");
    for (const auto& e : entries) {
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
  ~Fixture() { fts.close(); }

  // Replaces the title of entry `i` through the service.
  void replace(size_t i, const std::string& title) {
    entries[i].title[0] = title;
    QxSearchableIndex index("QxSearchableIndexExtension");
    index.indexSearchableItems({itemOf(entries[i])}, [](platform::OptionalError) {});
    tp.runtime().runUntilIdle();
  }
};

// One fixture at a time: the larger one is made once the smaller one's benchmarks ran.
Fixture& fixture(int items) {
  static std::unique_ptr<Fixture> current;
  if (!current || current->items != items) {
    current.reset();
    malloc_trim(0);
    current = std::make_unique<Fixture>(items);
  }
  return *current;
}

// What people type: the first letters of words as they occur in titles.
std::vector<std::string> prefixes(const std::vector<Entry>& entries, size_t letters, size_t count) {
  std::mt19937 rng(7);
  std::vector<std::string> out;
  while (out.size() < count) {
    const std::string& title = entries[rng() % entries.size()].title[0];
    std::vector<WordSpan> ws = words(title);
    const WordSpan& w = ws[rng() % ws.size()];
    std::string word = fold(std::string_view(title).substr(w.begin, w.end - w.begin));
    out.push_back(std::string(truncateUtf8(word, letters)));
  }
  return out;
}

// The strings and their token starts were made up front; the query is folded here.
size_t scan(const Fixture& f, const std::string& query) {
  std::string prefix = fold(query);
  size_t hits = 0;
  for (size_t i = 0; i < f.folded.size(); ++i) {
    bool hit = false;
    for (size_t t = 0; t < 6 && !hit; ++t)
      for (uint32_t at : f.tokenStarts[i][t])
        if (f.folded[i][t].compare(at, prefix.size(), prefix) == 0) {
          hit = true;
          break;
        }
    hits += hit ? 1 : 0;
  }
  return hits;
}

struct Times {
  std::vector<double> s;
  void add(double v) { s.push_back(v); }
  double mean() const {
    double t = 0;
    for (double v : s) t += v;
    return s.empty() ? 0 : t / static_cast<double>(s.size());
  }
  double quantile(double q) {
    std::sort(s.begin(), s.end());
    return s.empty() ? 0 : s[std::min(s.size() - 1, static_cast<size_t>(static_cast<double>(s.size()) * q))];
  }
};

template <class F>
double timed(F&& f) {
  auto start = Clock::now();
  f();
  return seconds(Clock::now() - start);
}

void BM_Indexing(benchmark::State& state) {
  std::vector<Entry> entries = makeCorpus(static_cast<int>(state.range(0)));
  double service = 0, bare = 0;
  int rounds = 0;
  for (auto _ : state) {
    platform::testing::TestPlatform tp;
    service += indexThroughService(tp, entries);
    bare += bareInsert(tp.tempDir() / "bare.sqlite", entries);
    ++rounds;
  }
  state.counters["service_s"] = service / rounds;
  state.counters["bare_s"] = bare / rounds;
  state.counters["ratio"] = service / bare;
  state.counters["load"] = loadAverage();
}
BENCHMARK(BM_Indexing)->Arg(100000)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PrefixQuery(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  std::vector<std::string> ps = prefixes(f.entries, static_cast<size_t>(state.range(1)), 200);
  // Each side runs its queries back to back, as they come.
  std::vector<double> service;
  std::vector<size_t> hits;
  for (auto _ : state) {
    const std::string& p = ps[service.size() % ps.size()];
    size_t n = 0;
    service.push_back(timed([&] { n = serviceQuery(f.tp, p); }));
    hits.push_back(n);
  }
  // The same prefixes for the baselines, fewer of them where they are slow.
  auto baseline = [&](size_t count, auto&& run) {
    Times t;
    double serviceTime = 0;
    for (size_t k = 0; k < count; ++k) {
      size_t n = 0;
      t.add(timed([&] { n = run(ps[k]); }));
      if (n != hits[k])
        state.SkipWithError(("a baseline and the index disagree about the hits of " + ps[k]).c_str());
      serviceTime += service[k];
    }
    return std::pair(t.mean(), t.mean() * static_cast<double>(count) / serviceTime);
  };
  auto [ftsRowids, vsFtsRowids] =
      baseline(ps.size(), [&](const std::string& p) { return f.fts.query(p, true); });
  auto [ftsTitles, vsFts] = baseline(10, [&](const std::string& p) { return f.fts.query(p, false); });
  auto [scans, vsScan] = baseline(5, [&](const std::string& p) { return scan(f, p); });
  Times all;
  size_t total = 0;
  for (size_t k = 0; k < service.size(); ++k) {
    all.add(service[k]);
    total += hits[k];
  }
  state.counters["mean_ms"] = all.mean() * 1000;
  state.counters["p99_ms"] = all.quantile(0.99) * 1000;
  state.counters["fts_ms"] = ftsTitles * 1000;
  state.counters["fts_rowids_ms"] = ftsRowids * 1000;
  state.counters["scan_ms"] = scans * 1000;
  state.counters["vs_fts"] = vsFts;
  state.counters["vs_fts_rowids"] = vsFtsRowids;
  state.counters["vs_scan"] = vsScan;
  state.counters["hits"] = static_cast<double>(total) / static_cast<double>(service.size());
  state.counters["load"] = loadAverage();
}

void BM_FirstQueryAfterChange(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  std::vector<std::string> ps = prefixes(f.entries, 2, 50);
  std::mt19937 rng(11);
  // The queries ran once before, so that what is measured is what the change costs.
  for (const std::string& p : ps) {
    serviceQuery(f.tp, p);
    f.fts.query(p, false);
  }
  Times service, fts, ftsRowids;
  size_t i = 0;
  for (auto _ : state) {
    const std::string& p = ps[i++ % ps.size()];
    size_t at = rng() % f.entries.size();
    std::string title = "Changed " + std::to_string(i);
    f.replace(at, title);
    service.add(timed([&] { serviceQuery(f.tp, p); }));
    f.fts.replaceTitle(static_cast<int64_t>(at) + 1, title);
    fts.add(timed([&] { f.fts.query(p, false); }));
    f.fts.replaceTitle(static_cast<int64_t>(at) + 1, title + " again");
    ftsRowids.add(timed([&] { f.fts.query(p, true); }));
  }
  state.counters["mean_ms"] = service.mean() * 1000;
  state.counters["max_ms"] = service.quantile(1.0) * 1000;
  state.counters["fts_mean_ms"] = fts.mean() * 1000;
  state.counters["fts_max_ms"] = fts.quantile(1.0) * 1000;
  state.counters["fts_rowids_mean_ms"] = ftsRowids.mean() * 1000;
  state.counters["fts_rowids_max_ms"] = ftsRowids.quantile(1.0) * 1000;
  state.counters["load"] = loadAverage();
}

void BM_NewReader(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  double n = static_cast<double>(f.items);
  std::filesystem::path image = f.db;
  image += ".index";
  for (size_t k = 0; k < 3; ++k) f.replace(k * 1000, "Logged since the file " + std::to_string(k));
  const std::string typical = prefixes(f.entries, 2, 1)[0];
  Times ftsFirst, opening;
  double indexHeap = 0, hitsHeap = 0;
  for (auto _ : state) {
    ftsFirst.add(timed([&] {
      Fts fresh;
      fresh.open(f.tp.tempDir() / "fts.sqlite");
      fresh.query(typical, false);
      fresh.close();
    }));
    // A query without hits makes the index alone; then what a query for the most
    // frequent first letter leaves behind once its hits were read.
    malloc_trim(0);
    size_t heap = heapInUse();
    sqlite3_int64 sqliteHeap = sqlite3_memory_used();
    internal::SearchStore reader(f.db);
    opening.add(timed([&] { storeQuery(reader, "qqq"); }));
    indexHeap =
        static_cast<double>(heapInUse() - heap) - static_cast<double>(sqlite3_memory_used() - sqliteHeap);
    heap = heapInUse();
    storeQuery(reader, "a");
    hitsHeap = static_cast<double>(heapInUse()) - static_cast<double>(heap);
  }
  // Without a file (or a log that reaches back to it) the first query builds the index.
  std::filesystem::remove(image);
  double rebuild = 0;
  {
    internal::SearchStore reader(f.db);
    rebuild = timed([&] { storeQuery(reader, "qq"); });
  }
  const double file = static_cast<double>(std::filesystem::file_size(image));
  state.counters["first_nohits_ms"] = opening.quantile(0.5) * 1000;
  state.counters["fts_first_ms"] = ftsFirst.quantile(0.5) * 1000;
  state.counters["index_heap_B"] = indexHeap / n;
  state.counters["index_file_B"] = file / n;
  state.counters["hits_heap_B"] = hitsHeap / n;
  state.counters["memory_B"] = (indexHeap + file + hitsHeap) / n;
  state.counters["rebuild_ms"] = rebuild * 1000;
  state.counters["load"] = loadAverage();
}

// One run of a built tool through bench/measure: its wall time from start to exit, its
// peak resident set, its exit status.
struct Measured {
  double ms = -1;
  double peakMB = 0;
  int status = -1;
};

Measured measured(platform::testing::TestPlatform& tp, const std::vector<std::string>& args,
                  const std::filesystem::path& out) {
  namespace pt = platform::testing;
  std::filesystem::path report = tp.tempDir() / "measured";
  std::vector<std::string> all = {report.string()};
  all.insert(all.end(), args.begin(), args.end());
  pt::SpawnOptions options;
  options.stdoutPath = out;
  options.stderrPath = tp.tempDir() / "measured.err";
  options.environment = tp.childEnvironment();
  Measured m;
  if (pt::waitChild(pt::spawnProcess(tp, pt::binDir() / "measure", all, options)) != 0) return m;
  { std::ifstream e(tp.tempDir() / "measured.err"); std::string l; while (std::getline(e, l)) std::fprintf(stderr, "ERR %s\n", l.c_str()); }
  double seconds = 0, kilobytes = 0;
  std::ifstream(report) >> seconds >> kilobytes >> m.status;
  m.ms = seconds * 1000;
  m.peakMB = kilobytes / 1024;
  return m;
}

size_t lineCount(const std::filesystem::path& path) {
  std::ifstream in(path);
  return static_cast<size_t>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

void BM_NewProcess(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  for (size_t k = 0; k < 3; ++k) f.replace(k * 1000 + 7, "Logged before the process " + std::to_string(k));
  const std::string qxfind = (platform::testing::binDir() / "qxfind").string();
  const std::filesystem::path out = f.tp.tempDir() / "qxfind.out";
  double floor = 0, peak = 0;
  double slowest[4] = {}, slowestHits[4] = {};
  bool failed = false;
  for (auto _ : state) {
    Times process;
    for (int run = 0; run < 3; ++run) process.add(measured(f.tp, {qxfind, "--version"}, out).ms);
    floor = process.quantile(0.5);
    for (size_t letters = 1; letters <= 3; ++letters) {
      std::vector<std::string> ps;
      for (const std::string& p : prefixes(f.entries, letters, 40))
        if (ps.size() < 5 && std::find(ps.begin(), ps.end(), p) == ps.end()) ps.push_back(p);
      for (const std::string& p : ps) {
        Times runs;
        size_t hits = 0;
        for (int run = 0; run < 3; ++run) {
          Measured m = measured(f.tp, {qxfind, "--", sidebarQuery(p)}, out);
          if (m.status != 0) failed = true;
          runs.add(m.ms);
          hits = lineCount(out);
          if (letters == 1) peak = std::max(peak, m.peakMB);
        }
        double median = runs.quantile(0.5);
        if (median > slowest[letters]) {
          slowest[letters] = median;
          slowestHits[letters] = static_cast<double>(hits);
        }
      }
    }
  }
  if (failed) state.SkipWithError("qxfind failed");
  state.counters["process_ms"] = floor;
  for (int letters = 1; letters <= 3; ++letters) {
    std::string l = std::to_string(letters);
    state.counters["first_" + l + "letter_ms"] = slowest[letters];
    state.counters["hits_" + l + "letter"] = slowestHits[letters];
  }
  state.counters["peak_MB"] = peak;
  state.counters["load"] = loadAverage();
}

void scale(int items) {
  for (int letters : {1, 2, 3})
    benchmark::RegisterBenchmark("BM_PrefixQuery", BM_PrefixQuery)
        ->Args({items, letters})
        ->Iterations(200)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  benchmark::RegisterBenchmark("BM_FirstQueryAfterChange", BM_FirstQueryAfterChange)
      ->Args({items})
      ->Iterations(30)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_NewReader", BM_NewReader)
      ->Args({items})
      ->Iterations(5)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_NewProcess", BM_NewProcess)
      ->Args({items})
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  scale(100000);
  scale(300000);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
