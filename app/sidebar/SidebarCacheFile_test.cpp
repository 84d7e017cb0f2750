// The sidebar cache file: its records and keys, the stamp, validation, hostile files,
// and the entry made from a row.

#include "app/sidebar/SidebarCacheFile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "app/Shared/FeatureFlags.h"
#include "app/sidebar/RzSiderbarItem.h"
#include "app/testing/TestExtensionFixtures.h"
#include "app/testing/TestSidebarFixtures.h"
#include "platform/prefs/Store.h"

namespace mendrel {

namespace {

using namespace fixtures;
namespace plist = platform::plist;
using plist::Dictionary;
using plist::Value;
using Settings::SidebarItem;

const std::string kLoginItemsFlag = "com.velmora.LoginItems-Settings.extension:Addonry/extensible_enablement";
const std::string kPasswordsFlag =
    "com.velmora.Passwords-Settings.extension:VudividuzivazeZedezovaro/UplevelPasswordManagement";

// A binary property list writer that stores each distinct object once, so that equal
// parts of a value share one object (as a hostile writer may make them).
class SharingWriter {
 public:
  // add() stores children before their parent, so the root's index is known only once the whole
  // value is walked. The file is then the magic, the objects, a table of their offsets and a
  // 32-byte trailer.
  std::string write(const Value& top) {
    uint32_t root = add(top);
    std::string out = "bplist00";
    std::string table;
    for (const std::string& o : objects_) {
      // The offset is taken before the object is appended, so it counts from the start of the
      // file: the first object gets 8, the length of the magic.
      table += be(uint32_t(out.size()));
      out += o;
    }
    std::string trailer(32, '\0');
    // Offsets and object references are both four bytes wide, matching be(). The three numbers
    // after them are the object count, the index of the root and the position of the offset table.
    trailer[6] = 4;
    trailer[7] = 4;
    put(trailer, 8, objects_.size());
    put(trailer, 16, root);
    put(trailer, 24, out.size());
    return out + table + trailer;
  }

 private:
  static std::string be(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
  static void put(std::string& s, size_t at, uint64_t v) {
    for (int b = 0; b < 8; ++b) s[at + b] = char(v >> (56 - 8 * b));
  }
  // The high four bits hold the type and the low four the count. From 15 on, the low bits are all
  // set and the count follows as a four-byte integer: a string of 20 characters gives 5F 12 00 00
  // 00 14.
  static std::string marker(uint8_t type, size_t n) {
    if (n < 15) return std::string(1, char(type << 4 | n));
    return std::string(1, char(type << 4 | 0xF)) + char(0x12) + be(uint32_t(n));
  }
  // Encodes a value after its children and returns its index. Because equal children already share
  // an index, equal containers come out as equal bytes, and comparing bytes is enough to find a
  // repeat at each level.
  uint32_t add(const Value& v) {
    std::string o;
    if (const auto* text = v.string()) {
      o = marker(0x5, text->size()) + *text;
    } else if (const auto* flag = v.boolean()) {
      o = *flag ? "\x09" : "\x08";
    } else if (const auto* number = v.integer()) {
      o = "\x13" + be(uint32_t(uint64_t(*number) >> 32)) + be(uint32_t(*number));
    } else if (const auto* data = v.data()) {
      o = marker(0x4, data->size()) + std::string(data->begin(), data->end());
    } else if (const auto* array = v.array()) {
      o = marker(0xA, array->size());
      for (const Value& e : *array) o += be(add(e));
    } else if (const auto* dict = v.dictionary()) {
      o = marker(0xD, dict->size());
      // A dictionary lists all key references first and then all value references, so the values
      // are gathered apart while the loop runs.
      std::string values;
      for (const auto& [k, e] : *dict) {
        o += be(add(k));
        values += be(add(e));
      }
      o += values;
    }
    // The candidate index is the current object count, which is right only when the bytes are new;
    // otherwise emplace() leaves the map alone and the earlier index is returned.
    auto [it, added] = seen_.emplace(o, uint32_t(objects_.size()));
    if (added) objects_.push_back(o);
    return it->second;
  }
  std::vector<std::string> objects_;
  std::map<std::string, uint32_t> seen_;
};

class SidebarCacheFileTest : public ::testing::Test {
 protected:
  // The third part is there to show that the stamp leaves it out: 15.2.7 becomes "15-2".
  void SetUp() override { tp.setSetting("system.version", "15.2.7"); }

