/*
 * Exercises the preferences store against real files under a TestPlatform's folders. Expected
 * files are written or read directly with plist, beside the store, so its cache cannot hide a
 * wrong result on disk. The tests cover lookup order, types, saving by call, by timer and by
 * destruction, refused domains, damaged files, and writers in several processes and threads. set,
 * remove and synchronize return an optional error, so ASSERT_FALSE on them means success.
 */
#include "platform/prefs/Store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <latch>
#include <sstream>

#include "platform/testing/TestPlatform.h"

namespace plist = platform::plist;
namespace prefs = platform::prefs;
using platform::testing::TestPlatform;
using plist::Array;
using plist::Dictionary;
using plist::Value;
using prefs::Host;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDomain = "com.velmora.test";
// Appears both in the machine-id file and in the by-host file names, which is how the paths built
// here match the store's.
constexpr const char* kHost = "host-1234";

// A file that cannot be opened gives an empty string.
std::string readText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The assertion leaves only this helper; the calling test runs on after a failure.
void writePlist(const std::filesystem::path& path, const Dictionary& d) {
  std::filesystem::create_directories(path.parent_path());
  ASSERT_FALSE(plist::writeFile(path, Value(d)));
}

size_t countOf(const std::vector<std::string>& messages, const std::string& text) {
  return static_cast<size_t>(std::count(messages.begin(), messages.end(), text));
}

// Each test gets a new fixture and with it a new platform, so store() starts without cache or
// pending changes.
class PrefsStoreTest : public ::testing::Test {
 protected:
  // Must come before the first store() call, because the store takes its host identifier once,
  // when it is made. The newline checks that only the first line is used.
  PrefsStoreTest() { tp.writeFile("/etc/machine-id", std::string(kHost) + "\n"); }

  std::filesystem::path userDir() const { return tp.paths().configHome / "Preferences"; }
  std::filesystem::path userPath(const std::string& domain) const { return userDir() / (domain + ".plist"); }
  std::filesystem::path byHostPath(const std::string& domain) const {
    return userDir() / "ByHost" / (domain + "." + kHost + ".plist");
  }
  std::filesystem::path managedPath(const std::string& domain) const {
    return tp.root() / "etc/managed" / (domain + ".plist");
  }
  std::filesystem::path systemPath(const std::string& domain) const {
    return tp.root() / "Library/Preferences" / (domain + ".plist");
  }

  TestPlatform tp;
};

}  // namespace

// Each key from k1 to k6 lies in neighbouring levels with different values, so swapping two levels
// in the lookup breaks at least one case; k7 exists only at the last level.
TEST_F(PrefsStoreTest, AppValuesFollowManagedThenUserThenGlobalThenSystem) {
  const std::string g(prefs::kGlobalDomain);
  writePlist(managedPath(kDomain), {{"k1", "managed"}});
  writePlist(byHostPath(kDomain), {{"k1", "byhost"}, {"k2", "byhost"}});
  writePlist(userPath(kDomain), {{"k1", "user"}, {"k2", "user"}, {"k3", "user"}});
  writePlist(byHostPath(g), {{"k3", "global byhost"}, {"k4", "global byhost"}});
  writePlist(userPath(g), {{"k4", "global"}, {"k5", "global"}});
  writePlist(systemPath(kDomain), {{"k5", "system"}, {"k6", "system"}});
  writePlist(systemPath(g), {{"k6", "system global"}, {"k7", "system global"}});

  prefs::Store& s = prefs::store();
  EXPECT_EQ(s.hostIdentifier(), kHost);
  struct Case {
    const char* key;
    std::optional<std::string> expected;
    bool forced;
  } cases[] = {
      {"k1", "managed", true},        {"k2", "byhost", false},         {"k3", "user", false},
      {"k4", "global byhost", false}, {"k5", "global", false},         {"k6", "system", false},
      {"k7", "system global", false}, {"absent", std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.string(c.key, kDomain), c.expected) << c.key;
    EXPECT_EQ(s.isForced(c.key, kDomain), c.forced) << c.key;
    // The managed value alone, never a user's value of the same key.
    EXPECT_EQ(s.managedValue(c.key, kDomain), c.forced ? std::optional<Value>(*c.expected) : std::nullopt)
        << c.key;
  }
  // A managed value also wins over what this process sets.
  ASSERT_FALSE(s.set("k1", "mine", kDomain));
  // The set value is pending in the user scope, which value() reads directly, while the
  // application's view still stops at the managed file.
  EXPECT_EQ(s.string("k1", kDomain), "managed");
  EXPECT_EQ(*s.value("k1", kDomain), Value("mine"));
  // The global domain's own lookup.
  EXPECT_EQ(s.string("k4", g), "global byhost");
  // For the global domain the search goes from its user files straight to its system file. k1 is
  // in none of its files, so the next check expects none.
  EXPECT_EQ(s.string("k7", g), "system global");
  EXPECT_FALSE(s.string("k1", g));
}

