/*
 * Exercises the publisher operators debounce, receiveOn, removeDuplicates, dropFirst and map by
 * sending values through a source and comparing what the sinks recorded. Each test creates a
 * TestPlatform before anything else. The tests that involve waiting or queues then drive its
 * runtime by hand, so posted work runs only inside advance or runUntilIdle. PassthroughSubject
 * shows just what is sent, while Published also hands over its current value on subscription,
 * which is why those expectations start from 0.
 */
#include "platform/observe/Publisher.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "platform/observe/PassthroughSubject.h"
#include "platform/observe/Published.h"
#include "platform/runtime/SerialQueue.h"
#include "platform/testing/TestPlatform.h"

using namespace platform::observe;
using namespace std::chrono_literals;
using platform::runtime::mainExecutor;
using platform::testing::TestPlatform;

namespace {

TEST(Publisher, DebounceDeliversTheLastValueAfterTheQuietTime) {
  TestPlatform tp;
  auto& rt = tp.runtime();
  PassthroughSubject<int> typed;
  std::vector<int> seen;
  auto c = typed.publisher().debounce(300ms, mainExecutor()).sink([&](int v) {
    EXPECT_TRUE(mainExecutor().isCurrent());
    seen.push_back(v);
  });

  typed.send(1);
  rt.advance(299ms);
  EXPECT_TRUE(seen.empty());
  rt.advance(1ms);
  EXPECT_EQ(seen, std::vector<int>{1});

  // A value inside the window restarts it; only the last one is delivered.
  typed.send(2);
  rt.advance(200ms);
  typed.send(3);
  rt.advance(299ms);
  // The 2 would have come due 300 ms after it was sent, which falls inside this last advance.
  // Seeing only the 1 here proves that sending 3 replaced it.
  EXPECT_EQ(seen, std::vector<int>{1});
  rt.advance(1ms);
  EXPECT_EQ(seen, (std::vector<int>{1, 3}));
  rt.advance(10s);
  EXPECT_EQ(seen.size(), 2u);
}

TEST(Publisher, CancelDropsPendingDeliveries) {
  TestPlatform tp;
  auto& rt = tp.runtime();
  PassthroughSubject<int> subject;
  int delivered = 0;
  auto debounced = subject.publisher().debounce(300ms, mainExecutor()).sink([&] { ++delivered; });
  auto received = subject.publisher().receiveOn(mainExecutor()).sink([&] { ++delivered; });
  subject.send(1);
  rt.advance(100ms);  // runs the posted value
  // Only the receiveOn subscription has delivered: 100 ms is short of the 300 ms window, so the
  // debounced one still holds its value.
  EXPECT_EQ(delivered, 1);
  subject.send(2);  // a debounced and a posted value are now waiting
  debounced.cancel();
  received.cancel();
  rt.advance(1s);
  // One second is well past the window, so if both waiting deliveries had survived the count would
  // be 3.
  EXPECT_EQ(delivered, 1);
}

TEST(Publisher, ReceiveOnDeliversLaterOnTheExecutorInOrder) {
  TestPlatform tp;
  platform::runtime::SerialQueue queue("observe.receive");
  Published<int> value(0);
  std::vector<int> seen;
  auto c = value.publisher().receiveOn(queue.executor()).sink([&](int v) {
    EXPECT_TRUE(queue.isCurrent());
    seen.push_back(v);
  });
  for (int i = 1; i <= 5; ++i) value = i;
  EXPECT_TRUE(seen.empty());
  tp.runtime().runUntilIdle();
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(Publisher, RemoveDuplicates) {
  TestPlatform tp;
  PassthroughSubject<std::string> subject;
  std::vector<std::string> exact, folded, late;
  auto a = subject.publisher().removeDuplicates().sink([&](const std::string& v) { exact.push_back(v); });
  auto b = subject.publisher()
               .removeDuplicates([](const std::string& x, const std::string& y) {
                 // The size test comes first because this form of std::equal reads as many
                 // characters from y as x has.
                 return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), [](char p, char q) {
                          return std::tolower(p) == std::tolower(q);
                        });
               })
               .sink([&](const std::string& v) { folded.push_back(v); });
  auto shared = subject.publisher().removeDuplicates();
  // This subscriber only makes sure that an earlier subscription has already seen "wifi" last when
  // the late one joins.
  auto early = shared.sink([] {});
  for (const char* v : {"wifi", "wifi", "WiFi", "bluetooth", "wifi"}) subject.send(v);
  // Each subscription remembers on its own: a late one gets the next value even when it
  // repeats what earlier subscriptions saw last.
  auto c = shared.sink([&](const std::string& v) { late.push_back(v); });
  subject.send("wifi");
  EXPECT_EQ(exact, (std::vector<std::string>{"wifi", "WiFi", "bluetooth", "wifi"}));
  EXPECT_EQ(folded, (std::vector<std::string>{"wifi", "bluetooth", "wifi"}));
  EXPECT_EQ(late, std::vector<std::string>{"wifi"});
}

TEST(Publisher, DropFirstAndMap) {
  TestPlatform tp;
  struct Case {
    size_t drop;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {0, {"#0", "#1", "#2", "#3"}},
      {1, {"#1", "#2", "#3"}},  // the current value a Published gives on subscription
      {3, {"#3"}},
      {9, {}},
  };
  // dropFirst stands before map and counts the initial 0, so dropping 3 removes 0, 1 and 2 and
  // leaves "#3". Dropping 9 exceeds the four values and leaves nothing.
  for (const auto& k : cases) {
    SCOPED_TRACE("drop " + std::to_string(k.drop));
    Published<int> value(0);
    std::vector<std::string> seen;
    auto c = value.publisher()
                 .dropFirst(k.drop)
                 .map([](int v) { return "#" + std::to_string(v); })
                 .sink([&](const std::string& v) { seen.push_back(v); });
    for (int i = 1; i <= 3; ++i) value = i;
    EXPECT_EQ(seen, k.expected);
  }
}

}  // namespace
