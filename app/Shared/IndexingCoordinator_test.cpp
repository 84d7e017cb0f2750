/*
 * Drives coordinators in forked processes and side by side in one process, and compares their
 * answers with the stored state and the exact log. The fixture fixes the session id, so the
 * coordinators and the helpers' raw notify calls meet on one name. Children report through exit
 * codes, which the parent checks after waiting. The state a child sets outlives it while its lock
 * does not, and several tests rest on that difference.
 */
#include "app/Shared/IndexingCoordinator.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "platform/testing/TestPlatform.h"

namespace mendrel {

namespace {

namespace notify = platform::notify;
using platform::log::Level;
using platform::testing::forkChild;
using platform::testing::TestPlatform;
using platform::testing::waitChild;
using Strings = std::vector<std::string>;

// Must equal the prefix in flagName() plus the id stored by SetUp(); otherwise the helpers would
// work on another name than the coordinators.
constexpr const char* kFlag = "com.velmora.settings.indexingCoordinator.sess-1";

class IndexingCoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override { tp.setSetting("session.id", "sess-1"); }

  // Sets the flag's state the way a foreign process would: without the lock.
  void setForeignState(uint64_t state) {
    // A child does the write, so its registration ends with it and the test process holds nothing
    // extra. Exit codes 1 and 2 tell a failed registration from a failed write.
    int pid = forkChild(tp, [state] {
      int token = 0;
      if (notify::notify_register_check(kFlag, &token) != notify::NOTIFY_STATUS_OK) return 1;
      return notify::notify_set_state(token, state) == notify::NOTIFY_STATUS_OK ? 0 : 2;
    });
    ASSERT_EQ(waitChild(pid), 0);
  }

  // Reads through a registration of its own and cancels it, so the result does not depend on a
  // coordinator's token.
  uint64_t flagState() {
    int token = 0;
    uint64_t state = 0;
    EXPECT_EQ(notify::notify_register_check(kFlag, &token), notify::NOTIFY_STATUS_OK);
    EXPECT_EQ(notify::notify_get_state(token, &state), notify::NOTIFY_STATUS_OK);
    EXPECT_EQ(notify::notify_cancel(token), notify::NOTIFY_STATUS_OK);
    return state;
  }

  TestPlatform tp;
};

TEST_F(IndexingCoordinatorTest, AKilledImporterDoesNotBlockTheSession) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  int first = forkChild(tp, [&] {
    IndexingCoordinator coordinator;
    if (coordinator.indexingInProgress()) return 1;
    coordinator.indexingStarted();
    char c = 'i';
    (void)!::write(ready[1], &c, 1);
    // Keeps the child alive and away from the destructor, whose cancel() would release the lock
    // before the kill.
    for (;;) ::pause();
  });
  // Waits for the child's byte, which is written after indexingStarted(), so the checks below
  // cannot run before the lock is held and the flag set.
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);

  // Here exit code 0 means busy, the reverse of the first and third child.
  int second = forkChild(tp, [] { return IndexingCoordinator().indexingInProgress() ? 0 : 1; });
  EXPECT_EQ(waitChild(second), 0) << "the second importer sees the first one indexing";

  ::kill(first, SIGKILL);
  // A death by signal is reported as 128 plus the signal number: 137 for SIGKILL, which is 9.
  ASSERT_EQ(waitChild(first), 128 + SIGKILL);
  EXPECT_EQ(flagState(), IndexingCoordinator::INDEXING) << "the dead importer left the flag set";

  int third = forkChild(tp, [] {
    IndexingCoordinator coordinator;
    // The state still reads 1, but the lock is free, so tryAcquire succeeds and the answer is
    // false.
    if (coordinator.indexingInProgress()) return 1;
    coordinator.indexingStarted();
    coordinator.indexingStopped();
    return 0;
  });
  EXPECT_EQ(waitChild(third), 0) << "a third importer may index again";
  EXPECT_EQ(flagState(), IndexingCoordinator::NOT_INDEXING);
}

TEST_F(IndexingCoordinatorTest, OnlyValueOneHeldByALiveImporterCountsAsIndexing) {
  // Each value is left by a child that has ended and never took the lock, so even 1 yields false.
  // The coordinator's destructor frees the lock before the next round.
  for (uint64_t state : {uint64_t(0), uint64_t(1), uint64_t(2), UINT64_MAX}) {
    setForeignState(state);
    IndexingCoordinator coordinator;
    EXPECT_FALSE(coordinator.indexingInProgress()) << "state " << state << " with nobody indexing";
  }
}

