#pragma once
// Test support for the sidebar: a sidebar model whose sections and selection a test sets,
// and a TestWindowSide that installs it.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/sidebar/RzSiderbarItem.h"
#include "app/sidebar/SidebarModel.h"
#include "app/testing/TestWindowSide.h"

namespace mendrel {

namespace fixtures {

class FakeSidebarModel final : public SidebarModel {
 public:
  std::vector<std::vector<Row>> sections;
  Row selected;
  // Every selectFromHistory, in order; `onSelectFromHistory` runs for each when set.
  std::vector<std::string> historySelections;
  std::function<void(const std::string&)> onSelectFromHistory;

  std::vector<std::vector<Row>> sidebarList() const override { return sections; }
  Row selectedSidebarItem() const override { return selected; }
  void selectFromHistory(const std::string& id) override {
    historySelections.push_back(id);
    if (onSelectFromHistory) onSelectFromHistory(id);
  }
};

// A TestWindowSide whose sidebar is `sidebar`.
class SidebarTestWindowSide : public TestWindowSide {
 public:
  explicit SidebarTestWindowSide(
      std::shared_ptr<FakeSidebarModel> model = std::make_shared<FakeSidebarModel>())
      : TestWindowSide(WindowSide::Parts{.sidebar = model}), sidebar(*model) {}
  FakeSidebarModel& sidebar;
};

}  // namespace fixtures

}  // namespace mendrel
