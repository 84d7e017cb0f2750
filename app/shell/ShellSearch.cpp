// The sidebar search's part of the shell: `search TEXT` types TEXT into the search field
// and lets the query settle; the result sections print as the sidebar shows them (the
// section's first row, then its hit rows indented), each row as its label and id.
// `select ID` chooses a row of the sidebar as a click does (a search result while the
// field holds text); an identifier that no shown row has goes to the centre.

#include <chrono>
#include <string>
#include <vector>

#include "app/center/RzCenter.h"
#include "app/shell/ShellPart.h"
#include "app/sidebar/SidebarViewModel.h"

namespace mendrel::shell {

namespace {

using std::chrono::milliseconds;

// Long enough for the settling delay and the query.
constexpr milliseconds kSearchSettles{400};
constexpr milliseconds kSearchUpTo{5000};

bool shown(const SidebarViewModel& model, const std::string& id) {
  for (const auto& section : model.filteredSidebarList)
    if (section->item(id).first) return true;
  return false;
}

std::vector<std::string> resultLines() {
  const SidebarViewModel& model = SidebarViewModel::shared();
  if (model.searchString.get().empty()) return {};
  std::vector<std::string> lines{"search \"" + model.searchString.get() + "\""};
  if (model.filteredSidebarList.empty()) lines.push_back("(no results)");
  for (const auto& section : model.filteredSidebarList) {
    for (size_t i = 0; i < section->content.size(); ++i) {
      const auto& row = section->content[i];
      lines.push_back((i == 0 ? "" : "    ") + row->label() + "  (" + row->id + ")");
    }
  }
  return lines;
}

}  // namespace

void addSearchPart(ShellRegistry& registry) {
  ShellPart part{"search", {}, resultLines};
  part.commands.push_back({"search", "search TEXT      types TEXT into the search field (empty: clears it)",
                           [](Shell& shell, const std::string& argument) {
                             SidebarViewModel::shared().searchString.set(argument);
                             shell.settle(kSearchSettles, kSearchUpTo);
                           }});
  part.commands.push_back(
      {"select", "select ID        chooses the sidebar row or search result ID, else the pane",
       [](Shell& shell, const std::string& argument) {
         if (argument.empty()) return shell.fail("select needs a row or pane identifier");
         SidebarViewModel& model = SidebarViewModel::shared();
         if (shown(model, argument)) {
           model.setSelectionFromBinding(argument, model.searchString.get().empty()
                                                       ? NavigationMethods::sidebar
                                                       : NavigationMethods::typingInSearchField);
           return;
         }
         if (!RzCenter::shared().select(argument, nullptr)) shell.print("select: not selected");
       }});
  registry.add(std::move(part));
}

}  // namespace mendrel::shell