TEST_F(IndexingCoordinatorTest, TwoImportersCheckingTogetherCannotBothIndex) {
  {
    IndexingCoordinator a;
    IndexingCoordinator b;
    // The false answer leaves the lock with a; b's attempt then finds it busy, whatever the state
    // holds.
    EXPECT_FALSE(a.indexingInProgress());
    EXPECT_TRUE(b.indexingInProgress()) << "a has decided to index, even before it set the flag";
    a.indexingStarted();
    EXPECT_EQ(flagState(), IndexingCoordinator::INDEXING);
    EXPECT_TRUE(b.indexingInProgress());
    // Holding the lock, a skips tryAcquire and compares the state, now 1, with INDEXING.
    EXPECT_TRUE(a.indexingInProgress()) << "the indexer itself reads its own flag";
    a.indexingStopped();
    // This check hands the lock to b, whose destructor must release it for the checks after the
    // block.
    EXPECT_FALSE(b.indexingInProgress());
  }
  // Releasing a coordinator that checked but never started gives the lock back too.
  { EXPECT_FALSE(IndexingCoordinator().indexingInProgress()); }
  EXPECT_FALSE(IndexingCoordinator().indexingInProgress());
}

TEST_F(IndexingCoordinatorTest, LogsTheRunAndNamesTheFlagAfterTheSession) {
  tp.log().clear();
  {
    IndexingCoordinator coordinator;
    EXPECT_EQ(coordinator.notifyName(), kFlag);
    EXPECT_TRUE(coordinator.registered());
    EXPECT_NE(coordinator.token(), 0);
    coordinator.register_();
    EXPECT_FALSE(coordinator.indexingInProgress());
    coordinator.indexingStarted();
    coordinator.indexingStopped();
  }
  // The successful indexingInProgress() logs nothing, and the last message comes from the
  // destructor's cancel().
  EXPECT_EQ(tp.log().messages(""),
            (Strings{"Indexing coordinator registered", "register called but already registered",
                     "Indexing started", "Indexing stopped", "Indexing coordinator cancelled"}));
  auto records = tp.log().records();
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[1].level, Level::Error);
  EXPECT_EQ(records[4].level, Level::Default);
  EXPECT_EQ(records[0].subsystem, "");

  tp.setSetting("session.id", "");
  EXPECT_EQ(IndexingCoordinator().notifyName(), "com.velmora.settings.indexingCoordinator.");
}

TEST_F(IndexingCoordinatorTest, AFailedRegistrationOnlyLogs) {
  // The session folder cannot be made: a file is in its place.
  std::ofstream(tp.paths().runtimeDir / "sess-1") << "in the way";
  tp.log().clear();
  {
    IndexingCoordinator coordinator;
    EXPECT_FALSE(coordinator.registered());
    EXPECT_FALSE(coordinator.indexingInProgress());
    coordinator.indexingStarted();
    coordinator.indexingStopped();
  }
  // Starting and stopping log two lines each: setIndexingState() refuses, then the caller logs its
  // own message regardless.
  EXPECT_EQ(tp.log().messages(""), (Strings{"notify_register_check returned error code 4",
                                            "indexingInProgress called but not registered",
                                            "setIndexingState called but not registered", "Indexing started",
                                            "setIndexingState called but not registered", "Indexing stopped",
                                            "cancel called but not registered"}));
}

TEST_F(IndexingCoordinatorTest, AFailedCancelKeepsTheRegistration) {
  IndexingCoordinator coordinator;
  // Cancels the token behind the coordinator's back, so its own cancel() fails and registered_
  // stays true.
  ASSERT_EQ(notify::notify_cancel(coordinator.token()), notify::NOTIFY_STATUS_OK);
  tp.log().clear();
  coordinator.cancel();
  EXPECT_TRUE(coordinator.registered());
  coordinator.setIndexingState(IndexingCoordinator::INDEXING);
  // The failed state read returns false before the lock is tried.
  EXPECT_FALSE(coordinator.indexingInProgress());
  // Compared before the destructor runs, since its cancel() logs once more.
  EXPECT_EQ(tp.log().messages(""),
            (Strings{"notify_cancel returned error code 2", "notify_set_state returned error code 2",
                     "notify_get_state returned error code 2"}));
}

}  // namespace

}  // namespace mendrel
