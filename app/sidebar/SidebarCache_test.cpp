// The sidebar cache: its file's place, what may be cached and what it answers, rebuilds
// from the sidebar and the debounced write on the virtual clock.

#include "app/sidebar/SidebarCache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <fstream>

#include "app/center/RzCenter.h"
#include "app/sidebar/RzSiderbarItem.h"
#include "app/testing/TestExtensionFixtures.h"
#include "app/testing/TestSidebarFixtures.h"
#include "platform/system/Directories.h"

namespace mendrel {

namespace {

using namespace fixtures;
using namespace std::chrono_literals;
using Settings::SidebarItem;
namespace fs = std::filesystem;

const char* kGroup = "com.velmora.mendrel.cache";

class SidebarCacheTest : public ::testing::Test {
 protected:
  // Rebuilds are held back until the sidebar is finally ready, so without this
  // updateCacheIfNeeded() would leave the cache as it was. One test clears the flag to act out a
  // launch.
  SidebarCacheTest() { RzCenter::shared().sidebarIsFinallyReady = true; }

  std::shared_ptr<RzSiderbarItem> row(const std::string& id, const std::string& label) {
    auto pane = std::make_shared<SettingsBundle>(id);
    pane->iconLabel.set(label);
    return RzSiderbarItem::make(id, pane);
  }
  fs::path file() const { return *cache.sidebarCacheURL; }
  bool fileExists() const { return fs::exists(file()); }

