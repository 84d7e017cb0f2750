// End to end, with files as another local user or a damaged disk leaves them: a FIFO in
// a file's place, runtime folders another user made or linked, a flag that cannot be
// registered, a database with damaged pages or of a newer layout, inputs over the
// limits, and the modes of what the importer creates. The built importer runs as a
// process over a fixture root and is judged by what outside readers see.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "platform/notify/Notify.h"
#include "platform/prefs/Store.h"
#include "platform/runtime/Executor.h"
#include "qximporter/ImporterTestSupport.h"

namespace mendrel {

namespace {

using namespace importer_test;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Bounds each wait on a spawned importer here. Opening a FIFO that nobody writes to can block
// forever, so a regression in that handling has to show as a timeout instead of a test run that
// hangs.
constexpr auto kTimeout = 120s;
constexpr const char* kSkipLine = "Another process is already indexing. Skipping this one.";
constexpr const char* kKeyclick = "net.quillon.Keyclick-Settings.extension";

std::string key(const std::string& suffix) { return "qximporter-indexing " + suffix; }

// Uses lstat, so a symbolic link is judged as itself and not by its target. The mask 07777 keeps
// the setuid, setgid and sticky bits beside the nine permission bits, so a folder made like /tmp
// gives 01777. If lstat fails, the test is marked failed but goes on, and the zeroed struct yields
// mode 0.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sorted because a directory iterator promises no order; callers compare the result with a whole
// vector, which catches unexpected extra names as well as absent ones. Expected lists must be in
// the same string order.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

fs::path statusFile() {
  return platform::prefs::store().userFile(kStatusDomain, platform::prefs::Host::Current);
}

class ImporterFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    applyCommonSettings(tp);
    copySampleSystem(tp);
  }

  // With nullopt the choice of environment is left to spawnLogged; the runtime folder tests pass a
  // complete one of their own, which has to be built from the platform's child environment.
  Finished runImporter(std::optional<std::vector<std::string>> environment = std::nullopt) {
    return finishWithin(spawnLogged(tp, "qximporter", {}, std::move(environment)), kTimeout);
  }

  fs::path database() const { return tp.paths().dataHome / "SearchIndex" / "com.velmora.mendrel.sqlite"; }

