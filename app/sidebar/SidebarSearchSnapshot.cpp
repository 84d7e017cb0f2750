#include "app/sidebar/SidebarSearchSnapshot.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <unordered_map>

#include "app/Shared/AppLog.h"
#include "app/Shared/PaneIdentifier.h"
#include "app/Shared/PaneIdentifiers.h"
#include "app/panes/RzBundle.h"
#include "app/sidebar/RzSiderbarItem.h"
#include "app/sidebar/SearchRanking.h"
#include "platform/runtime/Executor.h"
#include "platform/system/URL.h"

namespace mendrel {

namespace {

constexpr std::string_view kTitleAnchor = "title";

// A row matches x by its exact identifier, or by prefix as a lookup finds a pane.
bool matches(const std::string& rowID, std::string_view x) {
  return rowID == x || PaneIdentifier::foundByPrefix(rowID, x);
}

// Each bundle once, by object.
class BundleTable {
 public:
  BundleTable(SidebarSearchSnapshot& snapshot, SidebarSearchObjects& objects)
      : snapshot_(snapshot), objects_(objects) {}

  size_t position(const std::shared_ptr<SettingsBundle>& bundle) {
    auto [it, inserted] = positions_.try_emplace(bundle.get(), objects_.bundles.size());
    if (inserted) {
      objects_.bundles.push_back(bundle);
      snapshot_.bundleIdentifiers.push_back(bundle->identifier);
      snapshot_.panes.add(bundle);
    }
    return it->second;
  }

 private:
  SidebarSearchSnapshot& snapshot_;
  SidebarSearchObjects& objects_;
  std::unordered_map<const SettingsBundle*, size_t> positions_;
};

// A key of the hit map: a snapshot row, or a new row for an embedded pane.
struct Key {
  std::optional<std::pair<size_t, size_t>> row;
  std::optional<size_t> embedded;

  bool operator==(const Key&) const = default;
};

// A hit row as the matching keeps it until the result is put together: the hit by its
// position among the hits, and the row once made. Its id is made only when the row is.
struct PendingRow {
  uint32_t hit;
  std::optional<size_t> bundle;
  size_t idHash;
  bool isTitle;                  // the hit's anchor is "title"
  SearchRankLabel* label;        // the hit's title ranked against the key
  std::shared_ptr<RzSiderbarItem> row;
};

// The id init(searchHit:bundle:) gives a hit row, as the parts it is joined from: the
// bundle's identifier, or with an anchor the identifier, "&", the anchor, "&" and the
// title; without a bundle the hit's id.
class RowID {
 public:
  // The id of a row made already.
  explicit RowID(std::string_view made) { add(made); }

  RowID(const SidebarSearchSnapshot& snapshot, const QxItem& hit, std::optional<size_t> bundle) {
    if (!bundle) {
      add(hit.id);
    } else if (!hit.anchor) {
      add(snapshot.bundleIdentifiers[*bundle]);
    } else {
      add(snapshot.bundleIdentifiers[*bundle]);
      add("&");
      add(*hit.anchor);
      add("&");
      add(hit.title);
    }
  }

  size_t size() const { return size_; }

  std::string text() const {
    std::string out;
    out.reserve(size_);
    for (size_t i = 0; i < count_; ++i) out.append(parts_[i]);
    return out;
  }

  // A hash that only tells ids apart: the length and the last bytes, where the ids of one
  // pane's rows (its identifier, then anchor and title) differ.
  size_t hash() const {
    char tail[16] = {};
    size_t n = 0;
    for (size_t i = count_; i-- > 0 && n < sizeof tail;) {
      const std::string_view part = parts_[i];
      const size_t take = std::min(part.size(), sizeof tail - n);
      std::memcpy(tail + sizeof tail - n - take, part.data() + part.size() - take, take);
      n += take;
    }
    uint64_t a, b;
    std::memcpy(&b, tail, 8);
    std::memcpy(&a, tail + 8, 8);
    return size_t((a * 0x9E3779B97F4A7C15ULL) ^ (b + size_) * 0xC2B2AE3D27D4EB4FULL);
  }

  // Whether both join to the same text.
  bool operator==(const RowID& other) const {
    if (size_ != other.size_) return false;
    size_t i = 0, j = 0, at = 0, otherAt = 0;
    while (i < count_ && j < other.count_) {
      const std::string_view x = parts_[i].substr(at), y = other.parts_[j].substr(otherAt);
      const size_t n = std::min(x.size(), y.size());
      if (std::memcmp(x.data(), y.data(), n) != 0) return false;
      at += n;
      otherAt += n;
      if (at == parts_[i].size()) ++i, at = 0;
      if (otherAt == other.parts_[j].size()) ++j, otherAt = 0;
    }
    return true;
  }

 private:
  void add(std::string_view part) {
    parts_[count_++] = part;
    size_ += part.size();
  }

  std::string_view parts_[5];
  size_t count_ = 0;
  size_t size_ = 0;
};

// The hit map in insertion order, with each key's label ranked against the search key
// once worked out, and how many rows of each list have a label containing the key.
struct HitMap {
  std::vector<Key> keys;
  std::vector<std::vector<PendingRow>> lists;
  std::vector<std::optional<SearchRankLabel>> labels;
  std::vector<uint32_t> containing;

