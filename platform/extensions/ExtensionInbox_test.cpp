// A connection's inbox: what a delivery posts waits there, in order, and the main thread
// takes a bounded number of jobs per turn; a full inbox says so until it is down to half.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/extensions/ExtensionInbox.h"
#include "platform/runtime/Executor.h"
#include "platform/testing/TestPlatform.h"

namespace {

using platform::testing::TestPlatform;
using Settings::ExtensionInbox;

TEST(ExtensionInboxTest, DeliveriesWaitInOrderAndTheMainThreadTakesABoundedTurn) {
  TestPlatform tp;
  std::vector<std::string> ran;
  int rooms = 0, empties = 0;
  auto inbox = ExtensionInbox::make({.maxJobs = 4, .maxBytes = 1000, .jobsPerTurn = 3},
                                    {.hasRoom = [&] { ++rooms; }, .emptied = [&] { ++empties; }});
  {
    ExtensionInbox::Delivery delivery(inbox, 10);
    for (int i = 0; i < 6; ++i) {
      Settings::postToMain([&ran, i] { ran.push_back("job " + std::to_string(i)); });
      if (i == 2) {
        EXPECT_FALSE(inbox->isFull());
      }
    }
  }
  EXPECT_TRUE(inbox->isFull());
  // Outside a delivery, work goes straight to the main thread, behind the inbox's turn.
  Settings::postToMain([&] { ran.push_back("other"); });
  tp.runtime().runUntilIdle();
  EXPECT_EQ(ran, (std::vector<std::string>{"job 0", "job 1", "job 2", "other", "job 3", "job 4", "job 5"}));
  EXPECT_FALSE(inbox->isFull());
  EXPECT_EQ(rooms, 1);  // once, when it was down to half
  EXPECT_EQ(empties, 1);

  // The bytes of what caused the jobs fill it too.
  {
    ExtensionInbox::Delivery delivery(inbox, 600);
    Settings::postToMain([] {});
    EXPECT_FALSE(inbox->isFull());
    Settings::postToMain([] {});
    EXPECT_TRUE(inbox->isFull());
  }
  tp.runtime().runUntilIdle();
  EXPECT_FALSE(inbox->isFull());
  EXPECT_EQ(rooms, 2);
}

}  // namespace