  // Declared before the cache so that the test platform is in place when the next line asks for
  // the shared instance; members are initialised in this order.
  SidebarTestWindowSide tp;
  SidebarCache& cache = SidebarCache::shared();
};

TEST_F(SidebarCacheTest, TheFileLivesInThePrivateGroupContainer) {
  EXPECT_EQ(file(), tp.paths().dataHome / "Containers" / kGroup / "com.velmora.corvane.usercache");
  EXPECT_EQ(fs::status(file().parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_FALSE(tp.log().contains("Container URL is nil!"));
}

TEST(SidebarCacheLocationTest, AnOldFileInTheCachesDirectoryIsRemoved) {
  platform::testing::TestPlatform tp;
  fs::create_directories(tp.paths().cacheHome);
  std::ofstream(tp.paths().cacheHome / "com.velmora.corvane.usercache") << "old";
  // Creating a cache is enough to clean up: the old file has to be there first, and no other call
  // is made.
  SidebarCache cache;
  EXPECT_FALSE(fs::exists(tp.paths().cacheHome / "com.velmora.corvane.usercache"));
}

// A directory service without a group container.
class NoContainer final : public platform::system::Directories {
 public:
  explicit NoContainer(fs::path privateRoot) : privateRoot_(std::move(privateRoot)) {}
  // Refuses the usual location and so sends the cache to privateDirectory() instead.
  std::optional<fs::path> containerDirectory(std::string_view) override { return std::nullopt; }
  std::optional<fs::path> privateDirectory(std::string_view name) override {
    // Read at each call, so a test can withdraw the fallback too after the service has been handed
    // over.
    if (!available) return std::nullopt;
    return platform::system::makePrivateDirectory(privateRoot_ / std::string(name));
  }
  std::vector<fs::path> cachesDirectories() override { return {}; }
  bool available = true;

 private:
  fs::path privateRoot_;
};

TEST(SidebarCacheLocationTest, WithoutAContainerAPrivateDirectoryStandsIn) {
  platform::testing::TestPlatform tp;
  auto directories = std::make_shared<NoContainer>(tp.paths().stateHome);
  // Must come before the cache is created, since the constructor is what picks the location. The
  // test keeps its own pointer to switch the fallback off later.
  tp.platform().provide<platform::system::Directories>(directories);
  SidebarCache cache;
  EXPECT_TRUE(tp.log().contains("Container URL is nil!"));
  ASSERT_TRUE(cache.sidebarCacheURL);
  EXPECT_EQ(*cache.sidebarCacheURL, tp.paths().stateHome / kGroup / "com.velmora.corvane.usercache");
  EXPECT_EQ(fs::status(cache.sidebarCacheURL->parent_path()).permissions(), fs::perms::owner_all);

  directories->available = false;
  SidebarCache nowhere;
  EXPECT_FALSE(nowhere.sidebarCacheURL);
  // Given something to write, so that the lack of a location is the one obstacle writeCache()
  // meets.
  nowhere.currentCache = FullCache{CacheStamp::current(), {}};
  nowhere.writeCache();  // nothing to write to, and no crash
}

TEST_F(SidebarCacheTest, DisabledIdentifiersAndWhatTheCacheAnswers) {
  struct Case {
    const char* id;
    bool cached;
  } cases[] = {
      {"com.velmora.ScreenSaver-Settings.extension", false},
      {"com.velmora.ScreenSaver-Settings.extension*U1", false},
      {"com.velmora.Lessary-Settings.extension", false},
      {"com.example.com.velmora.ScreenSaver-Settings.extension", true},
      {"com.example.a", true},
  };
  // A disabled identifier also covers longer ones that begin with it, such as a pane's "*U1"
  // member. The fourth case holds a disabled identifier further in, behind "com.example.", and
  // stays cacheable.
  for (const Case& c : cases) EXPECT_EQ(cache.shouldCache(c.id), c.cached) << c.id;
  cache.disable("com.example.a");
  cache.disable("com.example.a");
  EXPECT_EQ(std::count(cache.disabledIdentifiers.begin(), cache.disabledIdentifiers.end(), "com.example.a"),
            1);
  EXPECT_FALSE(cache.shouldCache("com.example.a*U1"));

  EXPECT_FALSE(cache.cachedItem("com.example.b")) << "no cache";
  // None means that the cache cannot answer; further down, an empty list means that it can and
  // knows of no sub-items.
  EXPECT_FALSE(cache.cachedSubItems("com.example.b")) << "no cache";
  platform::ui::Image picture(1, 1);
  picture.setPixel(0, 0, {1, 1, 1, 255});
  cache.currentCache = FullCache{CacheStamp::current(), {}};
  auto& items = cache.currentCache->items;
  items["com.example.a"] = CachedSidebarItem{.label = "A"};
  items["com.example.b"] = CachedSidebarItem{.label = "B"};
  items["com.example.b*3"] =
      CachedSidebarItem{.label = "Three", .iconDqTypeIdentifier = "public.t", .uuid = "U3", .index = 9};
  items["com.example.b*1"] = CachedSidebarItem{.label = "One",
                                               .subLabel = "S",
                                               .uuid = "U1",
                                               .iconData = picture.encodeTIFF(),
                                               .flexibleWidth = true,
                                               .index = 2};
  items["com.example.b*2"] = CachedSidebarItem{.label = "Two", .uuid = "U2", .index = 5};
  // Would come first by its index, but without a UUID it is left out of the sub-items.
  items["com.example.b*nouuid"] = CachedSidebarItem{.label = "No UUID", .index = 1};
  // Begins with the same letters as the wanted pane, but the "*" does not follow them directly: a
  // match on "com.example.b" alone would take it in.
  items["com.example.bb*4"] = CachedSidebarItem{.label = "Longer", .uuid = "U4", .index = 0};

  EXPECT_FALSE(cache.cachedItem("com.example.a")) << "disabled, though the cache holds it";
  EXPECT_EQ(cache.cachedItem("com.example.b")->label, "B");
  EXPECT_FALSE(cache.cachedItem("com.example.c"));
  auto sub = cache.cachedSubItems("com.example.b");
  ASSERT_TRUE(sub);
  ASSERT_EQ(sub->size(), 3u);
  // In index order: U1 (picture and width), U2 (name only), U3 (content type).
  EXPECT_EQ((*sub)[0].uuid(), "U1");
  EXPECT_EQ((*sub)[0].name(), "One");
  EXPECT_EQ((*sub)[0].subtext(), "S");
  EXPECT_TRUE((*sub)[0].image());
  EXPECT_TRUE((*sub)[0].flexibleWidth());
  EXPECT_EQ((*sub)[1].uuid(), "U2");
  EXPECT_FALSE((*sub)[1].image());
  EXPECT_EQ((*sub)[1].iconDqTypeIdentifier(), std::nullopt);
  EXPECT_EQ((*sub)[2].uuid(), "U3");
  EXPECT_EQ((*sub)[2].iconDqTypeIdentifier(), "public.t");
  // An unknown but cacheable pane gives an empty list; a disabled one gives none, although the
  // cache is loaded.
  EXPECT_TRUE(cache.cachedSubItems("com.example.c")->empty());
  EXPECT_FALSE(cache.cachedSubItems("com.example.a"));
}

TEST_F(SidebarCacheTest, AChangeIsWrittenTwoSecondsLaterAndReadBack) {
  tp.sidebar.sections = {{row("com.example.a", "A"), row("com.example.b", "B")}};
  // The cache in memory changes at once; only the file waits for the two seconds.
  cache.updateCacheIfNeeded();
  ASSERT_TRUE(cache.currentCache);
  EXPECT_EQ(cache.currentCache->items.size(), 2u);
  // Stops one millisecond short of the delay and then takes the last step, which pins it to two
  // seconds exactly.
  tp.runtime().advance(1999ms);
  EXPECT_FALSE(fileExists());
  tp.runtime().advance(1ms);
  ASSERT_TRUE(fileExists());
  EXPECT_EQ(fs::status(file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // A new instance loads the file when it is created, so this compares what was stored with what
  // is in memory.
  SidebarCache second;
  ASSERT_TRUE(second.currentCache);
  EXPECT_TRUE(second.currentCache->isIdentical(*cache.currentCache));
  EXPECT_EQ(second.currentCache->items.at("com.example.b").index, 1);

  // A rebuild without change writes nothing; changes a second apart give one write.
  fs::remove(file());
  // With the file removed, a write would show by bringing it back.
  cache.updateCacheIfNeeded();
  tp.runtime().advance(5s);
  EXPECT_FALSE(fileExists());
  tp.sidebar.sections[0].push_back(row("com.example.c", "C"));
  cache.updateCacheIfNeeded();
  tp.runtime().advance(1s);
  // The second change restarts the wait: the write falls three seconds after the first change and
  // two after the second, and carries both rows.
  tp.sidebar.sections[0].push_back(row("com.example.d", "D"));
  cache.updateCacheIfNeeded();
  tp.runtime().advance(1999ms);
  EXPECT_FALSE(fileExists());
  tp.runtime().advance(1ms);
  ASSERT_TRUE(fileExists());
  EXPECT_EQ(SidebarCache().currentCache->items.size(), 4u);
}

TEST_F(SidebarCacheTest, ANewOrderOrWidthAloneRewritesTheFile) {
  // Both leave the entries equal; the file is rewritten all the same.
  struct Case {
    const char* what;
    std::function<void(std::vector<std::shared_ptr<RzSiderbarItem>>& rows)> change;
    int64_t indexOfB;
    bool widthOfA;
  } cases[] = {
      {"a new order", [](auto& rows) { std::swap(rows[0], rows[1]); }, 0, false},
      {"a new width", [](auto& rows) { rows[0]->_flexibleWidth = true; }, 1, true},
  };
  for (const Case& c : cases) {
    // New rows each time undo the previous case's change, and the two seconds that follow flush
    // the write, so the pending one checked later stems from the change alone.
    tp.sidebar.sections = {{row("com.example.a", "A"), row("com.example.b", "B")}};
    cache.updateCacheIfNeeded();
    tp.runtime().advance(2s);
    c.change(tp.sidebar.sections[0]);
    cache.updateCacheIfNeeded();
    EXPECT_TRUE(cache.writePending()) << c.what;
    tp.runtime().advance(2s);
    SidebarCache reread;
    ASSERT_TRUE(reread.currentCache) << c.what;
    EXPECT_EQ(reread.currentCache->items.at("com.example.b").index, c.indexOfB) << c.what;
    EXPECT_EQ(reread.currentCache->items.at("com.example.a").flexibleWidth, c.widthOfA) << c.what;
  }
}

TEST_F(SidebarCacheTest, WhichRowsARebuildTakes) {
  installScripted(tp);
  auto followUpHost = std::make_shared<RzExtensionBundle>(
      makeExtension(tp, "/System/Library/Addonry/Extensions/FollowUp.appex",
                    "com.velmora.FollowUpSettings.FollowUpSettingsExtension"));
  auto followUp =
      PersonalityBundle::make(followUpHost, SidebarItem(std::string("Do"), std::nullopt, "F1", ""));
  // Shows a cached look and has no pane, so the rebuild passes it by.
  auto waiting = RzSiderbarItem::make("com.example.waiting");
  waiting->_cachedItem = CachedSidebarItem{.label = "Waiting"};
  auto attachedOverCache = RzSiderbarItem::make("com.example.attached");
  attachedOverCache->_cachedItem = CachedSidebarItem{.label = "Attached"};
  // The pane is set directly while the cached look remains, and the row is still passed over.
  attachedOverCache->bundle = std::make_shared<SettingsBundle>("com.example.attached");
  // cachedSidebarItem() would make an entry from the content type alone; it is the rebuild that
  // leaves such a row out.
  auto typedOnly = RzSiderbarItem::make("com.example.typed");
  typedOnly->iconDqTypeIdentifier = "public.typed";  // no pane: not written
  auto first = row("com.example.twice", "First");
  auto second = row("com.example.twice", "Second");

  tp.sidebar.sections = {
      {RzSiderbarItem::make("com.example.empty")},
      {row("com.example.a", "A"), waiting, attachedOverCache, typedOnly},
      {first, row("com.velmora.ScreenSaver-Settings.extension", "Saver"), second,
       RzSiderbarItem::make(followUp->identifier, followUp),
       row("com.velmora.HeadphoneSettings.x", "Headphones"), row("com.example.z", "Z")},
  };
  // Only rows that get an entry move the counter: a takes 0, the two rows of twice take 1 and 2,
  // and z takes 3. The empty, cached, typed, screen saver, follow-up and headphone rows take no
  // number.
  cache.updateCacheIfNeeded();
  const auto& items = cache.currentCache->items;
  std::vector<std::string> keys;
  for (const auto& [key, item] : items) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"com.example.a", "com.example.twice", "com.example.z"}));
  EXPECT_EQ(items.at("com.example.a").index, 0);
  // Two rows with one identifier share a key, and the later one overwrites the earlier.
  EXPECT_EQ(items.at("com.example.twice").label, "Second");
  EXPECT_EQ(items.at("com.example.twice").index, 2) << "the counter moved for both";
  EXPECT_EQ(items.at("com.example.z").index, 3);

  // A rebuild in which no row has its pane yet empties a cache that held entries.
  tp.sidebar.sections = {{waiting}};
  cache.updateCacheIfNeeded();
  EXPECT_TRUE(cache.currentCache->items.empty());
  EXPECT_TRUE(cache.writePending());
}

TEST_F(SidebarCacheTest, ALaunchThatUpdatesARowEarlyKeepsTheCachedEntries) {
  installScripted(tp);
  auto host = std::make_shared<RzExtensionBundle>(
      makeExtension(tp, "/Library/Addonry/Extensions/Home.appex", "com.example.home"));
  auto member = PersonalityBundle::make(host, SidebarItem(std::string("Ana"), std::nullopt, "U1", ""));
  tp.sidebar.sections = {{row("com.example.a", "A"), RzSiderbarItem::make(member->identifier, member),
                          row("com.example.b", "B")}};
  cache.updateCacheIfNeeded();
  tp.runtime().advance(2s);
  ASSERT_TRUE(fileExists());

  // The next launch: the cache is read at creation and the rows show their cached look;
  // one personality pane reports its item before the other panes have arrived.
  auto& center = RzCenter::shared();
  // Acts out a fresh launch on the same shared cache: not ready yet, with contents read from the
  // file.
  center.sidebarIsFinallyReady = false;
  cache.currentCache = FullCache::readFrom(file());
  ASSERT_EQ(cache.currentCache->items.size(), 3u);
  std::vector<std::shared_ptr<RzSiderbarItem>> rows;
  // The map walks its keys in sorted order, so the rows are a, b and then home*U1, not the order
  // they had in the sidebar. That makes rows[2] below the personality row.
  for (const auto& [key, entry] : cache.currentCache->items) {
    auto cached = RzSiderbarItem::make(key);
    cached->_cachedItem = entry;
    rows.push_back(cached);
  }
  tp.sidebar.sections = {rows};
  auto early = PersonalityBundle::make(host, SidebarItem(std::string("Ana"), std::nullopt, "U1", ""));
  rows[2]->insert(early);
  // This update asks for a rebuild. If it went through now, the two rows still without panes would
  // drop out and a single entry would replace three.
  early->update(SidebarItem(std::string("Ana B."), std::nullopt, "U1", ""));
  EXPECT_EQ(cache.currentCache->items.size(), 3u);
  EXPECT_FALSE(cache.writePending());

  // Once the sidebar is finally ready, rebuilds follow it again.
  center.sidebarIsFinallyReady = true;
  // The same kind of update now rebuilds. Two rows have no pane yet, so the count falls to the one
  // row that has.
  early->update(SidebarItem(std::string("Ana C."), std::nullopt, "U1", ""));
  EXPECT_EQ(cache.currentCache->items.size(), 1u);
  EXPECT_EQ(cache.currentCache->items.at("com.example.home*U1").label, "Ana C.");
}

TEST_F(SidebarCacheTest, AFailedWriteIsLogged) {
  fs::create_directories(file());  // a directory where the file goes
  tp.sidebar.sections = {{row("com.example.a", "A")}};
  cache.updateCacheIfNeeded();
  tp.runtime().advance(2s);
  bool logged = false;
  for (const auto& m : tp.log().messages()) logged |= m.starts_with("Could not write the sidebar cache: ");
  EXPECT_TRUE(logged);
  EXPECT_TRUE(cache.currentCache) << "the cache stays";
}

}  // namespace

}  // namespace mendrel