  // A database file made by hand, as another version of the system would.
  void makeDatabase(const char* sql) {
    // sqlite3_open creates the file when there is none and otherwise opens the one there, so the
    // damage tests also use this to run a checkpoint on an index the importer wrote. An ASSERT
    // here leaves this helper and not the calling test.
    fs::create_directories(database().parent_path());
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(database().c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    sqlite3_close(raw);
  }

  TestPlatform tp;
};

// ---- A FIFO in the place of a file the importer reads

struct FifoCase {
  const char* name;
  // Functions and not ready strings, because the parameters are built when the suite is
  // instantiated, before a fixture and its root folder exist. The test body calls them: path
  // first, then logLine with the path it got.
  std::function<fs::path(TestPlatform&)> path;
  std::function<std::string(const std::string&)> logLine;
};

// Without this overload GoogleTest would print the struct as raw bytes in failure messages.
void PrintTo(const FifoCase& c, std::ostream* os) { *os << c.name; }

// The path appears twice because the reader's own message, "Could not read <path>: not a regular
// file", is wrapped by the caller's "Cannot read <path>: ".
std::string bundleLine(const std::string& p) {
  return "Cannot read " + p + ": Could not read " + p + ": not a regular file";
}

class FifoTest : public ImporterFilesTest, public ::testing::WithParamInterface<FifoCase> {};

TEST_P(FifoTest, IsSkippedWithALogLineAndTheNextRunIndexes) {
  // The order matters: the status preferences may have no folder before a first run, so the
  // parents are made first, and mkfifo fails with EEXIST if the sample's real file is still at the
  // path. Removing a file that isn't there is no error.
  fs::path fifo = GetParam().path(tp);
  fs::create_directories(fifo.parent_path());
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

  Finished first = runImporter();
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(logHas(first.err, GetParam().logLine(fifo.string()))) << first.err;

  // The FIFO is still in place for this run. Getting as far as the legacy panes, without the skip
  // line, shows that the first run neither hung on the FIFO nor left the indexing flag looking
  // busy.
  Finished second = runImporter();
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_FALSE(logHas(second.err, kSkipLine));
  EXPECT_TRUE(logHas(second.err, "Indexing legacy panes...")) << second.err;
}

INSTANTIATE_TEST_SUITE_P(
    InPlaceOf, FifoTest,
    ::testing::Values(
        FifoCase{"AnExtensionsInfoPlist",
                 [](TestPlatform& tp) {
                   return tp.root() / "Library/Addonry/Extensions/Keyclick.appex/Info.plist";
                 },
                 bundleLine},
        FifoCase{"ItsInfoPlistStrings",
                 [](TestPlatform& tp) {
                   return tp.root() /
                          "Library/Addonry/Extensions/Keyclick.appex/Localizations/de/InfoPlist.strings";
                 },
                 bundleLine},
        FifoCase{"ItsSearchTerms",
                 [](TestPlatform& tp) {
                   return tp.root() /
                          "Library/Addonry/Extensions/Keyclick.appex/Localizations/de/Keyclick.searchTerms";
                 },
                 [](const std::string& p) {
                   return "Cannot read search terms file " + p + ": Could not read " + p +
                          ": not a regular file";
                 }},
        FifoCase{"ALegacyPanesInfoPlist",
                 [](TestPlatform& tp) {
                   return tp.root() / "Library/PreferencePanes/WeatherStation.prefpane/Info.plist";
                 },
                 bundleLine},
        FifoCase{"TheStatusPreferences", [](TestPlatform&) { return statusFile(); },
                 [](const std::string& p) {
                   return "Preferences file " + p + " cannot be read and is taken as empty: Could not read " +
                          p + ": not a regular file";
                 }}),
    [](const ::testing::TestParamInfo<FifoCase>& info) { return std::string(info.param.name); });

// ---- The runtime folder

// Without XDG_RUNTIME_DIR the runtime folder is "qx-runtime-<uid>" in the temp folder:
// here a folder of the test's own that every user may write to, as /tmp.
class RuntimeFolderTest : public ImporterFilesTest {
 protected:
  // The modes are set with chmod because the mode given when a folder is created is cut by the
  // umask. The sticky bit in 01777 lets every user add entries while keeping them from removing or
  // renaming those of others.
  void SetUp() override {
    ImporterFilesTest::SetUp();
    ::chmod(tp.tempDir().c_str(), 0755);  // other users pass through
    fs::create_directories(temp);
    ::chmod(temp.c_str(), 01777);
  }

  // The old entries are dropped before new ones are added, since with a name listed twice it is up
  // to the reader which value counts. Comparing rfind(prefix, 0) with 0 is a starts-with test.
  // With nullopt, XDG_RUNTIME_DIR is absent altogether and not set to an empty value.
  std::vector<std::string> environment(std::optional<fs::path> runtimeDir) {
    std::vector<std::string> env;
    for (std::string& kv : tp.childEnvironment())
      if (kv.rfind("XDG_RUNTIME_DIR=", 0) != 0 && kv.rfind("TMPDIR=", 0) != 0) env.push_back(kv);
    env.push_back("TMPDIR=" + temp.string());
    if (runtimeDir) env.push_back("XDG_RUNTIME_DIR=" + runtimeDir->string());
    return env;
  }

