/*
 * Tests the file helpers against a real directory, then text trimming and the base64 and hex
 * codecs, which touch no files. A file test plants its starting state with plain standard-library
 * writes, calls a helper, and judges the result by content, mode bits and the sorted directory
 * listing, so a stray temporary file shows up as well. Many helpers return an error code, so
 * EXPECT_FALSE around such a call means that it succeeded. Two tests fork children and synchronise
 * with them through a pipe or by waiting; two others change the process-wide umask and put it back
 * before they check modes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/files/AtomicFileWriter.h"
#include "platform/files/Encoding.h"
#include "platform/files/FileLock.h"
#include "platform/files/FileSystem.h"
#include "platform/files/ReadFile.h"
#include "platform/files/Text.h"
#include "platform/testing/TestPlatform.h"

namespace platform::files {
namespace {

namespace fs = std::filesystem;
using platform::testing::TestPlatform;

// A file that cannot be opened gives an empty string, so this alone does not tell a missing file
// from an empty one.
std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// when this returns.
void put(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Borrows the characters: the span is valid only as long as the text behind it.
std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Uses lstat, so a link answers for itself and not for its target. The mask drops the file type
// and keeps the permission, set-id and sticky bits.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class FilesTest : public ::testing::Test {
 protected:
  TestPlatform tp;
  // Initialised from `tp`, so it must stay declared after it.
  fs::path dir = tp.tempDir() / "files";
  void SetUp() override { fs::create_directories(dir); }

  // Names starting with a dot are included, which is how leftover temporary files are noticed.
  // Sorted because directory iteration has no defined order.
  std::vector<std::string> listing() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// The child writes 1 MiB through a writer but never commits, and is killed at that point. The
// target must still hold its old bytes, and a later write must succeed.
TEST_F(FilesTest, AWriterKilledBeforeItsRenameLeavesTheOldFileWhole) {
  fs::path target = dir / "state.plist";
  put(target, "old content");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::error_code e;
    AtomicFileWriter w = AtomicFileWriter::create(target, {}, e);
    std::string big(1 << 20, 'n');
    // _exit skips the exit handlers and stream buffers that the child inherited from the test
    // process.
    if (e || w.write(big)) ::_exit(1);
    char c = 'w';
    (void)!::write(ready[1], &c, 1);
    // Waiting here keeps the writer alive until SIGKILL, which runs no destructors, so its own
    // cleanup cannot take part. It also keeps the child from returning into the test runner.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  // The byte arrives only after the child's write is done, so the kill cannot come too early. If
  // the child fails and exits, the parent's copy of the write end is already closed, so read
  // returns 0 and the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Shows that the child died from the signal and did not leave by itself.
  ASSERT_TRUE(WIFSIGNALED(status));

  EXPECT_EQ(contents(target), "old content");
  // The next writer is not disturbed by what the dead one left behind.
  EXPECT_FALSE(writeFileAtomically(target, bytesOf("new content")));
  EXPECT_EQ(contents(target), "new content");
}

// A killed writer leaves no temporary file. One that a writer left where the file
// system could not make an unnamed one goes when the next write of the same file begins,
// once its process is gone and it is older than a bound (a pid is reused in time).
TEST_F(FilesTest, TemporaryFilesOfKilledWritersDoNotStay) {
  fs::path target = dir / "state.plist";
  put(target, "old content");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::error_code e;
    AtomicFileWriter w = AtomicFileWriter::create(target, {}, e);
    if (e || w.write(std::string(1 << 16, 'n'))) ::_exit(1);
    char c = 'w';
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  // Death by a signal is expected as 128 plus its number, here 128 + 9 = 137.
  ASSERT_EQ(platform::testing::waitChild(child), 128 + SIGKILL);
  // Probes whether this file system supports O_TMPFILE. If it does, the killed child must have
  // left no name behind. If not, its named leftover is removed by hand, so that the exact listing
  // at the end depends only on the files planted below.
  UniqueFd unnamed(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (unnamed) {  // the file system can make unnamed files
    EXPECT_EQ(listing(), std::vector<std::string>{"state.plist"});
  } else {
    for (const std::string& name : listing())
      if (name != "state.plist") fs::remove(dir / name);
  }

  // A child that exits at once and is reaped supplies the pid of a process that is gone. Without
  // the wait it would remain as a zombie and its pid would still count as existing.
  pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(platform::testing::waitChild(gone), 0);
  // Creates a leftover by hand; `old` sets its access and modification times back 7200 seconds,
  // two hours. The names below differ from the removable one in one respect each: age, living
  // process, target file or the form of the suffix.
  auto plant = [&](const std::string& name, bool old) {
    put(dir / name, "left");
    if (!old) return;
    struct timespec times[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  const std::string dead = std::to_string(gone), alive = std::to_string(::getpid());
  plant(".state.plist.tmp-" + dead + "-7", true);     // goes
  plant(".state.plist.tmp-" + dead + "-8", false);    // too young
  plant(".state.plist.tmp-" + alive + "-9", true);    // its process lives
  plant(".other.plist.tmp-" + dead + "-1", true);     // another file's
  plant(".state.plist.tmp-" + dead + "-x", true);     // not a name the writer makes
  // This write triggers the cleanup; only the leftover ending in -7 meets every condition for
  // removal.
  EXPECT_FALSE(writeFileAtomically(target, bytesOf("new content")));
  EXPECT_EQ(contents(target), "new content");
  EXPECT_EQ(listing(), (std::vector<std::string>{".other.plist.tmp-" + dead + "-1",
                                                 ".state.plist.tmp-" + alive + "-9",
                                                 ".state.plist.tmp-" + dead + "-8",
                                                 ".state.plist.tmp-" + dead + "-x", "state.plist"}));
}

TEST_F(FilesTest, AWriterThatDoesNotCommitChangesNothing) {
  fs::path target = dir / "a";
  put(target, "old");
  {
    std::error_code e;
    // The block ends with data written but no commit, so the writer is destroyed unfinished. The
    // listing afterwards shows that it took its temporary data with it.
    AtomicFileWriter w = AtomicFileWriter::create(target, {}, e);
    ASSERT_FALSE(e);
    ASSERT_FALSE(w.write(std::string_view("partial")));
  }
  EXPECT_EQ(contents(target), "old");
  EXPECT_EQ(listing(), std::vector<std::string>{"a"});

  std::error_code e;
  // A missing parent folder is reported through `e`; it is not created on the way.
  AtomicFileWriter::create(dir / "missing" / "b", {}, e);
  EXPECT_EQ(e, std::errc::no_such_file_or_directory);
}

TEST_F(FilesTest, ALinkAtTheTargetIsReplacedNotFollowed) {
  fs::path victim = dir / "victim";
  put(victim, "victim's");
  ::chmod(victim.c_str(), 0604);
  fs::path target = dir / "prefs.plist";
  fs::create_symlink(victim, target);

  // Replacing a link must swap the name itself. Writing through it would change the victim's
  // content.
  EXPECT_FALSE(writeFileAtomically(target, bytesOf("ours"), {.mode = 0600}));
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(contents(target), "ours");
  // The victim has mode 0604, so 0600 here can only come from the options.
  EXPECT_EQ(modeOf(target), 0600u) << "the link's target lent its mode";
  EXPECT_EQ(contents(victim), "victim's");

  // A writer that must not replace anything refuses a link as well as a file.
  fs::path key = dir / "key";
  fs::create_symlink(victim, key);
  AtomicWriteOptions keep{.mode = 0600, .existing = AtomicWriteOptions::Existing::Keep};
  // The link's name alone counts as existing. The listing below also shows that the refused write
  // left no temporary file.
  EXPECT_EQ(writeFileAtomically(key, bytesOf("secret"), keep), std::errc::file_exists);
  EXPECT_TRUE(fs::is_symlink(key));
  EXPECT_EQ(contents(victim), "victim's");
  EXPECT_EQ(listing(), (std::vector<std::string>{"key", "prefs.plist", "victim"}));
}

TEST_F(FilesTest, ModesOfNewAndReplacedFiles) {
  // Fixes the umask so that the expected modes do not depend on the environment. It is restored
  // before the checks because it applies to the whole process.
  mode_t old = ::umask(022);
  EXPECT_FALSE(writeFileAtomically(dir / "private", bytesOf("x"), {.mode = 0600}));
  EXPECT_FALSE(writeFileAtomically(dir / "plain", bytesOf("x")));
  put(dir / "kept", "x");
  ::chmod((dir / "kept").c_str(), 0640);
  // An existing regular file keeps its own mode: 0640 stays although 0600 is asked for.
  EXPECT_FALSE(writeFileAtomically(dir / "kept", bytesOf("y"), {.mode = 0600}));
  ::umask(old);
  EXPECT_EQ(modeOf(dir / "private"), 0600u);
  // With no mode given, the result is 0666 without the umask's 022, which is 0644.
  EXPECT_EQ(modeOf(dir / "plain"), 0644u);
  EXPECT_EQ(modeOf(dir / "kept"), 0640u);
  EXPECT_EQ(contents(dir / "kept"), "y");
}

TEST_F(FilesTest, TheReaderTakesRegularFilesOnlyAndNeverWaits) {
  put(dir / "file", "12345");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directories(dir / "folder");
  fs::create_symlink(dir / "file", dir / "link");
  struct Case {
    fs::path path;
    Links links;
    uint64_t limit;
    std::error_code error;
  };
  // The file holds five bytes, so a limit of 5 accepts it and 4 does not. The FIFO has no writer,
  // so an ordinary blocking open would hang the test here. An empty error code stands for success.
  const Case cases[] = {
      {dir / "file", Links::DontFollow, 5, {}},
      {dir / "file", Links::Follow, 4, FileError::tooLarge},
      {dir / "fifo", Links::Follow, 100, FileError::notRegularFile},
      {dir / "folder", Links::Follow, 100, FileError::notRegularFile},
      {"/dev/null", Links::Follow, 100, FileError::notRegularFile},
      {dir / "link", Links::Follow, 100, {}},
      {dir / "link", Links::DontFollow, 100, std::make_error_code(std::errc::too_many_symbolic_link_levels)},
      {dir / "missing", Links::Follow, 100, std::make_error_code(std::errc::no_such_file_or_directory)},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(readFile(c.path, c.limit, out, c.links), c.error) << c.path;
    if (!c.error) {
      EXPECT_EQ(out, "12345") << c.path;
    }
  }

  std::error_code e;
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY));
  UniqueFd fd = openForReading(folder.get(), "file", Links::DontFollow, e);
  ASSERT_TRUE(fd) << e.message();
  char buffer[5];
  size_t count = 0;
  // The buffer fits the file exactly, so success also requires the reader to find the end of the
  // file after filling it.
  EXPECT_FALSE(readInto(fd.get(), buffer, count));
  EXPECT_EQ(std::string_view(buffer, count), "12345");
  // Opened again because the previous descriptor is at the end of the file; the assignment closes
  // it.
  fd = openForReading(folder.get(), "file", Links::DontFollow, e);
  EXPECT_EQ(readInto(fd.get(), std::span<char>(buffer, 4), count), FileError::tooLarge);
  EXPECT_FALSE(openForReading(folder.get(), "fifo", Links::DontFollow, e));
  EXPECT_EQ(e, FileError::notRegularFile);
  EXPECT_EQ(e.message(), "not a regular file");
}

TEST_F(FilesTest, ALockExcludesEveryOtherHolderUntilReleased) {
  fs::path path = dir / "x.lock";
  std::error_code e;
  FileLock first = FileLock::acquire(path, LockKind::Exclusive, LockWait::DontBlock, e);
  ASSERT_TRUE(first.held()) << e.message();
  // Refused within the same process, so the lock belongs to the open descriptor and not to the
  // process.
  FileLock second = FileLock::acquire(path, LockKind::Exclusive, LockWait::DontBlock, e);
  EXPECT_FALSE(second.held());
  EXPECT_EQ(e, std::errc::operation_would_block);
  EXPECT_EQ(modeOf(path), 0600u);
  first.release();
  // Blocking is harmless only because the first lock was released; a release that did nothing
  // would hang here.
  second = FileLock::acquire(path, LockKind::Exclusive, LockWait::Block, e);
  EXPECT_TRUE(second.held()) << e.message();

  // Shared locks on kept descriptors go together, and exclude an exclusive one.
  UniqueFd a(::open(path.c_str(), O_RDONLY)), b(::open(path.c_str(), O_RDONLY));
  // Released before the shared locks are taken, since its exclusive lock would refuse both.
  second.release();
  EXPECT_FALSE(lockFile(a.get(), LockKind::Shared, LockWait::DontBlock));
  EXPECT_FALSE(lockFile(b.get(), LockKind::Shared, LockWait::DontBlock));
  // What stands in the way is a's shared lock, not b's own: the same request succeeds once `a` is
  // unlocked.
  EXPECT_EQ(lockFile(b.get(), LockKind::Exclusive, LockWait::DontBlock), std::errc::operation_would_block);
  unlockFile(a.get());
  EXPECT_FALSE(lockFile(b.get(), LockKind::Exclusive, LockWait::DontBlock));

  fs::create_symlink(path, dir / "link.lock");
  FileLock linked = FileLock::acquire(dir / "link.lock", LockKind::Exclusive, LockWait::DontBlock, e);
  EXPECT_FALSE(linked.held());
  EXPECT_EQ(e, std::errc::too_many_symbolic_link_levels);
}

TEST_F(FilesTest, PrivateDirectoriesAreThisUsersAloneWhateverTheUmask) {
  mode_t old = ::umask(0777);  // mkdir and open alone would give mode 0
  EXPECT_FALSE(makePrivateDirectory(dir / "made"));
  EXPECT_FALSE(createPrivateDirectories(dir / "a/b/c"));
  EXPECT_FALSE(createPrivateFile(dir / "a/b/c/file"));
  ::umask(old);
  // Each level that was created on the way is private, not just the last one.
  for (const char* made : {"made", "a", "a/b", "a/b/c"}) EXPECT_EQ(modeOf(dir / made), 0700u) << made;
  EXPECT_EQ(modeOf(dir / "a/b/c/file"), 0600u);
  put(dir / "a/b/c/file", "kept");
  // Creating a file that already exists succeeds and leaves its content alone.
  EXPECT_FALSE(createPrivateFile(dir / "a/b/c/file"));
  EXPECT_EQ(contents(dir / "a/b/c/file"), "kept");

  fs::create_directories(dir / "open");
  ::chmod((dir / "open").c_str(), 0755);
  fs::create_symlink(dir / "made", dir / "link");
  put(dir / "plain", "");
  // The link points to a directory that would pass by itself, so being a link is the sole reason
  // to refuse it.
  const std::pair<const char*, std::string> refused[] = {
      {"open", "mode 0755"}, {"link", "a link"}, {"plain", "not a directory"}};
  for (const auto& [name, reason] : refused) {
    std::string why;
    EXPECT_EQ(makePrivateDirectory(dir / name, &why), FileError::notPrivate) << name;
    EXPECT_EQ(why, reason) << name;
  }
  EXPECT_EQ(modeOf(dir / "open"), 0755u) << "a directory that is not ours stays as it is";
  // Only root can give a directory away, so other users skip this part. Its mode is 0700, which
  // leaves the owner as the only ground for refusal.
  if (::geteuid() == 0) {
    fs::create_directories(dir / "theirs");
    ::chmod((dir / "theirs").c_str(), 0700);
    ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
    std::string why;
    EXPECT_FALSE(isPrivateDirectory(dir / "theirs", &why));
    EXPECT_EQ(why, "owned by user 65534");
  }
}

TEST_F(FilesTest, MovingAsideNeverReplacesAnEarlierFile) {
  fs::path db = dir / "x.sqlite";
  std::vector<std::string> asides;
  for (const char* text : {"first", "second", "third"}) {
    // Each round recreates the database under the same name. The first aside gets the bare suffix,
    // later ones .1 and .2, and the contents checked below show that none was overwritten.
    put(db, text);
    fs::path aside;
    ASSERT_FALSE(moveAside(db, ".corrupt", aside)) << text;
    asides.push_back(aside.filename().string());
    EXPECT_FALSE(fs::exists(db));
  }
  EXPECT_EQ(asides,
            (std::vector<std::string>{"x.sqlite.corrupt", "x.sqlite.corrupt.1", "x.sqlite.corrupt.2"}));
  EXPECT_EQ(contents(dir / "x.sqlite.corrupt"), "first");
  EXPECT_EQ(contents(dir / "x.sqlite.corrupt.2"), "third");
  fs::path aside;
  EXPECT_EQ(moveAside(db, ".corrupt", aside), std::errc::no_such_file_or_directory);
}

TEST(TextTest, TrimTakesTheCallersCharacters) {
  struct Case {
    std::string_view text, characters, trimmed, trimmedEnd;
  };
  // The first two rows share a text: kBlanks lacks the line-end characters, so trimming stops at
  // the final newline and trimEnd removes nothing.
  const Case cases[] = {
      {" \t a b \r\n", kAsciiWhitespace, "a b", " \t a b"},
      {" \t a b \r\n", kBlanks, "a b \r\n", " \t a b \r\n"},
      {"\ra\r", " \t\r", "a", "\ra"},
      {"\v\f", kAsciiWhitespace, "", ""},
      {"", kBlanks, "", ""},
      {"x", kBlanks, "x", "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim(c.text, c.characters), c.trimmed) << c.text;
    EXPECT_EQ(trimEnd(c.text, c.characters), c.trimmedEnd) << c.text;
  }
}

TEST(EncodingTest, Base64AndHexRoundTripAndRefuseWhatIsNotTheirs) {
  for (std::string_view text : {"", "h", "hi", "hi!", "hello world", "\xff\x00\x80"}) {
    auto bytes = bytesOf(text);
    std::vector<uint8_t> v(bytes.begin(), bytes.end());
    EXPECT_EQ(base64Decode(base64Encode(bytes)), v) << text;
    EXPECT_EQ(hexDecode(hexEncode(bytes)), v) << text;
  }
  // Two bytes are 16 bits, which take three symbols of 6 bits and one padding sign.
  EXPECT_EQ(base64Encode(bytesOf("hi")), "aGk=");
  EXPECT_EQ(base64DecodeUnpadded("aGk"), (std::vector<uint8_t>{'h', 'i'}));
  EXPECT_EQ(hexEncode(std::vector<uint8_t>{0x00, 0xAB, 0x1f}), "00ab1f");
  EXPECT_EQ(hexDecode("00AB1f"), (std::vector<uint8_t>{0x00, 0xAB, 0x1f}));
  // Covers wrong lengths, misplaced or missing padding and foreign characters. In "aGl=" the three
  // symbols carry 18 bits for two bytes, and the two spare bits are not zero as they are in
  // "aGk=".
  for (std::string_view bad : {"a", "abc", "ab=c", "=abc", "ab!c", "a===", "aGk=aGk=", "aGk", "aGl="})
    EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
  // The unpadded form refuses padding too, and a single symbol, whose 6 bits do not make a byte.
  for (std::string_view bad : {"aGk=", "a", "aG k"})
    EXPECT_EQ(base64DecodeUnpadded(bad), std::nullopt) << bad;
  // Odd lengths, spaces and a 0x prefix are all refused.
  for (std::string_view bad : {"a", "abc", "0g", "00 1", "0x00"})
    EXPECT_EQ(hexDecode(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace platform::files
