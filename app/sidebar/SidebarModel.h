#pragma once
// What the sidebar cache, the navigation history and the pane centre use of the sidebar
// model: the rows of its sections, the selected row, the selection a history step makes,
// detaching a hidden pane and rebuilding the View menu. The sidebar model
// (SidebarViewModel) implements it; the window side's composition root installs it (app/root), and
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
  virtual std::vector<std::vector<Row>> sidebarRows() const = 0;
  // The row whose id is the selected identifier, looked up section by section; none
  // when nothing is selected or no row has that id.
  virtual Row selectedSidebarItem() const = 0;
  // Selects the row `id` as a click on it does (navigation method `sidebar`); nothing
  // when no row has that id.
  virtual void selectFromHistory(const std::string& id) = 0;
  // The first row with this id in each section loses its bundle.
  virtual void detachBundle(const std::string& withID) = 0;
  // Rebuilds the View menu from the rows.
  virtual void updateViewMenu() = 0;
};

}  // namespace mendrel
