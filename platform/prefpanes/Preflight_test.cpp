/*
 * Checks the ELF reader and the preflight against shared objects from the build folder and against
 * byte arrays made by hand. The reader tests feed whole, cut and altered objects to the reader and
 * compare facts, error codes and texts. The preflight tests mostly copy objects into a temporary
 * folder, so that a test decides which libraries lie beside them, and then look at the result of
 * the library search. The last test checks the list of system folders.
 */
#include "platform/prefpanes/Preflight.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/prefpanes/Elf.h"
#include "platform/prefpanes/Errors.h"
#include "platform/testing/TestPlatform.h"

namespace platform::prefpanes {
namespace {

namespace fs = std::filesystem;

const fs::path kTestData = fs::path(QX_BINARY_DIR) / "testdata/prefpanes";

std::vector<uint8_t> readBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const fs::path& p, const std::vector<uint8_t>& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

TEST(ElfReaderTest, ReadsTheFactsOfARealObject) {
  auto info = readElfFile(kTestData / "libqxtestpane_needy.so");
  ASSERT_TRUE(info) << info.error().localizedDescription;
  EXPECT_EQ(info->type, kElfTypeShared);
  ASSERT_TRUE(processIdentity());
  EXPECT_EQ(info->identity, *processIdentity());
  EXPECT_NE(std::find(info->needed.begin(), info->needed.end(), "libqxtesthelper.so"), info->needed.end());
  // Linkers differ in whether they write DT_RUNPATH or DT_RPATH for the same option, so either may
  // carry the path.
  std::string searchPath = info->runpath.value_or(info->rpath.value_or(""));
  EXPECT_EQ(searchPath, "$ORIGIN");
}

// Every prefix of a real object, and the object with each header byte changed, is read
// or refused; none crashes (the fuzz target goes further).
TEST(ElfReaderTest, TruncatedOrDamagedObjectsAreErrorsNotCrashes) {
  const auto bytes = readBytes(kTestData / "libqxtestpane_needy.so");
  // Guards the loops below: the header loop writes to offsets up to 63, and the prefix loop needs
  // an object longer than its fine-grained part.
  ASSERT_GT(bytes.size(), 1024u);
  // Tries each length up to 256, then goes on in steps of 97 bytes: 353, 450 and so on.
  for (size_t length = 0; length < bytes.size(); length += (length < 256 ? 1 : 97)) {
    std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + long(length));
    SpanSource source(prefix);
    auto info = readElf(source, "prefix");
    // The ELF identification takes 16 bytes, so a shorter prefix cannot count as ELF. Longer
    // prefixes only have to return; their result is left open.
    if (length < 16) {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().code, kNotELF);
    }
  }
  for (size_t at = 0; at < 64; ++at) {
    for (uint8_t value : {uint8_t(0), uint8_t(0xff), uint8_t(0x7f)}) {
      auto damaged = bytes;
      damaged[at] = value;
      SpanSource source(damaged);
      (void)readElf(source, "damaged");
    }
  }
}

TEST(ElfReaderTest, NamesWhatIsWrong) {
  struct Case {
    std::vector<uint8_t> bytes;
    int64_t code;
    std::string text;
  };
  std::vector<uint8_t> header(64, 0);
  header[0] = 0x7f, header[1] = 'E', header[2] = 'L', header[3] = 'F';
  // Bytes 4, 5 and 6 of an ELF header hold the class, the byte order and the version.
  auto withClass = [&](uint8_t c) {
    auto h = header;
    h[4] = c, h[5] = 1, h[6] = 1;
    return h;
  };
  // Class 2 is the 64-bit one, whose header is 64 bytes long, so the 40 bytes kept below are too
  // few.
  const auto full64 = withClass(2);
  std::vector<Case> cases = {
      {{'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n', 0, 0, 0, 0, 0, 0},
       kNotELF,
       "not an ELF object: x"},
      {withClass(3), kMalformed, "malformed ELF object: x (unknown class)"},
      {std::vector<uint8_t>(full64.begin(), full64.begin() + 40), kMalformed,
       "malformed ELF object: x (truncated header)"},
  };
  for (const Case& c : cases) {
    SpanSource source(c.bytes);
    auto info = readElf(source, "x");
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().code, c.code);
    EXPECT_EQ(info.error().localizedDescription, c.text);
  }
}