  // Both writers use the same path, so a new file replaces the one before it and a test must read
  // a file before writing the next. writeFile() answers with an error, hence the expected false.
  std::filesystem::path write(const Value& value, plist::Format format = plist::Format::Binary) {
    auto file = tp.tempDir() / "cache";
    EXPECT_FALSE(plist::writeFile(file, value, format));
    return file;
  }
  std::filesystem::path writeBytes(const std::string& bytes) {
    auto file = tp.tempDir() / "cache";
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }
  // A cache valid on this system, with every field of one entry filled.
  FullCache sample() {
    FullCache cache{CacheStamp::current(), {}};
    cache.items["com.example.a"] = CachedSidebarItem{.label = "A",
                                                     .subLabel = "Sub",
                                                     .iconDqTypeIdentifier = "public.a",
                                                     .bundleIdentifier = "com.example.a",
                                                     .uuid = "U1",
                                                     .iconData = std::vector<uint8_t>{'I', 'I', 42, 0},
                                                     .flexibleWidth = true,
                                                     .index = 7};
    cache.items["com.example.b"] = CachedSidebarItem{.label = "B", .index = 8};
    return cache;
  }
  bool logged(const std::string& text) { return tp.log().contains(text); }

  SidebarTestWindowSide tp;
};

TEST_F(SidebarCacheFileTest, AFullCacheRoundTripsWithItsExactKeys) {
  FullCache cache = sample();
  Value value = cache.plistValue();
  const Value* a = value.find("items")->find("com.example.a");
  ASSERT_TRUE(a);
  // Five optional fields plus label, flexibleWidth and index make eight; the second entry keeps
  // just the last three.
  EXPECT_EQ(a->dictionary()->size(), 8u);
  EXPECT_EQ(*a->find("index")->integer(), 7);
  EXPECT_EQ(*a->find("iconData")->data(), (plist::Data{'I', 'I', 42, 0}));
  const Value* b = value.find("items")->find("com.example.b");
  EXPECT_EQ(b->dictionary()->size(), 3u) << "absent fields are left out: " << b->description();
  EXPECT_EQ(value.find("stamp")->dictionary()->size(), 4u);

  auto file = write(value);
  auto bytes = std::ifstream(file, std::ios::binary).peek();
  EXPECT_EQ(bytes, 'b') << "a binary property list";
  auto read = FullCache::readFrom(file);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->isIdentical(cache));

  // Keys the records do not know are ignored; an empty list of items is a cache.
  Value extra = value;
  (*extra.dictionary())["more"] = "x";
  (*(*extra.dictionary())["stamp"].dictionary())["other"] = 1;
  (*(*(*extra.dictionary())["items"].dictionary())["com.example.b"].dictionary())["Label"] = 2;
  // The additions sit at the root, in the stamp and in an entry, one at each level of decoding,
  // and "Label" differs from a known key only in case. Writing XML also shows that the reader
  // takes either format.
  auto tolerant = FullCache::readFrom(write(extra, plist::Format::XML));
  ASSERT_TRUE(tolerant);
  EXPECT_TRUE(tolerant->isIdentical(cache));
  auto empty = FullCache::readFrom(write(FullCache{CacheStamp::current(), {}}.plistValue()));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->items.empty());
  EXPECT_FALSE(logged("Cache is invalid"));
}

TEST_F(SidebarCacheFileTest, EqualityLeavesOutOrderAndWidthButIdentityDoesNot) {
  FullCache a = sample(), b = sample();
  for (auto change : {+[](FullCache& c) { c.items["com.example.a"].index = 0; },
                      +[](FullCache& c) { c.items["com.example.b"].flexibleWidth = true; }}) {
    b = sample();
    change(b);
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a.isIdentical(b));
  }
  b = sample();
  b.items["com.example.b"].subLabel = "";
  EXPECT_FALSE(a == b) << "an empty sub-label is not an absent one";
  b = sample();
  b.items.erase("com.example.b");
  EXPECT_FALSE(a == b);
  b = sample();
  b.stamp.featureflags[kPasswordsFlag] = !b.stamp.featureflags[kPasswordsFlag];
  EXPECT_FALSE(a == b);
}

