#pragma once
// A TestPlatform with the window side installed: fresh shared instances of the centre,
// the history, the alerts, analytics and the caches for each test, composed as the
// application composes them. Pass `Parts` to put fakes in. The log starts empty after
// the installation, so a test reads only what its own steps wrote.
//
// The centre does not discover the settings extensions at its init unless the test
// asks for a launch (`TestWindowSide(TestWindowSide::launch)`) or puts in a centre of
// its own.
//
// The sidebar: unless `Parts` names one, a test gets a sidebar without sections
// (`Sidebar::none`), so that the centre's tests see the centre alone; `Sidebar::model`
// installs the real SidebarViewModel, as the application does. A test that must write
// files the window side reads when it is made (the sidebar layout, the sidebar cache)
// constructs with `deferred` and calls `install` once they are written.

#include <memory>
#include <string>
#include <vector>

#include "app/center/RzCenter.h"
#include "app/root/WindowSide.h"
#include "app/sidebar/SidebarModel.h"
#include "platform/testing/TestPlatform.h"

namespace mendrel {

class TestWindowSide : public platform::testing::TestPlatform {
 public:
  enum class Sidebar { none, model };
  struct Deferred {};
  struct Launch {};
  static constexpr Launch launch{};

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
  // The window side as the application launches it: the centre's init starts discovery.
  explicit TestWindowSide(Launch, WindowSide::Parts parts = {}, Sidebar sidebar = Sidebar::none) {
    install(std::move(parts), sidebar, true);
  }
  TestWindowSide(Launch, Config config, WindowSide::Parts parts = {}, Sidebar sidebar = Sidebar::none)
      : TestPlatform(config) {
    install(std::move(parts), sidebar, true);
  }

  // Once per test; the constructors other than the deferred ones have called it.
  void install(WindowSide::Parts parts, Sidebar sidebar = Sidebar::none, bool launching = false) {
    if (!launching && !parts.center) parts.center = std::make_shared<RzCenter>(RzCenter::Discovery::none);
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
