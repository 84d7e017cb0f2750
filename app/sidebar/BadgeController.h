#pragma once
// Attention badges: counts on the sidebar rows of panes that ask for the user's
// attention. Other parts of the system write them into the preference
// "AttentionPrefBundleIDs" of "com.velmora.mendrel" (pane identifier to count); this
// application only reads it.
//
// Where a count goes: to the first row (section by section, in order) with the pane's
// identifier; else, for a pane embedded in a host pane, into the host's total; else,
// for a legacy pane, to the row of the extension that replaces it, or into that
// extension's host's total. A host row shows the total of its embedded panes, which
// replaces the count of its own identifier. Each row gets one value per run, computed
// from all its sources (counts added, saturating at the integer bounds), assigned once
// after the row announces the change. An identifier read once stays known, and shows 0
// once the preference no longer lists it.
//
// `update()` is started by the centre when the sidebar becomes finally ready; from that
// first update on, every "com.velmora.mendrel.refreshdocktile" (posted by the menu cache and by
// other processes) leads to `refresh()`, which re-reads the preference file (so another
// process's write is seen) and updates once for any number of notifications that
// arrive before it runs. A run that a newer one overtakes while it waits for the legacy
// map is dropped.
//
// One per Platform (`shared()`, installed by the window side's root; owned by a
// std::shared_ptr). Main actor.

#include <cstdint>
#include <memory>
#include <string>

#include "app/center/InsertionOrderedMap.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/runtime/Task.h"

namespace mendrel {

inline constexpr const char* kRefreshDockTileNotification = "com.velmora.mendrel.refreshdocktile";

class BadgeController : public std::enable_shared_from_this<BadgeController> {
 public:
  static BadgeController& shared();
  BadgeController();
  virtual ~BadgeController() = default;
  BadgeController(const BadgeController&) = delete;
  BadgeController& operator=(const BadgeController&) = delete;

  const std::string domain = "com.velmora.mendrel";
  const std::string attentionKey = "AttentionPrefBundleIDs";
  // The counts as last read, in the order identifiers were first seen.
  InsertionOrderedMap<int64_t> attentionBundleIDs;

  // Reads the counts and puts them on the rows.
  platform::runtime::Task<void> update();
  // Re-reads the preference domain and updates, in a main-actor task; returns at once.
  void refresh();

 private:
  void observeRefreshes();
  static platform::runtime::Task<void> refreshLater(std::weak_ptr<BadgeController> weak);

  platform::notify::DistributedNotificationCenter::Observation observation_;
  bool refreshScheduled_ = false;
  uint64_t runs_ = 0;
};

}  // namespace mendrel