  // These initializers may use tp because the base class, which owns it, is constructed first;
  // fallback in turn needs temp declared before it. For user 1000 the fallback is
  // "<temp>/qx-runtime-1000".
  fs::path temp = tp.tempDir() / "tmp";
  fs::path fallback = temp / ("qx-runtime-" + std::to_string(::getuid()));
};

TEST_F(RuntimeFolderTest, AnotherUsersFolderAndLockDoNotStopTheRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as the user nobody for the other user's step";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // Copied out at once because getpwnam returns a pointer to storage that a later lookup may
  // overwrite.
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const fs::path session = fallback / kSessionID;
  const fs::path notifyDir = session / "notify";
  const std::string lock =
      (notifyDir / "com.velmora.settings.indexingCoordinator.importer-tests.lock").string();
  // Listed from the outermost folder inwards, since mkdir makes one level at a time.
  const std::string folders[] = {fallback.string(), session.string(), notifyDir.string()};

  // The pipe tells the parent when the lock is held. The child writes one byte after flock
  // succeeds; if it exits earlier, its write end closes and the parent's read returns 0. That
  // works only because the parent closes its own copy of the write end before reading.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t other = ::fork();
  ASSERT_GE(other, 0);
  // Groups are dropped before the user, as after setuid the process no longer has the right to
  // change them. The umask of 0 lets mode 0777 through uncut. Each step has its own exit code, 1
  // to 3, which the parent reports, and _exit keeps the child from running the test program's exit
  // handlers.
  if (other == 0) {
    // As nobody: the folders this user's importer would use, open to all, and the flag's
    // lock, held.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(1);
    ::umask(0);
    for (const std::string& folder : folders)
      if (::mkdir(folder.c_str(), 0777) != 0) ::_exit(2);
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(3);
    char c = 'l';
    (void)!::write(ready[1], &c, 1);
    // The lock belongs to the open file, so the child has to stay alive for as long as the
    // importer runs; it lasts until the parent kills it.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  bool holding = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  if (!holding) ADD_FAILURE() << "the other user's step failed with " << platform::testing::waitChild(other);

  Finished run = runImporter(environment(std::nullopt));
  ::kill(other, SIGKILL);
  platform::testing::waitChild(other);
  // Checked only after the child was killed and reaped, because an ASSERT returns from the test
  // and would otherwise leave the lock holder running.
  ASSERT_TRUE(holding);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(logHas(run.err, kSkipLine)) << run.err;
  EXPECT_TRUE(logHas(run.err, "Not using " + fallback.string() + " as the runtime directory: owned by user " +
                                  std::to_string(uid)))
      << run.err;
  EXPECT_EQ(statusString(tp, key("done")), "success");
  // The lock file is the one made by the other user, so a listing of exactly that name shows the
  // importer added nothing beside it.
  EXPECT_EQ(listing(notifyDir), std::vector<std::string>{fs::path(lock).filename().string()})
      << "the importer made files in the other user's folder";
}

TEST_F(RuntimeFolderTest, ALinkOrAFolderOthersCanWriteIsNotUsed) {
  fs::path elsewhere = tp.tempDir() / "elsewhere";
  // The link's target is a private folder of this very user. Its owner and mode would be
  // acceptable, so the refusal can only come from the fallback name being a link.
  fs::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0700);
  fs::create_symlink(elsewhere, fallback);
  struct Case {
    const char* name;
    std::optional<fs::path> runtimeDir;
    std::string note;
  };
  const Case cases[] = {
      {"no XDG_RUNTIME_DIR, and a link where the fallback goes", std::nullopt,
       "Not using " + fallback.string() + " as the runtime directory: a link"},
      {"an XDG_RUNTIME_DIR that every user may write to", temp,
       "XDG_RUNTIME_DIR " + temp.string() + " is not a private directory of this user (mode 1777)"},
  };
  // The link stays for both cases. In the second, the importer refuses XDG_RUNTIME_DIR for its
  // mode, falls back to the temp folder, meets the link there too and ends at the name with \".1\"
  // added, the same place as in the first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Finished run = runImporter(environment(c.runtimeDir));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(logHas(run.err, c.note)) << run.err;
    EXPECT_FALSE(logHas(run.err, kSkipLine));
    EXPECT_EQ(statusString(tp, key("done")), "success");
  }
  EXPECT_TRUE(fs::is_empty(elsewhere)) << "files were made through the link";
  // Both runs came to the same folder of this user's own.
  EXPECT_EQ(modeOf(fallback.string() + ".1/" + kSessionID + "/notify"), 0700u);
}