TEST_F(PrefsStoreTest, TypedLookupsGiveNoneForAnotherType) {
  writePlist(userPath(kDomain), {{"s", "text"},
                                 {"b", true},
                                 {"i", 7},
                                 {"list", Array{"a", "b"}},
                                 {"mixed", Array{"a", 1}},
                                 {"d", Dictionary{{"x", 1}}}});
  prefs::Store& s = prefs::store();
  EXPECT_EQ(s.string("s", kDomain), "text");
  EXPECT_EQ(s.boolean("b", kDomain), true);
  EXPECT_EQ(s.integer("i", kDomain), 7);
  EXPECT_EQ(s.stringList("list", kDomain), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.dictionary("d", kDomain), (Dictionary{{"x", 1}}));
  // Runs every lookup on every key, so each typed lookup must answer for one key and refuse the
  // other six. "mixed" has an integer in its list and satisfies none of them.
  for (const char* key : {"s", "b", "i", "list", "mixed", "d", "absent"}) {
    std::string k = key;
    EXPECT_EQ(s.string(key, kDomain).has_value(), k == "s") << key;
    EXPECT_EQ(s.boolean(key, kDomain).has_value(), k == "b") << key;
    EXPECT_EQ(s.integer(key, kDomain).has_value(), k == "i") << key;
    EXPECT_EQ(s.stringList(key, kDomain).has_value(), k == "list") << key;
    EXPECT_EQ(s.dictionary(key, kDomain).has_value(), k == "d") << key;
  }
}