  size_t slot(const Key& key) {
    // Snapshot rows by (section, position), new rows after them by embedded position.
    const uint64_t code =
        key.row ? (uint64_t(key.row->first) << 32 | key.row->second) : (uint64_t(1) << 63 | *key.embedded);
    if (code == lastCode_ && !keys.empty()) return lastSlot_;
    auto [it, inserted] = index_.try_emplace(code, keys.size());
    if (inserted) {
      keys.push_back(key);
      lists.emplace_back();
      labels.emplace_back();
      containing.push_back(0);
      indexed_.push_back(false);
    }
    lastCode_ = code;
    lastSlot_ = it->second;
    return it->second;
  }

  // Whether the list at `slot` holds a row that `same` finds of p's id. A short list is
  // walked; a long one (a pane with thousands of entries) is looked up by the hashes of
  // its rows' ids, so that filling it stays linear.
  template <class Same>
  bool holds(size_t slot, const PendingRow& p, const Same& same) {
    const std::vector<PendingRow>& list = lists[slot];
    if (list.size() < kWalked) {
      for (const PendingRow& q : list)
        if (same(q, p)) return true;
      return false;
    }
    if (!indexed_[slot]) {
      for (size_t x = 0; x < list.size(); ++x) byID_.emplace(place(slot, list[x].idHash), Position{slot, x});
      indexed_[slot] = true;
    }
    for (auto [it, end] = byID_.equal_range(place(slot, p.idHash)); it != end; ++it)
      if (it->second.slot == slot && same(list[it->second.row], p)) return true;
    return false;
  }

  void append(size_t slot, PendingRow p) {
    std::vector<PendingRow>& list = lists[slot];
    if (indexed_[slot]) byID_.emplace(place(slot, p.idHash), Position{slot, list.size()});
    list.push_back(std::move(p));
  }

 private:
  static constexpr size_t kWalked = 32;
  struct Position {
    size_t slot, row;
  };
  static size_t place(size_t slot, size_t idHash) { return idHash ^ (slot * 0x9E3779B97F4A7C15ULL); }

  std::vector<uint8_t> indexed_;  // of each list: its rows are in byID_
  std::unordered_multimap<size_t, Position> byID_;
  std::unordered_map<uint64_t, size_t> index_;
  uint64_t lastCode_ = 0;
  size_t lastSlot_ = 0;
};

// Every row identifier of the sidebar in sorted order, so that the rows matching an
// identifier (those that begin with it) are one range.
class RowIndex {
 public:
  // The row a hit takes in one section: the first live row matching, else the first row.
  struct Found {
    uint32_t section;
    uint32_t row;
  };

  explicit RowIndex(const SidebarSearchSnapshot& snapshot) : snapshot_(snapshot) {
    for (size_t s = 0; s < snapshot.sections.size(); ++s)
      for (size_t r = 0; r < snapshot.sections[s].size(); ++r) {
        sorted_.emplace_back(s, r);
        const std::string& id = snapshot.sections[s][r].id;
        if (!id.empty()) firstBytes_[static_cast<unsigned char>(id[0])] = true;
      }
    std::sort(sorted_.begin(), sorted_.end(), [this](const auto& a, const auto& b) { return id(a) < id(b); });
  }

  // False when no row can match x: a row matches only an identifier it begins with.
  bool mayMatch(std::string_view x) const { return x.empty() || firstBytes_[static_cast<unsigned char>(x[0])]; }

  // The sections where a row matches x, ascending, each with the row found there.
  std::vector<Found> find(std::string_view x) const {
    struct Match {
      size_t section;
      std::optional<size_t> live, any;
    };
    std::vector<Match> sections;
    auto begin = std::lower_bound(sorted_.begin(), sorted_.end(), x,
                                  [this](const auto& e, std::string_view value) { return id(e) < value; });
    for (auto it = begin; it != sorted_.end() && id(*it).starts_with(x); ++it) {
      const auto [s, r] = *it;
      const SidebarSearchSnapshot::Row& row = snapshot_.sections[s][r];
      if (!matches(row.id, x)) continue;
      auto m = std::find_if(sections.begin(), sections.end(), [s = s](const Match& e) { return e.section == s; });
      if (m == sections.end()) m = sections.insert(sections.end(), Match{s, std::nullopt, std::nullopt});
      if (!m->any || r < *m->any) m->any = r;
      if (row.live() && (!m->live || r < *m->live)) m->live = r;
    }
    std::sort(sections.begin(), sections.end(), [](const Match& a, const Match& b) { return a.section < b.section; });
    std::vector<Found> out;
    out.reserve(sections.size());
    for (const Match& m : sections) out.push_back({uint32_t(m.section), uint32_t(m.live ? *m.live : *m.any)});
    return out;
  }

 private:
  std::string_view id(const std::pair<size_t, size_t>& e) const {
    return snapshot_.sections[e.first][e.second].id;
  }

