/*
 * Turns a stream of visited panes into a stored log and a short ranked list. A visit is posted to
 * the main executor, filtered, put at the head of the log and trimmed; the new log is then
 * published and written to the preferences. The ranking is not kept: it is worked out from the log
 * and the centre's selection on each call.
 */
#include "Tessaly/SearchSuggestionsModel.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "Tessaly/SuggestionsCenter.h"
#include "platform/core/Platform.h"
#include "platform/plist/Value.h"
#include "platform/prefs/Store.h"
#include "platform/runtime/Executor.h"

namespace mendrel {

// The result is dereferenced unchecked, so a model must be installed in the current Platform under
// this name before the first call.
SearchSuggestionsModel& SearchSuggestionsModel::shared() {
  return *platform::Platform::current().installed<SearchSuggestionsModel>("SearchSuggestionsModel");
}

SearchSuggestionsModel::SearchSuggestionsModel() {
  auto& store = platform::prefs::store();
  const auto& domain = store.applicationDomain();
  std::vector<std::string> initial = defaultRecentPanes;
  if (store.integer(recentPanesVersionKey, domain) == recentPanesVersion) {
    if (auto stored = store.stringList(recentPanesKey, domain)) initial = std::move(*stored);
  }
  // Sets the published value directly, so loading writes nothing back and the defaults are not
  // stored until the log first changes.
  recentPanes_.set(std::move(initial));
}

std::shared_ptr<SearchSuggestionsModel> SearchSuggestionsModel::make(
    platform::observe::Publisher<std::string> visits) {
  std::shared_ptr<SearchSuggestionsModel> model(new SearchSuggestionsModel());
  // The model owns the subscription, so a strong pointer in it would keep the model alive. The
  // pointer is locked again on the main executor because the model may be gone by then.
  std::weak_ptr<SearchSuggestionsModel> weak = model;
  model->cancellables.push_back(visits.sink([weak](const std::string& id) {
    // Visits arrive on the analytics actor; the log changes on the main actor only.
    platform::runtime::mainExecutor().post([weak, id] {
      if (auto self = weak.lock()) self->recordVisit(id);
    });
  }));
  return model;
}

void SearchSuggestionsModel::setRecentPanes(std::vector<std::string> log) {
  // Subscribers are told of the new log before the store holds it.
  recentPanes_.set(log);
  auto& store = platform::prefs::store();
  const auto& domain = store.applicationDomain();
  platform::plist::Array array(log.begin(), log.end());
  // The store writes pending values out on its own; a failed write reports nothing.
  (void)store.set(recentPanesKey, std::move(array), domain);
  (void)store.set(recentPanesVersionKey, int64_t(recentPanesVersion), domain);
}

std::vector<std::string> appendingVisit(const std::string& id, std::vector<std::string> log) {
  log.insert(log.begin(), id);
  // A full log of 50 becomes 51 and takes one pass; a longer one loses one entry per pass, with
  // the counts taken anew.
  while (log.size() > SearchSuggestionsModel::kMaximumLogLength) {
    const size_t head = SearchSuggestionsModel::kMaximumLogLength;
    std::unordered_map<std::string, size_t> counts;
    size_t highest = 0;
    for (size_t i = 0; i < head; ++i) highest = std::max(highest, ++counts[log[i]]);
    // The latest position at which a most-visited pane reaches its final count.
    size_t cut = 0;
    // A pane's running count reaches the highest total at its last occurrence, and the later
    // position wins a tie. In A, B, A, B both reach 2, at positions 2 and 3, so the cut is 3.
    std::unordered_map<std::string, size_t> running;
    for (size_t i = 0; i < head; ++i)
      if (++running[log[i]] == highest) cut = i;
    bool fewPanes = counts.size() >= 1 && counts.size() <= 4;
    if (fewPanes && !counts.contains(log.back())) log.erase(log.begin() + static_cast<std::ptrdiff_t>(cut));
    else log.pop_back();
  }
  return log;
}

void SearchSuggestionsModel::recordVisit(const std::string& id) {
  if (id.empty() || blocklist.contains(id)) return;
  setRecentPanes(appendingVisit(id, recentPanes()));
}

std::vector<std::string> SearchSuggestionsModel::suggestions() const {
  const std::optional<std::string> selected = suggestionsCenter().selectedBundleID();
  struct Tally {
    size_t count = 0;
    size_t first = 0;
  };
  std::vector<std::string> order;
  std::unordered_map<std::string, Tally> tallies;
  size_t position = 0;
  for (const auto& id : recentPanes()) {
    // The blocklist is applied here too, since a log read from the preferences or set directly has
    // not passed through recordVisit.
    if (blocklist.contains(id) || (selected && id == *selected)) continue;
    // For a repeated pane try_emplace changes nothing, so its first position stays.
    auto [it, inserted] = tallies.try_emplace(id, Tally{0, position});
    if (inserted) order.push_back(id);
    ++it->second.count;
    ++position;
  }
  // X, Y, Z, X, Y, X counts X 3, Y 2, Z 1 and ranks in that order.
  std::stable_sort(order.begin(), order.end(), [&](const std::string& a, const std::string& b) {
    const Tally& ta = tallies.at(a);
    const Tally& tb = tallies.at(b);
    return ta.count != tb.count ? ta.count > tb.count : ta.first < tb.first;
  });
  if (order.size() > kMaximumSuggestions) order.resize(kMaximumSuggestions);
  return order;
}

}  // namespace mendrel
