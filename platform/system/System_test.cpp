/*
 * Checks the system functions against tables of inputs with their expected answers. A test that
 * needs files or settings makes a TestPlatform, writes into its temporary tree or settings table,
 * and then calls the function, which finds that platform as the current one. Several tests change
 * a file or setting and ask again, so an answer remembered from the first call would fail them.
 * The locale-name and URL tests work on text alone and need no platform.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "platform/system/Directories.h"
#include "platform/system/FeatureFlags.h"
#include "platform/system/FollowUp.h"
#include "platform/system/Locale.h"
#include "platform/system/Memory.h"
#include "platform/system/PowerSources.h"
#include "platform/system/Session.h"
#include "platform/system/SystemVersion.h"
#include "platform/system/URL.h"
#include "platform/testing/TestPlatform.h"

namespace {

namespace sys = platform::system;
using platform::testing::TestPlatform;

// Each thread fills its own list with strings of its own letter and reads them back, so memory
// handed out twice or overwritten by another thread shows up as a wrong string.
TEST(MemoryTest, BoundingTheHeapsKeepsAllocationsWorkingOnManyThreads) {
  // 0 and negative counts mean one heap; threads that then allocate at once share them.
  for (int heaps : {0, -3, 1, 4}) {
    sys::limitAllocatorHeaps(heaps);
    std::vector<std::thread> threads;
    // The elements are int because the threads write them without a lock. In a vector<bool>
    // neighbours share a byte, and the writes would race.
    std::vector<int> intact(8, 0);  // one element per thread
    // The index is captured by value, since the loop goes on changing t while the threads run. The
    // vector itself is captured by reference and must outlive them.
    for (size_t t = 0; t < intact.size(); ++t)
      threads.emplace_back([&intact, t] {
        std::vector<std::string> kept;
        // Lengths run from 100 to 399 characters, too long for a string's inline buffer, so each
        // one needs heap memory. All 2000 stay alive until the comparison.
        for (int i = 0; i < 2000; ++i) kept.push_back(std::string(100 + i % 300, char('a' + t)));
        bool ok = true;
        for (int i = 0; i < 2000; ++i) ok = ok && kept[i] == std::string(100 + i % 300, char('a' + t));
        intact[t] = ok;
      });
    // The results may be read only after the joins, and destroying a thread that was not joined
    // would end the program.
    for (auto& th : threads) th.join();
    for (size_t t = 0; t < intact.size(); ++t) EXPECT_TRUE(intact[t]) << heaps << " heaps, thread " << t;
  }
}

// Builds a fake power supply folder for each case, with one subfolder and type file per supply,
// and compares the snapshot with it.
TEST(PowerSourcesTest, BatteryPowerIsSupportedOnlyWithABatterySupply) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> supplies;  // folder, type file
    // The answer has three states: true, false, and none for a type name that is not known, as the
    // "Solar Power" check below shows.
    std::optional<bool> battery;
  } cases[] = {
      {"battery and mains", {{"AC", "Mains\n"}, {"BAT0", "Battery\n"}}, true},
      {"mains and usb only", {{"AC", "Mains\n"}, {"usb", "USB\n"}}, false},
      {"empty folder", {}, false},
  };
  for (const auto& c : cases) {
    TestPlatform tp;
    // The folder is made even when the case has no supplies. An empty folder gives a snapshot with
    // no entries, while a missing one gives no snapshot at all.
    std::filesystem::create_directories(tp.paths().resolve("/sys/class/power_supply"));
    for (auto [folder, type] : c.supplies)
      tp.writeFile(std::string("/sys/class/power_supply/") + folder + "/type", type);
    auto snapshot = sys::powerSourcesSnapshot();
    ASSERT_TRUE(snapshot) << c.name;
    EXPECT_EQ(snapshot->supplies().size(), c.supplies.size()) << c.name;
    EXPECT_EQ(snapshot->isTypeSupported(sys::kBatteryPowerType), c.battery) << c.name;
    EXPECT_EQ(snapshot->isTypeSupported("Solar Power"), std::nullopt) << c.name;
  }
  // The platforms of the loop are gone by now, so this one starts with a tree that has no power
  // supply folder.
  TestPlatform noFolder;
  EXPECT_FALSE(sys::powerSourcesSnapshot());
}

// Goes from no file to a good file to a broken one under the same platform, so each answer must
// come from the file as it is at that moment.
TEST(FeatureFlagsServiceTest, ReadsTheFlagsFileAtEveryCall) {
  TestPlatform tp;
  EXPECT_FALSE(sys::isFeatureEnabled("D", "on")) << "no file";
  tp.writeFile("/etc/featureflags.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>D</key><dict>
    <key>on</key><true/>
    <key>off</key><false/>
    <key>text</key><string>true</string>
  </dict>
  <key>NotADict</key><true/>
</dict></plist>)");
  // Only a boolean true inside a domain's dictionary enables a feature. The string "true", a
  // missing key, a missing domain and a domain that is not a dictionary all count as off.
  struct Case {
    const char* domain;
    const char* feature;
    bool enabled;
  } cases[] = {
      {"D", "on", true},       {"D", "off", false},    {"D", "text", false},
      {"D", "missing", false}, {"Other", "on", false}, {"NotADict", "on", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sys::isFeatureEnabled(c.domain, c.feature), c.enabled) << c.domain << "/" << c.feature;

  // The text breaks off inside a tag. The same flag was on in the previous file, so an answer kept
  // from that file would still be true here.
  tp.writeFile("/etc/featureflags.plist", "<plist><dict><key>D</key><dict><key>on</key><fal");
  EXPECT_FALSE(sys::isFeatureEnabled("D", "on")) << "a broken file means off";
  // The failure must also leave a trace in the log. Calling rfind with position 0 tests for a
  // prefix, so the rest of the message may vary.
  bool logged = false;
  for (const auto& m : tp.log().messages(""))
    logged = logged || m.rfind("Cannot read feature flags ", 0) == 0;
  EXPECT_TRUE(logged);
}

// The encoding after the dot and the modifier after "@" are dropped, and the underscore becomes a
// hyphen. "C" and "POSIX" name no language and give none, with or without an encoding.
TEST(LocaleTest, PosixLocaleNamesBecomeLanguageTags) {
  struct Case {
    const char* posix;
    std::optional<std::string> tag;
  } cases[] = {
      {"de_CH.UTF-8", "de-CH"}, {"fr_FR@euro", "fr-FR"},   {"en", "en"},       {"C", std::nullopt},
      {"POSIX", std::nullopt},  {"C.UTF-8", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sys::languageTagFromPosixLocale(c.posix), c.tag) << c.posix;
}

TEST(LocaleTest, SettingsFixLanguagesAndRegion) {
  TestPlatform tp;
  // Blanks around a part are trimmed and the empty part between the two commas is dropped, so
  // three languages remain, in the order written.
  tp.setSetting("locale.languages", " de-CH, fr ,,en");
  tp.setSetting("locale.identifier", "pt_BR");
  EXPECT_EQ(sys::preferredLanguages(), (std::vector<std::string>{"de-CH", "fr", "en"}));
  // With no region setting, the region comes from the identifier: "pt_BR" gives "BR", not the "CH"
  // of the first preferred language.
  EXPECT_EQ(sys::currentRegionCode(), "BR") << "the region of the current locale";
  tp.setSetting("locale.region", "CH");
  EXPECT_EQ(sys::currentRegionCode(), "CH");
  // An empty value is an answer of its own and not the same as unset: the region becomes none
  // although the identifier still says "pt_BR".
  tp.setSetting("locale.region", "");
  tp.setSetting("locale.languages", "");
  EXPECT_EQ(sys::currentRegionCode(), std::nullopt);
  EXPECT_TRUE(sys::preferredLanguages().empty());
}

TEST(SessionTest, SettingOverridesTheSessionAndProcess) {
  TestPlatform tp;
  // The real session depends on the machine that runs the test and may be none, so it is only
  // compared with a second call.
  auto real = sys::currentSessionUUID();
  EXPECT_EQ(sys::currentSessionUUID(), real) << "stable between calls";
  tp.setSetting("session.id", "ABC");
  EXPECT_EQ(sys::currentSessionUUID(), "ABC");
  tp.setSetting("session.id", "");
  EXPECT_EQ(sys::currentSessionUUID(), std::nullopt);

  // Before the setting is made, the name comes from the running test program, so the test can only
  // expect that it is not empty.
  EXPECT_FALSE(sys::processName().empty());
  tp.setSetting("process.name", "qximporter");
  tp.setSetting("process.uid", "501");
  EXPECT_EQ(sys::processName(), "qximporter");
  EXPECT_EQ(sys::realUID(), 501u);
}

// Covers both directions: from a URL to a path, where anything but a local absolute file gives
// none, and from a path to a URL and back.
TEST(URLTest, FileURLsAndTheirPaths) {
  const std::pair<const char*, std::optional<std::string>> paths[] = {
      {"file:///Users/me/My%20Station.wx", "/Users/me/My Station.wx"},
      {"FILE://localhost/tmp/a.wx", "/tmp/a.wx"},
      {"file:///", "/"},
      {"file://other/tmp/a.wx", std::nullopt},
      {"https://example.com/a", std::nullopt},
      {"file:relative", std::nullopt},
      {"/tmp/a.wx", std::nullopt},
      {"file:///a b", std::nullopt},  // not a URL
      {"", std::nullopt},
  };
  for (const auto& [url, path] : paths) EXPECT_EQ(sys::filePathFromURL(url), path) << url;

  // The slash of a directory is added only where it is lacking, so "/a/" does not become "/a//".
  EXPECT_EQ(sys::fileURL("/Library/X.prefPane", sys::PathKind::Directory), "file:///Library/X.prefPane/");
  EXPECT_EQ(sys::fileURL("/a/", sys::PathKind::Directory), "file:///a/");
  // A raw "%", "#" or "?" in a file name would read as an escape, a fragment or a query. Escaped
  // as %25, %23 and %3F, they survive the way back.
  std::string escaped = sys::fileURL("/My Panes/100%#?.wx", sys::PathKind::File);
  EXPECT_EQ(escaped, "file:///My%20Panes/100%25%23%3F.wx");
  EXPECT_EQ(sys::filePathFromURL(escaped), "/My Panes/100%#?.wx");

  auto parts = sys::parseURL("X-Velmora-Mendrel://pane.id/anchor");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->scheme, "x-velmora-mendrel");
  EXPECT_EQ(parts->host, "pane.id");
  EXPECT_FALSE(sys::parseURL("no scheme"));
}

TEST(URLTest, PathsOfURLReferences) {
  const std::pair<const char*, std::optional<std::string>> paths[] = {
      {"x-velmora.mendrel:com.velmora.A-Settings.extension", "com.velmora.A-Settings.extension"},
      {"com.velmora.A-Settings.extension", "com.velmora.A-Settings.extension"},
      {"s://host/a%20b/c", "/a b/c"},
      {"s:/abs", "/abs"},
      {"s://host", ""},
      {"a b", std::nullopt},
  };
  for (const auto& [url, path] : paths) EXPECT_EQ(sys::pathOfURL(url), path) << url;
}

TEST(SystemVersionTest, TheSettingOrOsReleaseGivesTheVersion) {
  // Reading stops at the first character that does not fit: "3.19-rc1" ends at the hyphen and
  // keeps 3 and 19, while "x.1" ends before any number.
  struct Case {
    const char* text;
    sys::OperatingSystemVersion version;
  } cases[] = {
      {"15.2.7", {15, 2, 7}},   {"24.04", {24, 4, 0}}, {"12", {12, 0, 0}},
      {"3.19-rc1", {3, 19, 0}}, {"", {0, 0, 0}},       {"x.1", {0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(sys::parseOperatingSystemVersion(c.text), c.version) << c.text;

  TestPlatform tp;
  EXPECT_EQ(sys::operatingSystemVersion(), (sys::OperatingSystemVersion{})) << "no os-release";
  // The wanted line stands between two others and its value is quoted, so the reader must both
  // search for the key and strip the quotes.
  tp.writeFile("/etc/os-release", "NAME=\"Some\"\nVERSION_ID=\"26.4\"\nID=some\n");
  EXPECT_EQ(sys::operatingSystemVersion(), (sys::OperatingSystemVersion{26, 4, 0}));
  // The file is still there, so this shows that the setting wins over it.
  tp.setSetting("system.version", "15.2.7");
  EXPECT_EQ(sys::operatingSystemVersion(), (sys::OperatingSystemVersion{15, 2, 7}));
}

// Checks where the directories are made, that their mode is 0700, and which names and existing
// entries are refused.
TEST(DirectoriesTest, ContainersAndPrivateDirectoriesAreThisUsersAlone) {
  TestPlatform tp;
  auto& dirs = sys::Directories::current();
  // lstat looks at the entry itself, so a link would not pass with the mode of its target. The
  // mask keeps the permission bits together with setuid, setgid and sticky.
  auto modeOf = [](const std::filesystem::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  auto container = dirs.containerDirectory("com.example.group");
  ASSERT_TRUE(container);
  EXPECT_EQ(*container, tp.paths().dataHome / "Containers" / "com.example.group");
  EXPECT_EQ(modeOf(*container), 0700u);
  auto privateDir = dirs.privateDirectory("com.example.group");
  ASSERT_TRUE(privateDir);
  EXPECT_EQ(*privateDir, tp.paths().stateHome / "com.example.group");
  EXPECT_EQ(modeOf(*privateDir), 0700u);
  EXPECT_EQ(dirs.cachesDirectories(), std::vector<std::filesystem::path>{tp.paths().cacheHome});

  // An existing directory with a wide mode is narrowed; a link or a file is refused.
  std::filesystem::create_directories(tp.paths().dataHome / "Containers" / "wide");
  // The mode is set explicitly because the umask may already have narrowed the directory when it
  // was created.
  std::filesystem::permissions(tp.paths().dataHome / "Containers" / "wide", std::filesystem::perms::all);
  EXPECT_TRUE(dirs.containerDirectory("wide"));
  EXPECT_EQ(modeOf(tp.paths().dataHome / "Containers" / "wide"), 0700u);
  // The link leads to a real directory and is still refused: following it would place the
  // container outside the Containers folder.
  std::filesystem::create_directory_symlink(tp.tempDir(), tp.paths().dataHome / "Containers" / "link");
  EXPECT_FALSE(dirs.containerDirectory("link"));
  std::ofstream(tp.paths().dataHome / "Containers" / "file") << "x";
  EXPECT_FALSE(dirs.containerDirectory("file"));
  // Each name becomes one path component, so an empty name, a parent reference or a separator must
  // not get through. Two dots inside a longer name are refused as well.
  for (const char* bad : {"", "..", "a/b", "a..b"}) {
    EXPECT_FALSE(dirs.containerDirectory(bad)) << bad;
    EXPECT_FALSE(dirs.privateDirectory(bad)) << bad;
  }

  auto stale = tp.paths().cacheHome / "stale";
  std::ofstream(stale) << "x";
  // The result tells whether a file was removed, so the second call on the same path returns
  // false.
  EXPECT_TRUE(sys::removeFileUnlessDirectory(stale));
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_FALSE(sys::removeFileUnlessDirectory(stale)) << "none left";
  EXPECT_FALSE(sys::removeFileUnlessDirectory(tp.paths().cacheHome)) << "a directory stays";
}

TEST(DirectoriesTest, EveryFolderMadeOnTheWayIsPrivateWhateverTheUmask) {
  TestPlatform tp;
  // With a umask of 0 a directory gets exactly the mode its creator asks for, so a folder made
  // with a wide mode cannot be hidden by the umask. The umask belongs to the whole process and is
  // put back before the first ASSERT, which could leave the test early.
  mode_t old = ::umask(0);
  auto container = sys::Directories::current().containerDirectory("com.example.group");
  auto deep = sys::makePrivateDirectory(tp.tempDir() / "a" / "b" / "c");
  ::umask(old);
  ASSERT_TRUE(container);
  ASSERT_TRUE(deep);
  // The list holds the folders in between as well as the final ones, since a wide parent would let
  // other users rename or replace what is inside.
  for (const auto& p : {tp.paths().dataHome / "Containers", *container, tp.tempDir() / "a",
                        tp.tempDir() / "a" / "b", *deep}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
}

TEST(FollowUpServiceTest, AnswersFromTheSettingsTable) {
  TestPlatform tp;
  auto& followUps = sys::FollowUpService::current();
  // Without settings the answers are false and none, not errors.
  EXPECT_FALSE(followUps.isSingleAction("U1"));
  EXPECT_EQ(followUps.extensionIdentifierToLoad("U1"), std::nullopt);
  // The identifier is appended to the key as it stands, dots included: "com.example.ext" is looked
  // up under "followup.identifier.com.example.ext".
  tp.setSetting("followup.singleAction.U1", "true");
  tp.setSetting("followup.extension.U1", "com.example.ext");
  tp.setSetting("followup.identifier.com.example.ext", "F-1");
  tp.setSetting("followup.identifier.com.example.empty", "");
  EXPECT_TRUE(followUps.isSingleAction("U1"));
  EXPECT_EQ(followUps.extensionIdentifierToLoad("U1"), "com.example.ext");
  EXPECT_EQ(followUps.followUpIdentifier("com.example.ext"), "F-1");
  // The setting exists but is empty, which counts as no identifier.
  EXPECT_EQ(followUps.followUpIdentifier("com.example.empty"), std::nullopt);
}

TEST(URLTest, ComponentsAsWrittenAndTheRecomposedReference) {
  struct Case {
    const char* text;
    std::string scheme;
    std::optional<std::string> host;
    std::string path;
    std::optional<std::string> query, fragment;
  };
  // In "a?b?c#f" only the first "?" separates, so the query is "b?c". Escapes and the case of the
  // scheme must come out unchanged.
  const Case cases[] = {
      {"x-velmora.mendrel:com.example.a", "x-velmora.mendrel", std::nullopt, "com.example.a", std::nullopt,
       std::nullopt},
      {"X-Velmora.Mendrel:a?b?c#f", "X-Velmora.Mendrel", std::nullopt, "a", "b?c", "f"},
      {"x-velmora.mendrel://com.example.a", "x-velmora.mendrel", "com.example.a", "", std::nullopt,
       std::nullopt},
      {"file:///Library/Panes/My%20Pane.prefpane/", "file", "", "/Library/Panes/My%20Pane.prefpane/",
       std::nullopt, std::nullopt},
      {"relative/path?q", "", std::nullopt, "relative/path", "q", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parts = sys::parseURLComponents(c.text);
    ASSERT_TRUE(parts) << c.text;
    EXPECT_EQ(parts->scheme, c.scheme) << c.text;
    EXPECT_EQ(parts->host, c.host) << c.text;
    EXPECT_EQ(parts->path, c.path) << c.text;
    EXPECT_EQ(parts->query, c.query) << c.text;
    EXPECT_EQ(parts->fragment, c.fragment) << c.text;
    // Putting the components together again must give the input exactly, without any normalizing.
    EXPECT_EQ(parts->string, c.text);
  }
  EXPECT_FALSE(sys::parseURLComponents("x-velmora.mendrel:a b"));
  // The length is passed because a plain literal would end at the NUL and leave the valid
  // reference "a".
  EXPECT_FALSE(sys::parseURLComponents(std::string("a\0b", 3)));

  EXPECT_EQ(sys::percentDecoded("My%20Pane%2a"), "My Pane*");
  EXPECT_EQ(sys::percentDecoded("plain"), "plain");
  EXPECT_EQ(sys::percentDecoded("a%00b"), std::nullopt);

  // Encoded, a pane identifier stays one path whatever it holds.
  for (std::string id : {"com.a.b*U1", "a?b#c", "100%", "a b", "caf\xC3\xA9&k"}) {
    // Encoding comes before joining and decoding after splitting. Otherwise the "?" and "#" of
    // "a?b#c" would cut the identifier into path, query and fragment.
    const std::string url = "x-velmora.mendrel:" + sys::percentEncodedPath(id);
    auto parts = sys::parseURLComponents(url);
    ASSERT_TRUE(parts) << url;
    EXPECT_EQ(parts->query, std::nullopt) << url;
    EXPECT_EQ(parts->fragment, std::nullopt) << url;
    EXPECT_EQ(sys::percentDecoded(parts->path), id) << url;
  }
  EXPECT_EQ(sys::percentEncodedPath("com.a.b*U1"), "com.a.b*U1");
  EXPECT_EQ(sys::percentEncodedPath("a?b#c%"), "a%3Fb%23c%25");
}

TEST(SessionTest, RoleAccountsComeFromTheConfiguration) {
  TestPlatform tp;
  using Uids = std::vector<uint32_t>;
  // Unset gives the built-in pair, whereas the empty value in the table below gives an empty list.
  EXPECT_EQ(sys::roleAccountUIDs(), (Uids{248, 92}));
  // A part counts only when the whole of it is an id that fits 32 bits. 4294967296 is one more
  // than the largest such value, and "7y" has text after its digit, so only 92 is left of the last
  // list.
  struct Case {
    const char* setting;
    Uids expected;
  } cases[] = {
      {"300", {300}},
      {"300, 301 302", {300, 301, 302}},
      {"", {}},
      {"x, 92, -1, 4294967296, 7y", {92}},
  };
  for (const Case& c : cases) {
    tp.setSetting("system.roleAccountUIDs", c.setting);
    EXPECT_EQ(sys::roleAccountUIDs(), c.expected) << c.setting;
  }
}

}  // namespace