TEST_F(SidebarCacheFileTest, AFileThatIsNoFullCacheGivesNoCacheAndNoLog) {
  struct Case {
    const char* what;
    // Each case gets three views into one value: its root, the stamp, and the entry of
    // com.example.a. A case that erases or replaces something in the root must leave the other two
    // references alone, since they may then point at nothing.
    std::function<void(Dictionary& root, Dictionary& stamp, Dictionary& entry)> damage;
  } cases[] = {
      {"no stamp", [](Dictionary& root, Dictionary&, Dictionary&) { root.erase("stamp"); }},
      {"no items", [](Dictionary& root, Dictionary&, Dictionary&) { root.erase("items"); }},
      {"items not a dictionary",
       [](Dictionary& root, Dictionary&, Dictionary&) { root["items"] = plist::Array{}; }},
      {"no version", [](Dictionary&, Dictionary& stamp, Dictionary&) { stamp.erase("version"); }},
      {"no featureflags", [](Dictionary&, Dictionary& stamp, Dictionary&) { stamp.erase("featureflags"); }},
      {"a flag that is no Boolean",
       [](Dictionary&, Dictionary& stamp, Dictionary&) {
         stamp["featureflags"] = Dictionary{{"x", "yes"}};
       }},
      {"no label", [](Dictionary&, Dictionary&, Dictionary& entry) { entry.erase("label"); }},
      {"no flexibleWidth", [](Dictionary&, Dictionary&, Dictionary& entry) { entry.erase("flexibleWidth"); }},
      {"no index", [](Dictionary&, Dictionary&, Dictionary& entry) { entry.erase("index"); }},
      {"index as a string", [](Dictionary&, Dictionary&, Dictionary& entry) { entry["index"] = "1"; }},
      {"uuid as a number", [](Dictionary&, Dictionary&, Dictionary& entry) { entry["uuid"] = 1; }},
      {"iconData as a string", [](Dictionary&, Dictionary&, Dictionary& entry) { entry["iconData"] = "II"; }},
  };
  for (const Case& c : cases) {
    Value value = sample().plistValue();
    Dictionary& root = *value.dictionary();
    c.damage(root, *root["stamp"].dictionary(), *(*root["items"].dictionary())["com.example.a"].dictionary());
    EXPECT_FALSE(FullCache::readFrom(write(value))) << c.what;
  }
  EXPECT_FALSE(FullCache::readFrom(tp.tempDir() / "missing"));
  // Decoding comes before the stamp comparison, so none of these files gets as far as the message;
  // a stamp that is present but malformed counts as undecodable too.
  EXPECT_FALSE(logged("Cache is invalid"));
  EXPECT_TRUE(logged((tp.tempDir() / "missing").string())) << "the location is logged";
}

TEST_F(SidebarCacheFileTest, AStampOfAnotherSystemIsInvalid) {
  struct Case {
    const char* what;
    std::function<void(CacheStamp&)> change;
    bool valid;
  } cases[] = {
      {"the same", [](CacheStamp&) {}, true},
      {"another layout version", [](CacheStamp& s) { s.version = "7.5"; }, false},
      {"another system version", [](CacheStamp& s) { s.osVersion = "15-3"; }, false},
      {"another language", [](CacheStamp& s) { s.language = "de_CH"; }, false},
      {"one flag flipped",
       [](CacheStamp& s) { s.featureflags[kLoginItemsFlag] = !s.featureflags[kLoginItemsFlag]; }, false},
      {"one flag more", [](CacheStamp& s) { s.featureflags["x:y/z"] = false; }, false},
      {"one flag less", [](CacheStamp& s) { s.featureflags.erase(kPasswordsFlag); }, false},
  };
  // The extra flag is off and still rejects the file: the maps are compared by their keys as well
  // as their values.
  for (const Case& c : cases) {
    FullCache cache = sample();
    c.change(cache.stamp);
    tp.log().clear();
    EXPECT_EQ(FullCache::readFrom(write(cache.plistValue())).has_value(), c.valid) << c.what;
    EXPECT_EQ(logged("Cache is invalid"), !c.valid) << c.what;
  }

  // Written under 15.2: used under 15.2.7, not under 15.3.
  auto file = write(sample().plistValue());
  EXPECT_EQ(sample().stamp.osVersion, "15-2");
  // The same bytes are now judged against the new version: the current stamp gives "15-3" while
  // the file still says "15-2".
  tp.setSetting("system.version", "15.3");
  EXPECT_FALSE(FullCache::readFrom(file));
}

