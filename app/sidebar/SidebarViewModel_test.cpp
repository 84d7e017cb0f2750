#include "app/sidebar/SidebarViewModel.h"

#include <gtest/gtest.h>

#include "app/center/RzCenter.h"
#include "app/testing/TestCenterFixtures.h"
#include "app/testing/TestSidebarFixtures.h"

namespace mendrel {
namespace {

using fixtures::CenterPane;
using fixtures::SidebarModelWorld;

TEST(SidebarViewModelTest, PublishedPanesLandInTheLayoutsSections) {
  SidebarModelWorld world;
  world.writeLayout(R"(<array>
      <dict><key>ordered_content</key><array><string>p.a</string><string>p.b</string></array></dict>
      <dict><key>catch_all</key><true/></dict></array>)");
  auto a = std::make_shared<CenterPane>("p.a");
  auto x = std::make_shared<CenterPane>("p.x");
  world.install();
  auto& model = SidebarViewModel::shared();
  ASSERT_EQ(model.sidebarList().size(), 2u);
  RzCenter::shared().availablePanes.set({a, x});
  EXPECT_EQ(world.rows(), (std::vector<std::vector<std::string>>{{"p.a", "p.b"}, {"p.x"}}));
  EXPECT_EQ(model.row("p.a")->bundle, a);
  EXPECT_EQ(model.row("p.b")->bundle, nullptr);
  EXPECT_EQ(model.row("p.x")->bundle, x);
  EXPECT_EQ(model.filteredSidebarList.size(), 2u);
  EXPECT_EQ(model.filteredSidebarList[0], model.sidebarList()[0]);
}

}  // namespace
}  // namespace mendrel
