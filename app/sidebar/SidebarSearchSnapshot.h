#pragma once
// The sidebar search's matching, off the main thread.
//
// When a query starts, the main thread takes a snapshot of what the matching reads: per
// row its identifier, label, account flag, bundle and whether it holds a cached entry;
// the pane centre's embedded panes and registered panes. The query's completion matches
// the hits against that snapshot on the index's queue and answers result sections that
// name the sidebar's rows and embedded panes by their position in the snapshot, with
// their hit rows made there already. Back on the main thread `SidebarSearchObjects`
// (kept there, never handed to another thread) turns the positions into the live rows
// and bundles again.
//
// The hit rows are new objects that no other thread sees until the result is handed
// over; they hold their panes, which the snapshot carries for them (SidebarSearchPanes)
// without reading them.
//
// Matching a hit to a row: the row's id begins with the hit's id and holds no ":", or
// equals it. Each section is searched for a live row (bundle or cached entry) matching
// the hit's id, then any row matching it, then the same two for the hit's anchor.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/Shared/QxIndexer.h"
#include "app/center/InsertionOrderedMap.h"
#include "platform/runtime/Mutex.h"

namespace mendrel {

class RzSiderbarItem;
class SettingsBundle;
class RzExtensionBundle;

// The search field's current text, set on the main thread, read from any thread: what a
// query's completion compares its own text with. Every change bumps a version that a
// reader may load without the lock, to compare the text again only after a change.
class SearchTextMirror {
 public:
  SearchTextMirror() = default;
  ~SearchTextMirror() { version_->fetch_add(1, std::memory_order_release); }
  SearchTextMirror(const SearchTextMirror&) = delete;
  SearchTextMirror& operator=(const SearchTextMirror&) = delete;

  void set(std::string text) {
    platform::runtime::MutexLock lock(mutex_);
    text_ = std::move(text);
    version_->fetch_add(1, std::memory_order_release);
  }
  std::string get() const {
    platform::runtime::MutexLock lock(mutex_);
    return text_;
  }
  bool holds(std::string_view text) const {
    platform::runtime::MutexLock lock(mutex_);
    return text_ == text;
  }
  // Outlives the mirror; bumped when the mirror goes, too.
  std::shared_ptr<const std::atomic<uint64_t>> version() const { return version_; }

 private:
  mutable platform::runtime::Mutex mutex_;
  std::string text_ QX_GUARDED_BY(mutex_);
  std::shared_ptr<std::atomic<uint64_t>> version_ = std::make_shared<std::atomic<uint64_t>>(0);
};

// The stale test of one request: true when the mirror still exists and holds another
// text than `searchString`. The answer is kept until the mirror's version moves on, so a
// check costs one load while the text stays.
class SidebarSearchStaleness {
 public:
  SidebarSearchStaleness(std::weak_ptr<const SearchTextMirror> mirror, std::string searchString);

  bool operator()() {
    if (!version_) return false;
    const uint64_t now = version_->load(std::memory_order_acquire);
    if (checked_ && seen_ == now) return stale_;
    return recheck(now);
  }

 private:
  bool recheck(uint64_t now);

  std::weak_ptr<const SearchTextMirror> mirror_;
  std::shared_ptr<const std::atomic<uint64_t>> version_;
  std::string searchString_;
  uint64_t seen_ = 0;
  bool checked_ = false;
  bool stale_ = false;
};

// The same test as a function.
std::function<bool()> makeIsStaleSearch(std::weak_ptr<const SearchTextMirror> mirror,
                                        std::string searchString);

// The panes a snapshot names, by position, held only to be put into the hit rows made off
// the main thread: nothing reads them there. Let go of on the main thread, so that no pane
// is freed elsewhere.
class SidebarSearchPanes {
 public:
  SidebarSearchPanes() = default;
  ~SidebarSearchPanes();
  SidebarSearchPanes(const SidebarSearchPanes&) = delete;
  SidebarSearchPanes& operator=(const SidebarSearchPanes&) = delete;

  void add(std::shared_ptr<SettingsBundle> pane) { panes_.push_back(std::move(pane)); }
  const std::shared_ptr<SettingsBundle>& operator[](size_t position) const { return panes_[position]; }

 private:
  std::vector<std::shared_ptr<SettingsBundle>> panes_;
};

struct SidebarSearchSnapshot {
  struct Row {
    std::string id;
    std::string label;
    bool isVelmoraID = false;
    std::optional<size_t> bundle;  // position in bundleIdentifiers
    bool hasCachedItem = false;

