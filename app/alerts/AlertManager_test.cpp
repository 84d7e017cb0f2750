/*
 * Drives the shared alert manager through its show overloads and checks the texts it ends up with
 * and how often its subscribers hear about them. Each test builds a TestWindowSide before it asks
 * for the shared manager. The first test follows the choice of the description; the second counts
 * announcements for an equal and for a changed call.
 */
#include "app/alerts/AlertManager.h"

#include <gtest/gtest.h>

#include "app/panes/RzBundle.h"
#include "app/testing/TestWindowSide.h"
#include "platform/testing/TestPlatform.h"

namespace mendrel {

namespace {

using platform::testing::TestPlatform;
using platform::ui::Text;

struct Counts {
  int presented = 0, title = 0, description = 0;
};

// Counts the changes each field announces (the first delivery is the current value).
struct Watch {
  explicit Watch(AlertManager& a)
      : p(a.isPresentedPublisher().sink([this](bool) { ++counts.presented; })),
        t(a.titlePublisher().sink([this](const Text&) { ++counts.title; })),
        d(a.descriptionPublisher().sink([this](const std::optional<Text>&) { ++counts.description; })) {
    // Subscribing has already counted one delivery per field, so the counts restart at zero here.
    counts = {};
  }
  // Declared before the subscriptions: their sinks write to it while the constructor is still
  // initializing them.
  Counts counts;
  platform::observe::Cancellable p, t, d;
};

TEST(AlertManagerTest, ShowPicksTheDescription) {
  TestWindowSide tp;
  auto& alert = AlertManager::shared();
  EXPECT_FALSE(alert.isPresented());
  EXPECT_EQ(alert.title(), Text());
  EXPECT_EQ(alert.description(), std::nullopt);

  auto bundle = std::make_shared<SettingsBundle>("p");  // icon label "???"
  alert.show(bundle, Text::localized("Preferences Error"), std::nullopt);
  // A pane without a given description yields a generic text that carries the pane's icon label.
  EXPECT_EQ(alert.description(), Text::localized("CouldNotLoad %@", {"???"}));
  EXPECT_TRUE(alert.isPresented());

  alert.show(bundle, Text::verbatim("T"), Text::verbatim("given"));
  EXPECT_EQ(alert.description(), Text::verbatim("given"));

  alert.show(nullptr, Text::verbatim("T"), std::nullopt);
  // With neither pane nor description there is nothing to name, so the previous text must be gone.
  EXPECT_EQ(alert.description(), std::nullopt);

  alert.show(platform::Error("d", 1, "it broke"));
  EXPECT_EQ(alert.title(), Text::localized("Preferences Error"));
  EXPECT_EQ(alert.description(), Text::verbatim("it broke"));
  alert.show(std::nullopt);
  EXPECT_EQ(alert.description(), std::nullopt);
}

TEST(AlertManagerTest, OnlyChangesAreAnnounced) {
  TestWindowSide tp;
  auto& alert = AlertManager::shared();
  alert.show(nullptr, Text::verbatim("T"), Text::verbatim("D"));
  Watch watch(alert);
  int willChange = 0;
  auto w = alert.objectWillChange.sink([&](auto) { ++willChange; });
  // The alert is still presented from the first call, so all three fields are equal to what is
  // stored.
  alert.show(nullptr, Text::verbatim("T"), Text::verbatim("D"));
  EXPECT_EQ(watch.counts.presented + watch.counts.title + watch.counts.description, 0);
  EXPECT_EQ(willChange, 0);
  alert.show(nullptr, Text::verbatim("T2"), Text::verbatim("D"));
  EXPECT_EQ(watch.counts.title, 1);
  EXPECT_EQ(watch.counts.description, 0);
  EXPECT_EQ(watch.counts.presented, 0);
  // One changed field out of three makes one objectWillChange.
  EXPECT_EQ(willChange, 1);
}

}  // namespace

}  // namespace mendrel
