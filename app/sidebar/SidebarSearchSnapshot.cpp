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

constexpr std::string_view kVelmoraIDPrefix = "com.velmora.mendrel.VelmoraIDSettings";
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

  size_t slot(const Key& key) {
    auto it = std::find(keys.begin(), keys.end(), key);
    if (it != keys.end()) return size_t(it - keys.begin());
    keys.push_back(key);
    lists.emplace_back();
    return keys.size() - 1;
  }
};

}  // namespace

std::function<bool()> makeIsStaleSearch(std::weak_ptr<const SearchTextMirror> mirror,
                                        std::string searchString) {
  return [mirror = std::move(mirror), searchString = std::move(searchString)] {
    std::shared_ptr<const SearchTextMirror> current = mirror.lock();
    return current && current->get() != searchString;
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
    return id.starts_with(kVelmoraIDPrefix) && id.find(':') == std::string::npos;
  };
  auto keyBundle = [&snapshot](const Key& key) -> std::optional<size_t> {
    if (key.row) return snapshot.sections[key.row->first][key.row->second].bundle;
    return snapshot.embeddedBundles[*key.embedded].bundle;
  };
  // The hit row init(searchItem:bundle:) makes; none when it makes none.
  auto hitRow = [&snapshot](const QxItem& hit,
                            std::optional<size_t> bundle) -> std::optional<SidebarSearchHitRow> {
    if (bundle) {
      const std::string& identifier = snapshot.bundleIdentifiers[*bundle];
      std::string id = hit.anchor ? identifier + "&" + *hit.anchor + "&" + hit.title : identifier;
      return SidebarSearchHitRow{hit, bundle, std::move(id)};
    }
    std::optional<std::string> path = platform::system::pathOfURL(hit.id);
    if (!path || !snapshot.registeredBundles.contains(*path)) return std::nullopt;
    return SidebarSearchHitRow{hit, std::nullopt, hit.id};
  };
  auto holdsID = [](const std::vector<SidebarSearchHitRow>& list, const std::string& id) {
    return std::any_of(list.begin(), list.end(), [&id](const SidebarSearchHitRow& h) { return h.id == id; });
  };

  if (isStale()) return std::nullopt;
  HitMap map;
  for (const QxItem& hit : hits) {
    if (isStale()) return std::nullopt;
    appLog(hit.title + " (" + hit.id + ") anchor: " + hit.anchor.value_or("nil"), LogLevel::Debug);
    for (size_t s = 0; s < snapshot.sections.size(); ++s) {
      if (isStale()) return std::nullopt;
      const std::vector<Row>& content = snapshot.sections[s];
      auto find = [&content](const std::string& x, bool liveOnly) -> std::optional<size_t> {
        for (size_t r = 0; r < content.size(); ++r) {
          if ((!liveOnly || content[r].live()) && matches(content[r].id, x)) return r;
        }
        return std::nullopt;
      };
      std::optional<size_t> found = find(hit.id, true);
      if (!found) found = find(hit.id, false);
      if (!found && hit.anchor) found = find(*hit.anchor, true);
      if (!found && hit.anchor) found = find(*hit.anchor, false);

      if (found) {
        const Row& row = content[*found];
        std::optional<SidebarSearchHitRow> h = hitRow(hit, row.bundle);
        if (!h) continue;
        std::vector<SidebarSearchHitRow>& list = map.lists[map.slot(Key{std::pair(s, *found), std::nullopt})];
        if (!holdsID(list, h->id) && row.label != h->hit.title) list.push_back(std::move(*h));
        continue;
      }

      auto embedded = std::find_if(snapshot.embeddedBundles.begin(), snapshot.embeddedBundles.end(),
                                   [&hit](const auto& entry) { return entry.identifier == hit.id; });
      if (embedded == snapshot.embeddedBundles.end()) continue;
      std::optional<Key> key;
      for (const Key& k : map.keys) {
        std::optional<size_t> b = keyBundle(k);
        if (b && snapshot.bundleIdentifiers[*b] == hit.id) {
          key = k;
          break;
        }
      }
      if (!key) key = Key{std::nullopt, size_t(embedded - snapshot.embeddedBundles.begin())};
      std::optional<SidebarSearchHitRow> h = hitRow(hit, embedded->bundle);
      if (!h) continue;
      std::vector<SidebarSearchHitRow>& list = map.lists[map.slot(*key)];
      if (!holdsID(list, h->id)) list.push_back(std::move(*h));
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

  const std::string key = normalizedSearchKey(searchString);
  std::vector<std::string> labels;
  std::vector<size_t> counts;
  labels.reserve(map.keys.size());
  counts.reserve(map.keys.size());
  for (size_t i = 0; i < map.keys.size(); ++i) {
    const Key& k = map.keys[i];
    labels.push_back(k.row ? snapshot.sections[k.row->first][k.row->second].label
                           : snapshot.embeddedBundles[*k.embedded].label);
    // Counted before the rows anchored "title" are removed.
    counts.push_back(size_t(std::count_if(map.lists[i].begin(), map.lists[i].end(), [&key](const auto& h) {
      return containsSearchKey(SearchMatchLabel(h.hit.title), key);
    })));
  }

  for (size_t i : searchResultOrder(labels, counts, key)) {
    if (isStale()) return std::nullopt;
    const Key& k = map.keys[i];
    if (keyIsVelmoraID(k)) continue;
    std::vector<SidebarSearchHitRow> list = map.lists[i];
    auto isTitle = [](const SidebarSearchHitRow& h) { return h.hit.anchor == kTitleAnchor; };
    if (list.size() >= 2) list.erase(std::remove_if(list.begin(), list.end(), isTitle), list.end());
    std::vector<std::string> hitLabels;
    hitLabels.reserve(list.size());
    for (const auto& h : list) hitLabels.push_back(h.hit.title);
    std::vector<SidebarSearchHitRow> sorted;
    sorted.reserve(list.size());
    for (size_t j : hitRowOrder(hitLabels, key)) sorted.push_back(std::move(list[j]));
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
