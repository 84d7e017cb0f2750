#include "app/sidebar/BadgeController.h"

#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "app/Shared/AppLog.h"
#include "app/panes/ExtensionMap.h"
#include "app/sidebar/RzSiderbarItem.h"
#include "app/sidebar/SidebarCenter.h"
#include "app/sidebar/SidebarModel.h"
#include "platform/core/Platform.h"
#include "platform/prefs/Store.h"
#include "platform/runtime/Executor.h"

namespace mendrel {

namespace runtime = platform::runtime;

namespace {

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// The first row with the identifier, section by section; read afresh each time.
std::shared_ptr<RzSiderbarItem> firstRow(const std::string& id) {
  for (const auto& section : SidebarModel::shared().sidebarRows()) {
    for (const auto& row : section) {
      if (row && row->id == id) return row;
    }
  }
  return nullptr;
}

// The counts of the preference value, in its order; none unless it maps text to integers.
std::optional<std::vector<std::pair<std::string, int64_t>>> countsFrom(
    const std::optional<platform::plist::Value>& value) {
  const platform::plist::Dictionary* dictionary = value ? value->dictionary() : nullptr;
  if (!dictionary) return std::nullopt;
  std::vector<std::pair<std::string, int64_t>> counts;
  for (const auto& [id, count] : *dictionary) {
    if (!count.integer()) return std::nullopt;
    counts.emplace_back(id, *count.integer());
  }
  return counts;
}

std::string describe(const InsertionOrderedMap<int64_t>& counts) {
  std::string out = "[";
  for (const auto& [id, count] : counts) {
    if (out.size() > 1) out += ", ";
    out += "\"" + id + "\": " + std::to_string(count);
  }
  return out + "]";
}

}  // namespace

BadgeController& BadgeController::shared() {
  return *platform::Platform::current().installed<BadgeController>("BadgeController::shared()");
}

BadgeController::BadgeController() = default;

void BadgeController::observeRefreshes() {
  if (observation_.isActive()) return;
  observation_ = platform::notify::DistributedNotificationCenter::defaultCenter().addObserver(
      kRefreshDockTileNotification, &runtime::mainExecutor(),
      [this](const platform::notify::DistributedNotificationCenter::Notification&) { refresh(); });
}

void BadgeController::refresh() {
  // Notifications that come before the refresh runs are answered by it.
  if (refreshScheduled_) return;
  refreshScheduled_ = true;
  runtime::detach(refreshLater(weak_from_this()), runtime::mainExecutor());
}

runtime::Task<void> BadgeController::refreshLater(std::weak_ptr<BadgeController> weak) {
  auto self = weak.lock();
  if (!self) co_return;
  self->refreshScheduled_ = false;
  if (auto error = platform::prefs::store().synchronize(self->domain))
    appLog("Could not read " + self->domain + ": " + error->localizedDescription, LogLevel::Error);
  co_await self->update();
}

runtime::Task<void> BadgeController::update() {
  // Notifications are heard from the first update on, when the sidebar is finally ready.
  observeRefreshes();
  const uint64_t run = ++runs_;
  auto read = countsFrom(platform::prefs::store().value(attentionKey, domain));
  if (!read) {
    appLog("attentionBundleIDs is missing.");
    co_return;
  }
  for (auto& [id, count] : attentionBundleIDs) count = 0;
  for (const auto& [id, count] : *read) attentionBundleIDs.insert_or_assign(id, count);
  appLog("attentionBundleIDs " + describe(attentionBundleIDs));
  const InsertionOrderedMap<int64_t> counts = attentionBundleIDs;

  // Legacy panes are looked up on the map's actor, all in one visit.
  SidebarCenter& center = sidebarCenter();
  std::vector<std::string> unplaced;
  for (const auto& [id, count] : counts) {
    if (!firstRow(id) && !center.parentBundleID(id)) unplaced.push_back(id);
  }
  std::map<std::string, std::string> replacements;
  if (!unplaced.empty()) {
    ExtensionMap& map = ExtensionMap::shared();
    co_await map.executor();
    for (const auto& id : unplaced) {
      auto found = map.legacyBundleIDMap.find(id);
      if (found != map.legacyBundleIDMap.end()) replacements.emplace(id, found->second);
    }
    co_await runtime::MainActor{};
    if (run != runs_) co_return;  // a newer run has its own counts
  }

  // Every row's value from all its sources; rows are read as they are now.
  InsertionOrderedMap<int64_t> own;
  InsertionOrderedMap<int64_t> totals;
  auto addTo = [](InsertionOrderedMap<int64_t>& into, const std::string& id, int64_t count) {
    auto found = into.find(id);
    into.insert_or_assign(id, found == into.end() ? count : saturatingAdd(found->second, count));
  };
  auto place = [&](const std::string& id, int64_t count) {
    if (firstRow(id)) {
      addTo(own, id, count);
      return true;
    }
    if (auto host = center.parentBundleID(id)) {
      addTo(totals, *host, count);
      return true;
    }
    return false;
  };
  for (const auto& [id, count] : counts) {
    if (place(id, count)) continue;
    auto replacement = replacements.find(id);
    if (replacement != replacements.end()) place(replacement->second, count);
  }
  // A host shows its embedded panes' total in place of its own count.
  for (const auto& [host, total] : totals) own.insert_or_assign(host, total);
  for (const auto& [id, value] : own) {
    if (auto row = firstRow(id)) {
      row->objectWillChange.send();
      row->badgeCount = value;
    }
  }
}

}  // namespace mendrel
