#pragma once
// A TestPlatform with the window side installed: fresh shared instances of the centre,
// the history, the alerts, analytics and the caches for each test, composed as the
// application composes them. Pass `Parts` to put fakes in. The log starts empty after
// the installation, so a test reads only what its own steps wrote.
//
// The sidebar: unless `Parts` names one, a test gets a sidebar without sections
// (`Sidebar::none`), so that the centre's tests see the centre alone; `Sidebar::model`
// installs the real SidebarViewModel, as the application does. A test that must write
// files the window side reads when it is made (the sidebar layout, the sidebar cache)
// constructs with `deferred` and calls `install` once they are written.

#include <memory>
#include <string>
#include <vector>

#include "app/root/WindowSide.h"
#include "app/sidebar/SidebarModel.h"
#include "platform/testing/TestPlatform.h"

namespace mendrel {

class TestWindowSide : public platform::testing::TestPlatform {
 public:
  enum class Sidebar { none, model };
  struct Deferred {};

  TestWindowSide() { install({}); }
  explicit TestWindowSide(Config config, Sidebar sidebar = Sidebar::none) : TestPlatform(config) {
    install({}, sidebar);
  }
  explicit TestWindowSide(WindowSide::Parts parts, Sidebar sidebar = Sidebar::none) {
    install(std::move(parts), sidebar);
  }
  explicit TestWindowSide(Sidebar sidebar) { install({}, sidebar); }
  explicit TestWindowSide(Deferred) {}
  TestWindowSide(Config config, Deferred) : TestPlatform(config) {}

  // Once per test; the constructors other than the deferred ones have called it.
  void install(WindowSide::Parts parts, Sidebar sidebar = Sidebar::none) {
    if (!parts.sidebar && sidebar == Sidebar::none) parts.sidebar = std::make_shared<NoSidebar>();
    WindowSide::install(std::move(parts));
    log().clear();
  }

 private:
  class NoSidebar final : public SidebarModel {
   public:
    std::vector<std::vector<Row>> sidebarRows() const override { return {}; }
    Row selectedSidebarItem() const override { return nullptr; }
    void selectFromHistory(const std::string&) override {}
    void detachBundle(const std::string&) override {}
    void updateViewMenu() override {}
  };
};

}  // namespace mendrel
