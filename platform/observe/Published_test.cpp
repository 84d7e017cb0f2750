/*
 * Checks what a property's subscribers receive and what reading the property returns at that
 * moment, for plain sets, for an owner's objectWillChange and for a set made inside a delivery.
 * The subscribers record into local vectors, which can be compared right after a set because
 * delivery is synchronous.
 */
#include "platform/observe/Published.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/testing/TestPlatform.h"

using namespace platform::observe;
using platform::testing::TestPlatform;

namespace {

TEST(Published, SubscriberSeesTheOldValueWhileTheNewOneIsDelivered) {
  TestPlatform tp;
  Published<std::string> title("old");
  std::vector<std::pair<std::string, std::string>> seen;  // (delivered, read back)
  auto c = title.sink([&](const std::string& v) { seen.emplace_back(v, title.get()); });
  title = "new";
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"old", "old"}, {"new", "old"}}));
  EXPECT_EQ(*title, "new");
}

TEST(Published, NewSubscriberGetsTheCurrentValueFirstAndEqualValuesAreDelivered) {
  TestPlatform tp;
  Published<int> count(1);
  count.set(5);
  std::vector<int> seen;
  auto c = count.sink([&](int v) { seen.push_back(v); });
  EXPECT_EQ(seen, std::vector<int>{5});  // at once, inside sink()
  count.set(5);
  count.set(5);
  count.set(6);
  EXPECT_EQ(seen, (std::vector<int>{5, 5, 5, 6}));
}

// The base, with its objectWillChange, is constructed before the members, so `*this` can be handed
// to them here.
struct Entry : ObservableObject {
  Published<bool> isDisabled{*this, false};
  Published<std::string> iconLabel{*this, "none"};
};

TEST(Published, OwnerAnnouncesTheChangeBeforeTheProperty) {
  TestPlatform tp;
  Entry entry;
  std::vector<std::string> events;
  auto will = entry.objectWillChange.sink(
      [&] { events.push_back("will:" + *entry.iconLabel + "/" + (*entry.isDisabled ? "1" : "0")); });
  auto label = entry.iconLabel.publisher().dropFirst().sink(
      [&](const std::string& v) { events.push_back("label:" + v); });
  entry.iconLabel = "Wi-Fi";
  entry.isDisabled = true;
  // The first announcement reads the label before it is stored, hence "none". The second finds
  // "Wi-Fi" stored, and isDisabled has no subscriber of its own to add an event.
  EXPECT_EQ(events, (std::vector<std::string>{"will:none/0", "label:Wi-Fi", "will:Wi-Fi/0"}));
}

// A subscriber that sets the property again while a set is being delivered: the later
// set wins everywhere, so no subscriber is left holding a value the property lost.
TEST(Published, SetDuringDeliverySupersedesTheOuterSet) {
  TestPlatform tp;
  Published<int> level(0);
  std::vector<int> first, second, joined;
  Cancellable late;
  auto a = level.sink([&](int v) {
    first.push_back(v);
    // Runs inside set(1): 2 goes to both subscribers first, and when the outer delivery resumes,
    // `second` is not given 1.
    if (v == 1) level.set(2);
  });
  auto b = level.sink([&](int v) {
    second.push_back(v);
    if (v == 2 && !late.isActive()) late = level.sink([&](int w) { joined.push_back(w); });
  });
  level.set(1);
  EXPECT_EQ(first, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(second, (std::vector<int>{0, 2}));
  EXPECT_EQ(joined, std::vector<int>{2});  // the value being set, once
  // The outer set finds version 3 instead of its own 2, so it leaves the stored 2 alone.
  EXPECT_EQ(*level, 2);
  level.set(3);
  EXPECT_EQ(second.back(), 3);
  EXPECT_EQ(joined.back(), 3);
}

}  // namespace
