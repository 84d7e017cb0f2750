/*
 * Checks which handlers a post reaches: by name and sender, after the different ways of removal,
 * and when one handler removes another during the post. Handlers record their calls in local
 * variables, and the outcome can be read right after the post returns, with no waiting.
 */
#include "platform/notify/NotificationCenter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing/TestPlatform.h"

namespace {

using platform::notify::NotificationCenter;

TEST(NotificationCenterTest, DeliversByNameAndSender) {
  platform::testing::TestPlatform tp;
  NotificationCenter& center = NotificationCenter::defaultCenter();
  int senderA = 0, senderB = 0;
  std::vector<std::string> got;
  auto anySender = center.observe("n", nullptr, [&](const NotificationCenter::Notification& n) {
    got.push_back("any:" + std::to_string(std::any_cast<int>(n.userInfo.at("k"))));
  });
  auto onlyA = center.observe("n", &senderA, [&](const auto&) { got.push_back("a"); });
  auto otherName = center.observe("m", nullptr, [&](const auto&) { got.push_back("m"); });

  center.post("n", &senderA, {{"k", 1}});
  center.post("n", &senderB, {{"k", 2}});
  // The first post comes from senderA and reaches both "n" handlers in registration order; the
  // second comes from senderB and reaches only the one without a sender. Nothing posts "m".
  EXPECT_EQ(got, (std::vector<std::string>{"any:1", "a", "any:2"}));
}

TEST(NotificationCenterTest, RemovesByTokenObserverAndHandle) {
  platform::testing::TestPlatform tp;
  NotificationCenter center;
  int observer = 0, sender = 0, calls = 0;
  // These handlers add 1, 10, 100 and 1000, so the sum tells which ran: 100 means only "keep" was
  // called.
  center.addObserver(&observer, "n", nullptr, [&](const auto&) { calls += 1; });
  center.addObserver(&observer, "n", &sender, [&](const auto&) { calls += 10; });
  center.addObserver(&observer, "keep", nullptr, [&](const auto&) { calls += 100; });
  auto token = center.addObserver(nullptr, "t", nullptr, [&](const auto&) { calls += 1000; });

  center.removeObserver(&observer, "n");  // both senders
  center.removeObserver(token);
  center.post("n", &sender);
  center.post("t");
  center.post("keep");
  EXPECT_EQ(calls, 100);

  {
    auto handle = center.observe("h", nullptr, [&](const auto&) { ++calls; });
    center.post("h");
  }
  center.post("h");
  EXPECT_EQ(calls, 101);
}

TEST(NotificationCenterTest, AnObserverRemovedDuringAPostIsNotCalledAfterwards) {
  platform::testing::TestPlatform tp;
  NotificationCenter center;
  NotificationCenter::Observation second;
  int secondCalls = 0;
  auto first = center.observe("n", nullptr, [&](const auto&) { second.reset(); });
  // Registered after first, so both are already in the post's list when first removes it; the
  // cleared flag keeps it silent.
  second = center.observe("n", nullptr, [&](const auto&) { ++secondCalls; });
  center.post("n");
  EXPECT_EQ(secondCalls, 0);
}

}  // namespace
