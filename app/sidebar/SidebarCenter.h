#pragma once
// What the sidebar, its search field, the history, the badges and the sidebar cache need
// of the pane centre: the panes it knows and shows, the selection, and the requests they
// make of it. They reach the centre through this interface.
//
// The window side's composition root (app/root/WindowSide.h) installs the one
// implementation per Platform, right after the centre; a test may install a fake with
// `install`. `sidebarCenter()` without an installed implementation is a programming error
// and aborts with a message naming it.
//
// Main actor.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/center/InsertionOrderedMap.h"
#include "platform/observe/Publisher.h"

namespace mendrel {

class SettingsBundle;
class RzExtensionBundle;
class OpenBundleArguments;

class SidebarCenter {
 public:
  using BundlePtr = std::shared_ptr<SettingsBundle>;

  // Where a URL the sidebar opens comes from.
  enum class Source { url, viewMenu, search };

  virtual ~SidebarCenter() = default;

  // Installs `center` as this Platform's implementation, before its first use.
  static void install(std::shared_ptr<SidebarCenter> center);

  // ---- What the centre knows ----

  // The pane shown first.
  virtual std::string initialBundleID() = 0;
  // The registered pane with exactly this identifier; none when there is none.
  virtual BundlePtr registeredBundle(const std::string& id) = 0;
  // Whether `id` is an embedded pane, and its entry (none when it has none).
  virtual bool isEmbedded(const std::string& id) = 0;
  virtual BundlePtr embeddedBundle(const std::string& id) = 0;
  // The pane registered under exactly `id`, else the embedded one.
  virtual BundlePtr registeredOrEmbedded(const std::string& id) = 0;
  // `forBundle` itself when it is listed; else its first listed personality sub-pane;
  // else its embedded entry.
  virtual BundlePtr availablePane(const BundlePtr& forBundle) = 0;
  // The host pane whose fixed list of embedded panes holds `ofEmbedded`.
  virtual std::optional<std::string> parentBundleID(const std::string& ofEmbedded) = 0;
  // The embedded panes and the registered ones, in their order, for the search's
  // snapshot of them.
  virtual const InsertionOrderedMap<std::shared_ptr<RzExtensionBundle>>& embeddedBundles() = 0;
  virtual const InsertionOrderedMap<BundlePtr>& registeredBundles() = 0;

  // ---- The selection ----

  virtual std::optional<std::string> selectedBundleID() = 0;
  virtual BundlePtr currentBundle() = 0;
  virtual BundlePtr currentBundleFinal() = 0;
  // Whether a URL routing is under way.
  virtual bool openingDeepLink() = 0;
  virtual bool sidebarIsFinallyReady() = 0;

  // ---- What it publishes ----

  virtual platform::observe::Publisher<std::vector<BundlePtr>> availablePanes() = 0;
  virtual platform::observe::Publisher<BundlePtr> currentBundleFinalPublisher() = 0;
  // A history step selected this pane.
  virtual platform::observe::Publisher<std::string> historyNavigationEvents() = 0;
  // A pane was selected other than by a history step.
  virtual platform::observe::Publisher<std::optional<std::string>> selectionOutsideHistory() = 0;

  // ---- Requests ----

  virtual bool select(std::optional<std::string> bundleID, std::shared_ptr<OpenBundleArguments> arguments) = 0;
  virtual void openURL(const std::string& url, Source source) = 0;
  virtual void navigationStackDidChange(BundlePtr bundle) = 0;
};

// This Platform's installed implementation.
SidebarCenter& sidebarCenter();

}  // namespace mendrel