TEST_F(PrefsStoreTest, SetRemoveAndSynchronizeRoundTrip) {
  prefs::Store& s = prefs::store();
  // No app.identifier is set here, so the default applies.
  EXPECT_EQ(s.applicationDomain(), prefs::kDefaultApplicationDomain);
  Value status(Dictionary{{"com.a", "Deleted old index items. Added new index items"}});
  ASSERT_FALSE(s.set("done", "success", kDomain, Host::Current));
  ASSERT_FALSE(s.set("status", status, kDomain, Host::Current));
  ASSERT_FALSE(s.set("recentPanes", Array{"a", "b"}, kDomain));
  ASSERT_FALSE(s.set("version", 1, kDomain));

  // Visible at once, each in its own scope, before anything is written.
  EXPECT_EQ(*s.value("done", kDomain, Host::Current), Value("success"));
  // The two scopes are separate files: a key set for this host does not show in the any-host
  // scope.
  EXPECT_FALSE(s.value("done", kDomain, Host::Any));
  EXPECT_EQ(s.stringList("recentPanes", kDomain), (std::vector<std::string>{"a", "b"}));
  // The clock has not been advanced, so the save timer cannot have fired and the values above came
  // from pending changes.
  EXPECT_FALSE(std::filesystem::exists(byHostPath(kDomain)));

  ASSERT_FALSE(s.synchronize(kDomain, Host::Current));
  ASSERT_FALSE(s.synchronize(kDomain, Host::Any));
  EXPECT_EQ(*plist::readFile(byHostPath(kDomain)),
            Value(Dictionary{{"done", "success"}, {"status", status}}));
  EXPECT_EQ(*plist::readFile(userPath(kDomain)),
            Value(Dictionary{{"recentPanes", Array{"a", "b"}}, {"version", 1}}));
  EXPECT_NE(readText(userPath(kDomain)).find("<?xml"), std::string::npos);

  // Another store over the same files reads what was written.
  prefs::Store other(prefs::Store::defaultLocations());
  // A second store has its own cache, so this value can only come from the file.
  EXPECT_EQ(*other.value("status", kDomain, Host::Current), status);

  ASSERT_FALSE(s.remove("done", kDomain, Host::Current));
  EXPECT_FALSE(s.value("done", kDomain, Host::Current));
  ASSERT_FALSE(s.synchronize(kDomain, Host::Current));
  EXPECT_EQ(*plist::readFile(byHostPath(kDomain)), Value(Dictionary{{"status", status}}));
  // With nothing pending, synchronize just reads the file again, which is how this store learns of
  // the removal.
  ASSERT_FALSE(other.synchronize(kDomain, Host::Current));
  EXPECT_FALSE(other.value("done", kDomain, Host::Current));

  // A value that could never be written is refused up front.
  auto bad = s.set("k", std::string("a\0b", 3), kDomain);
  // The string is built with length 3 because a plain literal would end at the NUL and pass as
  // "a".
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->code, prefs::kInvalidValue);
  // The refused value must not have become pending; otherwise this save would fail.
  EXPECT_FALSE(s.synchronize(kDomain));
}

TEST_F(PrefsStoreTest, PendingChangesAreSavedWithoutSynchronize) {
  prefs::Store& s = prefs::store();
  ASSERT_FALSE(s.set("recentPanes", Array{"x"}, kDomain));
  // One millisecond short of the one-second delay; the next advance completes it and the save has
  // run by the time advance returns.
  tp.runtime().advance(999ms);
  EXPECT_FALSE(std::filesystem::exists(userPath(kDomain)));
  tp.runtime().advance(1ms);
  EXPECT_EQ(*plist::readFile(userPath(kDomain)), Value(Dictionary{{"recentPanes", Array{"x"}}}));

  // A store that goes away writes what is still pending.
  auto shortLived = std::make_shared<prefs::Store>(prefs::Store::defaultLocations());
  ASSERT_FALSE(shortLived->set("last", true, kDomain));
  // Drops the last reference. The store's timer holds only a weak one, so the destructor runs here
  // and saves.
  shortLived.reset();
  // Both keys are present because the save merges into the file's current content instead of
  // replacing it.
  EXPECT_EQ(*plist::readFile(userPath(kDomain)),
            Value(Dictionary{{"recentPanes", Array{"x"}}, {"last", true}}));
}