TEST(ElfReaderTest, ArchitectureNames) {
  // The values are class, byte order and machine. A machine without a name shows as its number.
  EXPECT_EQ(architectureName({2, 1, 62}), "x86_64");
  EXPECT_EQ(architectureName({1, 1, 62}), "x86_64 (32-bit)");
  EXPECT_EQ(architectureName({2, 1, 183}), "aarch64");
  EXPECT_EQ(architectureName({1, 1, 3}), "i386");
  EXPECT_EQ(architectureName({2, 2, 21}), "ppc64");
  EXPECT_EQ(architectureName({2, 1, 9999}), "machine 9999");
}

class PreflightTest : public ::testing::Test {
 protected:
  // Copying an object changes what $ORIGIN stands for, so libraries beside the source are no
  // longer found through it.
  fs::path copy(const std::string& name, const fs::path& toDir) {
    fs::create_directories(toDir);
    fs::copy_file(kTestData / name, toDir / name, fs::copy_options::overwrite_existing);
    return toDir / name;
  }
  testing::TestPlatform tp;
};

TEST_F(PreflightTest, AnObjectWhoseLibrariesAreFoundPasses) {
  EXPECT_EQ(preflight(kTestData / "libqxtestpane.so"), std::nullopt);
  // The needed helper lies beside the pane: RUNPATH $ORIGIN finds it.
  fs::path dir = tp.tempDir() / "Code";
  fs::path pane = copy("libqxtestpane_needy.so", dir);
  fs::copy_file(kTestData / "hidden/libqxtesthelper.so", dir / "libqxtesthelper.so");
  EXPECT_EQ(preflight(pane), std::nullopt);
}

TEST_F(PreflightTest, AMissingLibraryIsNamedWithItsDependent) {
  fs::path pane = copy("libqxtestpane_needy.so", tp.tempDir() / "Code");
  auto error = preflight(pane);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, kLibraryNotLoaded);
  EXPECT_EQ(error->localizedDescription,
            "Library not loaded: libqxtesthelper.so (needed by " + pane.string() + ")");
}

TEST_F(PreflightTest, ExtraFoldersAreSearchedAfterTheObjectsOwnPaths) {
  fs::path pane = copy("libqxtestpane_needy.so", tp.tempDir() / "Code");
  // The same copy fails without this option, as the test above shows, so the pass comes from the
  // extra folder.
  PreflightOptions options{{kTestData / "hidden"}};
  EXPECT_EQ(preflight(pane, options), std::nullopt);
}

TEST_F(PreflightTest, RefusesFilesThatCannotBeLoadedHere) {
  fs::path notElf = tp.tempDir() / "script.so";
  writeBytes(notElf, {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'});
  auto foreign = readBytes(kTestData / "libqxtestpane.so");
  // Only the machine changes; 0x16 is 22, reported as s390x, so the file still reads well but the
  // comparison with this process fails.
  foreign[18] = 0x16, foreign[19] = 0;  // e_machine: s390 (little-endian header)
  fs::path foreignPath = tp.tempDir() / "foreign.so";
  writeBytes(foreignPath, foreign);

  struct Case {
    fs::path path;
    int64_t code;
    std::string startsWith;
  };
  std::vector<Case> cases = {
      {notElf, kNotELF, "not an ELF object: "},
      {foreignPath, kWrongArchitecture,
       "wrong architecture: " + foreignPath.string() + " is built for s390x"},
      {tp.tempDir() / "missing.so", kFileNotFound, "image not found: "},
  };
  for (const Case& c : cases) {
    auto error = preflight(c.path);
    ASSERT_TRUE(error) << c.path;
    EXPECT_EQ(error->code, c.code) << c.path;
    EXPECT_EQ(error->localizedDescription.rfind(c.startsWith, 0), 0u) << error->localizedDescription;
  }
}

TEST(SystemLibraryDirectoriesTest, IncludeTheStandardFoldersOnce) {
  auto dirs = systemLibraryDirectories(ElfIdentity{2, 1, 62});
  // An exact count of 1 fails both for a missing folder and for a repeated one, which matters
  // because ld.so.conf may list a standard folder as well.
  auto has = [&](const char* d) { return std::count(dirs.begin(), dirs.end(), fs::path(d)); };
  EXPECT_EQ(has("/usr/lib/x86_64-linux-gnu"), 1);
  EXPECT_EQ(has("/lib"), 1);
  EXPECT_EQ(has("/usr/lib"), 1);
}

}  // namespace
}  // namespace platform::prefpanes
