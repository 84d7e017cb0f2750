#pragma once
// The legacy preference-pane loader's pane centre: one per installed Platform
// (`shared()`), listing the installed pane bundles.
//
// A load looks at the three install locations under the platform root, in this order:
// "/System/Library/PreferencePanes" (the platform's own), "/Library/PreferencePanes"
// (for every user), "~/Library/PreferencePanes" (the user's own). In each it takes the
// folders whose name ends in ".prefpane" (any letter case), sorted by name (bytewise).
// The list holds every such folder, also when two have the same identifier: whoever
// keys panes by identifier takes the first (`firstOfEachIdentifier`), so a system pane
// wins over a shared one and a shared one over the user's. A missing location is empty.
// A pane bundle found again at the same path is the same object as before, so a pane's
// code is instantiated once per process.
//
// `loadPreferencePanes` scans on a thread of the service pool and calls its completion
// there, exactly once, without arguments, after `preferencePanes()` holds the new list.
// Loads may overlap; each completion follows its own scan. Thread-safe.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/prefpanes/KwPrefPaneBundle.h"
#include "platform/runtime/Mutex.h"

namespace platform::prefpanes {

class KwPrefPanesCenter : public std::enable_shared_from_this<KwPrefPanesCenter> {
 public:
  static KwPrefPanesCenter& shared();

  // The install locations as the system names them, in search order.
  static const std::vector<std::string>& installLocations();

  void loadPreferencePanes(std::function<void()> completion);
  std::vector<std::shared_ptr<KwPrefPaneBundle>> preferencePanes() const;

  // Forgets the panes with this identifier: they leave `preferencePanes()` and a pane
  // found again later at their path is a new object. For a pane that was removed.
  void removeBundleIDFromCache(const std::string& bundleID);

  // Called for a pane that is left out: `skipped` has the identifier of `kept`, which
  // came before it.
  using DuplicateHandler = std::function<void(const KwPrefPaneBundle& skipped, const KwPrefPaneBundle& kept)>;

  // `panes` in their order with only the first pane of each identifier; every later one
  // is left out and handed to `duplicate` (when given). Panes without an identifier stay.
  static std::vector<std::shared_ptr<KwPrefPaneBundle>> firstOfEachIdentifier(
      const std::vector<std::shared_ptr<KwPrefPaneBundle>>& panes, const DuplicateHandler& duplicate = {});

 private:
  std::vector<std::shared_ptr<KwPrefPaneBundle>> scan();

  mutable runtime::Mutex mutex_;
  std::vector<std::shared_ptr<KwPrefPaneBundle>> panes_ QX_GUARDED_BY(mutex_);
  std::map<std::string, std::shared_ptr<KwPrefPaneBundle>> known_ QX_GUARDED_BY(mutex_);  // by path
};

}  // namespace platform::prefpanes
