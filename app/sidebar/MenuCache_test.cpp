/*
 * Runs the menu cache against files in the test's own directories and a clock that the test moves
 * by hand. Each test makes a cache, hands it lists, advances the time to fire the write and reads
 * the file back from disk. Whatever should be at the file's place has to be put there before the
 * cache is made, because the constructor picks the path and reads it. The notification is observed
 * from a child process in one test and on the main executor in another.
 */
#include "app/sidebar/MenuCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/sidebar/RzSiderbarItem.h"
#include "app/testing/TestWindowSide.h"
#include "platform/files/AtomicFileWriter.h"
#include "platform/files/ReadFile.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/system/URL.h"
#include "platform/testing/TestPlatform.h"

namespace mendrel {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::plist::Array;
using platform::plist::Dictionary;
using Notifications = platform::notify::DistributedNotificationCenter;

// Spelled out again because the constant in MenuCache.cpp is local to that file. If the two
// differed, the observers below would wait in vain.
constexpr const char* kRefresh = "com.velmora.mendrel.refreshdocktile";

// The one id serves both the row and the menu item, so the account-row rule can be triggered by
// the id alone. The row gets no personality bundle.
ViewMenuItem entry(const std::string& id, const std::string& label) {
  auto row = RzSiderbarItem::make(id);
  row->_label = label;
  return {row, std::nullopt, id};
}

Array fileList(const std::vector<std::pair<std::string, std::string>>& entries) {
  Array list;
  for (const auto& [id, label] : entries) list.push_back(Dictionary{{"id", id}, {"label", label}});
  return list;
}

// The file's bytes: a binary property list.
std::optional<platform::plist::Value> readBinary(const fs::path& path) {
  std::string bytes;
  // readFile returns an error code, which is true on failure.
  if (platform::files::readFile(path, 1 << 20, bytes, platform::files::Links::DontFollow))
    return std::nullopt;
  // The signature is checked before parsing, so that a list in another property list format does
  // not pass for a binary one.
  if (bytes.rfind("bplist00", 0) != 0) return std::nullopt;
  auto value = platform::plist::parse(bytes);
  if (!value) return std::nullopt;
  return *value;
}

// Polls in real time, for at most 1000 waits of 10 ms, about ten seconds, because another process
// does not follow the test's clock. The condition is asked once more at the end, so a change
// during the last wait still counts.
bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

class MenuCacheTest : public ::testing::Test {
 protected:
  TestWindowSide tp;
  fs::path file() const { return tp.paths().cacheHome / "com.velmora.corvane.menucache"; }
  bool logged(const std::string& text) { return tp.log().contains(text); }
};

// Three updates half a second apart must end in one write, two seconds after the last of them, and
// the notification must reach another process.
TEST_F(MenuCacheTest, WritesTwoSecondsAfterTheLastChangeAndTellsOtherProcesses) {
  fs::path ready = tp.tempDir() / "watcher-ready";
  int watcher = platform::testing::forkChild(tp, [&] {
    std::atomic<int> seen{0};
    auto observation =
        Notifications::defaultCenter().addObserver(kRefresh, nullptr, [&](const auto&) { ++seen; });
    // Created only once the observer is in place. The parent waits for this file before it goes
    // on, since a notification posted earlier would be missed.
    std::ofstream(ready) << "1";
    return waitFor([&] { return seen.load() > 0; }) ? 0 : 1;
  });
  ASSERT_TRUE(waitFor([&] { return fs::exists(ready); }));

  auto cache = std::make_shared<MenuCache>();
  EXPECT_TRUE(logged("Failed to read cache " +
                     platform::system::fileURL(file(), platform::system::PathKind::File) +
                     ". Error: No such file or directory"));
  cache->update({entry("com.velmora.a", "A")});
  tp.runtime().advance(500ms);
  cache->update({entry("com.velmora.a", "A"), entry("com.velmora.b", "B")});
  tp.runtime().advance(500ms);
  cache->update({entry("com.velmora.b", "B"), entry("com.velmora.a", "A")});  // only the order differs
  // The last change came at 1000 ms, so the write is due at 3000 ms. This brings the clock to 2999
  // ms, and the single millisecond after the check fires the timer.
  tp.runtime().advance(1999ms);
  EXPECT_FALSE(fs::exists(file()));
  tp.runtime().advance(1ms);
  EXPECT_EQ(readBinary(file()),
            platform::plist::Value(fileList({{"com.velmora.b", "B"}, {"com.velmora.a", "A"}})));
  EXPECT_EQ(platform::testing::waitChild(watcher), 0);

  // The file is read at start: the same list is not written again.
  auto next = std::make_shared<MenuCache>();
  next->update({entry("com.velmora.b", "B"), entry("com.velmora.a", "A")});
  EXPECT_FALSE(next->writePending());
}

TEST_F(MenuCacheTest, AFailedWriteIsLoggedAndTriedAgainAtTheNextUpdate) {
  int attempts = 0;
  // This writer fails on its first call and passes later calls to the real one, so the second
  // attempt leaves a file that can be read back.
  auto cache = std::make_shared<MenuCache>([&](const fs::path& path, std::span<const uint8_t> bytes) {
    if (++attempts == 1) return std::make_error_code(std::errc::io_error);
    return platform::files::writeFileAtomically(path, bytes);
  });
  std::atomic<int> posted{0};
  auto observation = Notifications::defaultCenter().addObserver(kRefresh, &platform::runtime::mainExecutor(),
                                                                [&](const auto&) { ++posted; });
  const std::vector<ViewMenuItem> list = {entry("com.velmora.a", "A")};
  cache->update(list);
  tp.runtime().advance(2s);
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(logged("Failed to write cache " +
                     platform::system::fileURL(file(), platform::system::PathKind::File) +
                     ". Error: Input/output error"));
  // Delivery is queued on the main executor, so the loop has to run before the counter changes.
  EXPECT_TRUE(tp.runtime().runUntil([&] { return posted == 1; }));  // posted after the failed attempt too
  EXPECT_FALSE(fs::exists(file()));

  cache->update(list);  // the same list, but the file does not hold it
  EXPECT_TRUE(cache->writePending());
  tp.runtime().advance(2s);
  EXPECT_EQ(readBinary(file()), platform::plist::Value(fileList({{"com.velmora.a", "A"}})));
  EXPECT_TRUE(tp.runtime().runUntil([&] { return posted == 2; }));
}

// Had the write followed the link, the victim would now hold the list in place of "keep".
TEST_F(MenuCacheTest, APlantedLinkIsReplacedNotFollowed) {
  fs::path victim = tp.tempDir() / "victim";
  std::ofstream(victim) << "keep";
  fs::create_directories(file().parent_path());
  fs::create_symlink(victim, file());
  auto cache = std::make_shared<MenuCache>();
  cache->update({entry("com.velmora.a", "A")});
  tp.runtime().advance(2s);
  std::string kept;
  ASSERT_FALSE(platform::files::readFile(victim, 100, kept));
  EXPECT_EQ(kept, "keep");
  // symlink_status looks at the name itself. A plain status would follow a link left in place and
  // report the victim as a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file())));
  EXPECT_EQ(readBinary(file()), platform::plist::Value(fileList({{"com.velmora.a", "A"}})));
}

TEST_F(MenuCacheTest, WithoutACachesDirectoryTheFileIsKeptInAPrivateDirectory) {
  // A regular file takes the directory's place, so the path exists but is no directory. The cache
  // then goes to the fallback instead of trying to create it.
  fs::remove_all(tp.paths().cacheHome);
  std::ofstream(tp.paths().cacheHome) << "occupied";
  auto cache = std::make_shared<MenuCache>();
  EXPECT_TRUE(logged(tp.paths().cacheHome.string() + " is not a directory"));
  EXPECT_EQ(cache->menuCacheURL, tp.paths().stateHome / "MenuCache" / "com.velmora.corvane.menucache");
  EXPECT_EQ(fs::status(cache->menuCacheURL.parent_path()).permissions() & fs::perms::all,
            fs::perms::owner_all);

  // The account row: without a personality bundle it is left out; with ":" in its id it
  // is an ordinary entry.
  cache->update({entry("com.velmora.mendrel.VelmoraIDSettings", "Account"),
                 entry("com.velmora.mendrel.VelmoraIDSettings:x", "Family"), entry("com.velmora.a", "A")});
  // Three entries go in and two come out: the bare account id has no personality bundle on its
  // row, so it is skipped, while the others keep their order.
  tp.runtime().advance(2s);
  EXPECT_EQ(readBinary(cache->menuCacheURL),
            platform::plist::Value(
                fileList({{"com.velmora.mendrel.VelmoraIDSettings:x", "Family"}, {"com.velmora.a", "A"}})));
}

// A dictionary parses without error, so this reaches a different branch and log message than an
// unreadable file. Either way the cache starts without a list, and the first update replaces the
// file.
TEST_F(MenuCacheTest, AFileThatHoldsNoArrayIsReportedAndOverwritten) {
  fs::create_directories(file().parent_path());
  ASSERT_FALSE(platform::plist::writeFile(file(), Dictionary{{"id", "x"}}, platform::plist::Format::Binary));
  auto cache = std::make_shared<MenuCache>();
  EXPECT_TRUE(
      logged("Cache " + platform::system::fileURL(file(), platform::system::PathKind::File) + " is nil"));
  cache->update({entry("com.velmora.a", "A")});
  tp.runtime().advance(2s);
  EXPECT_EQ(readBinary(file()), platform::plist::Value(fileList({{"com.velmora.a", "A"}})));
}

}  // namespace

}  // namespace mendrel
