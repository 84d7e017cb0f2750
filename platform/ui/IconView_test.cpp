/*
 * Checks the icon view model from its size tables up to the body it describes, then the screen
 * scale those results rest on. Tests that depend on the screen create a TestPlatform and steer it
 * through the "ui.backingScale" setting. No drawing takes place; the assertions read the fields of
 * the returned description.
 */
#include "platform/ui/IconView.h"

#include <gtest/gtest.h>

#include "platform/testing/TestPlatform.h"
#include "platform/ui/Screen.h"

namespace platform::ui {
namespace {

using Kind = IconView::Content::Kind;

// The fixed styles are paired with row sizes that would give a different side if they were
// consulted: sidebarLarge with small rows must stay 32, not drop to 16.
TEST(IconViewTest, SquareSideOfEveryStyle) {
  struct Case {
    IconStyle style;
    SidebarRowSize rows;
    double side;
  };
  const Case cases[] = {
      {IconStyle::sidebarAdaptive, SidebarRowSize::small, 16},
      {IconStyle::sidebarAdaptive, SidebarRowSize::medium, 24},
      {IconStyle::sidebarAdaptive, SidebarRowSize::large, 32},
      {IconStyle::sidebarAdaptive, SidebarRowSize::other, 24},
      {IconStyle::sidebarLarge, SidebarRowSize::small, 32},
      {IconStyle::sidebarMedium, SidebarRowSize::large, 24},
      {IconStyle::sidebarSmall, SidebarRowSize::large, 16},
      {IconStyle::alert, SidebarRowSize::small, 64},
      {IconStyle::formLarge, SidebarRowSize::medium, 32},
      {IconStyle::formMedium, SidebarRowSize::medium, 24},
      {IconStyle::formSmall, SidebarRowSize::medium, 16},
  };
  for (const Case& c : cases) {
    // The side does not depend on the screen, so this test needs no platform.
    IconView view(std::nullopt, std::nullopt, c.style, false);
    view.sidebarRowSize = c.rows;
    // The casts are needed because scoped enumerations have no stream output of their own.
    EXPECT_EQ(view.iconSize(), c.side) << int(c.style) << "/" << int(c.rows);
  }
}

TEST(IconViewTest, InsetsByStyleRowSizeAndScreen) {
  struct Case {
    IconStyle style;
    SidebarRowSize rows;
    const char* screen;  // the "ui.backingScale" setting; null: unset (scale 2)
    EdgeInsets insets;
  };
  // Only a scale of exactly 2 selects the larger insets, so "3" expects the same set as "1" would.
  // "none" removes the main screen, which counts as scale 2. Styles without insets are tried at
  // scale 2 as well, to show that the screen does not matter to them.
  const Case cases[] = {
      {IconStyle::sidebarAdaptive, SidebarRowSize::medium, nullptr, {-2, -2, -2, -5}},
      {IconStyle::sidebarAdaptive, SidebarRowSize::medium, "1", {-1, -1, -1, -4}},
      {IconStyle::sidebarAdaptive, SidebarRowSize::small, "2", {-1, -1, -1, -3}},
      {IconStyle::sidebarAdaptive, SidebarRowSize::small, "3", {0, 0, 0, -2}},
      {IconStyle::sidebarAdaptive, SidebarRowSize::large, "2.0", {-3, -3, -3, -5}},
      {IconStyle::sidebarAdaptive, SidebarRowSize::large, "1", {-1, -1, -1, -3}},
      {IconStyle::sidebarAdaptive, SidebarRowSize::other, "2", {0, 0, 0, 0}},
      {IconStyle::sidebarAdaptive, SidebarRowSize::medium, "none", {-2, -2, -2, -5}},
      {IconStyle::formSmall, SidebarRowSize::medium, "2", {-1, -2, -1, -2}},
      {IconStyle::formLarge, SidebarRowSize::medium, "1", {0, -1, 0, -1}},
      {IconStyle::alert, SidebarRowSize::medium, "1", {0, 0, 0, 0}},
      {IconStyle::alert, SidebarRowSize::medium, "2", {0, 0, 0, 0}},
      {IconStyle::sidebarLarge, SidebarRowSize::large, "2", {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // A new platform for each row keeps one row's setting from reaching the next; a null entry
    // must see the setting unset.
    testing::TestPlatform tp;
    if (c.screen) tp.setSetting("ui.backingScale", c.screen);
    IconView view(std::nullopt, std::nullopt, c.style, false);
    view.sidebarRowSize = c.rows;
    EXPECT_EQ(view.iconInsets(), c.insets)
        << int(c.style) << "/" << int(c.rows) << "/" << (c.screen ? c.screen : "unset");
  }
}

TEST(IconViewTest, WhatTheBodyDraws) {
  testing::TestPlatform tp;
  Image picture(8, 8);
  Icon icon = Icon::forImage(picture);

  // Both sources are given, with different sizes, to show that the icon wins over the image.
  IconView both(icon, Image(4, 4), IconStyle::sidebarAdaptive, false);
  // Calling body without an argument stands for an icon that has not loaded yet.
  auto waiting = both.body();
  EXPECT_EQ(waiting.content.kind, Kind::placeholder);  // only the icon is drawn
  EXPECT_EQ(waiting.content.symbolName, "questionmark.square.dashed");
  EXPECT_EQ(waiting.content.symbolPadding, 7);
  EXPECT_EQ(waiting.content.frameSide, 24);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(waiting.padding, (EdgeInsets{-2, -2, -2, -5}));

  // The 8×8 source is scaled up, so the width checked below comes from the requested size and not
  // from the picture.
  auto loaded = both.body(both.loadIcon());
  EXPECT_EQ(loaded.content.kind, Kind::icon);
  EXPECT_TRUE(loaded.content.resizable && loaded.content.aspectFit);
  ASSERT_TRUE(loaded.content.picture);
  EXPECT_EQ(loaded.content.picture->width(), 48);  // 24 points at scale 2

  // A fixed size drops the frame and the insets, while the size asked of the icon service stays.
  IconView fixed(icon, std::nullopt, IconStyle::alert, true);
  auto f = fixed.body();
  EXPECT_EQ(f.content.frameSide, std::nullopt);
  EXPECT_EQ(f.content.descriptorSide, 64);  // the descriptor keeps the size
  EXPECT_EQ(f.padding, EdgeInsets{});

  IconView image(std::nullopt, picture, IconStyle::formMedium, false);
  auto i = image.body();
  EXPECT_EQ(i.content.kind, Kind::image);
  EXPECT_TRUE(i.content.resizable);
  EXPECT_EQ(i.content.frameSide, 24);
  IconView imageFixed(std::nullopt, picture, IconStyle::formMedium, true);
  EXPECT_FALSE(imageFixed.body().content.resizable);
  EXPECT_EQ(imageFixed.body().content.frameSide, std::nullopt);

  IconView empty(std::nullopt, std::nullopt, IconStyle::formMedium, false);
  EXPECT_EQ(empty.body().content.kind, Kind::nothing);
  // Insets follow the style even when there is nothing to draw.
  EXPECT_EQ(empty.body().padding, (EdgeInsets{-1, -2, -1, -2}));
}

// The setting is changed under a living platform, and each new call to Screen::main() must reflect
// it. A negative scale falls back to 2.0, whereas "none" leaves no main screen at all.
TEST(ScreenTest, BackingScaleFromTheSetting) {
  testing::TestPlatform tp;
  EXPECT_EQ(Screen::main()->backingScaleFactor(), 2.0);
  tp.setSetting("ui.backingScale", "1.5");
  EXPECT_EQ(Screen::main()->backingScaleFactor(), 1.5);
  tp.setSetting("ui.backingScale", "-1");
  EXPECT_EQ(Screen::main()->backingScaleFactor(), 2.0);
  tp.setSetting("ui.backingScale", "none");
  EXPECT_FALSE(Screen::main());
}

}  // namespace
}  // namespace platform::ui
