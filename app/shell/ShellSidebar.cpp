// The sidebar's part of the shell: the sections a window would show (what the sidebar
// shows, so search results while text is typed), each row with its label, sub-label,
// badge, disabled mark and, marked "*", the selection.

#include <string>
#include <vector>

#include "app/shell/ShellPart.h"
#include "app/sidebar/SidebarViewModel.h"

namespace mendrel::shell {

namespace {

std::string describe(const RzSiderbarItem& row, bool selected) {
  std::string line = std::string(selected ? "  * " : "    ") + row.id + "  " + row.label();
  if (auto sub = row.subLabel(); sub && !sub->empty()) line += "  (" + *sub + ")";
  if (row.badgeCount) line += "  [" + std::to_string(*row.badgeCount) + "]";
  if (row.bundle && row.bundle->isDisabled.get()) line += "  (disabled)";
  return line;
}

std::vector<std::string> sidebarLines() {
  const auto& model = SidebarViewModel::shared();
  std::vector<std::string> lines;
  size_t number = 0;
  for (const auto& section : model.filteredSidebarList) {
    std::string heading = "section " + std::to_string(++number);
    if (section->name) heading += ": " + *section->name;
    if (section->catchAll) heading += " (catch-all)";
    lines.push_back(heading);
    for (const auto& row : section->content)
      lines.push_back(describe(*row, row->id == model.selectedBundleID));
  }
  if (lines.empty()) lines.push_back("(no sections)");
  return lines;
}

}  // namespace

void addSidebarPart(ShellRegistry& registry) { registry.add({"sidebar", {}, sidebarLines}); }

}  // namespace mendrel::shell