  const SidebarSearchSnapshot& snapshot_;
  std::vector<std::pair<size_t, size_t>> sorted_;
  bool firstBytes_[256] = {};
};

// What the identifiers the hits name match, each worked out once: the hits of one pane
// come one after another, and their anchors repeat.
class MatchCache {
 public:
  explicit MatchCache(const RowIndex& rows) : rows_(rows) {}

  const std::vector<RowIndex::Found>& of(const std::string& x) {
    static const std::vector<RowIndex::Found> kNone;
    if (!rows_.mayMatch(x)) return kNone;
    if (last_ && last_->first == x) return last_->second;
    auto it = cache_.find(x);
    if (it == cache_.end()) it = cache_.emplace(x, rows_.find(x)).first;
    last_ = &*it;  // the map's nodes stay where they are
    return it->second;
  }

 private:
  const RowIndex& rows_;
  std::unordered_map<std::string, std::vector<RowIndex::Found>> cache_;
  const std::pair<const std::string, std::vector<RowIndex::Found>>* last_ = nullptr;
};

}  // namespace

SidebarSearchPanes::~SidebarSearchPanes() {
  if (panes_.empty() || !platform::runtime::isInstalled() || platform::runtime::isMainThread()) return;
  platform::runtime::mainExecutor().post([panes = std::move(panes_)] {});
}

SidebarSearchHitRow::SidebarSearchHitRow(std::shared_ptr<RzSiderbarItem> made, bool byURL)
    : row(std::move(made)), id(row->id), byURL(byURL) {}

SidebarSearchStaleness::SidebarSearchStaleness(std::weak_ptr<const SearchTextMirror> mirror,
                                               std::string searchString)
    : mirror_(std::move(mirror)), searchString_(std::move(searchString)) {
  if (auto current = mirror_.lock()) version_ = current->version();
}

bool SidebarSearchStaleness::recheck(uint64_t now) {
  std::shared_ptr<const SearchTextMirror> current = mirror_.lock();
  stale_ = current && !current->holds(searchString_);
  seen_ = now;
  checked_ = true;
  return stale_;
}

std::function<bool()> makeIsStaleSearch(std::weak_ptr<const SearchTextMirror> mirror,
                                        std::string searchString) {
  return [staleness = SidebarSearchStaleness(std::move(mirror), std::move(searchString))]() mutable {
    return staleness();
  };
}

SidebarSearchCapture takeSidebarSearchSnapshot(
    const std::vector<std::vector<std::shared_ptr<RzSiderbarItem>>>& sections,
    const InsertionOrderedMap<std::shared_ptr<RzExtensionBundle>>& embeddedBundles,
    const InsertionOrderedMap<std::shared_ptr<SettingsBundle>>& rzBundleMap) {
  SidebarSearchCapture capture;
  auto snapshotObject = std::make_shared<SidebarSearchSnapshot>();
  SidebarSearchSnapshot& snapshot = *snapshotObject;
  capture.snapshot = snapshotObject;
  BundleTable bundles(snapshot, capture.objects);
  capture.objects.rows = sections;
  snapshot.sections.reserve(sections.size());
  for (const auto& section : sections) {
    auto& rows = snapshot.sections.emplace_back();
    rows.reserve(section.size());
    for (const auto& row : section) {
      SidebarSearchSnapshot::Row entry{row->id, row->label(), row->isVelmoraID, std::nullopt,
                                       row->_cachedItem.has_value()};
      if (row->bundle) entry.bundle = bundles.position(row->bundle);
      rows.push_back(std::move(entry));
    }
  }
  for (const auto& [identifier, bundle] : embeddedBundles) {
    if (bundle)
      snapshot.embeddedBundles.push_back({identifier, bundles.position(bundle), bundle->iconLabel.get()});
  }
  snapshot.registeredBundles.reserve(rzBundleMap.size());
  for (const auto& [identifier, bundle] : rzBundleMap) {
    if (bundle) snapshot.registeredBundles.emplace(identifier, bundles.position(bundle));
  }
  return capture;
}

namespace {

// Runs `work(chunk)` for every chunk in [0, count) and then `use(chunk)` for each on the
// calling thread, in chunk order. Made before the work is set up: its helpers, up to
// kHelpers jobs on the concurrent executor, are posted at once and wait for `run`, so
// that they have started by then. The calling thread takes chunks in turn, and so do the
// helpers; between its own chunks the caller uses those done in order, so that it works
// on while the helpers do. A helper that starts when every chunk is taken, or after the
// run was given up, does nothing, so the caller never waits for a job that has not
// started.
class ChunkRun {
 public:
  static constexpr size_t kHelpers = 7;

  ChunkRun(size_t count, size_t helpers) : count_(count) {
    if (count < 2 || helpers == 0 || !platform::runtime::isInstalled()) return;
    state_ = std::make_shared<State>(count);
    for (size_t i = 0, n = std::min({count - 1, helpers, kHelpers}); i < n; ++i)
      platform::runtime::concurrentExecutor().post([state = state_] { help(*state); });
  }