TEST_F(PrefsStoreTest, DomainNamesThatLeaveThePreferencesFolderAreRefused) {
  prefs::Store& s = prefs::store();
  // "com..velmora" has no slash and would stay in the folder, yet it is refused too, as the rule
  // bars ".." anywhere.
  for (const char* domain :
       {"", "/", "a/b", "..", "../outside", "x/../../y", "com..velmora", "/etc/passwd"}) {
    SCOPED_TRACE(domain);
    EXPECT_FALSE(prefs::isValidDomain(domain));
    for (Host host : {Host::Any, Host::Current}) {
      auto e = s.set("k", "v", domain, host);
      ASSERT_TRUE(e);
      EXPECT_EQ(e->code, prefs::kInvalidDomain);
      EXPECT_EQ(s.remove("k", domain, host)->code, prefs::kInvalidDomain);
      EXPECT_EQ(s.synchronize(domain, host)->code, prefs::kInvalidDomain);
      EXPECT_FALSE(s.value("k", domain, host));
      EXPECT_FALSE(s.values(domain, host));
    }
    EXPECT_FALSE(s.appValue("k", domain));
    EXPECT_FALSE(s.isForced("k", domain));
  }
  ASSERT_FALSE(s.synchronizeAll());
  // Where "../outside" would land if it were appended to the Preferences folder.
  EXPECT_FALSE(std::filesystem::exists(tp.paths().configHome / "outside.plist"));
  // Refused changes leave nothing pending, so not even the folder is made.
  EXPECT_FALSE(std::filesystem::exists(userDir()));
  // A leading dot and a space are allowed; only the listed patterns are barred.
  for (const char* domain : {"com.velmora.mendrel", "GlobalPreferences", ".hidden", "a b"})
    EXPECT_TRUE(prefs::isValidDomain(domain)) << domain;
}

TEST_F(PrefsStoreTest, DamagedFileIsLoggedOnceReadAsEmptyAndMovedAsideOnWrite) {
  // Gives the lookup something to fall back on, which shows that the damaged file counts as empty
  // and does not end the search.
  writePlist(userPath(std::string(prefs::kGlobalDomain)), {{"k", "global"}});
  std::string good =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key>"
      "<string>mine</string><key>other</key><integer>1</integer></dict></plist>";
  struct Case {
    const char* domain;
    std::string bytes;
  } cases[] = {
      {"com.velmora.truncated", good.substr(0, good.size() / 2)},
      {"com.velmora.notadictionary", "<plist><array><string>a</string></array></plist>"},
  };
  prefs::Store& s = prefs::store();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    auto path = userPath(c.domain);
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary and closes at the end of the statement, so the bytes are on disk
    // before the store reads.
    std::ofstream(path, std::ios::binary) << c.bytes;
    auto parsed = plist::parse(c.bytes);
    // Derived by parsing the same bytes, so the expected log text follows the parser's own
    // wording.
    std::string reason =
        parsed.ok() ? "the top level is not a dictionary" : parsed.error().localizedDescription;
    std::string logged =
        "Preferences file " + path.string() + " cannot be read and is taken as empty: " + reason;

    EXPECT_FALSE(s.value("k", c.domain));
    EXPECT_EQ(s.string("k", c.domain), "global");  // read as empty: the global value shows
    // An empty dictionary, not none, because the file exists.
    EXPECT_EQ(s.values(c.domain), Dictionary{});
    // Nothing is pending, so this reads the file again without moving it; the unchanged version
    // must not be logged twice.
    ASSERT_FALSE(s.synchronize(c.domain));
    EXPECT_EQ(countOf(tp.log().messages(), logged), 1u) << logged;

    ASSERT_FALSE(s.set("new", 1, c.domain));
    ASSERT_FALSE(s.synchronize(c.domain));
    EXPECT_EQ(readText(path.string() + ".corrupt"), c.bytes);
    // Nothing is salvaged from the damaged file: "k" and "other" from the truncated text do not
    // return.
    EXPECT_EQ(*plist::readFile(path), Value(Dictionary{{"new", 1}}));
    EXPECT_TRUE(tp.log().contains("Moved damaged preferences file " + path.string() + " to " + path.string() +
                                  ".corrupt"));
    // The save reads the damaged version once more before moving it aside, and that must not log
    // it again.
    EXPECT_EQ(countOf(tp.log().messages(), logged), 1u);
  }
}