// Another user has taken every name the runtime folder may have in the temp folder:
// the importers of this user still come to one folder of their own, and one of two
// indexes while the other skips; no folder of a single process is left behind.
TEST_F(RuntimeFolderTest, EveryFallbackNameTakenByAnotherUserStillLetsOneImporterIndex) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make folders owned by the user nobody";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  std::vector<std::string> seized;
  // Takes the plain name for n = 0 and then the suffixes \".1\" to \".15\". The list is sorted
  // afterwards as strings, so \".10\" comes before \".2\", to match what listing returns.
  for (int n = 0; n < 16; ++n) {
    fs::path name = n == 0 ? fallback : fs::path(fallback.string() + "." + std::to_string(n));
    ASSERT_EQ(::mkdir(name.c_str(), 0700), 0);
    ASSERT_EQ(::chown(name.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    seized.push_back(name.filename().string());
  }
  std::sort(seized.begin(), seized.end());

  const std::string pause = "runtime-tests.pause";
  tp.setSetting("importer.testing.pauseBeforeBatchEnd", pause);
  // Started without waiting, so that it is still holding its run when the second importer comes.
  // The pause setting is emptied right after the start to keep it from later children.
  Child first = spawnLogged(tp, kImporterTestBuild, {}, environment(std::nullopt));
  tp.setSetting("importer.testing.pauseBeforeBatchEnd", "");
  // Its last line before the pause; the flag is set long before.
  auto deadline = std::chrono::steady_clock::now() + kTimeout;
  // Polls the log because no notification can reach this process: the importer uses another
  // runtime folder than the test's platform. If the deadline passes, the test goes on and the
  // checks below report it.
  while (!logHas(readFile(first.err), "Indexing legacy panes...") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  Finished second = runImporter(environment(std::nullopt));
  EXPECT_EQ(second.status, 0);
  bool skipped = logHas(second.err, kSkipLine);
  EXPECT_TRUE(skipped) << second.err;
  EXPECT_FALSE(logHas(second.err, "Indexing started"));

  // Resumed where the importers keep their notifications: the folder under the state
  // directory.
  const fs::path own = tp.paths().stateHome / "qx-runtime";
  // Notifications go by the platform's runtime folder, so the resume has to be posted from a
  // process whose platform points at the importers' folder. Doing it in a forked child leaves the
  // platform of the test process as it was. The child's exit status is the result of notify_post.
  int poster = platform::testing::forkChild(tp, [&] {
    platform::Platform::Options options;
    options.paths = platform::Platform::current().paths();
    options.paths.runtimeDir = own;
    options.settings = platform::Platform::current().settings();
    options.runtime = platform::runtime::makeThreadRuntime(1);
    platform::Platform::install(std::make_shared<platform::Platform>(std::move(options)));
    return int(platform::notify::notify_post(pause + ".resume"));
  });
  EXPECT_EQ(platform::testing::waitChild(poster), 0);
  if (!skipped) ::kill(first.pid, SIGKILL);  // it waits where the test cannot reach
  Finished done = finishWithin(first, kTimeout);
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_TRUE(logHas(done.err, "Indexing done.")) << done.err;
  EXPECT_EQ(listing(temp), seized) << "a process left a folder of its own";
  EXPECT_EQ(modeOf(own), 0700u);
  EXPECT_TRUE(logHas(done.err, "Using the runtime directory " + own.string() + " under the state directory"))
      << done.err;
}

TEST_F(ImporterFilesTest, AFlagThatCannotBeRegisteredCountsAsBusy) {
  // The session folder cannot be made: a file is in its place.
  std::ofstream(tp.paths().runtimeDir / kSessionID) << "in the way";
  Finished run = runImporter();
  // A run that gives way is no failure to its caller: it exits with 0. It must also leave the
  // status untouched, which the absent start time checks.
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(logHas(run.err, "notify_register_check returned error code 4")) << run.err;
  EXPECT_TRUE(logHas(run.err, kSkipLine)) << run.err;
  EXPECT_FALSE(logHas(run.err, "Indexing started"));
  EXPECT_FALSE(statusValue(tp, key("start time")));
}

// ---- The database

TEST_F(ImporterFilesTest, ADatabaseWithDamagedPagesIsKeptAsideAndRebuiltInTheSameRun) {
  ASSERT_EQ(runImporter().status, 0);
  // Everything into the main file; then every page but the first (the schema) damaged.
  makeDatabase("PRAGMA wal_checkpoint(TRUNCATE)");
  const fs::path db = database();
  {
    // The inner scope closes the stream, which flushes the damage to disk before the file is read
    // back below. Opening with both in and out, and without trunc, keeps the first 4096 bytes.
    size_t size = fs::file_size(db);
    ASSERT_GT(size, 3 * 4096u);
    std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(4096);
    std::string junk(size - 4096, '\xA5');
    file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  const std::string damaged = readFile(db);
  // With this name already taken, the damaged file has to go to \".corrupt.1\". An earlier kept
  // copy must survive unchanged, which is checked below.
  std::ofstream(db.string() + ".corrupt") << "kept from before";

  Finished run = runImporter();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(statusString(tp, key("done")), "success") << run.err;
  EXPECT_THAT(run.err, HasSubstr("Search index database " + db.string() + " is damaged ("));
  EXPECT_THAT(run.err, HasSubstr("moved it to " + db.string() + ".corrupt.1 and starting a new one"));
  EXPECT_EQ(readFile(db.string() + ".corrupt"), "kept from before");
  EXPECT_EQ(readFile(db.string() + ".corrupt.1"), damaged);
  EXPECT_THAT(uidsOf(find(tp, "title == \"*\"")), Contains(std::string(kKeyclick) + "*title"));
}

// One damaged page deep in the file, met only once the batch has written: the batch is
// rolled back, the file kept aside and the run starts again into a new one. A query
// that meets the page tells so and repairs nothing.
TEST_F(ImporterFilesTest, DamageMetLateInTheBatchIsKeptAsideAndTheRunStartsAgainOnce) {
  ASSERT_EQ(runImporter().status, 0);
  makeDatabase("PRAGMA wal_checkpoint(TRUNCATE)");
  const fs::path db = database();
  uint32_t pageSize = 0, page = 0;
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // The schema table gives the root page of the items table, and the subquery the page size, so
    // the walk below depends on neither being a fixed number.
    ASSERT_EQ(sqlite3_prepare_v2(raw,
                                 "SELECT (SELECT page_size FROM pragma_page_size), rootpage FROM sqlite_schema "
                                 "WHERE name = 'items'",
                                 -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    pageSize = static_cast<uint32_t>(sqlite3_column_int(st, 0));
    page = static_cast<uint32_t>(sqlite3_column_int(st, 1));
    sqlite3_finalize(st);
    sqlite3_close(raw);
  }
  // Down the items' tree along its right edge to the leaf that new rows go to.
  std::string bytes = readFile(db);
  // SQLite numbers pages from 1: with pages of 4096 bytes, page 3 begins at offset 8192.
  auto at = [&](uint32_t p) { return size_t(p - 1) * pageSize; };
  ASSERT_EQ(uint8_t(bytes.at(at(page))), 0x05) << "the items fill more than one page";
  // In SQLite's file format a table page starts with 0x05 if it is an interior page and 0x0D if it
  // is a leaf. Bytes 8 to 11 of an interior page hold its right-most child, highest byte first: 00
  // 00 01 2C is page 300.
  while (uint8_t(bytes.at(at(page))) == 0x05) {
    const auto* right = reinterpret_cast<const uint8_t*>(bytes.data() + at(page) + 8);
    page = uint32_t(right[0]) << 24 | uint32_t(right[1]) << 16 | uint32_t(right[2]) << 8 | right[3];
  }
  ASSERT_EQ(uint8_t(bytes.at(at(page))), 0x0D);
  ASSERT_GT(page, 2u);
  bytes[at(page)] = '\xFF';  // no kind of page
  {
    std::ofstream out(db, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  fs::remove(db.string() + ".index");  // a new reader reads the rows

  Finished query = runTool(tp, "qxfind", {"title == \"*\""});
  EXPECT_EQ(query.status, 1);
  EXPECT_THAT(query.err, HasSubstr("malformed"));
  // Compared byte for byte, and before the importer runs, so that any change could only be the
  // reader's.
  EXPECT_EQ(readFile(db), bytes) << "a reader repaired the file";

  Finished run = runImporter();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(statusString(tp, key("done")), "success") << run.err;
  EXPECT_THAT(run.err, HasSubstr("Search index database " + db.string() + " is damaged ("));
  EXPECT_THAT(run.err, HasSubstr("moved it to " + db.string() + ".corrupt and starting a new one"));
  EXPECT_TRUE(logHas(run.err, "The search index was damaged; indexing again from the first extension."))
      << run.err;
  // The kept file equals the bytes from before the run, so nothing the interrupted batch had
  // written stayed in it.
  EXPECT_EQ(readFile(db.string() + ".corrupt"), bytes);
  // Every owner has to be there again, including those handled before the damage was met; a run
  // that merely carried on in the new file would lack them.
  auto owners = itemsByOwner(tp);
  for (const std::string& id : indexedSampleExtensions()) EXPECT_EQ(owners.count(id), 1u) << id;
  EXPECT_EQ(owners.count(kLegacyPaneDomain), 1u);
}

TEST_F(ImporterFilesTest, ADatabaseOfANewerLayoutIsLeftAloneByReadersAndRefusedByTheImporter) {
  makeDatabase("CREATE TABLE future(x); PRAGMA user_version = 7;");
  const std::string before = readFile(database());
  const std::string refusal =
      "The search index was written by a newer version of the system (layout 7); it is left as it is";

  Finished query = runTool(tp, "qxfind", {"title == \"*\""});
  EXPECT_EQ(query.status, 1);
  EXPECT_THAT(query.err, HasSubstr(refusal));
  Finished run = runImporter();
  // The refusal is no process failure: the exit status is 0 and the reason is recorded under the
  // \"done\" key in place of \"success\".
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(statusString(tp, key("done")), refusal);
  EXPECT_EQ(readFile(database()), before);
  // The folder must hold the database alone, so the refusal left no journal files and no
  // \".corrupt\" copy beside it.
  EXPECT_EQ(listing(database().parent_path()), std::vector<std::string>{database().filename().string()});
}

TEST_F(ImporterFilesTest, QueryingAMissingDatabaseCreatesNothing) {
  Finished r = runTool(tp, "qxfind", {"--app", "nonexist.app", "title == \"*\""});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(tp.paths().dataHome / "SearchIndex"));
}

// ---- Inputs over the limits

// Keyclick's English search terms, made long: 500 entries, some 50 KB.
void lengthenKeyclicksTerms(TestPlatform& tp) {
  // One input trips both limits of the suite: some 50 KB against 10000 bytes, and 500 entries
  // against 100 items.
  std::string xml = "<plist version=\"1.0\"><dict><key>Sound</key><dict><key>localizableStrings</key><array>";
  for (int i = 0; i < 500; ++i)
    xml += "<dict><key>index</key><string>click " + std::to_string(i) +
           "</string><key>title</key><string>Click " + std::to_string(i) + " of many</string></dict>";
  tp.writeFile("/Library/Addonry/Extensions/Keyclick.appex/Localizations/en/Keyclick.searchTerms",
               xml + "</array></dict></dict></plist>");
}

struct LimitCase {
  const char* name;
  const char* setting;
  const char* value;
  // May hold the mark \"<terms>\" for the path of the search terms file, which is unknown until
  // the fixture has its root; the test body puts the path in.
  std::string line;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class LimitTest : public ImporterFilesTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(LimitTest, SkipsTheExtensionThatIsOverAndIndexesTheRest) {
  lengthenKeyclicksTerms(tp);
  tp.setSetting(GetParam().setting, GetParam().value);
  Finished run = runImporter();
  ASSERT_EQ(run.status, 0) << run.err;
  std::string line = GetParam().line;
  size_t at = line.find("<terms>");
  if (at != std::string::npos)
    line.replace(
        at, 7,
        (tp.root() / "Library/Addonry/Extensions/Keyclick.appex/Localizations/en/Keyclick.searchTerms")
            .string());
  EXPECT_TRUE(logHas(run.err, line)) << run.err;
  EXPECT_EQ(statusString(tp, key("done")), "success");
  auto status = statusDictionary(tp, key("status"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->count(kKeyclick), 0u);
  // Every other indexed extension, and the one skipped for its representations.
  EXPECT_EQ(status->size(), indexedSampleExtensions().size() - 1 + 1);
  EXPECT_THAT(uidsOf(find(tp, "title == \"Click 1*\"")), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Limits, LimitTest,
    ::testing::Values(LimitCase{"SearchTermsBytes", "limits.searchTermsBytes", "10000",
                                std::string("Skipping ") + kKeyclick +
                                    ": its search terms file <terms> is larger than 10000 bytes"},
                      LimitCase{
                          "SearchItemsPerExtension", "limits.searchItemsPerExtension", "100",
                          std::string("Skipping ") + kKeyclick + ": it has more than 100 search items"}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

// ---- Property lists that are small on disk and huge once read

// A binary property list of five nested arrays of 16 references each to the one below,
// the innermost referring 16 times to one string of `leafBytes` letters.
std::string sharedReferencePlist(size_t leafBytes) {
  // Five levels of 16 references reach the string 16^5 = 1,048,576 times. With 1024 letters that
  // is 1 GiB of text once every reference is followed, from a file of 1175 bytes.
  constexpr int kLevels = 5, kFanout = 16;
  std::string out = "bplist00";
  std::vector<size_t> offsets{out.size()};
  // A length below 15 fits in the low half of the marker byte. Longer ones use 0x5F, then 0x11 for
  // a two-byte integer and the length, high byte first: 1024 becomes 04 00. Offsets are two bytes
  // as well, so the whole object part has to stay below 64 KiB.
  if (leafBytes < 15) {
    out += char(0x50 | leafBytes);
  } else {
    out += "\x5F\x11";
    out += char(leafBytes >> 8);
    out += char(leafBytes & 0xff);
  }
  out += std::string(leafBytes, 'A');
  for (int level = 1; level <= kLevels; ++level) {
    // Objects are numbered in the order written: the string is 0 and the array of each level has
    // the level's number, so it refers to level - 1. The array marker 0xAF is followed by 0x10, a
    // one-byte integer, and the count 16.
    offsets.push_back(out.size());
    out += "\xAF\x10";
    out += char(kFanout);
    out += std::string(kFanout, char(level - 1));
  }
  size_t table = out.size();
  for (size_t o : offsets) {
    out += char(o >> 8);
    out += char(o & 0xff);
  }
  // The last three trailer fields are eight-byte numbers, high byte first, so small values sit in
  // their final bytes: 6 objects at 15, top object 5 at 23. For 1024 letters the offset table
  // starts at 1131, stored as 04 6B in bytes 30 and 31.
  std::string trailer(32, '\0');
  trailer[6] = 2;  // offset size
  trailer[7] = 1;  // reference size
  trailer[15] = char(offsets.size());
  trailer[23] = char(kLevels);  // the top object
  trailer[30] = char(table >> 8);
  trailer[31] = char(table & 0xff);
  return out + trailer;
}

struct Measured {
  Finished run;
  long peakKiB = 0;  // the child's peak resident set, as wait4 reports it
};

// Reaps the child itself because wait4 reports the usage of that one process, whereas the total
// for all children would mix in earlier runs. The child must not be passed to finishWithin
// afterwards, since its exit status has been collected.
Measured runMeasured(TestPlatform& tp) {
  Child child = spawnLogged(tp, "qximporter", {});
  auto deadline = std::chrono::steady_clock::now() + kTimeout;
  int status = 0;
  struct rusage usage {};
  while (::wait4(child.pid, &status, WNOHANG, &usage) != child.pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the importer still runs after " << kTimeout.count() << " s: killed";
      ::kill(child.pid, SIGKILL);
      ::wait4(child.pid, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Measured m;
  // A death by signal is given as 128 plus its number, as shells do: SIGKILL, 9, becomes 137.
  m.run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  m.run.out = readFile(child.out);
  m.run.err = readFile(child.err);
  m.peakKiB = usage.ru_maxrss;
  return m;
}

TEST_F(ImporterFilesTest, InfoPlistsThatExpandThroughSharedReferencesAreRefusedInLittleMemory) {
  Measured plain = runMeasured(tp);
  ASSERT_EQ(plain.run.status, 0) << plain.run.err;
  fs::remove_all(database().parent_path());  // the next run starts from no items

  // The two reach their size in different ways: the first through the text it repeats, the second,
  // whose string is empty, through the number of references alone.
  const std::pair<std::string, size_t> bombs[] = {
      {"/Library/Addonry/Extensions/Keyclick.appex/Info.plist", 1024},
      {"/System/Library/Addonry/Extensions/QuietHours.appex/Info.plist", 0},
  };
  for (const auto& [path, leaf] : bombs) tp.writeFile(path, sharedReferencePlist(leaf));
  Measured run = runMeasured(tp);
  ASSERT_EQ(run.run.status, 0) << run.run.err;

#ifndef QX_SANITIZE_BUILD
  // The fixed bound of 64 MiB is left out of sanitizer builds, whose own bookkeeping raises memory
  // use. The bound relative to the plain run, 16 MiB more, holds for both.
  EXPECT_LT(run.peakKiB, 64 * 1024) << "peak resident KiB";
#endif
  // Whatever the build adds to every run, refusing the two adds next to nothing.
  EXPECT_LT(run.peakKiB, plain.peakKiB + 16 * 1024) << "peak resident KiB; without them " << plain.peakKiB;
  for (const auto& [path, leaf] : bombs) {
    std::string file = tp.paths().resolve(path).string();
    EXPECT_THAT(run.run.err, HasSubstr("Cannot read " + file + ": binary property list expands to more than "))
        << run.run.err;
  }
  EXPECT_EQ(statusString(tp, key("done")), "success");
  auto owners = itemsByOwner(tp);
  for (const std::string& id : indexedSampleExtensions()) {
    bool refused = id == kKeyclick || id == "com.velmora.QuietHours-Settings.extension";
    EXPECT_EQ(owners.count(id), refused ? 0u : 1u) << id;
  }
}

// ---- Modes

TEST_F(ImporterFilesTest, PrivateStateIsTheUsersAloneUnderTheUsualUmask) {
  // Under umask 022 a folder made with 0777 ends as 0755 and a file made with 0666 as 0644, so the
  // modes expected below appear only if the importer narrows them itself. The child inherits the
  // umask, which is restored once it has ended.
  mode_t old = ::umask(022);
  Finished run = runImporter();
  ::umask(old);
  ASSERT_EQ(run.status, 0) << run.err;
  const fs::path prefs = tp.paths().configHome / "Preferences";
  const std::pair<fs::path, mode_t> expected[] = {
      {prefs, 0700},
      {prefs / "ByHost", 0700},
      {statusFile(), 0600},
      {database().parent_path(), 0700},
      {database(), 0600},
      {tp.paths().runtimeDir / kSessionID, 0700},
      {tp.paths().runtimeDir / kSessionID / "notify", 0700},
  };
  for (const auto& [path, mode] : expected) EXPECT_EQ(modeOf(path), mode) << path;
  for (const char* side : {"-wal", "-shm"}) {
    fs::path p = database().string() + side;
    // SQLite normally removes these side files when the last connection closes, so their absence
    // is fine; where they remain, they hold index content and need the same mode as the database.
    if (fs::exists(p)) {
      EXPECT_EQ(modeOf(p), 0600u) << p;
    }
  }
}

}  // namespace

}  // namespace mendrel