  // A run given up lets its waiting helpers go.
  ~ChunkRun() {
    if (state_ && !ran_) {
      state_->next.store(count_, std::memory_order_relaxed);
      open(*state_, nullptr);
    }
  }

  ChunkRun(const ChunkRun&) = delete;
  ChunkRun& operator=(const ChunkRun&) = delete;

  template <class Work, class Use>
  void run(Work& work, Use&& use) {
    ran_ = true;
    if (!state_) {
      for (size_t chunk = 0; chunk < count_; ++chunk) {
        work(chunk);
        use(chunk);
      }
      return;
    }
    State& s = *state_;
    open(s, [&work](size_t chunk) { work(chunk); });
    for (size_t used = 0; used < count_;) {
      if (s.done[used].load(std::memory_order_acquire)) {
        use(used++);
        continue;
      }
      if (take(s)) continue;
      // Every chunk is taken: the next one to use is a helper's, running.
      platform::runtime::MutexLock lock(s.mutex);
      lock.wait(s.finished, [&s, used] { return s.done[used].load(std::memory_order_acquire); });
    }
  }

  template <class Work>
  void run(Work& work) {
    run(work, [](size_t) {});
  }

 private:
  struct State {
    explicit State(size_t count) : count(count), done(new std::atomic<bool>[count]) {
      for (size_t i = 0; i < count; ++i) done[i].store(false, std::memory_order_relaxed);
    }

    const size_t count;
    // Set once, before `open`; called only for a chunk taken, which the caller waits for.
    std::function<void(size_t)> work;
    std::atomic<bool> opened{false};
    std::atomic<size_t> next{0};
    const std::unique_ptr<std::atomic<bool>[]> done;
    platform::runtime::Mutex mutex;  // held to tell of the run opened, and of a chunk done
    std::condition_variable started;
    std::condition_variable finished;
  };

  static void open(State& s, std::function<void(size_t)> work) {
    {
      platform::runtime::MutexLock lock(s.mutex);
      s.work = std::move(work);
      s.opened.store(true, std::memory_order_release);
    }
    s.started.notify_all();
  }

  // The work is set up within a fraction of a millisecond: a helper looks for it that
  // long before it sleeps.
  static void help(State& s) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(300);
    while (!s.opened.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) {
    }
    if (!s.opened.load(std::memory_order_acquire)) {
      platform::runtime::MutexLock lock(s.mutex);
      lock.wait(s.started, [&s] { return s.opened.load(std::memory_order_acquire); });
    }
    while (take(s)) {
    }
  }

  // Runs the next chunk not taken; false when there is none.
  static bool take(State& s) {
    const size_t chunk = s.next.fetch_add(1, std::memory_order_relaxed);
    if (chunk >= s.count) return false;
    s.work(chunk);
    {
      platform::runtime::MutexLock lock(s.mutex);
      s.done[chunk].store(true, std::memory_order_release);
    }
    s.finished.notify_all();
    return true;
  }

