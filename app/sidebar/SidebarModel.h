#pragma once
// What the sidebar cache and the navigation history use of the sidebar model: the rows
// of its sections, the selected row and the selection a history step makes. The sidebar
// model implements it; the window side's composition root installs it (app/root), and
// `SidebarModel::shared()` returns the installed one. Main actor.

#include <memory>
#include <string>
#include <vector>

namespace mendrel {

class RzSiderbarItem;

class SidebarModel {
 public:
  using Row = std::shared_ptr<RzSiderbarItem>;

  static SidebarModel& shared();
  virtual ~SidebarModel() = default;

  // The rows of `sidebarList`, section by section, each in display order.
  virtual std::vector<std::vector<Row>> sidebarList() const = 0;
  // The row whose id is the selected identifier, looked up section by section; none
  // when nothing is selected or no row has that id.
  virtual Row selectedSidebarItem() const = 0;
  // Selects the row `id` as a click on it does (navigation method `sidebar`); nothing
  // when no row has that id.
  virtual void selectFromHistory(const std::string& id) = 0;
};

}  // namespace mendrel
