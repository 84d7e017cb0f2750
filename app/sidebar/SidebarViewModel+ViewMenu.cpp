/*
 * Derives the View menu from the sidebar's rows: entries are collected in sidebar order, reduced
 * to one per identifier, titled and then sorted by title. The source is sidebarList_ rather than
 * the filtered list, so a search doesn't narrow the menu.
 */
#include <algorithm>

#include "app/sidebar/LocalizedOrder.h"
#include "app/sidebar/MenuCache.h"
#include "app/sidebar/SidebarCenter.h"
#include "app/sidebar/SidebarViewModel.h"

namespace mendrel {

namespace {

constexpr std::string_view kFollowUpPrefix = "com.velmora.FollowUpSettings";

}  // namespace

// Rows match when they are the same object, both null, or equal by value, so a rebuilt but equal
// row doesn't count as a menu change.
bool ViewMenuItem::operator==(const ViewMenuItem& other) const {
  bool sameRow = sidebarItem == other.sidebarItem ||
                 (sidebarItem && other.sidebarItem && *sidebarItem == *other.sidebarItem);
  return sameRow && subIdentifier == other.subIdentifier && id == other.id;
}

// An embedded pane the centre can't find falls back to the title of its row, so sidebarItem must
// not be null.
std::string viewMenuTitle(const ViewMenuItem& item) {
  if (item.subIdentifier) {
    if (auto embedded = sidebarCenter().embeddedBundle(*item.subIdentifier)) return embedded->iconLabel.get();
  }
  const auto& row = *item.sidebarItem;
  if (row.isVelmoraID) {
    if (auto personality = std::dynamic_pointer_cast<PersonalityBundle>(row.bundle)) {
      return personality->hostBundle->iconLabel.get();
    }
  }
  return row.label();
}

void SidebarViewModel::updateViewMenu() {
  std::vector<ViewMenuItem> entries;
  auto add = [&entries](ViewMenuItem entry) {
    // One entry per identifier: the first in sidebar order.
    bool listed =
        std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.id == entry.id; });
    if (!listed) entries.push_back(std::move(entry));
  };
  for (const auto& section : sidebarList_) {
    for (const auto& row : section->content) {
      if (!row->bundle || row->id.starts_with(kFollowUpPrefix)) continue;
      if (auto extension = std::dynamic_pointer_cast<RzExtensionBundle>(row->bundle)) {
        if (auto hosted = extension->ext.attribute<std::vector<std::string>>("hosted_bundles")) {
          // Hosted panes replace the extension's own entry and share its row: two hosted
          // identifiers give two entries, an empty list gives none.
          for (const auto& id : *hosted) add(ViewMenuItem{row, id, id});
          continue;
        }
      }
      add(ViewMenuItem{row, std::nullopt, row->id});
    }
  }
  std::vector<std::pair<std::string, ViewMenuItem>> titled;
  titled.reserve(entries.size());
  for (auto& entry : entries) {
    std::string title = viewMenuTitle(entry);
    titled.emplace_back(std::move(title), std::move(entry));
  }
  // Being stable, the sort keeps entries with equal titles in sidebar order.
  std::stable_sort(titled.begin(), titled.end(),
                   [](const auto& a, const auto& b) { return localizedStandardLess(a.first, b.first); });
  std::vector<ViewMenuItem> sorted;
  sorted.reserve(titled.size());
  for (auto& pair : titled) sorted.push_back(std::move(pair.second));

  if (sorted != viewMenuItems) objectWillChange.send();
  viewMenuItems = std::move(sorted);
  // An empty menu isn't passed on, so it doesn't overwrite the cached one.
  if (!viewMenuItems.empty()) MenuCache::shared().update(viewMenuItems);
}

}  // namespace mendrel
