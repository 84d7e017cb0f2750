/*
 * Checks how a subject hands values to its subscribers: their order, cancelling and subscribing in
 * the middle of a delivery, the release of captures, and use from several threads. The
 * single-threaded tests compare results right after send(), which works because send() runs the
 * subscribers before it returns. The threaded tests join their threads before checking. Handles
 * are declared after the locals their subscribers record into, so they are destroyed, and thus
 * cancelled, first.
 */
#include "platform/observe/PassthroughSubject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/SerialQueue.h"
#include "platform/testing/TestPlatform.h"

using namespace platform::observe;
using platform::testing::TestPlatform;

namespace {

TEST(PassthroughSubject, DeliversSynchronouslyInSubscriptionOrder) {
  TestPlatform tp;
  PassthroughSubject<int> subject;
  subject.send(0);  // nobody listens; not kept for later subscribers
  std::vector<std::string> seen;
  CancellableBag bag;
  // The bag must hold the handles: one left as a temporary would be destroyed at the end of the
  // statement and end its subscription. The lambda copies `name`, whose loop variable is gone by
  // the first send.
  for (std::string name : {"a", "b", "c"})
    subject.sink([&seen, name](int v) { seen.push_back(name + std::to_string(v)); }).store(bag);
  subject.send(1);
  subject.send(2);
  EXPECT_EQ(seen, (std::vector<std::string>{"a1", "b1", "c1", "a2", "b2", "c2"}));
  bag.cancelAll();
  subject.send(3);
  EXPECT_EQ(seen.size(), 6u);
}

// Subscribers 0..2; during the first send, subscriber `actor` cancels `target`.
TEST(PassthroughSubject, CancelDuringDelivery) {
  struct Case {
    int actor, target;
    std::vector<std::string> firstSend;
  };
  const Case cases[] = {
      {1, 1, {"0", "1", "2"}},  // itself
      {0, 2, {"0", "1"}},       // one not reached yet is skipped
      {2, 0, {"0", "1", "2"}},  // one already reached
  };
  for (const auto& k : cases) {
    SCOPED_TRACE("actor " + std::to_string(k.actor) + " cancels " + std::to_string(k.target));
    TestPlatform tp;
    PassthroughSubject<int> subject;
    std::vector<std::string> seen;
    std::vector<Cancellable> handles(3);
    for (int i = 0; i < 3; ++i) {
      handles[i] = subject.sink([&, i](int) {
        seen.push_back(std::to_string(i));
        if (i == k.actor) handles[k.target].cancel();
      });
    }
    subject.send(1);
    EXPECT_EQ(seen, k.firstSend);
    seen.clear();
    subject.send(2);
    // The target stays cancelled for the second send: with target 1 the record is "0", "2". An
    // actor that is still subscribed cancels it again, which does nothing.
    std::vector<std::string> rest;
    for (int i = 0; i < 3; ++i)
      if (i != k.target) rest.push_back(std::to_string(i));
    EXPECT_EQ(seen, rest);
  }
}

TEST(PassthroughSubject, SubscriberAddedDuringDeliveryGetsTheNextValue) {
  TestPlatform tp;
  PassthroughSubject<int> subject;
  std::vector<int> late;
  Cancellable added;
  auto c = subject.sink([&](int) {
    // Subscribes only once. Without the check, the second send would replace `added` and cancel
    // the old subscription before its turn, so `late` would stay empty.
    if (!added.isActive()) added = subject.sink([&](int v) { late.push_back(v); });
  });
  subject.send(1);
  EXPECT_TRUE(late.empty());
  subject.send(2);
  EXPECT_EQ(late, std::vector<int>{2});
}

TEST(PassthroughSubject, HandlesReleaseTheSubscriber) {
  TestPlatform tp;
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  auto subject = std::make_unique<PassthroughSubject<int>>();
  Cancellable c = subject->sink([captured](int v) { *captured += v; });
  // Leaves the subscriber's copy as the only owner, so `watch` expires exactly when the
  // subscription lets go of its captures.
  captured.reset();
  subject->send(2);
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(*watch.lock(), 2);

  // Assigning over a handle ends the old subscription and lets go of its captures.
  c = subject->sink([] {});
  EXPECT_TRUE(watch.expired());

  // A handle may outlive its subject.
  subject.reset();
  c.cancel();
  EXPECT_FALSE(c.isActive());
}

TEST(PassthroughSubject, SignalWithoutValue) {
  TestPlatform tp;
  PassthroughSubject<Unit> changed;
  int count = 0;
  auto c = changed.sink([&] { ++count; });
  changed.send();
  changed.send();
  EXPECT_EQ(count, 2);
}

// Run under ThreadSanitizer in CI: senders on several threads while another thread
// keeps subscribing and cancelling, directly and through operators.
TEST(PassthroughSubject, SendSubscribeAndCancelFromSeveralThreads) {
  TestPlatform tp({.threadedRuntime = true});
  platform::runtime::SerialQueue queue("observe.test");
  PassthroughSubject<int> subject;
  constexpr int kSenders = 4, kSends = 2000;

  std::mutex m;
  std::map<int, std::vector<int>> perSender;  // what the steady subscriber saw
  // Senders call this concurrently, hence the lock. A value carries its origin: 4001 is 2 * 2000 +
  // 1, so it is filed as index 1 of sender 2.
  auto steady = subject.sink([&](int v) {
    std::lock_guard lock(m);
    perSender[v / kSends].push_back(v % kSends);
  });
  auto churned = std::make_shared<std::atomic<int>>(0);

  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop.load()) {
      // These handles die at the end of each pass, so subscriptions come and go while sends are
      // under way. The counter is shared by value because queued deliveries may run later; its
      // total depends on timing and is not checked.
      auto direct = subject.sink([churned](int) { ++*churned; });
      auto queued = subject.publisher()
                        .map([](int v) { return v + 1; })
                        .receiveOn(queue.executor())
                        .sink([churned](int) { ++*churned; });
      auto filtered = subject.publisher().removeDuplicates().dropFirst().sink([churned](int) { ++*churned; });
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&, s] {
      for (int i = 0; i < kSends; ++i) subject.send(s * kSends + i);
    });
  for (auto& t : senders) t.join();
  stop = true;
  churn.join();
  steady.cancel();
  queue.sync([] {});  // let queued deliveries of cancelled subscriptions drain

  ASSERT_EQ(perSender.size(), static_cast<size_t>(kSenders));
  // Order holds only within one sender, whose sends run one after another on its own thread;
  // values of different senders may interleave.
  for (const auto& [sender, values] : perSender) {
    ASSERT_EQ(values.size(), static_cast<size_t>(kSends)) << "sender " << sender;
    for (int i = 0; i < kSends; ++i) ASSERT_EQ(values[i], i) << "sender " << sender;
  }
}

// The first subscribers of a subject may arrive on several threads at once, while
// another thread already sends: every one of them ends up on the same list.
TEST(PassthroughSubject, FirstSubscribersOnSeveralThreadsShareOneList) {
  TestPlatform tp({.threadedRuntime = true});
  constexpr int kThreads = 4, kRounds = 50;
  // A subject makes its list once, so repeating the race takes a new subject each round.
  for (int round = 0; round < kRounds; ++round) {
    PassthroughSubject<int> subject;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<int> received{0};
    std::vector<Cancellable> handles(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        ++ready;
        while (!go.load()) std::this_thread::yield();
        // Each thread writes only its own element of a vector sized beforehand, so the handles
        // need no lock.
        handles[t] = subject.sink([&](int v) {
          // The early 0 may or may not arrive, depending on who runs first; only the 1 sent after
          // the joins is counted.
          if (v == 1) ++received;
        });
      });
    std::thread early([&] {
      while (!go.load()) std::this_thread::yield();
      subject.send(0);
    });
    while (ready.load() < kThreads) std::this_thread::yield();
    go = true;
    for (auto& t : threads) t.join();
    early.join();
    subject.send(1);
    ASSERT_EQ(received.load(), kThreads) << "round " << round;
  }
}

}  // namespace
