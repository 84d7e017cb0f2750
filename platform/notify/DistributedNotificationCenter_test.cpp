/*
 * Exercises the notification centre from registration to delivery on a test platform. The tests
 * cover posts from a forked child, damaged and refused messages, and the release of an observation
 * while its handler runs. Handlers append to local vectors or set flags, and the test drives the
 * runtime until these show the delivery. Each test makes its platform first, because
 * `defaultCenter` looks up the centre of the installed one.
 */
#include "platform/notify/DistributedNotificationCenter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "platform/notify/internal/PostedMessages.h"
#include "platform/testing/TestPlatform.h"

namespace {

using platform::notify::DistributedNotificationCenter;
using platform::plist::Array;
using platform::plist::Dictionary;
using platform::plist::Value;
using platform::testing::TestPlatform;
using Note = DistributedNotificationCenter::Notification;

// Spells out a missing dictionary, so that a post without user information cannot be mistaken for
// one with an empty dictionary.
std::string text(const Note& n) {
  if (!n.userInfo) return n.name + " (no info)";
  return n.name + " " + Value(*n.userInfo).description();
}

TEST(DistributedNotificationCenterTest, PostsOfAnotherProcessReachObserversInOrderWithTheirInfo) {
  TestPlatform tp;
  tp.setSetting("session.id", "s-2");
  auto& center = DistributedNotificationCenter::defaultCenter();
  // Declared before the observations and therefore destroyed after them, as the handlers hold
  // references to these vectors.
  std::vector<std::string> onMain, onPool, released;
  auto queued = center.addObserver("com.example.changed", &tp.runtime().mainExecutor(),
                                   [&](const Note& n) { onMain.push_back(text(n)); });
  auto unqueued = center.addObserver("com.example.changed", nullptr, [&](const Note& n) {
    EXPECT_FALSE(tp.runtime().mainExecutor().isCurrent());
    onPool.push_back(text(n));
  });
  auto gone =
      center.addObserver("com.example.changed", nullptr, [&](const Note& n) { released.push_back(text(n)); });
  ASSERT_TRUE(queued.isActive() && unqueued.isActive() && gone.isActive());
  // Released before anything is posted, so its vector has to stay empty to the end.
  gone.reset();

  // Each failing post ends the child with its own exit code, which tells them apart when the check
  // for 0 fails.
  int pid = platform::testing::forkChild(tp, [] {
    auto& c = DistributedNotificationCenter::defaultCenter();
    // Nobody observes this name, so it must not turn up in any of the vectors.
    if (c.post("com.example.other", Dictionary{{"k", "x"}})) return 1;
    if (c.post("com.example.changed", Dictionary{{"Types", Array{Value("a"), Value("b")}}})) return 2;
    if (c.post("com.example.changed")) return 3;
    return 0;
  });
  ASSERT_EQ(platform::testing::waitChild(pid), 0);
  ASSERT_TRUE(tp.runtime().runUntil([&] { return onMain.size() == 2 && onPool.size() == 2; }));
  // The condition above is met as soon as both vectors hold two entries; running on until idle
  // lets a surplus or misdirected delivery show up before the comparison.
  tp.runtime().runUntilIdle();
  const std::vector<std::string> expected{R"(com.example.changed {"Types" = ("a", "b")})",
                                          "com.example.changed (no info)"};
  EXPECT_EQ(onMain, expected);
  EXPECT_EQ(onPool, expected);
  EXPECT_TRUE(released.empty());
}

TEST(DistributedNotificationCenterTest, ADamagedMessageIsSkippedAndBadPostsAreErrors) {
  TestPlatform tp;
  auto& center = DistributedNotificationCenter::defaultCenter();
  std::vector<std::string> got;
  auto observer =
      center.addObserver("n", &tp.runtime().mainExecutor(), [&](const Note& n) { got.push_back(text(n)); });
  // Post 1 carries bytes that are no message of this centre; post 2 is sound.
  const std::string garbage = "not a property list";
  // Goes around `post` to store bytes it would never write, so the name needs the "distributed:"
  // prefix that the centre otherwise adds.
  ASSERT_EQ(platform::notify::internal::postMessage(
                "distributed:n", std::span(reinterpret_cast<const uint8_t*>(garbage.data()), garbage.size())),
            0u);
  // `post` returns an optional error, so false means success here and true means a refusal further
  // down.
  ASSERT_FALSE(center.post("n", Dictionary{{"k", int64_t(1)}}));
  ASSERT_TRUE(tp.runtime().runUntil([&] { return !got.empty(); }));
  // An exact match shows both that the garbage never reached the handler and that it did not hold
  // up the post behind it.
  EXPECT_EQ(got, std::vector<std::string>{R"(n {"k" = 1})"});

  EXPECT_TRUE(center.post(""));
  // The string alone fills the largest message allowed, so the name and the property list around
  // it push the whole over the limit.
  std::string huge(platform::notify::internal::kMaxMessageSize, 'x');
  auto error = center.post("n", Dictionary{{"k", huge}});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, platform::notify::kDistributedErrorDomain);
}

// Released from inside its own handler, an observation stops at once; released from
// another thread, it waits for the handler that runs.
TEST(DistributedNotificationCenterTest, ReleasingAnObservationWaitsForItsRunningHandlerButNotForItself) {
  {
    TestPlatform tp;
    auto& center = DistributedNotificationCenter::defaultCenter();
    std::vector<std::string> got;
    // Created empty first, so that the handler can capture it by reference and release it from
    // inside.
    DistributedNotificationCenter::Observation observer;
    observer = center.addObserver("n", nullptr, [&](const Note& n) {
      got.push_back(text(n));
      observer.reset();
    });
    ASSERT_TRUE(observer.isActive());
    ASSERT_FALSE(center.post("n", Dictionary{{"k", int64_t(1)}}));
    // Both posts are made before the runtime is driven. The handler releases the observation at
    // the first, so the second must never arrive.
    ASSERT_FALSE(center.post("n", Dictionary{{"k", int64_t(2)}}));
    ASSERT_TRUE(tp.runtime().runUntil([&] { return !got.empty(); }));
    tp.runtime().runUntilIdle();
    EXPECT_EQ(got, std::vector<std::string>{R"(n {"k" = 1})"});
    EXPECT_FALSE(observer.isActive());
  }
  {
    // Needs real threads: the handler has to be running on one while this thread releases the
    // observation.
    TestPlatform tp({.threadedRuntime = true});
    auto& center = DistributedNotificationCenter::defaultCenter();
    std::atomic<bool> entered{false}, finished{false};
    auto observer = center.addObserver("n", nullptr, [&](const Note&) {
      entered = true;
      // Keeps the handler busy well past the moment `entered` is set, so a `reset` that did not
      // wait would find `finished` still false.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      finished = true;
    });
    ASSERT_FALSE(center.post("n"));
    // The time limit turns a delivery that never comes into a failed assertion instead of a
    // hanging test.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!entered && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(entered);
    observer.reset();
    EXPECT_TRUE(finished);
  }
}

}  // namespace
