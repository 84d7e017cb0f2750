/*
 * Exercises state, posts and name locks through real files in a test platform's runtime folder,
 * with forked children as the other processes. A child reports by its exit code, which waitChild
 * returns, and pipes put parent and child in step where order matters. Handlers run on the test
 * runtime's main executor, so the test pumps that runtime until a call has arrived before it
 * checks the counts.
 */
#include "platform/notify/Notify.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/testing/TestPlatform.h"

namespace {

using namespace platform::notify;
using platform::testing::TestPlatform;
namespace fs = std::filesystem;

class NotifyTest : public ::testing::Test {
 protected:
  // Must come before the first notify call, because the service reads the session once, when it is
  // made. "s-1" needs no escaping, so the folder keeps that name.
  void SetUp() override { tp.setSetting("session.id", "s-1"); }
  fs::path notifyDir() const { return tp.paths().runtimeDir / "s-1" / "notify"; }

  TestPlatform tp;
};

TEST_F(NotifyTest, StateIsSharedWithAnotherProcess) {
  int token = 0;
  ASSERT_EQ(notify_register_check("com.example.flag", &token), NOTIFY_STATUS_OK);
  uint64_t state = 99;
  ASSERT_EQ(notify_get_state(token, &state), NOTIFY_STATUS_OK);
  EXPECT_EQ(state, 0u) << "a name nobody set reads 0";
  ASSERT_EQ(notify_set_state(token, 42), NOTIFY_STATUS_OK);

  // Each check has its own exit code, so a failure names the step: 11 means the child did not see
  // the parent's 42.
  int pid = platform::testing::forkChild(tp, [] {
    int t = 0;
    uint64_t s = 0;
    if (notify_register_check("com.example.flag", &t) != NOTIFY_STATUS_OK) return 10;
    if (notify_get_state(t, &s) != NOTIFY_STATUS_OK || s != 42) return 11;
    if (notify_set_state(t, 0xFFFFFFFFFFFFFFFFULL) != NOTIFY_STATUS_OK) return 12;
    int other = 0;
    if (notify_register_check("com.example.other", &other) != NOTIFY_STATUS_OK) return 13;
    if (notify_get_state(other, &s) != NOTIFY_STATUS_OK || s != 0) return 14;
    return 0;
  });
  ASSERT_EQ(platform::testing::waitChild(pid), 0);
  ASSERT_EQ(notify_get_state(token, &state), NOTIFY_STATUS_OK);
  EXPECT_EQ(state, 0xFFFFFFFFFFFFFFFFULL);
  EXPECT_EQ(notify_cancel(token), NOTIFY_STATUS_OK);
}

TEST_F(NotifyTest, BadTokensNamesAndPointersAreStatusesNotCrashes) {
  int token = 0;
  uint64_t state = 0;
  ASSERT_EQ(notify_register_check("n", &token), NOTIFY_STATUS_OK);
  EXPECT_EQ(notify_cancel(token), NOTIFY_STATUS_OK);

  // The first cancel erased the registration, and tokens count upwards, so the same number stays
  // unknown to the calls that take a token.
  EXPECT_EQ(notify_cancel(token), NOTIFY_STATUS_INVALID_TOKEN);
  EXPECT_EQ(notify_get_state(token, &state), NOTIFY_STATUS_INVALID_TOKEN);
  EXPECT_EQ(notify_set_state(token, 1), NOTIFY_STATUS_INVALID_TOKEN);
  EXPECT_EQ(notify_get_state(12345, &state), NOTIFY_STATUS_INVALID_TOKEN);
  EXPECT_EQ(notify_register_check("", &token), NOTIFY_STATUS_INVALID_NAME);
  // 300 letters plus ".state" make 306 bytes, over the limit of 255.
  EXPECT_EQ(notify_register_check(std::string(300, 'x'), &token), NOTIFY_STATUS_INVALID_NAME);
  EXPECT_EQ(notify_post(""), NOTIFY_STATUS_INVALID_NAME);
  EXPECT_EQ(notify_register_check("n", nullptr), NOTIFY_STATUS_INVALID_REQUEST);
  ASSERT_EQ(notify_register_check("n", &token), NOTIFY_STATUS_OK);
  EXPECT_EQ(notify_get_state(token, nullptr), NOTIFY_STATUS_INVALID_REQUEST);
}

TEST_F(NotifyTest, NamesCannotReachOutsideTheSessionFolder) {
  // "../../escaped" becomes "%2E.%2F..%2Fescaped" and ".." becomes "%2E.". The percent signs in
  // "%2E%2E" are escaped themselves, giving "%252E%252E", so that name cannot collide with an
  // escaped one.
  const char* names[] = {"../../escaped", "/abs/path", "..", ".", "a/b", "%2E%2E", "with space"};
  for (const char* name : names) {
    int token = 0;
    ASSERT_EQ(notify_register_check(name, &token), NOTIFY_STATUS_OK) << name;
    ASSERT_EQ(notify_set_state(token, 5), NOTIFY_STATUS_OK) << name;
  }
  // Everything lives as plain files directly in the notify folder, one per name.
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(tp.paths().runtimeDir)) {
    if (entry.is_directory()) continue;
    EXPECT_EQ(entry.path().parent_path(), notifyDir()) << entry.path();
    ++files;
  }
  EXPECT_EQ(files, std::size(names));
  EXPECT_FALSE(fs::exists(tp.paths().runtimeDir.parent_path() / "escaped.state"));

