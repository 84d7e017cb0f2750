#pragma once
// What the pane centre needs of its neighbours above it: the sidebar model, the badge
// controller, the sidebar cache, the install assistant and analytics. Those depend on
// the centre, so the centre reaches them only through this interface.
//
// The window side's composition root (app/root/WindowSide.h) installs the one
// implementation per Platform (`Platform::provide<CenterServices>`), which forwards to
// the installed neighbours at call time; a test may put a fake in its place
// (app/testing/FakeCenterServices.h). `centerServices()` before that aborts with a
// message naming it.
//
// Main actor.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Shared/NavigationMethods.h"
#include "platform/extensions/SidebarItem.h"
#include "platform/runtime/Task.h"

namespace mendrel {

class CenterServices {
 public:
  virtual ~CenterServices() = default;

  // The sidebar model: the first row with this identifier in each section loses its
  // bundle.
  virtual void detachBundle(const std::string& withID) = 0;
  // The sidebar model: the View menu is rebuilt from the sidebar's rows.
  virtual void updateViewMenu() = 0;
  // The sidebar's default window width: the smallest whole number not below the
  // localized user-interface width factor times 723.
  virtual double defaultWindowWidth() = 0;

  // The badge controller: reads the attention counts and sets the rows' badges.
  virtual platform::runtime::Task<void> updateBadges() = 0;

  // The sidebar cache: the rows may have changed.
  virtual void updateCacheIfNeeded() = 0;
  // The sidebar cache: whether it holds a row for exactly this identifier.
  virtual bool hasCachedItem(const std::string& forIdentifier) = 0;
  // The sidebar cache: the cached personality rows of a pane ("<identifier>*…"), in
  // order; none when the identifier is not cached or no cache is loaded.
  virtual std::optional<std::vector<Settings::SidebarItem>> cachedSubItems(
      const std::string& forIdentifier) = 0;
  // The sidebar cache: rows of this identifier are never cached again.
  virtual void disableCaching(const std::string& identifier) = 0;

  // The centre's install assistant: true when it took charge of the file at `bundleURL`
  // (a file URL).
  virtual platform::runtime::Task<bool> insert(std::string bundleURL) = 0;

  // Analytics: records how a pane was reached; does not wait.
  virtual void navigated(const std::string& bundleID, NavigationMethods method) = 0;
};

// This Platform's installed implementation.
CenterServices& centerServices();

}  // namespace mendrel
