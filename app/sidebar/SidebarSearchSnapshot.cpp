#include "app/sidebar/SidebarSearchSnapshot.h"

#include <algorithm>
#include <tuple>
#include <unordered_map>

#include "app/Shared/AppLog.h"
#include "app/Shared/PaneIdentifiers.h"
#include "app/panes/RzBundle.h"
#include "app/sidebar/RzSiderbarItem.h"
#include "app/sidebar/SearchRanking.h"
#include "platform/system/URL.h"

namespace mendrel {

namespace {

constexpr std::string_view kTitleAnchor = "title";

bool matches(const std::string& rowID, const std::string& x) {
  return (rowID.starts_with(x) && rowID.find(':') == std::string::npos) || rowID == x;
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

// The hit map in insertion order.
struct HitMap {
  std::vector<Key> keys;
  std::vector<std::vector<SidebarSearchHitRow>> lists;
  std::vector<std::vector<size_t>> idHashes;  // of each list's ids, in its order

  size_t slot(const Key& key) {
    // Snapshot rows by (section, position), new rows after them by embedded position.
    const uint64_t code =
        key.row ? (uint64_t(key.row->first) << 32 | key.row->second) : (uint64_t(1) << 63 | *key.embedded);
    auto [it, inserted] = index_.try_emplace(code, keys.size());
    if (inserted) {
      keys.push_back(key);
      lists.emplace_back();
      idHashes.emplace_back();
    }
    return it->second;
  }

 private:
  std::unordered_map<uint64_t, size_t> index_;
};

// Every row identifier of the sidebar in sorted order, so that the rows matching an
// identifier (those that begin with it) are one range.
class RowIndex {
 public:
  struct Match {
    std::optional<size_t> live;  // the first live matching row of the section
    std::optional<size_t> any;   // the first matching row of the section
  };

  explicit RowIndex(const SidebarSearchSnapshot& snapshot) : snapshot_(snapshot) {
    for (size_t s = 0; s < snapshot.sections.size(); ++s)
      for (size_t r = 0; r < snapshot.sections[s].size(); ++r) sorted_.emplace_back(s, r);
    std::sort(sorted_.begin(), sorted_.end(), [this](const auto& a, const auto& b) { return id(a) < id(b); });
  }

  // The matches of x per section, into `out` (one entry per section).
  void find(const std::string& x, std::vector<Match>& out) const {
    out.assign(snapshot_.sections.size(), Match{});
    auto begin = std::lower_bound(sorted_.begin(), sorted_.end(), x,
                                  [this](const auto& e, const std::string& value) { return id(e) < value; });
    for (auto it = begin; it != sorted_.end() && id(*it).starts_with(x); ++it) {
      const auto [s, r] = *it;
      const SidebarSearchSnapshot::Row& row = snapshot_.sections[s][r];
      if (!matches(row.id, x)) continue;
      Match& m = out[s];
      if (!m.any || r < *m.any) m.any = r;
      if (row.live() && (!m.live || r < *m.live)) m.live = r;
    }
  }

 private:
  const std::string& id(const std::pair<size_t, size_t>& e) const {
    return snapshot_.sections[e.first][e.second].id;
  }

  const SidebarSearchSnapshot& snapshot_;
  std::vector<std::pair<size_t, size_t>> sorted_;
};

}  // namespace

std::function<bool()> makeIsStaleSearch(std::weak_ptr<const SearchTextMirror> mirror,
                                        std::string searchString) {
  std::shared_ptr<const std::atomic<uint64_t>> version;
  if (auto current = mirror.lock()) version = current->version();
  // The answer is kept until the mirror's version moves on.
  return [mirror = std::move(mirror), version = std::move(version), searchString = std::move(searchString),
          seen = std::optional<uint64_t>(), stale = false]() mutable {
    if (!version) return false;
    const uint64_t now = version->load(std::memory_order_acquire);
    if (seen == now) return stale;
    std::shared_ptr<const SearchTextMirror> current = mirror.lock();
    stale = current && !current->holds(searchString);
    seen = now;
    return stale;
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

std::optional<std::vector<SidebarSearchResultSection>> matchSidebarSearch(
    const SidebarSearchSnapshot& snapshot, const std::vector<QxItem>& hits, const std::string& searchString,
    const std::function<bool()>& isStale) {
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
  // The id of the hit row init(searchItem:bundle:) makes; none when it makes none.
  auto hitRowID = [&snapshot](const QxItem& hit, std::optional<size_t> bundle) -> std::optional<std::string> {
    if (bundle) {
      const std::string& identifier = snapshot.bundleIdentifiers[*bundle];
      if (!hit.anchor) return identifier;
      std::string id;
      id.reserve(identifier.size() + hit.anchor->size() + hit.title.size() + 2);
      id.append(identifier).append("&").append(*hit.anchor).append("&").append(hit.title);
      return id;
    }
    std::optional<std::string> path = platform::system::pathOfURL(hit.id);
    if (!path || !snapshot.registeredBundles.contains(*path)) return std::nullopt;
    return hit.id;
  };
  if (isStale()) return std::nullopt;
  const RowIndex rows(snapshot);
  std::vector<RowIndex::Match> byID, byAnchor;
  std::unordered_map<std::string, size_t> embeddedPositions;
  for (size_t e = snapshot.embeddedBundles.size(); e-- > 0;)
    embeddedPositions.insert_or_assign(snapshot.embeddedBundles[e].identifier, e);
  HitMap map;
  // Adds the hit row unless its list holds one of the same id already.
  auto addHitRow = [&map](size_t slot, const QxItem& hit, std::optional<size_t> bundle, std::string id) {
    const size_t hash = std::hash<std::string>()(id);
    std::vector<SidebarSearchHitRow>& list = map.lists[slot];
    const std::vector<size_t>& hashes = map.idHashes[slot];
    for (size_t i = 0; i < hashes.size(); ++i)
      if (hashes[i] == hash && list[i].id == id) return;
    list.push_back(SidebarSearchHitRow{hit, bundle, std::move(id)});
    map.idHashes[slot].push_back(hash);
  };
  const bool logHits = AppLog::shared().isEnabled(LogLevel::Debug);
  for (const QxItem& hit : hits) {
    if (isStale()) return std::nullopt;
    if (logHits)
      appLog(hit.title + " (" + hit.id + ") anchor: " + hit.anchor.value_or("nil"), LogLevel::Debug);
    rows.find(hit.id, byID);
    if (hit.anchor) rows.find(*hit.anchor, byAnchor);
    for (size_t s = 0; s < snapshot.sections.size(); ++s) {
      if (isStale()) return std::nullopt;
      const std::vector<Row>& content = snapshot.sections[s];
      // A live row matching the id, any row matching it, the same for the anchor.
      std::optional<size_t> found = byID[s].live;
      if (!found) found = byID[s].any;
      if (!found && hit.anchor) found = byAnchor[s].live;
      if (!found && hit.anchor) found = byAnchor[s].any;

      if (found) {
        const Row& row = content[*found];
        std::optional<std::string> id = hitRowID(hit, row.bundle);
        if (!id) continue;
        const size_t slot = map.slot(Key{std::pair(s, *found), std::nullopt});
        if (row.label != hit.title) addHitRow(slot, hit, row.bundle, std::move(*id));
        continue;
      }

      auto embeddedPosition = embeddedPositions.find(hit.id);
      if (embeddedPosition == embeddedPositions.end()) continue;
      auto embedded = snapshot.embeddedBundles.begin() + ptrdiff_t(embeddedPosition->second);
      std::optional<Key> key;
      for (const Key& k : map.keys) {
        std::optional<size_t> b = keyBundle(k);
        if (b && snapshot.bundleIdentifiers[*b] == hit.id) {
          key = k;
          break;
        }
      }
      if (!key) key = Key{std::nullopt, size_t(embedded - snapshot.embeddedBundles.begin())};
      std::optional<std::string> id = hitRowID(hit, embedded->bundle);
      if (!id) continue;
      addHitRow(map.slot(*key), hit, embedded->bundle, std::move(*id));
    }
  }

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
  if (account) {
    const Key& key = map.keys[*account];
    results.push_back({key.row, key.embedded, map.lists[*account], searchString});
  }

  const SearchKeyFolder folder;
  const std::string key = folder.fold(searchString);
  std::vector<std::string> labels;
  std::vector<size_t> counts;
  std::vector<std::vector<SearchMatchLabel>> listLabels;  // of each list's rows, as stored
  listLabels.reserve(map.keys.size());
  labels.reserve(map.keys.size());
  counts.reserve(map.keys.size());
  for (size_t i = 0; i < map.keys.size(); ++i) {
    const Key& k = map.keys[i];
    labels.push_back(k.row ? snapshot.sections[k.row->first][k.row->second].label
                           : snapshot.embeddedBundles[*k.embedded].label);
    // Counted before the rows anchored "title" are removed.
    std::vector<SearchMatchLabel>& hitLabels = listLabels.emplace_back();
    hitLabels.reserve(map.lists[i].size());
    for (const auto& h : map.lists[i]) hitLabels.emplace_back(h.hit.title, folder);
    counts.push_back(
        size_t(std::count_if(hitLabels.begin(), hitLabels.end(),
                             [&key](const SearchMatchLabel& l) { return containsSearchKey(l, key); })));
  }

  for (size_t i : searchResultOrder(labels, counts, key)) {
    if (isStale()) return std::nullopt;
    const Key& k = map.keys[i];
    if (keyIsVelmoraID(k)) continue;
    auto isTitle = [](const SidebarSearchHitRow& h) { return h.hit.anchor == kTitleAnchor; };
    std::vector<SidebarSearchHitRow>& stored = map.lists[i];
    const bool dropTitles = stored.size() >= 2;
    std::vector<size_t> kept;
    std::vector<SearchMatchLabel> keptLabels;
    for (size_t j = 0; j < stored.size(); ++j) {
      if (dropTitles && isTitle(stored[j])) continue;
      kept.push_back(j);
      keptLabels.push_back(std::move(listLabels[i][j]));
    }
    std::vector<SidebarSearchHitRow> sorted;
    sorted.reserve(kept.size());
    for (size_t j : hitRowOrder(keptLabels, key)) sorted.push_back(std::move(stored[kept[j]]));
    if (sorted.size() == 1 && isTitle(sorted.front())) sorted.clear();
    results.push_back({k.row, k.embedded, std::move(sorted), key});
  }
  if (isStale()) return std::nullopt;
  return results;
}

std::vector<std::vector<std::shared_ptr<RzSiderbarItem>>> bindSidebarSearchResult(
    const SidebarSearchSnapshot& snapshot, const SidebarSearchObjects& objects,
    const std::vector<SidebarSearchResultSection>& sections) {
  std::vector<std::vector<std::shared_ptr<RzSiderbarItem>>> out;
  out.reserve(sections.size());
  for (const SidebarSearchResultSection& section : sections) {
    auto& content = out.emplace_back();
    content.reserve(section.hits.size() + 1);
    if (section.row) {
      content.push_back(objects.rows[section.row->first][section.row->second]);
    } else {
      const auto& embedded = snapshot.embeddedBundles[*section.embedded];
      content.push_back(RzSiderbarItem::make(embedded.identifier, objects.bundles[embedded.bundle]));
    }
    for (const SidebarSearchHitRow& h : section.hits) {
      if (auto row = RzSiderbarItem::make(h.hit, h.bundle ? objects.bundles[*h.bundle] : nullptr))
        content.push_back(std::move(row));
    }
  }
  return out;
}

}  // namespace mendrel