  // Each name keeps its own state.
  int a = 0, b = 0;
  uint64_t sa = 0, sb = 0;
  ASSERT_EQ(notify_register_check("..", &a), NOTIFY_STATUS_OK);
  ASSERT_EQ(notify_register_check("%2E%2E", &b), NOTIFY_STATUS_OK);
  ASSERT_EQ(notify_set_state(a, 1), NOTIFY_STATUS_OK);
  ASSERT_EQ(notify_set_state(b, 2), NOTIFY_STATUS_OK);
  ASSERT_EQ(notify_get_state(a, &sa), NOTIFY_STATUS_OK);
  ASSERT_EQ(notify_get_state(b, &sb), NOTIFY_STATUS_OK);
  EXPECT_EQ(sa, 1u);
  EXPECT_EQ(sb, 2u);
}

TEST_F(NotifyTest, RegistrationFailsWhenTheSessionFolderCannotBeMade) {
  // A plain file where the session folder should go makes the folder setup fail. The three calls
  // below find their file through that same setup, so each reports failure although the name is
  // valid.
  std::ofstream(tp.paths().runtimeDir / "s-1") << "not a folder";
  int token = 0;
  EXPECT_EQ(notify_register_check("n", &token), NOTIFY_STATUS_FAILED);
  EXPECT_EQ(notify_post("n"), NOTIFY_STATUS_FAILED);
  std::unique_ptr<NameLock> lock;
  EXPECT_EQ(NameLock::tryAcquire("n", lock), NameLock::Outcome::Failed);
}

TEST_F(NotifyTest, PostFromAChildReachesTheParentsHandlersUntilCancelled) {
  // The child is forked before the watcher thread exists and posts when told to.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  int pid = platform::testing::forkChild(tp, [&] {
    char c = 0;
    // Blocks until the parent has registered its handlers, so the post cannot come too early.
    if (::read(go[0], &c, 1) != 1) return 99;
    return int(notify_post("com.example.ping"));
  });

  auto& executor = tp.runtime().mainExecutor();
  int calls = 0, otherCalls = 0, cancelledCalls = 0, gotToken = 0;
  int token = 0, other = 0, cancelled = 0;
  ASSERT_EQ(notify_register_dispatch("com.example.ping", &token, executor,
                                     [&](int t) {
                                       ++calls;
                                       gotToken = t;
                                     }),
            NOTIFY_STATUS_OK);
  ASSERT_EQ(
      notify_register_dispatch("com.example.ping", &cancelled, executor, [&](int) { ++cancelledCalls; }),
      NOTIFY_STATUS_OK);
  ASSERT_EQ(notify_register_dispatch("com.example.other", &other, executor, [&](int) { ++otherCalls; }),
            NOTIFY_STATUS_OK);
  // Cancelled before the post, so its registration is gone when the event arrives, although it
  // names the same file as the live one.
  ASSERT_EQ(notify_cancel(cancelled), NOTIFY_STATUS_OK);

  char c = 'g';
  ASSERT_EQ(::write(go[1], &c, 1), 1);
  ASSERT_EQ(platform::testing::waitChild(pid), 0);
  ::close(go[0]);
  ::close(go[1]);
  ASSERT_TRUE(tp.runtime().runUntil([&] { return calls > 0; }));
  // Runs whatever is still queued, so that a wrong call to one of the other handlers would show up
  // in the counts below.
  tp.runtime().runUntilIdle();
  EXPECT_EQ(gotToken, token);
  EXPECT_EQ(otherCalls, 0);
  EXPECT_EQ(cancelledCalls, 0);

  // A post with the handler cancelled in between: the next post still arrives, the
  // cancelled one stays silent.
  ASSERT_EQ(notify_cancel(token), NOTIFY_STATUS_OK);
  ASSERT_EQ(notify_post("com.example.other"), NOTIFY_STATUS_OK);
  ASSERT_TRUE(tp.runtime().runUntil([&] { return otherCalls > 0; }));
  EXPECT_EQ(calls, 1);
}

TEST_F(NotifyTest, NameLockExcludesOtherHoldersAndDiesWithItsProcess) {
  std::unique_ptr<NameLock> first, second;
  ASSERT_EQ(NameLock::tryAcquire("lock", first), NameLock::Outcome::Acquired);
  EXPECT_EQ(NameLock::tryAcquire("lock", second), NameLock::Outcome::Busy);
  // Another name has another file, so it is free while "lock" is held.
  EXPECT_EQ(NameLock::tryAcquire("other", second), NameLock::Outcome::Acquired);
  second.reset();
  first.reset();

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  int pid = platform::testing::forkChild(tp, [&] {
    std::unique_ptr<NameLock> held;
    if (NameLock::tryAcquire("lock", held) != NameLock::Outcome::Acquired) return 1;
    // Written only once the lock is held, so when the parent's read returns, the child is the
    // holder.
    char c = 'x';
    (void)!::write(ready[1], &c, 1);
    // Holds the lock until the kill. No destructor runs then, so it is the kernel that frees it.
    for (;;) ::pause();
  });
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(NameLock::tryAcquire("lock", first), NameLock::Outcome::Busy);
  ::kill(pid, SIGKILL);
  // A child ended by a signal gives 128 plus the signal's number, here 128 + 9 = 137. The child
  // has to be gone before the lock can be taken again.
  EXPECT_EQ(platform::testing::waitChild(pid), 128 + SIGKILL);
  EXPECT_EQ(NameLock::tryAcquire("lock", first), NameLock::Outcome::Acquired);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
