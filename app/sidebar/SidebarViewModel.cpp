/*
 * Creates the sidebar model and connects it to the search field, the centre and the scroll bar
 * preference. Incoming events are passed to the model's handlers through weak pointers, so no
 * subscription keeps the model alive. State that views depend on is compared first, and
 * objectWillChange goes out before the new value is assigned.
 */
#include "app/sidebar/SidebarViewModel.h"

#include <chrono>

#include "app/analytics/Analytics.h"
#include "app/sidebar/SidebarCenter.h"
#include "app/sidebar/SidebarCache.h"
#include "platform/core/Platform.h"
#include "platform/prefs/Store.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"

namespace mendrel {

SidebarViewModel& SidebarViewModel::shared() {
  return *platform::Platform::current().installed<SidebarViewModel>("SidebarViewModel::shared()");
}

// Two steps, because weak_from_this is empty until a shared_ptr owns the object; subscriptions
// made in the constructor would never reach the model.
std::shared_ptr<SidebarViewModel> SidebarViewModel::make() {
  auto model = std::make_shared<SidebarViewModel>(Passkey{});
  model->initialise();
  return model;
}

SidebarViewModel::SidebarViewModel(Passkey)
    : sidebarCache(SidebarCache::shared()),
      center_(sidebarCenter()),
      selectedBundleID(center_.initialBundleID()) {}

SidebarViewModel::~SidebarViewModel() {
  scrollBarObservation_.reset();
  cancellables.cancelAll();
}

// A missing value or one that is no string reads as false.
bool SidebarViewModel::scrollBarSetting() {
  auto value = platform::prefs::store().appValue(kShowScrollBarsKey, platform::prefs::kGlobalDomain);
  const std::string* text = value ? value->string() : nullptr;
  return text && *text == "Always";
}

void SidebarViewModel::initialise() {
  auto& main = platform::runtime::mainExecutor();
  std::weak_ptr<SidebarViewModel> weak = weak_from_this();

  alwaysShowScrollBars = scrollBarSetting();
  scrollBarObservation_ = platform::notify::DistributedNotificationCenter::defaultCenter().addObserver(
      kShowScrollBarsChanged, &main, [weak](const auto&) {
        if (auto self = weak.lock()) self->scrollBarSettingDidChange();
      });

  // Duplicates are dropped before the debounce, not after it: "a", "ab", "a" typed quickly all
  // pass, and "a" settles again even if it was the last settled text.
  cancellables.insert(searchString.publisher()
                          .removeDuplicates()
                          .debounce(std::chrono::milliseconds(kSearchDebounceMilliseconds), main)
                          .sink([weak](const std::string& settled) {
                            // Analytics hears of the text before anything else happens.
                            platform::runtime::detach(Analytics::shared().searchTextChanged(settled),
                                                      platform::runtime::mainExecutor());
                            if (auto self = weak.lock()) self->searchStringDidSettle(settled);
                          }));

  // The sections must exist before panes arrive. With no section, place would put a pane nowhere,
  // yet availablePanesDidChange would record it as known and not place it again.
  prepareSidebarList();

  // Compares the pointers, so a reloaded pane with an unchanged identifier still counts as a new
  // delivery.
  auto samePanes = [](const std::vector<BundlePtr>& a, const std::vector<BundlePtr>& b) { return a == b; };
  cancellables.insert(center_.availablePanes().removeDuplicates(samePanes).sink(
      [weak](const std::vector<BundlePtr>& panes) {
        if (auto self = weak.lock()) self->availablePanesDidChange(panes);
      }));
  cancellables.insert(
      center_.currentBundleFinalPublisher().removeDuplicates().sink([weak](const BundlePtr& bundle) {
        if (auto self = weak.lock()) self->currentBundleDidChange(bundle);
      }));
  cancellables.insert(
      center_.historyNavigationEvents().receiveOn(main).sink([weak](const std::string& id) {
        if (auto self = weak.lock()) self->historyNavigationDidOccur(id);
      }));
}

void SidebarViewModel::setSidebarList(std::vector<SectionPtr> list) {
  if (!sameSections(list, sidebarList_)) {
    objectWillChange.send();
    filterSidebarList(searchString.get(), ScrollToTop::no);
  }
  sidebarList_ = std::move(list);
}

// Searches the full list in section order, so a row hidden by the current search is still found;
// null when there is none.
SidebarModel::Row SidebarViewModel::row(const std::string& forID) const {
  for (const auto& section : sidebarList_) {
    if (auto found = section->item(forID).first) return found;
  }
  return nullptr;
}

SidebarModel::Row SidebarViewModel::selectedSidebarItem() const {
  if (!selectedBundleID) return nullptr;
  return row(*selectedBundleID);
}

std::vector<std::vector<SidebarModel::Row>> SidebarViewModel::sidebarRows() const {
  std::vector<std::vector<Row>> rows;
  rows.reserve(sidebarList_.size());
  for (const auto& section : sidebarList_) rows.push_back(section->content);
  return rows;
}

// Moves the selection without opening a pane, for callers that follow a navigation the centre has
// already made.
void SidebarViewModel::changeSelectedBundleID(std::optional<std::string> id) {
  if (id == selectedBundleID) return;
  objectWillChange.send();
  selectedBundleID = std::move(id);
}

void SidebarViewModel::scrollBarSettingDidChange() {
  bool setting = scrollBarSetting();
  if (setting == alwaysShowScrollBars) return;
  objectWillChange.send();
  alwaysShowScrollBars = setting;
}

void SidebarViewModel::searchStringDidSettle(const std::string& settled) {
  // Observers hear only of the step between empty and non-empty: "" to "wi" sends, "wi" to "wif"
  // doesn't. The filter runs in both cases.
  if (settled.empty() != searchStringIsEmpty) {
    objectWillChange.send();
    searchStringIsEmpty = settled.empty();
  }
  filterSidebarList(settled, ScrollToTop::yes);
}

}  // namespace mendrel
