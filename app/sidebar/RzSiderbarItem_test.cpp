// Sidebar rows: where each presentation value comes from, adopting a pane, the account
// picture, identity, and rows for search hits.

#include "app/sidebar/RzSiderbarItem.h"

#include <gtest/gtest.h>

#include "app/center/RzCenter.h"
#include "app/testing/TestExtensionFixtures.h"
#include "app/testing/TestSidebarFixtures.h"

namespace mendrel {

namespace {

using namespace fixtures;
using platform::ui::FvIcon;
using platform::ui::IconStyle;
using platform::ui::Image;
using Settings::SidebarItem;

// Being one colour throughout, the picture can be checked after scaling at a single pixel: 10
// pixels drawn up to 128 still show that colour at (64, 64).
Image solid(int side, platform::ui::RGBA colour) {
  Image image(side, side);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) image.setPixel(x, y, colour);
  return image;
}

// The tests share a scripted platform and one host extension for personality panes. `tp` is
// declared before `host`, so the host is destroyed while the platform it was made with still
// exists.
class RzSiderbarItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installScripted(tp);
    host = std::make_shared<RzExtensionBundle>(
        makeExtension(tp, "/Library/Addonry/Extensions/Home.appex", "com.example.home"));
  }
  // Makes a pane that is no PersonalityBundle, so a row adopting it copies no item values and
  // reads label and sub-label from the pane on demand. Each call returns a new object, which
  // matters to equality: rows compare panes by pointer, not by content.
  std::shared_ptr<SettingsBundle> pane(const std::string& id, const std::string& label,
                                       std::optional<std::string> subLabel = std::nullopt) {
    auto b = std::make_shared<SettingsBundle>(id);
    b->iconLabel.set(label);
    b->iconSubLabel.set(subLabel);
    return b;
  }
  // Wraps the item in a pane of `of`, or of the fixture's host when that is null. A row adopts the
  // result only if its id equals the pane's identifier, which the tests spell as the host's
  // identifier, "*" and the item's uuid.
  std::shared_ptr<PersonalityBundle> personality(SidebarItem item,
                                                 std::shared_ptr<RzExtensionBundle> of = nullptr) {
    return PersonalityBundle::make(of ? of : host, std::move(item));
  }
  SidebarTestWindowSide tp;
  std::shared_ptr<RzExtensionBundle> host;
};