TEST_F(PrefsStoreTest, AChildProcessWritesAndTheParentReadsAfterSynchronize) {
  prefs::Store& s = prefs::store();
  ASSERT_FALSE(s.value("fromChild", kDomain, Host::Current));  // cached as absent
  int pid = platform::testing::forkChild(tp, [] {
    prefs::Store& child = prefs::store();
    // Distinct exit codes tell a failed set (2) from a failed save (1).
    if (child.set("fromChild", Array{"a", "b"}, kDomain, Host::Current)) return 2;
    return child.synchronize(kDomain, Host::Current) ? 1 : 0;
  });
  ASSERT_EQ(platform::testing::waitChild(pid), 0);
  // Forces a re-read, so the absence cached before the fork cannot survive.
  ASSERT_FALSE(s.synchronize(kDomain, Host::Current));
  EXPECT_EQ(s.value("fromChild", kDomain, Host::Current), Value(Array{"a", "b"}));
}

// Saving after each key makes both processes repeat the whole read, merge and write cycle, 200
// times each. If those cycles could overlap, one process would write back content lacking the
// other's newest key.
TEST_F(PrefsStoreTest, TwoProcessesWritingDifferentKeysLoseNothing) {
  constexpr int kKeys = 200;
  auto writer = [](std::string prefix) {
    return [prefix] {
      prefs::Store& s = prefs::store();
      for (int i = 0; i < kKeys; ++i) {
        if (s.set(prefix + std::to_string(i), i, kDomain)) return 2;
        if (s.synchronize(kDomain)) return 1;
      }
      return 0;
    };
  };
  int a = platform::testing::forkChild(tp, writer("a"));
  int b = platform::testing::forkChild(tp, writer("b"));
  ASSERT_EQ(platform::testing::waitChild(a), 0);
  ASSERT_EQ(platform::testing::waitChild(b), 0);

  prefs::Store& s = prefs::store();
  ASSERT_FALSE(s.synchronize(kDomain));
  auto all = s.values(kDomain);
  ASSERT_TRUE(all);
  // 200 keys from each process make 400; the prefixes keep them from colliding.
  EXPECT_EQ(all->size(), size_t(2 * kKeys));
  for (int i = 0; i < kKeys; ++i) {
    EXPECT_EQ(s.integer("a" + std::to_string(i), kDomain), i);
    EXPECT_EQ(s.integer("b" + std::to_string(i), kDomain), i);
  }
}

// Makes its own platform instead of using the fixture, because the jobs need a runtime with real
// threads.
TEST(PrefsStoreThreadsTest, ConcurrentWritersInOneProcessLoseNothing) {
  TestPlatform tp({.threadedRuntime = true});
  constexpr int kJobs = 8, kKeys = 50;
  prefs::Store& s = prefs::store();
  std::latch done(kJobs);
  std::atomic<int> failures{0};
  for (int j = 0; j < kJobs; ++j) {
    platform::runtime::concurrentExecutor().post([&, j] {
      for (int i = 0; i < kKeys; ++i) {
        std::string key = std::to_string(j) + "-" + std::to_string(i);
        // Even numbers go to the any-host file and odd ones to the by-host file, so all jobs share
        // two files: 25 keys per job and scope.
        Host host = i % 2 ? Host::Current : Host::Any;
        if (s.set(key, i, kDomain, host)) ++failures;
        // A job must see its own value at once, whether it is still pending or another job's save
        // has already written it.
        if (s.value(key, kDomain, host) != Value(i)) ++failures;
        // Runs for i = 0, 10, 20, 30 and 40, all even, so these saves hit the any-host file while
        // other jobs change it.
        if (i % 10 == 0 && s.synchronize(kDomain, host)) ++failures;
      }
      done.count_down();
    });
  }
  // Waits before the counter is read, and keeps the locals captured by reference alive until the
  // jobs are done with them.
  done.wait();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_FALSE(s.synchronizeAll());
  // A new store has to read the files, so a key lost on disk cannot be covered by the first
  // store's cache. The two scopes together must hold 8 × 50 = 400 keys.
  prefs::Store fresh(prefs::Store::defaultLocations());
  EXPECT_EQ(fresh.values(kDomain, Host::Any)->size() + fresh.values(kDomain, Host::Current)->size(),
            size_t(kJobs * kKeys));
}