  const size_t count_;
  std::shared_ptr<State> state_;
  bool ran_ = false;
};

// Hits are matched, and their rows made, in chunks of up to this many, side by side; a
// smaller result in chunks of at least kFewestHitsPerChunk, so that a helper which starts
// late holds the calling thread up for less.
constexpr size_t kHitsPerChunk = 512;
constexpr size_t kFewestHitsPerChunk = 128;

// Fewer hits are matched on the calling thread alone, in one chunk: helpers take longer
// to start than they would save.
constexpr size_t kHitsForHelpers = 2048;

// What one hit finds, worked out apart from the other hits: each row of the snapshot it
// finds (or, for a hit naming an embedded pane, each section without one), in section
// order, with the hit row it adds there.
struct Step {
  uint32_t section;
  uint32_t position;  // of the row found in its section, else of the embedded pane
  bool embedded;
  bool adds;  // a hit row is added (the row's label is not the hit's title)
  std::optional<size_t> bundle;
  size_t idHash;  // of the hit row's id, when it adds one
};

struct ScannedHit {
  uint32_t firstStep;  // its steps run to the next hit's first
  uint32_t label;      // its title ranked against the key, when it adds a row
  bool isTitle;        // its anchor is "title"
};

// The hits of one chunk, scanned. Of a result matched side by side, also put into a hit
// map of the chunk's own, unless one of them names an embedded pane (whose key depends
// on the keys of the hits before it).
struct ScannedChunk {
  std::vector<ScannedHit> hits;  // and one after the last, for its end
  std::vector<Step> steps;
  std::vector<SearchRankLabel> labels;
  bool namesEmbedded = false;
  bool ownMap = false;  // its rows are in `map`
  HitMap map;
};

constexpr uint32_t kNoLabel = UINT32_MAX;

// The matching, for hits that may be taken (`Hits` a non-const vector) or only read.
// The hits are scanned in chunks side by side; what they find is then put into the hit
// map in their order on the calling thread, which alone asks `isStale`.
template <class Hits, class Stale>
std::optional<std::vector<SidebarSearchResultSection>> matchHits(const SidebarSearchSnapshot& snapshot,
                                                                 Hits& hits, const std::string& searchString,
                                                                 Stale& isStale) {
  constexpr bool kTakesHits = !std::is_const_v<Hits>;
  // A SidebarSearchStaleness answers the same until the text changes: asking it at the
  // sections where a hit has nothing to do tells nothing new.
  constexpr bool kAsksEverySection = !std::is_same_v<Stale, SidebarSearchStaleness>;
  using Row = SidebarSearchSnapshot::Row;
  auto keyIsVelmoraID = [&snapshot](const Key& key) {
    if (key.row) return snapshot.sections[key.row->first][key.row->second].isVelmoraID;
    const std::string& id = snapshot.bundleIdentifiers[snapshot.embeddedBundles[*key.embedded].bundle];
    return isAccountPaneRowID(id);
  };
  auto keyBundle = [&snapshot](const Key& key) -> std::optional<size_t> {
    if (key.row) return snapshot.sections[key.row->first][key.row->second].bundle;
    return snapshot.embeddedBundles[*key.embedded].bundle;
  };
  if (isStale()) return std::nullopt;
  const size_t helpers = hits.size() >= kHitsForHelpers ? ChunkRun::kHelpers : 0;
  const size_t hitsPerChunk =
      helpers ? std::clamp<size_t>(hits.size() / 24, kFewestHitsPerChunk, kHitsPerChunk) : std::max<size_t>(hits.size(), 1);
  const size_t chunkCount = (hits.size() + hitsPerChunk - 1) / hitsPerChunk;
  // Its helpers start while the rest is set up.
  ChunkRun scanning(chunkCount, helpers);
  const RowIndex rows(snapshot);
  std::unordered_map<std::string, size_t> embeddedPositions;
  for (size_t e = snapshot.embeddedBundles.size(); e-- > 0;)
    embeddedPositions.insert_or_assign(snapshot.embeddedBundles[e].identifier, e);
  const SearchKeyFolder folder;
  const std::string key = folder.fold(searchString);
  const size_t sectionCount = snapshot.sections.size();

  // How many pending rows each hit has: a hit of one row only is taken into it.
  std::vector<uint32_t> pendingUses(kTakesHits ? hits.size() : 0);
  // A pending row's id: a row made already may have taken its hit's texts.
  auto idOf = [&](const PendingRow& p) {
    return p.row ? RowID(p.row->id) : RowID(snapshot, hits[p.hit], p.bundle);
  };
  auto sameID = [&](const PendingRow& a, const PendingRow& b) { return a.idHash == b.idHash && idOf(a) == idOf(b); };
  // Adds the hit row that init(searchItem:bundle:) makes unless its list holds one of the
  // same id already.
  auto addHitRow = [&](HitMap& into, size_t slot, uint32_t h, const Step& step, bool isTitle,
                       SearchRankLabel* label) {
    PendingRow added{h, step.bundle, step.idHash, isTitle, label, nullptr};
    if (into.holds(slot, added, sameID)) return;
    if (label->containsKey()) ++into.containing[slot];
    into.append(slot, std::move(added));
    if constexpr (kTakesHits) ++pendingUses[h];
  };
  const bool logHits = AppLog::shared().isEnabled(LogLevel::Debug);
  // The row init(searchHit:bundle:) makes; one without a bundle gets its pane on the main
  // thread. A hit of one pending row is taken into it (no other section reads it, and
  // logging does not), one of several is copied; a title taken along is then ranked
  // where the row keeps it.
  auto makeRow = [&](PendingRow& p) {
    auto& hit = hits[p.hit];
    std::string id = RowID(snapshot, hit, p.bundle).text();
    std::shared_ptr<RzSiderbarItem> row;
    if constexpr (kTakesHits) {
      if (pendingUses[p.hit] == 1 && !logHits) {
        row = RzSiderbarItem::makeHitRow(std::move(id), std::move(hit.anchor), std::move(hit.title),
                                         p.bundle ? snapshot.panes[*p.bundle] : nullptr);
        p.label->relocate(*row->_label);
      }
    }
    if (!row)
      row = RzSiderbarItem::makeHitRow(std::move(id), hit.anchor, hit.title,
                                       p.bundle ? snapshot.panes[*p.bundle] : nullptr);
    if (!p.bundle)
      row->iconDqTypeIdentifier = hit.thumbnailBundleID ? hit.thumbnailBundleID : hit.thumbnailContentType;
    return row;
  };
  std::vector<ScannedChunk> scanned(chunkCount);
  auto scan = [&](size_t chunk) {
    const size_t begin = chunk * hitsPerChunk, end = std::min(hits.size(), begin + hitsPerChunk);
    ScannedChunk& out = scanned[chunk];
    out.hits.reserve(end - begin + 1);
    out.steps.reserve(end - begin);
    out.labels.reserve(end - begin);
    MatchCache byID(rows), byAnchor(rows);
    std::string scratch;
    const std::vector<RowIndex::Found>* idMatches = nullptr;
    const std::string* lastID = nullptr;
    std::optional<size_t> embeddedOfID;
    static const std::vector<RowIndex::Found> kNone;
    for (size_t h = begin; h < end; ++h) {
      const QxItem& hit = hits[h];
      const size_t firstStep = out.steps.size();
      if (!lastID || *lastID != hit.id) {
        idMatches = &byID.of(hit.id);  // ids come in runs: each is looked up about once
        auto embeddedPosition = embeddedPositions.find(hit.id);
        embeddedOfID = embeddedPosition == embeddedPositions.end()
                           ? std::nullopt
                           : std::optional<size_t>(embeddedPosition->second);
        lastID = &hit.id;
      }
      // The sections where the id, else the anchor, finds a row, walked along with s.
      const std::vector<RowIndex::Found>& byId = *idMatches;
      const std::vector<RowIndex::Found>& byAnchorOfHit =
          hit.anchor && byId.size() < sectionCount ? byAnchor.of(*hit.anchor) : kNone;
      size_t nextID = 0, nextAnchor = 0;
      // Without a bundle a row can be made only for a URL whose path names a registered
      // pane; worked out once per hit, when needed.
      std::optional<bool> registeredByURL;
      auto rowCanBeMade = [&](std::optional<size_t> bundle) {
        if (bundle) return true;
        if (!registeredByURL) {
          std::optional<std::string> path = platform::system::pathOfURL(hit.id);
          registeredByURL = path && snapshot.registeredBundles.contains(*path);
        }
        return *registeredByURL;
      };
      // The next section with something to do: where the id or the anchor finds a row;
      // every section when the hit names an embedded pane.
      auto nextSection = [&]() -> size_t {
        size_t next = sectionCount;
        if (nextID < byId.size()) next = byId[nextID].section;
        if (nextAnchor < byAnchorOfHit.size()) next = std::min<size_t>(next, byAnchorOfHit[nextAnchor].section);
        return next;
      };
      bool adds = false;
      for (size_t s = embeddedOfID ? 0 : nextSection(); s < sectionCount; s = embeddedOfID ? s + 1 : nextSection()) {
        // A live row matching the id, any row matching it, the same for the anchor.
        std::optional<size_t> found;
        if (nextID < byId.size() && byId[nextID].section == s) found = byId[nextID++].row;
        if (nextAnchor < byAnchorOfHit.size() && byAnchorOfHit[nextAnchor].section == s) {
          if (!found) found = byAnchorOfHit[nextAnchor].row;
          ++nextAnchor;
        }
        if (found) {
          const Row& row = snapshot.sections[s][*found];
          if (!rowCanBeMade(row.bundle)) continue;
          const bool addsHere = row.label != hit.title;
          out.steps.push_back({uint32_t(s), uint32_t(*found), false, addsHere, row.bundle,
                               addsHere ? RowID(snapshot, hit, row.bundle).hash() : 0});
          adds = adds || addsHere;
          continue;
        }
        if (!embeddedOfID) continue;
        const size_t bundle = snapshot.embeddedBundles[*embeddedOfID].bundle;
        out.steps.push_back(
            {uint32_t(s), uint32_t(*embeddedOfID), true, true, bundle, RowID(snapshot, hit, bundle).hash()});
        adds = true;
        out.namesEmbedded = true;
      }
      // Ranked while the hit is at hand.
      uint32_t label = kNoLabel;
      if (adds) {
        label = uint32_t(out.labels.size());
        out.labels.emplace_back(hit.title, key, folder, scratch);
      }
      out.hits.push_back({uint32_t(firstStep), label, hit.anchor == kTitleAnchor});
    }
    out.hits.push_back({uint32_t(out.steps.size()), kNoLabel, false});
    // A result on one thread is put into the hit map directly.
    out.ownMap = helpers != 0 && !out.namesEmbedded;
    if (!out.ownMap) return;
    // The chunk's own map, its hits in their order: what the calling thread puts into the
    // hit map is then a few lists, not every hit.
    for (size_t i = 0; i + 1 < out.hits.size(); ++i) {
      const ScannedHit& scannedHit = out.hits[i];
      SearchRankLabel* label = scannedHit.label == kNoLabel ? nullptr : &out.labels[scannedHit.label];
      for (uint32_t x = scannedHit.firstStep; x < out.hits[i + 1].firstStep; ++x) {
        const Step& step = out.steps[x];
        const size_t slot = out.map.slot(Key{std::pair<size_t, size_t>(step.section, step.position), std::nullopt});
        if (step.adds) addHitRow(out.map, slot, uint32_t(begin + i), step, scannedHit.isTitle, label);
      }
    }
    // Its rows, made while its hits are at hand (the chunk alone reads them), and its
    // keys' labels ranked.
    for (size_t j = 0; j < out.map.keys.size(); ++j) {
      for (PendingRow& p : out.map.lists[j]) p.row = makeRow(p);
      const Key& k = out.map.keys[j];
      out.map.labels[j].emplace(snapshot.sections[k.row->first][k.row->second].label, key, folder, scratch);
    }
  };

  HitMap map;
  // What is asked and logged as a hit comes up; false when the text went stale.
  auto cameUp = [&](const QxItem& hit) -> bool {
    if (isStale()) return false;
    if (logHits) appLog(hit.title + " (" + hit.id + ") anchor: " + hit.anchor.value_or("nil"), LogLevel::Debug);
    if constexpr (kAsksEverySection) {
      for (size_t s = 0; s < sectionCount; ++s)
        if (isStale()) return false;
    }
    return true;
  };
  // Puts a scanned chunk into the map, its hits in their order; false when the text went
  // stale.
  auto mergeChunk = [&](size_t chunk) -> bool {
    ScannedChunk& in = scanned[chunk];
    if (in.ownMap) {
      for (size_t i = 0; i + 1 < in.hits.size(); ++i) {
        if (!cameUp(hits[chunk * hitsPerChunk + i])) return false;
        if constexpr (!kAsksEverySection) {
          for (uint32_t x = in.hits[i].firstStep; x < in.hits[i + 1].firstStep; ++x)
            if (isStale()) return false;
        }
      }
      // The chunk's lists after those of the chunks before; a row whose id a list holds
      // from an earlier chunk is left out.
      for (size_t j = 0; j < in.map.keys.size(); ++j) {
        const size_t slot = map.slot(in.map.keys[j]);
        if (!map.labels[slot]) map.labels[slot] = std::move(in.map.labels[j]);
        std::vector<PendingRow>& into = map.lists[slot];
        std::vector<PendingRow>& from = in.map.lists[j];
        if (into.empty()) {
          into.swap(from);
          map.containing[slot] = in.map.containing[j];
          continue;
        }
        for (PendingRow& p : from) {
          if (!map.holds(slot, p, sameID)) {
            if (p.label->containsKey()) ++map.containing[slot];
            map.append(slot, std::move(p));
          } else if constexpr (kTakesHits) {
            --pendingUses[p.hit];
          }
        }
      }
      return true;
    }
    for (size_t i = 0; i + 1 < in.hits.size(); ++i) {
      const uint32_t h = uint32_t(chunk * hitsPerChunk + i);
      const QxItem& hit = hits[h];
      if (!cameUp(hit)) return false;
      const ScannedHit& scannedHit = in.hits[i];
      SearchRankLabel* label = scannedHit.label == kNoLabel ? nullptr : &in.labels[scannedHit.label];
      for (uint32_t x = scannedHit.firstStep; x < in.hits[i + 1].firstStep; ++x) {
        if constexpr (!kAsksEverySection) {
          if (isStale()) return false;
        }
        const Step& step = in.steps[x];
        if (!step.embedded) {
          const size_t slot = map.slot(Key{std::pair<size_t, size_t>(step.section, step.position), std::nullopt});
          if (step.adds) addHitRow(map, slot, h, step, scannedHit.isTitle, label);
          continue;
        }
        std::optional<Key> key;
        for (const Key& k : map.keys) {
          std::optional<size_t> b = keyBundle(k);
          if (b && snapshot.bundleIdentifiers[*b] == hit.id) {
            key = k;
            break;
          }
        }
        if (!key) key = Key{std::nullopt, size_t(step.position)};
        addHitRow(map, map.slot(*key), h, step, scannedHit.isTitle, label);
      }
    }
    return true;
  };
  bool stale = false;
  scanning.run(scan, [&](size_t chunk) { stale = stale || !mergeChunk(chunk); });
  if (stale) return std::nullopt;
  // Up to one section for each key; the helpers start while the sections are ordered.
  constexpr size_t kSectionsPerChunk = 32;
  ChunkRun making((map.keys.size() + 1 + kSectionsPerChunk - 1) / kSectionsPerChunk, helpers);

  std::vector<SidebarSearchResultSection> results;
  // The account section: of several account rows, the first in sidebar order (snapshot
  // rows before new rows of embedded panes, which the map holds after them anyway).
  auto sidebarOrder = [&map](size_t k) {
    const Key& key = map.keys[k];
    return key.row ? std::tuple(0, key.row->first, key.row->second) : std::tuple(1, k, size_t{0});
  };
  std::optional<size_t> account;
  for (size_t i = 0; i < map.keys.size(); ++i) {
    if (keyIsVelmoraID(map.keys[i]) && (!account || sidebarOrder(i) < sidebarOrder(*account))) account = i;
  }

  std::vector<SearchRankLabel> labels;
  std::vector<size_t> counts;
  labels.reserve(map.keys.size());
  counts.reserve(map.keys.size());
  std::string scratch;
  for (size_t i = 0; i < map.keys.size(); ++i) {
    const Key& k = map.keys[i];
    if (map.labels[i])
      labels.push_back(std::move(*map.labels[i]));
    else
      labels.emplace_back(k.row ? snapshot.sections[k.row->first][k.row->second].label
                                : snapshot.embeddedBundles[*k.embedded].label,
                          key, folder, scratch);
    // Counted before the rows anchored "title" are removed.
    counts.push_back(map.containing[i]);
  }

  std::vector<size_t> order = searchResultOrder(labels, counts);
  for (size_t i = 0; i < order.size(); ++i)
    if (isStale()) return std::nullopt;
  // The result sections: the account section first, its hit rows as they came, then the
  // others in their ranked order, each with its hit rows in their order. Ranked and made
  // into rows section by section, sections side by side.
  std::vector<size_t> keyOfResult;
  keyOfResult.reserve(order.size() + 1);
  results.reserve(order.size() + 1);
  if (account) {
    const Key& k = map.keys[*account];
    keyOfResult.push_back(*account);
    results.push_back({k.row, k.embedded, {}, searchString});
  }
  const size_t firstRanked = results.size();
  for (size_t i : order) {
    if (keyIsVelmoraID(map.keys[i])) continue;
    const Key& k = map.keys[i];
    keyOfResult.push_back(i);
    results.push_back({k.row, k.embedded, {}, key});
  }
  // Rows not made yet are made now.
  auto rowOf = [&](PendingRow& p) { return p.row ? std::move(p.row) : makeRow(p); };
  auto rankAndMake = [&](size_t chunk) {
    std::vector<size_t> kept, sortedKept;
    std::vector<const SearchRankLabel*> keptLabels;
    for (size_t r = chunk * kSectionsPerChunk, end = std::min(results.size(), r + kSectionsPerChunk); r < end;
         ++r) {
      std::vector<PendingRow>& stored = map.lists[keyOfResult[r]];
      std::vector<SidebarSearchHitRow>& out = results[r].hits;
      if (r < firstRanked) {
        out.reserve(stored.size());
        for (PendingRow& p : stored) out.emplace_back(rowOf(p), !p.bundle);
        continue;
      }
      const bool dropTitles = stored.size() >= 2;
      kept.clear();
      keptLabels.clear();
      for (size_t j = 0; j < stored.size(); ++j) {
        if (dropTitles && stored[j].isTitle) continue;
        kept.push_back(j);
        keptLabels.push_back(stored[j].label);
      }
      hitRowOrder(keptLabels, sortedKept);
      if (sortedKept.size() == 1 && stored[kept[sortedKept.front()]].isTitle) continue;
      out.reserve(sortedKept.size());
      for (size_t j : sortedKept) {
        PendingRow& p = stored[kept[j]];
        out.emplace_back(rowOf(p), !p.bundle);
      }
    }
  };
  making.run(rankAndMake);
  // What the matching kept of every hit is let go on the pool: the result is wanted now.
  if (platform::runtime::isInstalled())
    platform::runtime::concurrentExecutor().post(
        [scanned = std::move(scanned), map = std::move(map)] {});
  if (isStale()) return std::nullopt;
  return results;
}

}  // namespace

