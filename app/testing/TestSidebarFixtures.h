#pragma once
// Test support for the sidebar: a sidebar model whose sections and selection a test sets,
// and a TestWindowSide that installs it.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/center/RzCenter.h"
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

  // Every detachBundle and the number of updateViewMenu calls.
  std::vector<std::string> detached;
  int viewMenuUpdates = 0;

  std::vector<std::vector<Row>> sidebarRows() const override { return sections; }
  Row selectedSidebarItem() const override { return selected; }
  void selectFromHistory(const std::string& id) override {
    historySelections.push_back(id);
    if (onSelectFromHistory) onSelectFromHistory(id);
  }
  void detachBundle(const std::string& withID) override { detached.push_back(withID); }
  void updateViewMenu() override { ++viewMenuUpdates; }
};

// The window side with the real sidebar model, made once the test has written the
// application bundle's layout (and whatever else the model reads when it is made).
struct SidebarModelWorld {
  // The layout resource `name` ("Sidebar" or "Sidebar124"): `body` is the plist's root.
  void writeLayout(const std::string& body, const std::string& name = "Sidebar") {
    tp.writeFile("/System/Applications/Corvane.app/Contents/Info.plist",
                 "<plist version=\"1.0\"><dict><key>JbBundleIdentifier</key>"
                 "<string>com.velmora.mendrel</string></dict></plist>");
    tp.writeFile("/System/Applications/Corvane.app/Contents/Resources/" + name + ".plist",
                 "<plist version=\"1.0\">" + body + "</plist>");
  }
  // Installs the window side; the log keeps what the model wrote while it was made.
  // The centre does not discover extensions unless `parts` brings one that does.
  void install(WindowSide::Parts parts = {}) {
    if (!parts.center) parts.center = std::make_shared<RzCenter>(RzCenter::Discovery::none);
    WindowSide::install(std::move(parts));
  }
  // How many log lines hold `text`.
  size_t logged(std::string_view text) {
    size_t n = 0;
    for (const auto& message : tp.log().messages()) n += message.find(text) != std::string::npos;
    return n;
  }
  // The row identifiers of sidebarList, section by section.
  std::vector<std::vector<std::string>> rows() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& section : SidebarModel::shared().sidebarRows()) {
      auto& ids = out.emplace_back();
      for (const auto& row : section) ids.push_back(row->id);
    }
    return out;
  }

  TestWindowSide tp{TestWindowSide::Deferred{}};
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