    bool live() const { return bundle.has_value() || hasCachedItem; }
  };

  std::vector<std::vector<Row>> sections;
  std::vector<std::string> bundleIdentifiers;
  struct Embedded {
    std::string identifier;
    size_t bundle;      // position in bundleIdentifiers
    std::string label;  // the bundle's icon label: the label of a new row for it
  };
  // The centre's embeddedBundles, in its order.
  std::vector<Embedded> embeddedBundles;
  // The centre's rzBundleMap: identifier to bundle position.
  std::unordered_map<std::string, size_t> registeredBundles;
  // The bundles at the positions of bundleIdentifiers.
  SidebarSearchPanes panes;
};

// The live objects a snapshot names by position. Main thread only.
struct SidebarSearchObjects {
  std::vector<std::vector<std::shared_ptr<RzSiderbarItem>>> rows;
  std::vector<std::shared_ptr<SettingsBundle>> bundles;
};

struct SidebarSearchCapture {
  std::shared_ptr<const SidebarSearchSnapshot> snapshot;
  SidebarSearchObjects objects;
};

// Main thread: the snapshot of the given sections and the centre's maps.
SidebarSearchCapture takeSidebarSearchSnapshot(
    const std::vector<std::vector<std::shared_ptr<RzSiderbarItem>>>& sections,
    const InsertionOrderedMap<std::shared_ptr<RzExtensionBundle>>& embeddedBundles,
    const InsertionOrderedMap<std::shared_ptr<SettingsBundle>>& rzBundleMap);

// One hit row of a result section, made off the main thread as init(searchHit:bundle:)
// makes it. A row with a bundle is finished. A row without one (a hit identified by URL)
// takes on the main thread the pane registered under the path of its URL, and is left
// out when there is none.
struct SidebarSearchHitRow {
  SidebarSearchHitRow(std::shared_ptr<RzSiderbarItem> row, bool byURL);

  std::shared_ptr<RzSiderbarItem> row;
  const std::string& id;  // the row's id, read in place
  // Without a bundle yet: the main thread reads only these rows, not the thousands of
  // others.
  bool byURL;
};

struct SidebarSearchResultSection {
  // The head: a row of the snapshot (section, position), else a new row for the embedded
  // pane at this position of embeddedBundles.
  std::optional<std::pair<size_t, size_t>> row;
  std::optional<size_t> embedded;
  std::vector<SidebarSearchHitRow> hits;
  std::string highlightedText;
};

// The result sections for the hits, the account section first; none when `isStale`
// answered true at one of its checks (before each hit, each section of a hit, each
// result row, and at the end). A SidebarSearchStaleness, which answers the same until the
// text changes, is asked at the sections where a hit finds a row only.
std::optional<std::vector<SidebarSearchResultSection>> matchSidebarSearch(
    const SidebarSearchSnapshot& snapshot, const std::vector<QxItem>& hits, const std::string& searchString,
    const std::function<bool()>& isStale);
// The same, taking the hits' texts into the result instead of copying them.
std::optional<std::vector<SidebarSearchResultSection>> matchSidebarSearch(
    const SidebarSearchSnapshot& snapshot, std::vector<QxItem>&& hits, const std::string& searchString,
    SidebarSearchStaleness& isStale);

// Main thread: the rows of each result section, the live row or a new row for an
// embedded pane first, then the hit rows that have a pane.
std::vector<std::vector<std::shared_ptr<RzSiderbarItem>>> bindSidebarSearchResult(
    const SidebarSearchSnapshot& snapshot, const SidebarSearchObjects& objects,
    const std::vector<SidebarSearchResultSection>& sections);
// The same, taking the hit rows out of the result.
std::vector<std::vector<std::shared_ptr<RzSiderbarItem>>> bindSidebarSearchResult(
    const SidebarSearchSnapshot& snapshot, const SidebarSearchObjects& objects,
    std::vector<SidebarSearchResultSection>&& sections);

class SidebarViewModel;

// Whether a shown result asks the sidebar to scroll to its top.
enum class ScrollToTop { no, yes };

// Main thread: what the main queue does with a finished result of a request whose live
// objects are `objects`: the sections bound and stored into the model's
// filteredSidebarList (with the change notice when the list shown changes), then, with
// `scrollToTop`, the scroll request. The result list shown before is let go off the main
// thread.
void showSidebarSearchResult(SidebarViewModel& model, const SidebarSearchSnapshot& snapshot,
                             SidebarSearchObjects objects, std::vector<SidebarSearchResultSection> results,
                             ScrollToTop scrollToTop);

}  // namespace mendrel