TEST_F(RzSiderbarItemTest, PresentationValuesTakeTheFirstSourcePresent) {
  auto tiff = solid(2, {1, 2, 3, 255}).encodeTIFF();
  ASSERT_TRUE(tiff);
  SidebarItem wide(std::string("Ana"), std::string("Organizer"), "U1", "com.example.person");
  wide.setFlexibleWidth(true);
  // Without a name, update() leaves `_label` empty and label() moves on to the pane. The empty
  // type has to come out as no identifier, since isIcon() would return an icon for one that is
  // present.
  SidebarItem nameless(std::nullopt, std::nullopt, "U2", "");

  struct Case {
    const char* what;
    // A function rather than a finished row, so that each row is built inside the loop, just
    // before its checks, and let go at the end of its turn.
    std::function<std::shared_ptr<RzSiderbarItem>()> make;
    std::string label;
    std::optional<std::string> subLabel;
    bool icon;
    std::optional<FvIcon> isIcon;
    bool flexibleWidth;
  } cases[] = {
      {"plain", [] { return RzSiderbarItem::make("com.example.a"); }, "com.example.a", std::nullopt, false,
       std::nullopt, false},
      {"own values",
       [] {
         auto row = RzSiderbarItem::make("com.example.a");
         row->_label = "Own";
         row->_subLabel = "Own sub";
         row->iconDqTypeIdentifier = "public.folder";
         row->_flexibleWidth = true;
         return row;
       },
       "Own", "Own sub", false, FvIcon::forContentType("public.folder"), true},
      {"pane",
       [&] {
         auto b = pane("com.example.a", "Pane", "Pane sub");
         // Reached only because the row has no `_isIcon`, type identifier, cached item or `_icon`;
         // isIcon() asks the pane last.
         b->isIcon.set(FvIcon::forContentType("public.pane"));
         return RzSiderbarItem::make("com.example.a", b);
       },
       "Pane", "Pane sub", false, FvIcon::forContentType("public.pane"), false},
      {"cached, named by bundle",
       [] {
         auto row = RzSiderbarItem::make("com.example.a");
         // With no icon data and no content type, isIcon() falls through to the bundle identifier.
         // The width comes from the cached item too, which flexibleWidth() asks before anything
         // else.
         row->_cachedItem = CachedSidebarItem{.label = "Cached",
                                              .subLabel = "Cached sub",
                                              .bundleIdentifier = "com.example.a",
                                              .flexibleWidth = true};
         return row;
       },
       "Cached", "Cached sub", false, FvIcon::forBundle("com.example.a", std::nullopt), true},
      {"cached, named by content type",
       [] {
         auto row = RzSiderbarItem::make("com.example.a");
         row->_cachedItem = CachedSidebarItem{.label = "Cached", .iconDqTypeIdentifier = "public.cached"};
         return row;
       },
       "Cached", std::nullopt, false, FvIcon::forContentType("public.cached"), false},
      {"cached picture",
       [&] {
         auto row = RzSiderbarItem::make("com.example.a");
         // The data decodes, so icon() returns the picture and isIcon() returns none although a
         // bundle identifier is there to build an icon from. A cached row thus offers the one or
         // the other, not both.
         row->_cachedItem =
             CachedSidebarItem{.label = "Cached", .bundleIdentifier = "com.example.a", .iconData = tiff};
         return row;
       },
       "Cached", std::nullopt, true, std::nullopt, false},
      {"cached picture that does not decode",
       [] {
         auto row = RzSiderbarItem::make("com.example.a");
         // Two bytes that are no image: cachedImage() gives none, so isIcon() goes on to the
         // bundle identifier instead of leaving the row without any icon.
         row->_cachedItem = CachedSidebarItem{.label = "Cached",
                                              .bundleIdentifier = "com.example.a",
                                              .iconData = std::vector<uint8_t>{'n', 'o'}};
         return row;
       },
       "Cached", std::nullopt, false, FvIcon::forBundle("com.example.a", std::nullopt), false},
      {"pane assigned directly over a cached item",
       [&] {
         auto row = RzSiderbarItem::make("com.example.a");
         row->_cachedItem = CachedSidebarItem{
             .label = "Cached", .iconDqTypeIdentifier = "public.cached", .flexibleWidth = true};
         // Bypasses insert(), so the two sources mix: label() asks the pane before the cached item
         // and gives "Pane", while isIcon() and flexibleWidth() ask the cached item first and
         // still give its values.
         row->bundle = pane("com.example.a", "Pane");
         return row;
       },
       "Pane", std::nullopt, false, FvIcon::forContentType("public.cached"), true},
      {"pane adopted over a cached item",
       [&] {
         auto row = RzSiderbarItem::make("com.example.a");
         row->_cachedItem = CachedSidebarItem{.label = "Cached", .flexibleWidth = true};
         // insert() drops the cached item, so the width falls back from the cached true to the
         // row's own `_flexibleWidth`, false.
         row->insert(pane("com.example.a", "Pane"));
         return row;
       },
       "Pane", std::nullopt, false, std::nullopt, false},
      {"personality row", [&] { return RzSiderbarItem::make("com.example.home*U1", personality(wide)); },
       "Ana", "Organizer", false, FvIcon::forContentType("com.example.person"), true},
      {"personality row without a name",
       [&] {
         auto p = personality(nameless);
         p->iconLabel.set("Host label");
         return RzSiderbarItem::make("com.example.home*U2", p);
       },
       "Host label", std::nullopt, false, std::nullopt, false},
      {"disabled pane",
       [&] {
         auto b = pane("com.example.a", "Pane");
         // The disabled state only triggers a change announcement; none of the presentation values
         // depends on it.
         b->isDisabled.set(true);
         return RzSiderbarItem::make("com.example.a", b);
       },
       "Pane", std::nullopt, false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto row = c.make();
    // Runs what subscribe() has queued on the main executor, so the expected values must hold
    // after those deliveries as well as right after the row is made.
    tp.runtime().runUntilIdle();
    EXPECT_EQ(row->label(), c.label) << c.what;
    EXPECT_EQ(row->subLabel(), c.subLabel) << c.what;
    EXPECT_EQ(row->icon().has_value(), c.icon) << c.what;
    EXPECT_EQ(row->isIcon(), c.isIcon)
        << c.what << ": " << (row->isIcon() ? row->isIcon()->description() : "none");
    EXPECT_EQ(row->flexibleWidth(), c.flexibleWidth) << c.what;
  }
}

TEST_F(RzSiderbarItemTest, AdoptingAPaneFollowsItOnTheMainQueue) {
  auto first = pane("com.example.a", "First");
  auto row = RzSiderbarItem::make("com.example.a");
  row->_cachedItem = CachedSidebarItem{.label = "Cached"};
  int changes = 0;
  auto counter = row->objectWillChange.sink([&](auto&) { ++changes; });

  // The identifier is checked before objectWillChange is sent and before the cached item is
  // dropped, so a refused pane leaves the row untouched and silent.
  EXPECT_FALSE(row->insert(pane("com.example.b", "Other")));
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(row->_cachedItem);
  EXPECT_TRUE(row->insert(first));
  EXPECT_FALSE(row->_cachedItem);
  EXPECT_TRUE(row->insert(pane("com.example.a", "Second")));
  EXPECT_EQ(row->bundle, first) << "a row adopts a pane once";
  // insert() announces a change itself, and the new subscriptions may have deliveries waiting.
  // Both are flushed before the counter restarts, so that it counts only the edits below.
  tp.runtime().runUntilIdle();
  changes = 0;

  first->iconLabel.set("Renamed");
  EXPECT_EQ(changes, 0) << "delivered on the main queue";
  tp.runtime().runUntilIdle();
  EXPECT_EQ(changes, 1);
  // The count goes from 1 to 3: removeDuplicates() swallows the repeated label, the sub-label and
  // the disabled state add one each, and `isIcon` has no subscription.
  first->iconLabel.set("Renamed");  // a repeat is no change
  first->iconSubLabel.set("Sub");
  first->isDisabled.set(true);
  first->isIcon.set(FvIcon::forContentType("public.x"));  // not observed
  tp.runtime().runUntilIdle();
  EXPECT_EQ(changes, 3);
  EXPECT_EQ(row->label(), "Renamed");

  // A personality pane's later items are applied.
  auto p = personality(SidebarItem(std::string("Ana"), std::nullopt, "U1", ""));
  // Adopting the pane applies its item at once, so "Ana" is already copied into `_label`. A later
  // item changes that copy only when its delivery runs, whereas a plain pane's new label is
  // visible as soon as label() is called.
  auto personalRow = RzSiderbarItem::make("com.example.home*U1", p);
  // The last argument is the badge count. Zero would become none in update(), so a nonzero number
  // is needed to see the badge arrive.
  SidebarItem renamed(std::string("Ben"), std::string("Guest"), "U1", "public.person", 3);
  p->update(renamed);
  EXPECT_EQ(personalRow->label(), "Ana");
  tp.runtime().runUntilIdle();
  EXPECT_EQ(personalRow->label(), "Ben");
  EXPECT_EQ(personalRow->subLabel(), "Guest");
  EXPECT_EQ(personalRow->badgeCount, 3);
  EXPECT_EQ(personalRow->iconDqTypeIdentifier, "public.person");

  // The subscriptions hold the row weakly: deliveries for a row that is gone, one queued
  // while it lived and one made after, change nothing that is still alive.
  int otherChanges = 0;
  auto otherCounter = personalRow->objectWillChange.sink([&](auto&) { ++otherChanges; });
  std::weak_ptr<RzSiderbarItem> gone = row;
  // Leaves one delivery waiting on the main executor while the row is still alive; the row is
  // released before it runs, so the handler's weak pointer must fail to lock.
  first->iconLabel.set("Queued");
  counter.cancel();
  // This is the last strong reference. If a subscription captured the row strongly, the row would
  // own the subscription and the subscription the row, and `gone` would not expire.
  row.reset();
  EXPECT_TRUE(gone.expired());
  first->iconLabel.set("After");
  tp.runtime().runUntilIdle();
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(otherChanges, 0) << "the label change reaches no row";
  EXPECT_EQ(personalRow->label(), "Ben");
  EXPECT_EQ(first->iconLabel.get(), "After");
}

TEST_F(RzSiderbarItemTest, FollowUpRowsAskTheFollowUpService) {
  const std::string followUpHost = "com.velmora.FollowUpSettings.FollowUpSettingsExtension";
  auto hostPane = std::make_shared<RzExtensionBundle>(
      makeExtension(tp, "/System/Library/Addonry/Extensions/FollowUp.appex", followUpHost));
  // These settings must be in place before the rows are made, because insert() asks the service
  // once, while adopting the pane. A1 is a single action, L1 leads through its extension to "F-1",
  // and L2 names an extension that has no identifier.
  tp.setSetting("followup.singleAction.A1", "on");
  tp.setSetting("followup.extension.L1", "com.example.load");
  tp.setSetting("followup.identifier.com.example.load", "F-1");
  tp.setSetting("followup.extension.L2", "com.example.nothing");

  auto action = RzSiderbarItem::make(
      followUpHost + "*A1", personality(SidebarItem(std::nullopt, std::nullopt, "A1", ""), hostPane));
  EXPECT_TRUE(action->followUpAction);
  EXPECT_EQ(action->followUpDirectLoadID, std::nullopt);

  auto load = RzSiderbarItem::make(followUpHost + "*L1",
                                   personality(SidebarItem(std::nullopt, std::nullopt, "L1", ""), hostPane));
  EXPECT_FALSE(load->followUpAction);
  EXPECT_EQ(load->followUpDirectLoadID, "F-1");
  // The line is logged before update() applies the item, so the description in it shows the row as
  // it was before adoption.
  EXPECT_TRUE(tp.log().contains(followUpHost +
                                "*L1 followUpAction: false followUpDirectLoadID: Optional(\"F-1\") `" +
                                followUpHost + "*L1` <no label> () Anchor: nil"));

  // An extension without a follow-up identifier clears the one held.
  auto none = RzSiderbarItem::make(followUpHost + "*L2");
  // Made without a pane so that an old value can be planted first. L2 has to name an extension,
  // since insert() assigns the identifier, here none, only when there is one to load.
  none->followUpDirectLoadID = "old";
  none->insert(personality(SidebarItem(std::nullopt, std::nullopt, "L2", ""), hostPane));
  EXPECT_EQ(none->followUpDirectLoadID, std::nullopt);

  // Only personality panes are asked.
  auto plain = RzSiderbarItem::make(followUpHost, hostPane);
  // The id has the follow-up prefix, but the host pane is no PersonalityBundle and so has no item
  // whose uuid could be asked about; the defaults stay.
  EXPECT_FALSE(plain->followUpAction);
  EXPECT_EQ(plain->followUpDirectLoadID, std::nullopt);
}

TEST_F(RzSiderbarItemTest, TheAccountPictureIsDrawnOnceAtEachStylesSize) {
  // At scale 2 the 38-point drawing has 76 pixels and a fresh 64-point one has 128, so the pixel
  // width tells which of the two was returned.
  tp.setSetting("ui.backingScale", "2");
  auto row = RzSiderbarItem::make("com.velmora.mendrel.VelmoraIDSettings");
  EXPECT_FALSE(row->velmoraIDImage(IconStyle::sidebarAdaptive)) << "no picture yet";
  SidebarItem account(std::string("Me"), std::nullopt, "me", "");
  account.setImage(solid(10, {200, 10, 10, 255}));
  row->update(account);

  struct Case {
    IconStyle style;
    double points;
  } cases[] = {
      {IconStyle::sidebarAdaptive, 38}, {IconStyle::sidebarLarge, 32}, {IconStyle::sidebarMedium, 24},
      {IconStyle::sidebarSmall, 16},    {IconStyle::alert, 64},        {IconStyle::formLarge, 32},
      {IconStyle::formMedium, 24},      {IconStyle::formSmall, 16},
  };
  // Before the kept drawing exists, other styles are drawn afresh and not kept.
  auto fresh = row->velmoraIDImage(IconStyle::alert);
  ASSERT_TRUE(fresh);
  // This check has to come before the first sidebarAdaptive call. Once a drawing is kept, the
  // alert style returns a copy of it, 76 pixels wide instead of 128.
  EXPECT_EQ(fresh->width(), 128);
  EXPECT_EQ(fresh->pixel(64, 64), (platform::ui::RGBA{200, 10, 10, 255}));
  EXPECT_FALSE(row->_cachedVelmoraIDImage);

  auto adaptive = row->velmoraIDImage(IconStyle::sidebarAdaptive);
  ASSERT_TRUE(adaptive);
  auto kept = row->_cachedVelmoraIDImage;
  ASSERT_TRUE(kept);
  for (const Case& c : cases) {
    auto picture = row->velmoraIDImage(c.style);
    ASSERT_TRUE(picture);
    EXPECT_DOUBLE_EQ(picture->width() / picture->scale(), c.points) << int(c.style);
    // Only the scale changes between styles: 76 pixels at 64 points give 1.1875, and at 16 points
    // 4.75. The pointer comparison that follows shows that resizing works on a copy and leaves the
    // kept drawing in place.
    EXPECT_EQ(picture->width(), 76) << int(c.style) << ": the kept drawing, not drawn again";
    EXPECT_EQ(row->_cachedVelmoraIDImage, kept) << int(c.style);
  }
  // The same account again still clears the drawing: update() does not compare pictures.
  row->update(account);
  EXPECT_FALSE(row->_cachedVelmoraIDImage) << "a new item draws again";
}

TEST_F(RzSiderbarItemTest, IdentityDescriptionAndIdentifierParts) {
  struct Id {
    const char* id;
    std::optional<std::string> personalityUUID;
    bool isVelmoraID;
  } ids[] = {
      {"com.example.host*UUID*more", "UUID", false},
      {"com.example.host*UUID", "UUID", false},
      {"com.example.host", std::nullopt, false},
      {"com.example.host*", "", false},
      {"com.velmora.mendrel.VelmoraIDSettings", std::nullopt, true},
      {"com.velmora.mendrel.VelmoraIDSettings.extension*U", "U", true},
      {"com.velmora.mendrel.VelmoraIDSettings:scene", std::nullopt, false},
  };
  for (const Id& c : ids) {
    auto row = RzSiderbarItem::make(c.id);
    EXPECT_EQ(row->personalityUUID(), c.personalityUUID) << c.id;
    // The second call returns the remembered answer. A separate flag records that the work is
    // done, because none is itself a valid answer, as for an id without "*".
    EXPECT_EQ(row->personalityUUID(), c.personalityUUID) << c.id << " again";
    EXPECT_EQ(row->isVelmoraID, c.isVelmoraID) << c.id;
  }

  auto bare = RzSiderbarItem::make("com.example.a");
  // The description prints `_label` itself, not label(), which would have fallen back to the id
  // here.
  EXPECT_EQ(bare->description(), "`com.example.a` <no label> () Anchor: nil");
  auto full = RzSiderbarItem::make("com.example.a", nullptr, "anchor");
  full->_label = "A";
  full->_subLabel = "B";
  EXPECT_EQ(full->description(), "`com.example.a` A (B) Anchor: Optional(\"anchor\")");

  auto b = pane("com.example.a", "Pane");
  auto one = RzSiderbarItem::make("com.example.a", b);
  auto two = RzSiderbarItem::make("com.example.a", b);
  two->badgeCount = 4;
  two->_icon = solid(1, {});
  EXPECT_TRUE(*one == *two) << "badges and icons do not count";
  EXPECT_EQ(one->hash(), two->hash());
  auto other = RzSiderbarItem::make("com.example.a", pane("com.example.a", "Pane"));
  EXPECT_FALSE(*one == *other) << "another pane object";
  EXPECT_FALSE(*one == *RzSiderbarItem::make("com.example.a")) << "a pane and none";

  // Sub-labels: the row's own, the pane's, the cached item's, as each row shows it.
  auto sub = pane("com.example.a", "Pane", "Pane sub");
  auto plain = RzSiderbarItem::make("com.example.a", sub);
  auto ownSub = [&](std::optional<std::string> text) {
    auto row = RzSiderbarItem::make("com.example.a", sub);
    row->_subLabel = std::move(text);
    return row;
  };
  // Neither row has a sub-label or cached item of its own, so equality is settled without reading
  // the pane's sub-label. The next comparisons leave that shortcut because one side has its own
  // text.
  EXPECT_TRUE(*plain == *RzSiderbarItem::make("com.example.a", sub));
  EXPECT_TRUE(*plain == *ownSub("Pane sub")) << "its own sub-label, the same as the pane's";
  EXPECT_FALSE(*plain == *ownSub("Other")) << "its own sub-label";
  EXPECT_FALSE(*ownSub("Other") == *plain);
  auto cachedOnly = RzSiderbarItem::make("com.example.a");
  cachedOnly->bundle = b;  // assigned directly: the cached item stays
  // Pane, id and label match those of `one`, so only the cached sub-label can tell the rows apart.
  // The shortcut must therefore look at cached items too, and on both sides, hence the check in
  // each direction.
  cachedOnly->_cachedItem = CachedSidebarItem{.label = "Pane", .subLabel = "Cached sub"};
  EXPECT_FALSE(*one == *cachedOnly) << "the pane has no sub-label: the cached item's shows";
  EXPECT_FALSE(*cachedOnly == *one);
}

TEST_F(RzSiderbarItemTest, SearchHitRows) {
  auto b = pane("com.example.a", "Pane");
  auto anchored =
      RzSiderbarItem::make(QxItem{"com.example.a*wifi", "wifi", "Wi-Fi", std::nullopt, std::nullopt}, b);
  ASSERT_TRUE(anchored);
  // The id is built from the pane's identifier, the anchor and the title; the hit's own id,
  // "com.example.a*wifi", is not used when a pane is given.
  EXPECT_EQ(anchored->id, "com.example.a&wifi&Wi-Fi");
  EXPECT_EQ(anchored->label(), "Wi-Fi");
  EXPECT_EQ(anchored->searchAnchor, "wifi");
  EXPECT_EQ(anchored->subLabel(), std::nullopt);
  auto plain =
      RzSiderbarItem::make(QxItem{"com.example.a", std::nullopt, "Pane", std::nullopt, std::nullopt}, b);
  EXPECT_EQ(plain->id, "com.example.a");

  // Registers the pane under the path of the URLs below, where a hit without a pane looks it up.
  RzCenter::shared().rzBundleMap["com.example.a"] = b;
  auto byURL = RzSiderbarItem::make(
      QxItem{"x-velmora.mendrel:com.example.a", std::nullopt, "Found", std::nullopt, "public.thumb"},
      nullptr);
  ASSERT_TRUE(byURL);
  // The row keeps the whole URL as its id, which differs from the pane's identifier. insert()
  // would refuse such a pane, so make() assigns it directly.
  EXPECT_EQ(byURL->id, "x-velmora.mendrel:com.example.a");
  EXPECT_EQ(byURL->bundle, b);
  EXPECT_EQ(byURL->iconDqTypeIdentifier, "public.thumb");
  auto preferBundleThumb = RzSiderbarItem::make(
      QxItem{"x-velmora.mendrel:com.example.a", std::nullopt, "Found", "com.example.thumb", "public.thumb"},
      nullptr);
  EXPECT_EQ(preferBundleThumb->iconDqTypeIdentifier, "com.example.thumb");
  EXPECT_FALSE(
      RzSiderbarItem::make(QxItem{"x-velmora.mendrel:com.example.none", std::nullopt, "T"}, nullptr));
  EXPECT_FALSE(RzSiderbarItem::make(QxItem{"not a url", std::nullopt, "T"}, nullptr));

  // From the parts the matching made: the same row.
  auto fromParts = RzSiderbarItem::makeHitRow("com.example.a&wifi&Wi-Fi", "wifi", "Wi-Fi", b);
  EXPECT_TRUE(*fromParts == *anchored);
  EXPECT_EQ(fromParts->iconDqTypeIdentifier, std::nullopt);
  EXPECT_FALSE(fromParts->isVelmoraID);
  // A missing pane is accepted here, unlike in make() for a hit, and the account flag is worked
  // out from the id alone.
  EXPECT_TRUE(RzSiderbarItem::makeHitRow("com.velmora.mendrel.VelmoraIDSettings", std::nullopt, "A", nullptr)->isVelmoraID);
  // A row's own label is compared as the label its pane gives.
  auto ownLabel = RzSiderbarItem::make("com.example.a", b);
  ownLabel->_label = "Pane";
  EXPECT_TRUE(*ownLabel == *RzSiderbarItem::make("com.example.a", b));
  // Both rows carry labels, which are compared directly. The ids are equal, so "Wi-Fi" against
  // "WiFi" is the only difference.
  EXPECT_FALSE(*fromParts == *RzSiderbarItem::makeHitRow("com.example.a&wifi&Wi-Fi", "wifi", "WiFi", b));
}

}  // namespace

}  // namespace mendrel