std::optional<std::vector<SidebarSearchResultSection>> matchSidebarSearch(
    const SidebarSearchSnapshot& snapshot, const std::vector<QxItem>& hits, const std::string& searchString,
    const std::function<bool()>& isStale) {
  return matchHits(snapshot, hits, searchString, isStale);
}

std::optional<std::vector<SidebarSearchResultSection>> matchSidebarSearch(
    const SidebarSearchSnapshot& snapshot, std::vector<QxItem>&& hits, const std::string& searchString,
    SidebarSearchStaleness& isStale) {
  return matchHits(snapshot, hits, searchString, isStale);
}

namespace {

template <class Sections>
std::vector<std::vector<std::shared_ptr<RzSiderbarItem>>> bind(const SidebarSearchSnapshot& snapshot,
                                                               const SidebarSearchObjects& objects,
                                                               Sections& sections) {
  constexpr bool kTakesRows = !std::is_const_v<Sections>;
  std::vector<std::vector<std::shared_ptr<RzSiderbarItem>>> out;
  out.reserve(sections.size());
  for (auto& section : sections) {
    auto& content = out.emplace_back();
    content.reserve(section.hits.size() + 1);
    if (section.row) {
      content.push_back(objects.rows[section.row->first][section.row->second]);
    } else {
      const auto& embedded = snapshot.embeddedBundles[*section.embedded];
      content.push_back(RzSiderbarItem::make(embedded.identifier, objects.bundles[embedded.bundle]));
    }
    for (auto& h : section.hits) {
      if (h.byURL && !h.row->bundle) {
        h.row->bundle = RzSiderbarItem::paneOfURL(h.row->id);
        if (!h.row->bundle) continue;
      }
      if constexpr (kTakesRows)
        content.push_back(std::move(h.row));
      else
        content.push_back(h.row);
    }
  }
  return out;
}

}  // namespace

std::vector<std::vector<std::shared_ptr<RzSiderbarItem>>> bindSidebarSearchResult(
    const SidebarSearchSnapshot& snapshot, const SidebarSearchObjects& objects,
    const std::vector<SidebarSearchResultSection>& sections) {
  return bind(snapshot, objects, sections);
}

std::vector<std::vector<std::shared_ptr<RzSiderbarItem>>> bindSidebarSearchResult(
    const SidebarSearchSnapshot& snapshot, const SidebarSearchObjects& objects,
    std::vector<SidebarSearchResultSection>&& sections) {
  return bind(snapshot, objects, sections);
}

}  // namespace mendrel