TEST_F(SidebarCacheFileTest, TheStampReadsTheSystemTheLanguagesAndTheGates) {
  auto& store = platform::prefs::store();
  const auto global = platform::prefs::kGlobalDomain;
  CacheStamp stamp = CacheStamp::current();
  EXPECT_EQ(stamp.version, "7.4");
  EXPECT_EQ(stamp.osVersion, "15-2");
  EXPECT_EQ(stamp.language, "en_US") << "no languages";
  // Both gates are listed although nothing has switched them on: a gate that is off is stored as
  // false, not left out.
  EXPECT_EQ(stamp.featureflags,
            (std::map<std::string, bool>{{kLoginItemsFlag, false}, {kPasswordsFlag, false}}));

  struct Case {
    const char* what;
    Value languages;
    std::string language;
  } cases[] = {
      {"a list", plist::Array{"de_CH", "en_US"}, "de_CH"},
      {"an empty list", plist::Array{}, "en_US"},
      {"not a list of strings", plist::Array{"de", 1}, "en_US"},
      {"a string", "de_CH", "en_US"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(store.set("VelmoraLanguages", c.languages, global));
    EXPECT_EQ(CacheStamp::current().language, c.language) << c.what;
  }
  // The nesting mirrors the end of the gate's name: domain Addonry, then feature
  // extensible_enablement. The next stamp sees it without a restart, so states are looked up at
  // the call.
  tp.writeFile(
      "/etc/featureflags.plist",
      "<plist><dict><key>Addonry</key><dict><key>extensible_enablement</key><true/></dict></dict></plist>");
  EXPECT_TRUE(CacheStamp::current().featureflags.at(kLoginItemsFlag));
}

TEST_F(SidebarCacheFileTest, HostileOrDamagedFilesGiveNoCache) {
  std::string cycle = "bplist00";
  // Marker A1 is an array of one element, and its single reference, 00, is its own index.
  // Following references without a limit or a check would never end.
  cycle += std::string("\xA1\x00", 2);  // an array holding itself
  cycle += '\x08';                      // the offset table
  std::string trailer(32, '\0');
  // Offsets and references are one byte wide here. The top object's index stays zero, and the
  // table sits at 10: eight bytes of magic plus the two of the array.
  trailer[6] = 1;
  trailer[7] = 1;
  trailer[15] = 1;   // one object
  trailer[31] = 10;  // the offset table's place
  cycle += trailer;
  std::string hugeCount = "bplist00";
  // DF says that the count follows, and 13 that it takes eight bytes. The file ends long before
  // that many references, so room must not be set aside on the count's word.
  hugeCount += std::string("\xDF\x13\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 10);  // a dictionary of 2^63 entries
  hugeCount += '\x08';
  trailer[31] = 18;
  hugeCount += trailer;

  std::mt19937 random(14);
  std::string noise(4096, '\0');
  for (char& c : noise) c = char(random());
  std::string valid;
  {
    auto bytes = plist::serialize(sample().plistValue(), plist::Format::Binary);
    valid.assign(bytes->begin(), bytes->end());
  }

  for (const auto& [what, bytes] : std::vector<std::pair<const char*, std::string>>{
           {"a cycle", cycle},
           {"a huge count", hugeCount},
           {"random bytes", noise},
           {"an empty file", ""},
           {"random bytes after the magic", "bplist00" + noise}}) {
    EXPECT_FALSE(FullCache::readFrom(writeBytes(bytes))) << what;
  }
  // Cuts the valid file at each length short of the whole. The trailer is the last 32 bytes, so
  // even the loss of one byte shifts what is read as the trailer.
  for (size_t n = 0; n < valid.size(); ++n)
    EXPECT_FALSE(FullCache::readFrom(writeBytes(valid.substr(0, n)))) << n;

  // Shared objects that expand to 2^17 values: a valid property list for the platform's
  // reader, but more than any sidebar holds.
  Value bomb = plist::Array{};
  // Each pass doubles the expanded size and adds one distinct array. After 16 passes the tree
  // counts 1 + 2 + ... + 65536 = 131071 arrays, while the writer stores 17.
  for (int i = 0; i < 16; ++i) bomb = plist::Array{bomb, bomb};
  Value root = sample().plistValue();
  // Checked before the padding goes in: if the writer itself were wrong, the refusal at the end
  // would prove nothing about limits.
  ASSERT_TRUE(FullCache::readFrom(writeBytes(SharingWriter().write(root))))
      << "the writer writes what we read";
  (*root.dictionary())["padding"] = bomb;
  auto file = writeBytes(SharingWriter().write(root));
  EXPECT_LT(std::filesystem::file_size(file), 4096u) << "shared, not copied";
  // The default limits accept this file and an unknown key such as "padding" is otherwise ignored,
  // so the refusal below can come only from fileLimits().
  EXPECT_TRUE(plist::readFile(file).ok());
  EXPECT_FALSE(FullCache::readFrom(file));
}

class CachedEntryTest : public SidebarCacheFileTest {
 protected:
  void SetUp() override {
    SidebarCacheFileTest::SetUp();
    installScripted(tp);
    host = std::make_shared<RzExtensionBundle>(
        makeExtension(tp, "/Library/Addonry/Extensions/Home.appex", "com.example.home"));
  }
  std::shared_ptr<RzSiderbarItem> personalityRow(SidebarItem item) {
    // The row is keyed by the identifier that the pane makes from its host and the item's UUID,
    // such as "com.example.home*U1".
    auto p = PersonalityBundle::make(host, item);
    return RzSiderbarItem::make(p->identifier, p);
  }
  std::shared_ptr<RzExtensionBundle> host;
};

TEST_F(CachedEntryTest, AnEntryNamesItsIconOneWay) {
  platform::ui::Image picture(2, 2);
  picture.setPixel(0, 0, {5, 6, 7, 255});
  SidebarItem withPicture(std::string("Ana"), std::string("Sub"), "U1", "public.ignored");
  withPicture.setImage(picture);
  withPicture.setFlexibleWidth(true);
  // A default image gives no TIFF. The content type beside it stays out of the expected entry,
  // because having a picture at all decides the branch.
  SidebarItem unencodable(std::string("Ben"), std::nullopt, "U2", "public.ignored");
  unencodable.setImage(platform::ui::Image());
  SidebarItem typed(std::nullopt, std::nullopt, "U3", "public.person");
  SidebarItem bare(std::nullopt, std::nullopt, "U4", "");
  auto plainPane = std::make_shared<SettingsBundle>("com.example.plain");
  plainPane->iconLabel.set("Plain");
  plainPane->iconSubLabel.set("Plain sub");

  struct Case {
    const char* what;
    std::shared_ptr<RzSiderbarItem> row;
    std::optional<CachedSidebarItem> entry;
  } cases[] = {
      {"personality with a picture", personalityRow(withPicture),
       CachedSidebarItem{.label = "Ana",
                         .subLabel = "Sub",
                         .bundleIdentifier = "com.example.home*U1",
                         .uuid = "U1",
                         .iconData = picture.encodeTIFF()}},
      {"personality whose picture gives no TIFF", personalityRow(unencodable),
       CachedSidebarItem{.label = "Ben", .bundleIdentifier = "com.example.home*U2", .uuid = "U2"}},
      {"personality with a content type", personalityRow(typed),
       CachedSidebarItem{.label = "", .iconDqTypeIdentifier = "public.person", .uuid = "U3"}},
      {"personality without an icon", personalityRow(bare),
       CachedSidebarItem{.label = "", .bundleIdentifier = "com.example.home*U4", .uuid = "U4"}},
      {"pane", RzSiderbarItem::make("com.example.plain", plainPane),
       CachedSidebarItem{.label = "Plain", .subLabel = "Plain sub", .bundleIdentifier = "com.example.plain"}},
      {"pane with its own content type",
       [&] {
         auto row = RzSiderbarItem::make("com.example.plain", plainPane);
         row->iconDqTypeIdentifier = "public.own";
         return row;
       }(),
       CachedSidebarItem{.label = "Plain", .subLabel = "Plain sub", .iconDqTypeIdentifier = "public.own"}},
      {"row without a pane or a content type", RzSiderbarItem::make("com.example.none"), std::nullopt},
  };
  for (const Case& c : cases) {
    auto entry = cachedSidebarItem(*c.row, 5);
    ASSERT_EQ(entry.has_value(), c.entry.has_value()) << c.what;
    if (!entry) continue;
    // Entry equality passes over index and width, so the two lines below check them on their own.
    EXPECT_TRUE(*entry == *c.entry) << c.what;
    EXPECT_EQ(entry->index, 5) << c.what;
    EXPECT_EQ(entry->flexibleWidth, c.row->flexibleWidth()) << c.what;
  }
  auto decoded = platform::ui::Image::decodeTIFF(*cachedSidebarItem(*cases[0].row, 0)->iconData);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->pixel(0, 0), (platform::ui::RGBA{5, 6, 7, 255}));
  // The loop compares the width with the row's own answer; this pins it to true for the row whose
  // item asked for it.
  EXPECT_TRUE(cachedSidebarItem(*cases[0].row, 0)->flexibleWidth);
}

}  // namespace

}  // namespace mendrel
