// The sidebar search's part of the shell: `search TEXT` types TEXT into the search field
// and lets the query settle; the result sections print as the sidebar shows them (the
// section's first row, then its hit rows indented), each row as its label and id.
// `select ID` hands ID to the sidebar model as a click on a row does, in every form the
// sidebar knows: a pane ("ID", "host*uuid"), a pane with a key string ("ID&", "ID&KEY", a
// search result's "ID&anchor&title"), an own-scheme URL. The model decides: a shown row
// opens its pane, a URL goes to the centre, and an identifier that no shown row has is
// opened as an own-scheme URL with the source of an outside request.

#include <algorithm>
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
constexpr milliseconds kSelectUpTo{10000};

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
      {"select", "select ID        chooses ID as a click in the sidebar does (ID, ID&KEY, an own-scheme URL)",
       [](Shell& shell, const std::string& argument) {
         if (argument.empty()) return shell.fail("select needs a row or pane identifier");
         SidebarViewModel& model = SidebarViewModel::shared();
         RzCenter& center = RzCenter::shared();
         // What the centre is asked to select, on whichever road the model takes.
         std::vector<std::string> asked;
         auto watch = center.selectionOutsideHistory.publisher().sink([&asked](const auto& id) {
           if (id) asked.push_back(*id);
         });
         const bool already = model.selectedBundleID == argument;
         model.setSelectionFromBinding(argument, model.searchString.get().empty()
                                                     ? NavigationMethods::sidebar
                                                     : NavigationMethods::typingInSearchField);
         // A URL is routed, and a refused selection undone, on the main queue.
         shell.settle(milliseconds(0), kSelectUpTo);
         watch.cancel();
         const bool selected = std::find(asked.begin(), asked.end(), center.selectedBundleID) != asked.end();
         if (!selected && !already) shell.print("select: not selected");
       }});
  registry.add(std::move(part));
}

}  // namespace mendrel::shell
