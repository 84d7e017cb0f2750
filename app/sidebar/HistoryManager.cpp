/*
 * Turns reports of what is on screen into a linear list with a cursor, and replays an entry of
 * that list through the pane centre. Reports come from the subscription made in `make()` and from
 * direct calls for pages and subpanes. While a target is pending, `arrive()` decides whether a
 * report answers a step back or is new navigation to record. A step back moves `currentIndex`
 * first and then opens the entry there, normally with `targetItem` set beforehand so that the
 * resulting report is recognised. `history` and `currentIndex` have to change together, and the
 * pending flags hold the button state until the pane is really shown.
 */
#include "app/sidebar/HistoryManager.h"

#include <algorithm>

#include "app/Shared/AppLog.h"
#include "app/Shared/PaneIdentifier.h"
#include "app/analytics/Analytics.h"
#include "app/panes/OpenBundleArguments.h"
#include "app/panes/RzBundle.h"
#include "app/sidebar/RzSiderbarItem.h"
#include "app/sidebar/SidebarCenter.h"
#include "app/sidebar/SidebarModel.h"
#include "platform/core/Platform.h"
#include "platform/extensions/BoundedJson.h"
#include "platform/runtime/Executor.h"

namespace mendrel {

using Settings::NavigationToken;
using Settings::SettingsNavigationPath;

namespace {

using BundlePtr = std::shared_ptr<SettingsBundle>;

constexpr std::string_view kFollowUpPrefix = "com.velmora.FollowUpSettings";

// The key stored as an entry's `bundleID`. With a personality it is the combined text, so one
// pane's personalities have separate entries, and lookups have to build the key the same way.
std::string entryKey(const std::string& identifier, const std::optional<std::string>& personality) {
  return personality ? PaneIdentifier::personality(identifier, *personality).text() : identifier;
}

// A missing token or path on either side gives false, so two entries without a token never count
// as the same page here, although `operator==` finds them equal.
bool samePage(const std::optional<NavigationToken>& a, const std::optional<NavigationToken>& b) {
  return a && b && a->navigationPath && b->navigationPath &&
         a->navigationPath->pathToken() == b->navigationPath->pathToken();
}

}  // namespace

std::string HistoryItem::description() const {
  return bundleID + ": " + (token ? token->description() : std::string("nil"));
}

// Titles and `isFollowUp` take no part in the comparison. The operator is not virtual, so subpane
// entries are compared by these same rules.
bool HistoryItem::operator==(const HistoryItem& other) const {
  if (bundleID != other.bundleID) return false;
  if (token && other.token) return token->isEqualToTokenPath(*other.token);
  if (token) return token->isRoot();
  if (other.token) return other.token->isRoot();
  return true;
}

std::string HistorySubpaneItem::description() const {
  return bundleID + " scene: " + sceneID + " parent: " + parentIdentifier;
}

HistoryManager& HistoryManager::shared() {
  return *platform::Platform::current().installed<HistoryManager>("HistoryManager::shared()");
}

// Subscribing is a separate step because `weak_from_this()` gives a usable pointer only once a
// shared_ptr owns the object, which is not yet so in the constructor.
std::shared_ptr<HistoryManager> HistoryManager::make() {
  auto history = std::make_shared<HistoryManager>();
  history->subscribe();
  return history;
}

void HistoryManager::subscribe() {
  SidebarCenter& center = sidebarCenter();
  auto& main = platform::runtime::mainExecutor();
  // The sinks are kept in this object's own `cancellables`; a strong pointer in them would form a
  // cycle and keep the history alive for good.
  std::weak_ptr<HistoryManager> weak = weak_from_this();
  cancellables.insert(center.currentBundleFinalPublisher().sink([weak, &main](const BundlePtr& bundle) {
    if (!bundle) return;
    main.post([weak, bundle] {
      auto self = weak.lock();
      if (!self) return;
      // Must come before the append: a report that answers a step back returns early from
      // `appendToHistory()` without publishing, while a new entry publishes its own flags
      // afterwards.
      self->publishPendingFlags();
      if (!bundle->subpaneExtensionViewController) self->appendToHistory(bundle, noPersonality, noToken);
    });
  }));
  // Delivered on the main queue, where the list is handled at once. The list at
  // subscription would find an empty history: it is skipped, so that it cannot arrive
  // late and take entries recorded meanwhile.
  cancellables.insert(center.availablePanes().removeDuplicates().dropFirst().receiveOn(main).sink(
      [weak](const std::vector<BundlePtr>& panes) {
        if (auto self = weak.lock()) self->panesDidChange(panes);
      }));
  cancellables.insert(center.selectionOutsideHistory().sink([weak](const std::optional<std::string>&) {
    auto self = weak.lock();
    // A follow-up entry re-opens through the sidebar, so its selection can be reported here too;
    // `reopening_` keeps that from dropping the target just set.
    if (self && !self->reopening_) self->targetItem.reset();
  }));
}

void HistoryManager::panesDidChange(const std::vector<BundlePtr>& panes) {
  SidebarCenter& center = sidebarCenter();
  std::vector<std::string> gone;
  for (const ItemPtr& entry : history) {
    // A subpane belongs to the pane that shows it.
    auto subpane = std::dynamic_pointer_cast<HistorySubpaneItem>(entry);
    const std::string& pane = subpane ? subpane->parentIdentifier : entry->bundleID;
    bool listed =
        std::any_of(panes.begin(), panes.end(), [&](const BundlePtr& p) { return p->identifier == pane; });
    if (!listed && !center.isEmbedded(pane)) gone.push_back(entry->bundleID);
  }
  // Done after the loop because each removal replaces `history`, which the loop walks. The ids are
  // already complete keys, so no personality is passed; an id collected twice finds nothing the
  // second time.
  for (const std::string& id : gone) removeNavigationPathsFromHistory(id, noPersonality, allPaths);
}

// Sets the pending values as well, so that a later `publishPendingFlags()` cannot bring back those
// of an earlier step.
void HistoryManager::publishFlags(Steps steps) {
  canGoBack.set(steps.back);
  canGoBackPending = steps.back;
  canGoForward.set(steps.forward);
  canGoForwardPending = steps.forward;
}

void HistoryManager::publishPendingFlags() {
  canGoBack.set(canGoBackPending);
  canGoForward.set(canGoForwardPending);
}

void HistoryManager::append(ItemPtr item) {
  const int64_t count = static_cast<int64_t>(history.size());
  // With A, B, C, D and index 1, appending E cuts the list to A, B and gives A, B, E with index 2.
  // In an empty list index 0 is out of range, so nothing is cut and the new entry gets index 0.
  if (currentIndex >= 0 && currentIndex < count) history.resize(static_cast<size_t>(currentIndex) + 1);
  history.push_back(std::move(item));
  currentIndex = static_cast<int64_t>(history.size()) - 1;
  publishFlags({.back = currentIndex > 0, .forward = false});
}

HistoryManager::Arrival HistoryManager::arrive(const HistoryItem& entry, TargetPage page) {
  if (!targetItem) return Arrival::NoTarget;
  if (targetItem->bundleID != entry.bundleID) {
    targetItem.reset();  // the step back never arrived; this is a new navigation
    return Arrival::NoTarget;
  }
  // The target's pane is up but not yet its page: the target stays for a later report, and the
  // callers add nothing.
  if (page == TargetPage::notShown) return Arrival::Pending;
  targetItem.reset();
  return Arrival::Reached;
}

void HistoryManager::appendToHistory(const std::shared_ptr<SettingsBundle>& bundle,
                                     std::optional<std::string> personality,
                                     std::optional<NavigationToken> token) {
  std::string key = entryKey(bundle->identifier, personality);
  appLog(Settings::excerptText(key));
  HistoryItem::IsFollowUp isFollowUp = HistoryItem::IsFollowUp::no;
  // When the selected follow-up row loads this very pane, the row's id becomes the key, so
  // stepping back selects the row again instead of opening the pane directly.
  if (auto row = SidebarModel::shared().selectedSidebarItem();
      row && row->id.starts_with(kFollowUpPrefix) && row->followUpDirectLoadID == key) {
    key = row->id;
    isFollowUp = HistoryItem::IsFollowUp::yes;
  }
  std::string bundleTitle = bundle->navigationTitle.get();
  std::string title =
      token && token->title ? *token->title : (!bundleTitle.empty() ? bundleTitle : bundle->iconLabel.get());
  auto entry = std::make_shared<HistoryItem>(token, key, isFollowUp, title, bundleTitle,
                                             bundle->navigationTitlePrimary.get());
  const int64_t last = static_cast<int64_t>(history.size()) - 1;

  // The same page again, shown last: replace it in place.
  if (token && token->navigationPath && !targetItem && !history.empty() && history.back()->bundleID == key &&
      samePage(history.back()->token, token) && currentIndex == last) {
    // The index and the flags stay valid, so nothing is published; the new entry only brings the
    // current token and titles.
    history.back() = entry;
    return;
  }
  if (targetItem) {
    // Stricter than `operator==`: a token on one side only does not match, even a root one. The
    // subscription's report without a token therefore leaves a target with a token pending until
    // its page is reported.
    bool reached =
        (!targetItem->token && !entry->token) ||
        (targetItem->token && entry->token && entry->token->isEqualToTokenPath(*targetItem->token));
    if (arrive(*entry, reached ? TargetPage::shown : TargetPage::notShown) != Arrival::NoTarget) return;
  }
  if (!history.empty() && history.back()->bundleID == key && history.back()->isRootEntry() && token &&
      token->isRoot()) {
    // The pane's entry without a token gives way to the one with its root token. From A, P with
    // index 1 the pop leaves A; index 1 is then out of range, so `append()` cuts nothing and P
    // returns at index 1.
    if (!history.back()->token) history.pop_back();
    append(entry);
    return;
  }
  if (currentIndex >= 0 && currentIndex < static_cast<int64_t>(history.size())) {
    const ItemPtr& shown = history[static_cast<size_t>(currentIndex)];
    // Compared with the shown entry, not the last one. A report without a token says only that the
    // pane is up, so it adds nothing while any page of that pane is the shown entry.
    if (shown->bundleID == key && (!entry->token || *entry == *shown)) return;
  }
  append(entry);
}

void HistoryManager::loadItemAtCurrentIndex() {
  appLog("");
  if (currentIndex < 0 || currentIndex >= static_cast<int64_t>(history.size())) return;
  // A copy of the pointer, so the entry stays alive if `history` changes during the calls below.
  ItemPtr entry = history[static_cast<size_t>(currentIndex)];
  SidebarCenter& center = sidebarCenter();
  std::string paneKey;
  if (auto subpane = std::dynamic_pointer_cast<HistorySubpaneItem>(entry)) {
    appLog("subpane");
    // A subpane re-opens through the extension pane that showed it.
    auto host = std::dynamic_pointer_cast<RzExtensionBundle>(center.registeredBundle(subpane->parentIdentifier));
    if (!host) return;
    // Set before the load, so that a report made during the call already finds its target.
    targetItem = entry;
    host->loadSubpaneView(subpane->bundleID, subpane->sceneID, subpane->navigationTitle, [](bool) {});
    paneKey = subpane->parentIdentifier;
  } else {
    std::shared_ptr<SettingsBundle> bundle = center.registeredOrEmbedded(entry->bundleID);
    if (!bundle) return;
    bundle->navigationTitle.set(entry->navigationTitle);
    bundle->navigationTitlePrimary.set(entry->navigationTitlePrimary);
    // The pane still shows a pushed page but the entry is its root, so the pane is taken back to
    // its root. No target is set: a report without a token matches the shown entry by key and adds
    // nothing.
    if (entry->isRootEntry() && bundle->hasPushedContent.get()) {
      bundle->hasPushedContent.set(false);
      center.navigationStackDidChange(bundle);
      bundle->closeSubpane();
    } else {
      targetItem = entry;
    }
    paneKey = entry->bundleID;
  }
  if (auto onScreen = center.currentBundleFinal(); onScreen && onScreen->identifier == paneKey)
    publishPendingFlags();
  platform::runtime::detach(Analytics::shared().navigated(paneKey, NavigationMethods::history));
  if (entry->isFollowUp) {
    // The flag covers only selections reported while the call runs.
    reopening_ = true;
    SidebarModel::shared().selectFromHistory(entry->bundleID);
    reopening_ = false;
    return;
  }
  center.select(paneKey, OpenBundleArguments::fromHistory(entry->token));
}

void HistoryManager::goBack() {
  if (currentIndex <= 0) return;
  currentIndex -= 1;
  // Only the pending values change here. From index 1 the step leads to index 0, with back false
  // and forward true once they are published.
  canGoBackPending = currentIndex != 0;
  canGoForwardPending = true;
  loadItemAtCurrentIndex();
}

void HistoryManager::subpaneShown(const std::string& bundleID, const std::string& title,
                                  const std::string& parentIdentifier, const std::string& sceneID) {
  // Subpane entries carry no token, so against another subpane entry the comparison below comes
  // down to the `bundleID`.
  auto entry = std::make_shared<HistorySubpaneItem>(noToken, bundleID, HistoryItem::IsFollowUp::no, title,
                                                    title, noTitlePrimary, parentIdentifier, sceneID);
  bool reached = targetItem && *targetItem == *entry;
  if (arrive(*entry, reached ? TargetPage::shown : TargetPage::notShown) == Arrival::NoTarget) append(entry);
}

void HistoryManager::removeNavigationPathsFromHistory(
    const std::string& forBundleID, std::optional<std::string> personality,
    std::optional<std::vector<SettingsNavigationPath>> paths) {
  const std::string key = entryKey(forBundleID, personality);
  // `history` is a plain vector, so observers have to be told by hand, before it changes.
  objectWillChange.send();
  std::vector<ItemPtr> kept;
  int64_t removedUpToShown = 0;
  for (size_t i = 0; i < history.size(); ++i) {
    const ItemPtr& entry = history[i];
    bool remove = false;
    bool ofKey = entry->bundleID == key;
    if (ofKey && !paths) {
      // With paths given, the key's entries without a token or path are kept.
      remove = true;
    } else if (ofKey && entry->token && entry->token->navigationPath) {
      for (const auto& p : *paths) {
        if (p.pathToken() == entry->token->navigationPath->pathToken()) remove = true;
      }
    }
    // Removing Q from P/a, Q, P/a with index 2 brings the two P/a together. The second goes as
    // well, so two entries up to the shown one are removed and the index becomes 0.
    if (!remove && !kept.empty() && kept.back()->bundleID == entry->bundleID &&
        samePage(kept.back()->token, entry->token)) {
      remove = true;  // a repeat of its predecessor
    }
    if (remove) {
      if (static_cast<int64_t>(i) <= currentIndex) ++removedUpToShown;
    } else {
      kept.push_back(entry);
    }
  }
  // If the shown entry itself goes, the index lands on the kept entry before it: A, B, C with
  // index 1 loses B, and the index becomes 0, which is A.
  if (removedUpToShown <= currentIndex) {
    currentIndex -= removedUpToShown;
  } else {
    // Reached when every entry up to and including the shown one is removed. The entries after it
    // are kept, and index 0 then names the first of them, or nothing if the list is empty.
    appLog(Settings::excerptText(key) + " decreasing currentIndex below 0! Dumping history and starting over for recovery.",
           LogLevel::Error);
    appLog("Current index: " + std::to_string(currentIndex) +
               ", index diff: " + std::to_string(removedUpToShown),
           LogLevel::Error);
    appLog("History: " + Settings::excerptText(describeList(history)), LogLevel::Error);
    std::string pathText = paths ? describeList(*paths) : std::string("nil");
    appLog("Paths to remove: " + Settings::excerptText(pathText), LogLevel::Error);
    currentIndex = 0;
  }
  history = std::move(kept);
  // Computed after the list is replaced. The signed cast matters for an empty list: size minus one
  // is -1, so forward is false instead of wrapping to a huge number.
  publishFlags(
      {.back = currentIndex > 0, .forward = currentIndex < static_cast<int64_t>(history.size()) - 1});
}

// Covers the whole list, including entries after the shown one. A page recorded twice appears
// twice, and entries without a path are skipped.
std::vector<SettingsNavigationPath> HistoryManager::navigationPaths(
    const std::string& forBundleID, std::optional<std::string> personality) const {
  const std::string key = entryKey(forBundleID, personality);
  std::vector<SettingsNavigationPath> out;
  for (const auto& entry : history) {
    if (entry->bundleID == key && entry->token && entry->token->navigationPath) {
      out.push_back(*entry->token->navigationPath);
    }
  }
  return out;
}

}  // namespace mendrel
