// Filtering the sidebar by the search text.
//
// An empty text shows the layout's sections themselves. Any other text runs the index's
// prefix query: when it starts, the main thread takes a snapshot of the sidebar and the
// centre's pane maps (SidebarSearchSnapshot.h); the query's completion matches and ranks
// the hits against that snapshot on the index's queue, testing staleness against a copy
// of the search text that any thread may read; only the finished result goes back to the
// main queue, where it is bound to the live rows and shown. A result that is replaced is
// freed on the concurrent executor: its thousands of hit rows would cost the main thread
// more than a frame.

#include <algorithm>
#include <map>
#include <utility>

#include "app/Shared/AppLog.h"
#include "app/Shared/OwnSchemeURL.h"
#include "app/Shared/PaneIdentifiers.h"
#include "app/Shared/QxIndexer.h"
#include "app/analytics/Analytics.h"
#include "app/sidebar/SidebarCenter.h"
#include "app/sidebar/SidebarSearchSnapshot.h"
#include "app/sidebar/SidebarViewModel.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "platform/system/URL.h"

namespace mendrel {

namespace {

// Requests whose result may still be on its way to the main queue.
constexpr size_t kPendingRequests = 8;

}  // namespace

struct SidebarViewModel::FilteringState {
  // The search text, followed on every change.
  std::shared_ptr<SearchTextMirror> mirror = std::make_shared<SearchTextMirror>();
  platform::observe::Cancellable mirrorSink;
  // The live objects of each request's snapshot, by request number; main thread only.
  uint64_t lastRequest = 0;
  std::map<uint64_t, SidebarSearchObjects> pending;
  // The result list shown, by its sections' identities, and the panes its rows may name:
  // they outlive the rows, so that no pane is freed off the main thread with them.
  std::vector<const RzSiderbarSection*> shownResult;
  std::vector<std::shared_ptr<SettingsBundle>> shownPanes;
};

namespace {

using FilteringState = SidebarViewModel::FilteringState;

FilteringState& filtering(SidebarViewModel& model) {
  if (!model.filteringState) {
    auto state = std::make_shared<FilteringState>();
    state->mirror->set(model.searchString.get());
    state->mirrorSink = model.searchString.publisher().sink(
        [mirror = std::weak_ptr<SearchTextMirror>(state->mirror)](const std::string& text) {
          if (auto m = mirror.lock()) m->set(text);
        });
    model.filteringState = std::move(state);
  }
  return *model.filteringState;
}

bool isShownResult(const FilteringState& state, const std::vector<SectionPtr>& list) {
  return !list.empty() && std::equal(list.begin(), list.end(), state.shownResult.begin(), state.shownResult.end(),
                                     [](const SectionPtr& a, const RzSiderbarSection* b) { return a.get() == b; });
}

// Lets go of a result list that is no longer shown. The sections and the hit rows go on
// the concurrent executor; the rows that head the sections (the sidebar's own, or rows of
// embedded panes that follow their pane) and the panes are let go on the main thread
// after them.
void letGoOfResult(std::vector<SectionPtr> result, std::vector<std::shared_ptr<SettingsBundle>> panes) {
  struct Kept {
    std::vector<std::shared_ptr<RzSiderbarItem>> heads;
    std::vector<std::shared_ptr<SettingsBundle>> panes;
  };
  Kept kept;
  kept.heads.reserve(result.size());
  for (const SectionPtr& section : result)
    if (section && !section->content.empty()) kept.heads.push_back(section->content.front());
  kept.panes = std::move(panes);
  platform::runtime::concurrentExecutor().post([result = std::move(result), kept = std::move(kept)]() mutable {
    result.clear();
    platform::runtime::mainExecutor().post([kept = std::move(kept)] {});
  });
}

// The change notice goes out only when the list shown changes. `panes` are those the
// rows of a new result may name.
void storeFilteredSidebarList(SidebarViewModel& model, std::vector<SectionPtr> list, bool isResult = false,
                              std::vector<std::shared_ptr<SettingsBundle>> panes = {}) {
  FilteringState& state = filtering(model);
  if (!sameSections(model.filteredSidebarList, list)) model.objectWillChange.send();
  std::vector<SectionPtr> shown = std::exchange(model.filteredSidebarList, std::move(list));
  std::vector<std::shared_ptr<SettingsBundle>> shownPanes = std::exchange(state.shownPanes, std::move(panes));
  const bool wasResult = isShownResult(state, shown);
  state.shownResult.clear();
  if (isResult)
    for (const SectionPtr& section : model.filteredSidebarList) state.shownResult.push_back(section.get());
  if (wasResult) letGoOfResult(std::move(shown), std::move(shownPanes));
}

// The selection as the unfiltered sidebar knows it.
std::optional<std::string> unfilteredSelection(const SidebarViewModel& model, const std::string& selected) {
  if (auto url = OwnSchemeURL::parse(selected)) {
    const std::string path = url->identifier().value_or(url->encodedPath());
    if (auto host = model.center_.parentBundleID(path)) return host;
    if (auto row = findSidebarItem(path, IdentifierMatch::orPrefix, model.sidebarList())) return row->id;
    return std::nullopt;
  }
  const std::string bundle = prefixBeforeAmpersand(selected);
  return model.center_.parentBundleID(bundle).value_or(bundle);
}

// On the main queue: the result bound to the live rows of its request and shown.
void publishResolvedResults(SidebarViewModel& model, uint64_t request, const SidebarSearchSnapshot& snapshot,
                            std::vector<SidebarSearchResultSection> results, ScrollToTop scrollToTop) {
  FilteringState& state = filtering(model);
  auto objects = state.pending.find(request);
  // The text was cleared since (or the request is long gone): nothing to bind to.
  if (objects == state.pending.end()) return;
  SidebarSearchObjects live = std::move(objects->second);
  state.pending.erase(state.pending.begin(), std::next(objects));
  showSidebarSearchResult(model, snapshot, std::move(live), std::move(results), scrollToTop);
}

}  // namespace

void SidebarViewModel::filterSidebarList(const std::string& searchString, ScrollToTop scrollToTop) {
  FilteringState& state = filtering(*this);
  if (!searchString.empty()) {
    filterBySearchText(searchString, scrollToTop);
    return;
  }
  // No search text: the sidebar shows the layout's sections themselves.
  QxIndexer::shared().cancelSearchQuery();
  state.pending.clear();
  platform::runtime::detach(Analytics::shared().endSearchQuery(), platform::runtime::mainExecutor());
  if (selectedBundleID) selectedBundleID = unfilteredSelection(*this, *selectedBundleID);
  appLog("Setting filteredSidebarList to sidebarList");
  storeFilteredSidebarList(*this, sidebarList_);
  if (auto current = center_.currentBundle()) center_.navigationStackDidChange(std::move(current));
}

void SidebarViewModel::filterBySearchText(const std::string& searchString, ScrollToTop scrollToTop) {
  FilteringState& state = filtering(*this);
  SidebarSearchStaleness isStale(state.mirror, searchString);
  platform::runtime::detach(Analytics::shared().searchQueryChanged(searchString),
                            platform::runtime::mainExecutor());

  SidebarSearchCapture capture =
      takeSidebarSearchSnapshot(sidebarRows(), center_.embeddedBundles(), center_.registeredBundles());
  const uint64_t request = ++state.lastRequest;
  state.pending.emplace(request, std::move(capture.objects));
  while (state.pending.size() > kPendingRequests) state.pending.erase(state.pending.begin());

  std::weak_ptr<SidebarViewModel> weak = weak_from_this();
  QxIndexer::shared().search(searchString, [weak, request, scrollToTop, isStale = std::move(isStale),
                                            snapshot = std::move(capture.snapshot),
                                            searchString](std::vector<QxItem> hits, platform::OptionalError) mutable {
    auto results = matchSidebarSearch(*snapshot, std::move(hits), searchString, isStale);
    if (!results) {
      appLog("Search String has changed while filtering sidebar list, ignoring update.");
      return;
    }
    platform::runtime::mainExecutor().post(
        [weak, request, scrollToTop, snapshot, results = std::move(*results)]() mutable {
          if (auto self = weak.lock())
            publishResolvedResults(*self, request, *snapshot, std::move(results), scrollToTop);
        });
  });
}

void showSidebarSearchResult(SidebarViewModel& model, const SidebarSearchSnapshot& snapshot,
                             SidebarSearchObjects objects, std::vector<SidebarSearchResultSection> results,
                             ScrollToTop scrollToTop) {
  std::vector<std::optional<std::string>> highlighted;
  highlighted.reserve(results.size());
  for (SidebarSearchResultSection& r : results) highlighted.emplace_back(std::move(r.highlightedText));
  auto contents = bindSidebarSearchResult(snapshot, objects, std::move(results));
  std::vector<SectionPtr> sections;
  sections.reserve(contents.size());
  for (size_t i = 0; i < contents.size(); ++i)
    sections.push_back(RzSiderbarSection::searchResults(std::move(contents[i]), std::move(highlighted[i])));

  appLog("Setting filteredSidebarList to resolved results");
  storeFilteredSidebarList(model, std::move(sections), true, std::move(objects.bundles));
  if (scrollToTop == ScrollToTop::yes) model.scrollToPublisher.send(SidebarViewModel::kScrollViewTop);
}

}  // namespace mendrel
