/*
 * Checks the value types of the settings extensions: search items with their localized texts,
 * sidebar rows, and the conversion between raw numbers and availability types. Whole maps and
 * lists are compared, so a setter that touched another localization or position would fail the
 * test.
 */
#include "platform/extensions/SettingsSearchItem.h"

#include <gtest/gtest.h>

#include "platform/extensions/AvailabilityType.h"
#include "platform/extensions/SidebarItem.h"

namespace {

using Settings::SettingsSearchItem;
using Text = SettingsSearchItem::LocalizedText;
using Keywords = std::vector<Text>;

TEST(SettingsSearchItemTest, EachSetterChangesOneLocalizationOnly) {
  auto item =
      SettingsSearchItem::make("Time zone", "en", "TimeZone", std::vector<std::string>{"zone", "clock"});
  EXPECT_EQ(item->title(), (Text{{"en", "Time zone"}}));
  EXPECT_EQ(item->anchor(), "TimeZone");
  EXPECT_EQ(item->keywords(), (Keywords{{{"en", "zone"}}, {{"en", "clock"}}}));

  // A later localization updates the same shared item.
  std::shared_ptr<SettingsSearchItem> alias = item;
  alias->setLocalized("Zeitzone", "de");
  alias->setLocalized("Zone", 0, "de");
  alias->setLocalized("time zone", "en");
  // Read through the first pointer although the changes went through the alias, so both must lead
  // to one object. The second "en" title replaced the first instead of joining it.
  EXPECT_EQ(item->title(), (Text{{"de", "Zeitzone"}, {"en", "time zone"}}));
  EXPECT_EQ(item->keywords(), (Keywords{{{"de", "Zone"}, {"en", "zone"}}, {{"en", "clock"}}}));

  // A position beyond the list grows it; the positions in between stay empty.
  item->setLocalized("Uhr", 3, "de");
  EXPECT_EQ(item->keywords(),
            (Keywords{{{"de", "Zone"}, {"en", "zone"}}, {{"en", "clock"}}, {}, {{"de", "Uhr"}}}));
}

TEST(SettingsSearchItemTest, WithoutAnchorOrKeywords) {
  // The empty localization is a key like any other.
  SettingsSearchItem item("Sound", "", std::nullopt, std::nullopt);
  EXPECT_EQ(item.title(), (Text{{"", "Sound"}}));
  EXPECT_FALSE(item.anchor());
  EXPECT_FALSE(item.keywords());
  EXPECT_EQ(item.description(), "SettingsSearchItem(anchor: nil, title: {\"\": \"Sound\"}, keywords: nil)");
  // The missing list is created and grown from 0 to 1; an empty keyword is stored as well.
  item.setLocalized("", 0, "fr");
  EXPECT_EQ(item.keywords(), (Keywords{{{"fr", ""}}}));

  // An empty list of keywords stays a list and does not turn into none.
  SettingsSearchItem empty("Sound", "en", "A", std::vector<std::string>{});
  EXPECT_EQ(empty.keywords(), Keywords{});
}

TEST(SidebarItemTest, ValuesAndIcons) {
  Settings::SidebarItem item("Living room", std::nullopt, "UUID-1", "com.example.room");
  EXPECT_EQ(item, Settings::SidebarItem("Living room", std::nullopt, "UUID-1", "com.example.room"));
  // An empty subtext is not equal to an absent one.
  EXPECT_NE(item, Settings::SidebarItem("Living room", "", "UUID-1", "com.example.room"));
  EXPECT_NE(item, Settings::SidebarItem("Living room", std::nullopt, "UUID-2", "com.example.room"));
  EXPECT_EQ(item.icon(), platform::ui::Icon::forContentType("com.example.room"));
  EXPECT_FALSE(Settings::SidebarItem(std::nullopt, std::nullopt, "U", "").icon());
  EXPECT_EQ(item.description(),
            "SidebarItem(uuid: UUID-1, name: \"Living room\", subtext: nil, icon: com.example.room)");

  EXPECT_EQ(Settings::availabilityType(3), Settings::AvailabilityType::hidden);
  EXPECT_EQ(Settings::rawValue(Settings::AvailabilityType::available), 1);
  // A number that names no type gives none here; SettingsService::received() is what turns that
  // into `unknown`.
  EXPECT_FALSE(Settings::availabilityType(4));
  EXPECT_FALSE(Settings::availabilityType(-1));
}

}  // namespace
