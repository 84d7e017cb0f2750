/*
 * Tests reading, writing and describing property lists in both formats, from memory and through
 * files. Many tests run a table of named cases through serialize or parse and compare the value or
 * the error code. Odd binary input is assembled by binaryOfArrays, binaryOf and sharedReferences,
 * which lay out the header, objects, offset table and 32-byte trailer themselves. The XML reader
 * is compared with libplist's own through referenceRead, and with fixed values where the two are
 * meant to differ. Tests that touch files or settings create a TestPlatform first and work in its
 * temporary folder.
 */
#include "platform/plist/Value.h"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "platform/testing/TestPlatform.h"

namespace platform::plist {
// Googletest finds this by argument-dependent lookup, so it has to stay in the namespace of Value.
// A failed EXPECT_EQ then shows the readable form instead of raw bytes.
void PrintTo(const Value& v, std::ostream* os) { *os << v.description(); }
}  // namespace platform::plist

namespace plist = platform::plist;
using plist::Array;
using plist::Data;
using plist::Dictionary;
using plist::Format;
using plist::Value;

namespace {

// Counts from 1970, not from the 2001 epoch of the file formats. The product must fit int64_t
// microseconds: the largest use below, 2^40 s, takes about 1.1e18 of the 9.2e18 available.
plist::Date dateAt(int64_t unixSeconds, int64_t micros = 0) {
  return plist::Date(std::chrono::microseconds(unixSeconds * 1000000 + micros));
}

std::string text(const Data& d) { return std::string(d.begin(), d.end()); }

// A binary plist of `count` objects, each an array holding the references `refs(i)`.
std::string binaryOfArrays(uint32_t count, const std::function<std::vector<uint32_t>(uint32_t)>& refs) {
  // Each offset is taken from out.size() just before its object is appended, so it counts from the
  // start of the file with the header included: object 0 sits at 8. What refs returns is written
  // unchecked, which lets a test ask for cycles, sharing or references to objects that do not
  // exist.
  std::string out = "bplist00";
  std::vector<uint32_t> offsets;
  for (uint32_t i = 0; i < count; ++i) {
    offsets.push_back(static_cast<uint32_t>(out.size()));
    std::vector<uint32_t> r = refs(i);
    // A count below 15 goes into the low half of the marker, so two references give 0xA2. A low
    // half of 15 says that the count follows as an integer object, here in four big-endian bytes.
    if (r.size() < 15) {
      out += char(0xA0 | r.size());
    } else {
      out += char(0xAF);
      out += char(0x12);  // 4-byte length
      for (int s = 24; s >= 0; s -= 8) out += char((r.size() >> s) & 0xff);
    }
    for (uint32_t ref : r)
      for (int s = 24; s >= 0; s -= 8) out += char((ref >> s) & 0xff);
  }
  uint64_t table = out.size();
  for (uint32_t o : offsets)
    for (int s = 24; s >= 0; s -= 8) out += char((o >> s) & 0xff);
  // The trailer has to come last, since a reader finds everything else from it: the sizes in bytes
  // 6 and 7, then three big-endian 64-bit numbers for the object count, the top object and the
  // position of the offset table.
  std::string trailer(32, '\0');
  trailer[6] = 4;  // offset size
  trailer[7] = 4;  // reference size
  auto put64 = [&](size_t at, uint64_t v) {
    for (int b = 0; b < 8; ++b) trailer[at + b] = char((v >> (56 - 8 * b)) & 0xff);
  };
  put64(8, count);
  // Object 0 is the top, so refs(0) describes the root, and an object that cannot be reached from
  // it adds to the declared count but not to the value.
  put64(16, 0);
  put64(24, table);
  return out + trailer;
}

// A small binary plist from encoded objects (one-byte offsets and references); the
// first object is the top.
std::string binaryOf(const std::vector<std::string>& objects) {
  // Offsets are single bytes, so header and objects together must stay under 256 bytes. The
  // objects refer to each other by their index in the list: D1 01 02 is a dictionary of one pair
  // whose key is object 1 and whose value is object 2.
  std::string out = "bplist00";
  std::string table;
  for (const std::string& o : objects) {
    table += char(out.size());
    out += o;
  }
  std::string trailer(32, '\0');
  trailer[6] = 1;
  trailer[7] = 1;
  // Only the lowest byte of the big-endian object count and table position is set here. Bytes 16
  // to 23, the top object, stay zero, which makes it the first one.
  trailer[15] = char(objects.size());
  trailer[31] = char(out.size());
  return out + table + trailer;
}

// A binary plist of `levels` nested arrays, each holding `fanout` references to the
// one below; the innermost refers `fanout` times to one string of `leafBytes` letters
// (ASCII, or UTF-16 with `utf16`). A few bytes on disk, fanout^levels copies of the
// string once read.
std::string sharedReferences(size_t leafBytes, int levels, int fanout, bool utf16 = false) {
  // Encodes an object's type and length: an array of 16 gives AF 10 10, and 1024 ASCII letters
  // give 5F 11 04 00. The length has at most two bytes, so n must stay below 65536.
  auto marker = [](unsigned type, size_t n) {
    if (n < 15) return std::string(1, char(type << 4 | n));
    std::string m(1, char(type << 4 | 0xF));
    if (n < 256) return m + char(0x10) + char(n);
    return m + char(0x11) + char(n >> 8) + char(n & 0xff);
  };
  std::string out = "bplist00";
  std::vector<size_t> offsets{out.size()};
  if (utf16) {
    // UTF-16 text is measured in 16-bit units, so the marker again holds the number of letters
    // while the file spends two bytes on each. The explicit length 2 keeps the NUL that starts the
    // unit.
    out += marker(0x6, leafBytes);
    for (size_t i = 0; i < leafBytes; ++i) out += std::string("\0A", 2);
  } else {
    out += marker(0x5, leafBytes) + std::string(leafBytes, 'A');
  }
  for (int level = 1; level <= levels; ++level) {
    offsets.push_back(out.size());
    // Object level - 1 is the one below, object 0 being the string. Each level thus adds only a
    // marker and fanout bytes to the file but multiplies the copies of the string by fanout.
    out += marker(0xA, size_t(fanout)) + std::string(size_t(fanout), char(level - 1));
  }
  size_t table = out.size();
  // Offsets are two bytes wide, so the file has to stay under 64 KiB; the doubled letters of the
  // UTF-16 form count toward that.
  for (size_t o : offsets) out += char(o >> 8), out += char(o & 0xff);
  std::string trailer(32, '\0');
  trailer[6] = 2;  // offset size
  trailer[7] = 1;  // reference size
  trailer[15] = char(offsets.size());
  // The objects are written from the inside out, so the top is the last one here and not object 0
  // as in the two builders above.
  trailer[23] = char(levels);  // the top object
  trailer[30] = char(table >> 8);
  trailer[31] = char(table & 0xff);
  return out + trailer;
}

// Holds each of the eight types at least once, with nested and empty containers among them. The
// date has to be a whole second: XML would drop a fraction, and the tests that compare a reread
// XML file with this value would fail.
Value sample() {
  return Value(Dictionary{
      {"name", "Mendrel"},
      {"count", 3},
      {"ratio", 0.25},
      {"on", true},
      {"when", dateAt(1700000000)},
      {"blob", Data{0, 1, 2, 255}},
      {"list", Array{"a", Array{1, 2}, Dictionary{{"k", false}}}},
      {"nested", Dictionary{{"inner", Dictionary{{"deep", Array{}}}}}},
  });
}

}  // namespace

// Serializes and parses each value and expects it back unchanged. The dates are whole seconds
// because XML keeps no fraction; 900000000 lies 78307200 s before 2001, so the stored offset is
// negative. The sum 0.1 + 0.2 is 0.30000000000000004 and needs all 17 digits in XML, so a writer
// that rounds to fewer is caught.
TEST(PlistTest, EveryTypeRoundTripsInBothFormats) {
  struct Case {
    const char* name;
    Value value;
  } cases[] = {
      {"string", "hello"},
      {"empty string", ""},
      {"markup and unicode", "a&b <c> \"d\" 'e' é 鍵 🔑"},
      {"zero", 0},
      {"negative", -5},
      {"int64 min", int64_t(INT64_MIN)},
      {"int64 max", int64_t(INT64_MAX)},
      {"real", 0.1 + 0.2},
      {"negative real", -1e300},
      {"true", true},
      {"false", false},
      {"date", dateAt(1700000000)},
      {"date before 2001", dateAt(900000000)},
      {"empty data", Data{}},
      {"data", Data{0, 10, 13, 0x80, 0xff}},
      {"empty array", Array{}},
      {"empty dictionary", Dictionary{}},
      {"unicode keys", Dictionary{{"ключ", 1}, {"鍵", 2}, {"🔑", 3}, {"é", 4}, {"", 5}}},
      {"nested", sample()},
  };
  for (Format format : {Format::XML, Format::Binary}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (format == Format::XML ? " (XML)" : " (binary)"));
      // A value inside a dictionary, as preference files hold them, and on its own.
      for (const Value& v : {c.value, Value(Dictionary{{"v", c.value}})}) {
        auto bytes = plist::serialize(v, format);
        ASSERT_TRUE(bytes.ok()) << bytes.error().localizedDescription;
        auto back = plist::parse(std::span<const uint8_t>(*bytes));
        ASSERT_TRUE(back.ok()) << back.error().localizedDescription;
        // Equality compares the variants, so the type counts as well: a zero that came back as
        // false or as 0.0 would differ.
        EXPECT_EQ(*back, v) << back->description() << " vs " << v.description();
      }
    }
  }
}

// Binary dates are seconds from 2001 in a double, and the two cases lie on either side of that
// epoch, at 721692800.5 and -2.75. Both fractions are exact in binary, so equality can be asked
// for without a tolerance.
TEST(PlistTest, DatesKeepMicrosecondsInBinaryAndWholeSecondsInXml) {
  Value v(dateAt(1700000000, 500000));
  Value before2001(dateAt(978307200 - 3, 250000));  // 2.75 s before the epoch
  for (const Value& d : {v, before2001}) {
    auto bin = plist::serialize(d, Format::Binary);
    ASSERT_TRUE(bin.ok());
    EXPECT_EQ(*plist::parse(std::span<const uint8_t>(*bin)), d) << d.description();
  }
  // XML drops the half second, so what comes back is the bare second 22:13:20 and not v.
  auto xml = plist::serialize(v, Format::XML);
  ASSERT_TRUE(xml.ok());
  EXPECT_EQ(*plist::parse(std::span<const uint8_t>(*xml)), Value(dateAt(1700000000)));
  EXPECT_NE(text(*xml).find("<date>2023-11-14T22:13:20Z</date>"), std::string::npos);
}

// These values can be built, and it is serialize that refuses them, in both formats. The strings
// with a NUL need an explicit length, since a char pointer would end at it. 2^40 s is some 34800
// years, far beyond the 68 that can be written. In the text case, E9 announces a three-byte
// sequence but the string ends there; the key C0 AF is an overlong slash.
TEST(PlistTest, ValuesTheFormatsCannotHoldAreErrors) {
  struct Case {
    const char* name;
    Value value;
  } cases[] = {
      {"NUL in text", std::string("a\0b", 3)},
      {"NUL in key", Dictionary{{std::string("k\0", 2), 1}}},
      {"date far in the future", dateAt(int64_t(1) << 40)},
      {"text that is not UTF-8", "caf\xe9"},
      {"key that is not UTF-8", Dictionary{{"\xc0\xaf", 1}}},
  };
  for (const Case& c : cases) {
    for (Format format : {Format::XML, Format::Binary}) {
      auto bytes = plist::serialize(c.value, format);
      ASSERT_FALSE(bytes.ok()) << c.name;
      EXPECT_EQ(bytes.error().domain, plist::kErrorDomain);
      EXPECT_EQ(bytes.error().code, plist::kUnsupported) << c.name;
    }
  }
}

// Each case must fail with its code and a message that is not empty. In the hand-made keys, 51 00
// is an ASCII string of one NUL, 61 00 00 the same in UTF-16, and 10 05 the integer 5; 09, the
// value beside them, is true. Strings with a NUL inside carry their length so that it is not cut
// off. The self-referencing array is object 0 listing itself, and the reference out of range names
// object 7 in a file of two.
TEST(PlistTest, BadInputIsAnErrorWithAReason) {
  struct Case {
    const char* name;
    std::string bytes;
    int64_t code;
  } cases[] = {
      {"empty", "", plist::kMalformed},
      {"blank", " \n\t", plist::kMalformed},
      {"garbage", "this is not a plist", plist::kMalformed},
      {"json", "{\"a\": 1}", plist::kMalformed},
      {"binary header alone", "bplist00", plist::kMalformed},
      {"other binary version", "bplist15" + std::string(40, '\0'), plist::kMalformed},
      {"zeroed trailer", "bplist00" + std::string(40, '\0'), plist::kMalformed},
      {"xml without a value", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>", plist::kMalformed},
      {"xml that is not a plist", "<html><body>hi</body></html>", plist::kMalformed},
      {"xml unterminated comment", "<plist><!-- <dict>", plist::kMalformed},
      // libplist on its own reads these as 0, 1970 or empty data.
      {"integer that is not a number", "<plist><integer>12x</integer></plist>", plist::kMalformed},
      {"integer out of range", "<plist><integer>99999999999999999999</integer></plist>", plist::kMalformed},
      {"empty real", "<plist><dict><key>r</key><real></real></dict></plist>", plist::kMalformed},
      {"date that is not a date", "<plist><date>yesterday</date></plist>", plist::kMalformed},
      {"data that is not base64", "<plist><data>!!</data></plist>", plist::kMalformed},
      {"two top-level values", "<plist><string>a</string><string>b</string></plist>", plist::kMalformed},
      {"self-referencing array", binaryOfArrays(1, [](uint32_t) { return std::vector<uint32_t>{0}; }),
       plist::kMalformed},
      // libplist aborts on these keys, so they must not reach it.
      {"NUL in a key", binaryOf({"\xD1\x01\x02", std::string("\x51\0", 2), "\x09"}), plist::kMalformed},
      {"NUL in a UTF-16 key", binaryOf({"\xD1\x01\x02", std::string("\x61\0\0", 3), "\x09"}),
       plist::kMalformed},
      {"key that is not text", binaryOf({"\xD1\x01\x02", "\x10\x05", "\x09"}), plist::kMalformed},
      {"reference out of range",
       binaryOfArrays(2, [](uint32_t i) { return std::vector<uint32_t>{i == 0 ? 7u : 0u}; }),
       plist::kMalformed},
      // 64 levels of [next, next]: 2^64 values once shared objects are copied.
      {"exponential sharing",
       binaryOfArrays(64,
                      [](uint32_t i) {
                        // Object 63 is an empty array and ends the chain. The file takes only 864
                        // bytes, yet building its value would not finish in practice, so the
                        // refusal has to come from counting beforehand.
                        return i + 1 < 64 ? std::vector<uint32_t>{i + 1, i + 1} : std::vector<uint32_t>{};
                      }),
       plist::kMalformed},
  };
  for (const Case& c : cases) {
    auto v = plist::parse(c.bytes);
    // The text after << is evaluated only when the assertion fails, which is when v does hold a
    // value, so v->description() is valid there.
    ASSERT_FALSE(v.ok()) << c.name << ": " << v->description();
    EXPECT_EQ(v.error().domain, plist::kErrorDomain) << c.name;
    EXPECT_EQ(v.error().code, c.code) << c.name << ": " << v.error().localizedDescription;
    EXPECT_FALSE(v.error().localizedDescription.empty()) << c.name;
  }
}

// Both strings are marked as ASCII. Their literals are split because a hex escape swallows every
// hex digit after it: \x53a would be one escape and not a marker followed by a letter. Each bad
// byte becomes one U+FFFD, three bytes long, and its neighbours stay, so the key a, 8D, b grows
// from three bytes to five.
TEST(PlistTest, TextThatIsNotUtf8ReadsAsReplacementCharacters) {
  // ASCII-typed strings holding high bytes, as key and as value.
  std::string bin = binaryOf({"\xD1\x01\x02",
                              "\x53"
                              "a"
                              "\x8d"
                              "b",
                              "\x52"
                              "x"
                              "\xff"});
  auto v = plist::parse(bin);
  ASSERT_TRUE(v.ok()) << v.error().localizedDescription;
  EXPECT_EQ(*v, Value(Dictionary{{"a\xEF\xBF\xBD"
                                  "b",
                                  "x\xEF\xBF\xBD"}}));
  // The replaced text is valid UTF-8, so serialize accepts it and a second trip changes nothing
  // more.
  for (Format format : {Format::XML, Format::Binary}) {
    auto bytes = plist::serialize(*v, format);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(*plist::parse(std::span<const uint8_t>(*bytes)), *v);
  }
}

// Depth 512 must parse and 513 must fail, with kTooDeep and not kMalformed. The depth of 200000
// checks how the cap is applied: a reader that went down first and checked on the way back could
// run out of stack.
TEST(PlistTest, NestingIsCappedInBothFormats) {
  auto xmlNested = [](int depth) {
    std::string s = "<plist version=\"1.0\">";
    for (int i = 0; i < depth; ++i) s += "<array>";
    for (int i = 0; i < depth; ++i) s += "</array>";
    return s + "</plist>";
  };
  auto binNested = [](uint32_t depth) {
    // Object i holds only object i + 1 and the last one is empty, so depth objects make exactly
    // depth nested arrays, without any sharing.
    return binaryOfArrays(depth, [depth](uint32_t i) {
      return i + 1 < depth ? std::vector<uint32_t>{i + 1} : std::vector<uint32_t>{};
    });
  };
  const int max = plist::kMaxDepth;
  EXPECT_TRUE(plist::parse(xmlNested(max)).ok());
  EXPECT_TRUE(plist::parse(binNested(max)).ok());
  // Far deeper input used to take the parser's stack down; now it is an error.
  for (int depth : {max + 1, 200000}) {
    auto x = plist::parse(xmlNested(depth));
    ASSERT_FALSE(x.ok());
    EXPECT_EQ(x.error().code, plist::kTooDeep);
    auto b = plist::parse(binNested(static_cast<uint32_t>(depth)));
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().code, plist::kTooDeep);
  }
  // Self-closing and commented-out containers do not count.
  std::string flat = "<plist><array><!-- <array><array> --><array/><dict/></array></plist>";
  EXPECT_EQ(*plist::parse(flat), Value(Array{Array{}, Dictionary{}}));

  Value deep = Array{};
  // Starts from one array and wraps 513 more around it, 514 in all and two above the cap. The
  // writer has to apply the cap too, or it would produce files that parse refuses.
  for (int i = 0; i < max + 1; ++i) deep = Array{deep};
  auto bytes = plist::serialize(deep, Format::Binary);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().code, plist::kTooDeep);
}

// Several limits are tried both at what the input needs and one below it. The array of 100
// integers is 101 values, since the array itself counts. The integer inside the sixth array adds
// no level, so a maxDepth of 6 is enough for nested and 5 is not.
TEST(PlistTest, CallerLimitsBoundSizeValuesObjectsAndDepth) {
  Array many;
  for (int64_t i = 0; i < 100; ++i) many.emplace_back(i);
  Value nested = Array{Value(1)};  // six arrays deep
  for (int i = 0; i < 5; ++i) nested = Array{nested};
  // 12 levels of [next, next] over 13 objects: 8191 values once sharing is expanded.
  std::string shared = binaryOfArrays(13, [](uint32_t i) {
    // Object 12 is the empty one at the end. Object i is reached 2^i times, so the values add up
    // to 1 + 2 + 4 + ... + 4096 = 8191, above the 8000 of the failing case and far below the
    // default.
    return i + 1 < 13 ? std::vector<uint32_t>{i + 1, i + 1} : std::vector<uint32_t>{};
  });
  // 200 objects of which only the top one is reachable.
  std::string unreachable = binaryOfArrays(200, [](uint32_t) { return std::vector<uint32_t>{}; });
  auto bytesOf = [](const Value& v, Format f) {
    auto b = plist::serialize(v, f);
    return std::string(b->begin(), b->end());
  };
  // The file with 200 objects amounts to a single value, its empty top array, so there it is the
  // declared object count that exceeds 100. Cases that are expected to succeed carry code 0, which
  // is no ErrorCode.
  struct Case {
    const char* name;
    std::string bytes;
    plist::Limits limits;
    bool ok;
    int64_t code;
  } cases[] = {
      {"binary within the value count", bytesOf(many, Format::Binary), {.maxValues = 101}, true, 0},
      {"binary above the value count",
       bytesOf(many, Format::Binary),
       {.maxValues = 100},
       false,
       plist::kMalformed},
      {"xml within the value count", bytesOf(many, Format::XML), {.maxValues = 101}, true, 0},
      {"xml above the value count", bytesOf(many, Format::XML), {.maxValues = 100}, false, plist::kMalformed},
      {"shared objects by default", shared, {}, true, 0},
      {"shared objects expanded past the count", shared, {.maxValues = 8000}, false, plist::kMalformed},
      {"more objects declared than values allowed",
       unreachable,
       {.maxValues = 100},
       false,
       plist::kMalformed},
      {"binary deeper than allowed",
       bytesOf(nested, Format::Binary),
       {.maxDepth = 5},
       false,
       plist::kTooDeep},
      {"binary as deep as allowed", bytesOf(nested, Format::Binary), {.maxDepth = 6}, true, 0},
      {"xml deeper than allowed", bytesOf(nested, Format::XML), {.maxDepth = 5}, false, plist::kTooDeep},
      {"larger than allowed", bytesOf(many, Format::XML), {.maxBytes = 64}, false, plist::kMalformed},
  };
  for (const Case& c : cases) {
    auto v = plist::parse(c.bytes, c.limits);
    EXPECT_EQ(v.ok(), c.ok) << c.name;
    if (!v.ok()) {
      EXPECT_EQ(v.error().code, c.code) << c.name << ": " << v.error().localizedDescription;
    }
  }

  platform::testing::TestPlatform tp;
  auto file = tp.tempDir() / "many.plist";
  // writeFile returns an optional error, so false means that the file was written.
  ASSERT_FALSE(plist::writeFile(file, many, Format::Binary));
  EXPECT_TRUE(plist::readFile(file).ok());
  // The designated initializer selects the overload that takes Limits. Too many bytes are
  // kTooLarge here, while the same limit passed to parse in the table above gives kMalformed.
  auto big = plist::readFile(file, {.maxBytes = 64});
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().code, plist::kTooLarge);
}

// libplist copies a shared object at every reference to it: each value built counts a
// fixed cost and its bytes against one budget ("limits.propertyListExpandedBytes"),
// before anything is built, whatever reader asks.
TEST(PlistTest, SharedObjectsCountTheirSizeAtEveryReference) {
  // Once expanded, 16^4 = 65536 copies of 1 KiB are 64 MiB; two levels give 256 copies, or 256
  // KiB, and 16 copies of 4 KiB are 64 KiB. Five levels over an empty string make 1048576 strings
  // and 69905 arrays. That is within the default of 4194304 values, so it is the fixed cost per
  // value that has to refuse it.
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"a 1 KiB string through four 16-way arrays (64 MiB once read)", sharedReferences(1024, 4, 16), false},
      {"an empty string through five 16-way arrays (a million values)", sharedReferences(0, 5, 16), false},
      {"a 1 KiB string through two 16-way arrays", sharedReferences(1024, 2, 16), true},
      {"a 4 KiB string referenced 16 times", sharedReferences(4096, 1, 16), true},
  };
  for (const Case& c : cases) {
    auto v = plist::parse(c.bytes);
    EXPECT_EQ(v.ok(), c.ok) << c.name;
    if (!v.ok()) {
      EXPECT_EQ(v.error().code, plist::kMalformed) << c.name;
      EXPECT_NE(v.error().localizedDescription.find("expands to more than"), std::string::npos)
          << v.error().localizedDescription;
    }
  }

  // The platform's setting is the budget, for files as for bytes.
  platform::testing::TestPlatform tp;
  // The cases above ran before this was set. 65536 is exactly the text of 16 copies of 4096 bytes,
  // so the fixed cost of the values is what takes the file past the budget; 16 copies of 1024
  // bytes stay well within it.
  tp.setSetting("limits.propertyListExpandedBytes", "65536");
  auto file = tp.tempDir() / "shared.plist";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // readFile opens the file.
  std::ofstream(file, std::ios::binary) << sharedReferences(4096, 1, 16);
  auto over = plist::readFile(file);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code, plist::kMalformed);
  // The whole message is compared because the number in it shows which budget was applied.
  EXPECT_EQ(over.error().localizedDescription,
            "binary property list expands to more than 65536 bytes once its shared objects are copied");
  EXPECT_TRUE(plist::parse(sharedReferences(1024, 1, 16)).ok());
  // Text counts as the UTF-8 it becomes, so what is read within the budget is written
  // back within it.
  auto text = plist::parse(sharedReferences(1000, 1, 32, true));
  // 32 copies of 1000 letters are 32000 bytes as UTF-8. Counted as UTF-16 they would be 64000,
  // leaving only 1536 bytes of the budget for the cost of 33 values.
  ASSERT_TRUE(text.ok()) << text.error().localizedDescription;
  auto written = plist::serialize(*text, Format::Binary);
  ASSERT_TRUE(written.ok());
  EXPECT_TRUE(plist::parse(std::span<const uint8_t>(*written)).ok());
}

// Parses each proper prefix of a valid file, the empty one included, and then the full file with
// one byte changed at a time.
TEST(PlistTest, TruncatedOrDamagedBytesNeverCrash) {
  for (Format format : {Format::XML, Format::Binary}) {
    auto bytes = plist::serialize(sample(), format);
    ASSERT_TRUE(bytes.ok());
    const Data& full = *bytes;
    for (size_t n = 0; n < full.size(); ++n) {
      auto v = plist::parse(std::span<const uint8_t>(full.data(), n));
      // A binary plist's trailer sits at its end; XML needs its closing tags.
      if (format == Format::Binary) {
        EXPECT_FALSE(v.ok()) << "prefix of " << n << " bytes";
      } else if (n < full.size() - 10) {
        // An XML prefix may still parse to something, but not to the complete sample; the && keeps
        // *v from being read when there is an error. Cuts within the last ten bytes are not
        // judged, as they may lose nothing but blanks after the closing tag.
        EXPECT_FALSE(v.ok() && *v == sample()) << "prefix of " << n << " bytes";
      }
    }
    for (size_t i = 0; i < full.size(); ++i) {
      // 0xff inverts the byte, 0x01 flips its lowest bit, and 0x80 its highest, which turns ASCII
      // into a stray high byte. Each round starts from a fresh copy, so exactly one byte is wrong.
      // The result is ignored because a changed letter inside a string still leaves a valid list;
      // what counts is that parse returns.
      for (uint8_t x : {uint8_t(0xff), uint8_t(0x01), uint8_t(0x80)}) {
        Data damaged = full;
        damaged[i] ^= x;
        (void)plist::parse(std::span<const uint8_t>(damaged));
      }
    }
  }
}

// One path is used throughout, so the order matters: it has to be missing at first, then the XML
// file replaces the binary one, and the check after the failed write relies on sample() still
// being there.
TEST(PlistTest, FilesAreWrittenAtomicallyAndReadBack) {
  platform::testing::TestPlatform tp;
  auto dir = tp.tempDir() / "files";
  std::filesystem::create_directories(dir);
  auto path = dir / "a.plist";

  auto missing = plist::readFile(path);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, plist::kNotFound);

  for (Format format : {Format::Binary, Format::XML}) {
    ASSERT_FALSE(plist::writeFile(path, sample(), format));
    auto back = plist::readFile(path);
    ASSERT_TRUE(back.ok()) << back.error().localizedDescription;
    EXPECT_EQ(*back, sample());
  }
  // Nothing but the target is left in the folder.
  size_t entries = 0;
  // A temp file left behind by either write would show up as a second entry. bad.plist is created
  // only after this count and so does not disturb it.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "a.plist");
  }
  EXPECT_EQ(entries, 1u);

  // A value that cannot be written leaves the old file as it was.
  EXPECT_TRUE(plist::writeFile(path, Value(std::string("\0", 1))));
  EXPECT_EQ(*plist::readFile(path), sample());

  auto noDir = plist::writeFile(dir / "missing" / "b.plist", sample());
  // Has to be an ASSERT: the lines below dereference the error and must not run when there is
  // none.
  ASSERT_TRUE(noDir);
  EXPECT_EQ(noDir->code, plist::kIOError);
  EXPECT_NE(noDir->localizedDescription.find("missing/b.plist"), std::string::npos);

  std::ofstream(dir / "bad.plist") << "not a plist";
  auto bad = plist::readFile(dir / "bad.plist");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, plist::kMalformed);
  auto isDir = plist::readFile(dir);
  ASSERT_FALSE(isDir.ok());
  EXPECT_EQ(isDir.error().code, plist::kIOError);
}

TEST(PlistTest, ReadingTakesARegularFileUpToItsLimit) {
  platform::testing::TestPlatform tp;
  auto dir = tp.tempDir() / "files";
  std::filesystem::create_directories(dir);
  // Nothing opens this FIFO for writing, so a plain blocking open in readFile would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo.plist").c_str(), 0600), 0);
  auto fifo = plist::readFile(dir / "fifo.plist");  // must not wait for a writer
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().code, plist::kIOError);
  EXPECT_NE(fifo.error().localizedDescription.find("not a regular file"), std::string::npos);

  auto path = dir / "a.plist";
  ASSERT_FALSE(plist::writeFile(path, sample(), Format::XML, 0600));
  uint64_t size = std::filesystem::file_size(path);
  // The limit is inclusive: a file of exactly size bytes is read, and a limit one byte lower
  // refuses it.
  EXPECT_TRUE(plist::readFile(path, size).ok());
  auto over = plist::readFile(path, size - 1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code, plist::kTooLarge);

  // Each file is read for itself, whatever was read before it: larger, smaller, cut short.
  Value large = Array(5000, Value(std::string(40, 'x')));
  auto largePath = dir / "large.plist";
  ASSERT_FALSE(plist::writeFile(largePath, large, Format::XML));
  // 5000 strings of 40 letters are 200000 bytes before any tags, which is above 131072 and, with
  // the tags, still within the default 16 MiB. The assertion keeps the file above that mark should
  // the sample be changed.
  ASSERT_GT(std::filesystem::file_size(largePath), 128u * 1024);
  // The first round reads small after large, and the second also reads large after small, with a
  // refused read between them. Bytes or a length left over from the previous read would show up in
  // the comparisons.
  for (int round = 0; round < 2; ++round) {
    auto big = plist::readFile(largePath);
    ASSERT_TRUE(big.ok()) << big.error().localizedDescription;
    EXPECT_EQ(*big, large);
    EXPECT_EQ(plist::readFile(path, size - 1).error().code, plist::kTooLarge);
    auto small = plist::readFile(path);
    ASSERT_TRUE(small.ok()) << small.error().localizedDescription;
    EXPECT_EQ(*small, sample());
  }
}

// In the last check the keys go in as b, a, c, d and come out sorted, since a dictionary is a
// std::map. Five microseconds are padded to six digits, .000005, whereas a whole second shows no
// fraction at all.
TEST(PlistTest, AccessorsAndDescription) {
  Value v = sample();
  EXPECT_EQ(*v.find("name")->string(), "Mendrel");
  EXPECT_EQ(v.find("absent"), nullptr);
  EXPECT_EQ(Value("x").find("name"), nullptr);

  EXPECT_EQ(Value(Array{"a", "b"}).stringArray(), (std::vector<std::string>{"a", "b"}));
  // An empty array is a list without strings and must not be confused with none, which stands for
  // a value that is no list of strings.
  EXPECT_EQ(Value(Array{}).stringArray(), std::vector<std::string>{});
  EXPECT_FALSE(Value(Array{"a", 1}).stringArray());
  EXPECT_FALSE(Value("a").stringArray());

  Value d(
      Dictionary{{"b", Array{1, "x\"y", true}}, {"a", 0.5}, {"c", Data{0xab}}, {"d", dateAt(1700000000, 5)}});
  EXPECT_EQ(d.description(),
            "{\"a\" = 0.5; \"b\" = (1, \"x\\\"y\", true); \"c\" = <ab>; "
            "\"d\" = 2023-11-14T22:13:20.000005Z}");
}

// Pins down how written XML begins: with the XML declaration and without a DOCTYPE, which our
// reader must accept as it is.
TEST(PlistWriteTest, XMLHasNoDocumentTypeLine) {
  auto bytes = platform::plist::serialize(platform::plist::Value(platform::plist::Dictionary{{"k", 1}}),
                                          platform::plist::Format::XML);
  ASSERT_TRUE(bytes);
  std::string text(bytes->begin(), bytes->end());
  EXPECT_EQ(text.find("DOCTYPE"), std::string::npos) << text;
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(text.rfind("<?xml", 0), 0u);
  auto back = platform::plist::parse(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->find("k")->integer(), 1);
}

namespace {

// How the library we write with reads an XML document: its own XML reader, then the
// binary form, which we read through it as well.
std::optional<Value> referenceRead(const std::string& xml) {
  // node stays null when libplist cannot read the document. The tree is freed before bin is
  // checked, so both ways out release it, and bin is freed only after parse has built a Value that
  // owns its data. The last step is our own binary reader, so comparing the result with parse on
  // the same XML tests the XML reader and not the binary one.
  plist_t node = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &node);
  if (node == nullptr) return std::nullopt;
  char* bin = nullptr;
  uint32_t length = 0;
  plist_to_bin(node, &bin, &length);
  plist_free(node);
  if (bin == nullptr) return std::nullopt;
  auto v = plist::parse(std::string_view(bin, length));
  plist_to_bin_free(bin);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace

// Expected values are not spelled out: February 30, 1e400 or an integer above INT64_MAX only has
// to come out as libplist has it. Text and structure are covered the same way.
TEST(PlistXmlTest, ReadsWhatTheWritingLibraryReads) {
  const std::string header =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Example//DTD PLIST 1.0//EN\" "
      "\"http://www.example.com/DTDs/PropertyList-1.0.dtd\">\n";
  // A document added here has to be one that libplist reads, and its value must equal itself,
  // which rules out a NaN.
  const std::string documents[] = {
      // As the example bundles and the scale generator write them.
      header +
          "<plist version=\"1.0\">\n<dict>\n  <key>ExtensionAttributes</key>\n  <dict>\n"
          "    <key>SettingsExtensionAttributes</key>\n    <dict>\n"
          "      <key>hasAvailabilityCheck</key>\n      <true/>\n"
          "      <key>searchTermsFileName</key>\n      <string>Keyclick</string>\n"
          "    </dict>\n  </dict>\n  <key>JbBundleName</key>\n  <string>Date &amp; Time</string>\n"
          "  <key>rule</key>\n  <string>featureLevel &lt; 2</string>\n</dict>\n</plist>\n",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n\t<key>Anchor0</key>\n"
      "\t<dict>\n\t\t<key>localizableStrings</key>\n\t\t<array>\n\t\t\t<dict>\n"
      "\t\t\t\t<key>index</key>\n\t\t\t\t<string>Miborä orquika</string>\n"
      "\t\t\t\t<key>title</key>\n\t\t\t\t<string>Lautstärke des Klickgeräuschs</string>\n"
      "\t\t\t\t<key>portableOnly</key>\n\t\t\t\t<false/>\n\t\t\t</dict>\n\t\t</array>\n\t</dict>\n"
      "</dict>\n</plist>\n",
      // Text: entities, character references, CDATA, comments, whitespace and line ends.
      "<plist><string>a&amp;b&lt;c&gt;d&quot;e&apos;f</string></plist>",
      "<plist><string>&#65;&#x42;&#x1F511;&#233;&#x10FFFF;</string></plist>",
      "<plist><string>a<![CDATA[<x>&amp;]]>b<!-- gone -->c</string></plist>",
      "<plist><dict><key>  spaced key  </key><string>\n  multi\r\n  line\t</string></dict></plist>",
      "<plist><array><string/><string></string><string>]]&gt; a>b</string></array></plist>",
      // Numbers, dates, data and Booleans.
      "<plist><array><integer>-9223372036854775808</integer><integer>9223372036854775807</integer>"
      "<integer> 12 </integer><integer>+7</integer><integer>-0</integer><integer>0xFF</integer>"
      "<integer>-0x10</integer><integer>18446744073709551615</integer></array></plist>",
      "<plist><array><real>-0.25</real><real>1e10</real><real>3</real><real> -1.5E-3 </real>"
      "<real>.5</real><real>inf</real><real>-infinity</real><real>1e400</real></array></plist>",
      "<plist><array><date>2023-11-14T22:13:20Z</date><date>1970-01-01T00:00:00Z</date>"
      "<date> 2038-01-19T03:14:07Z </date><date>2023-02-30T00:00:00Z</date></array></plist>",
      "<plist><array><data>AAEC/w==</data><data>\n  AAEC\n  /w==\n</data><data></data><data/>"
      "<data>+/+/</data><data>AA==AA==</data></array></plist>",
      "<plist><array><true/><false/><true></true><dict/><array/><dict></dict><array></array></array></plist>",
      // Arrays inside arrays and dictionaries, with elements before and after each inner one.
      "<plist><array><string>a</string><array><integer>1</integer><array/><array><true/></array>"
      "<integer>2</integer></array><dict><key>k</key><array><string>b</string><dict><key>c</key>"
      "<array><string>d</string></array></dict><string>e</string></array></dict><string>f</string>"
      "</array></plist>",
      // Structure: later keys replace earlier ones, keys in any order, comments, processing
      // instructions, attributes, blanks in tags, a value without <plist>, trailing text.
      "<plist><dict><key>b</key><string>1</string><key>a</key><string>2</string>"
      "<key>b</key><integer>3</integer><key></key><string>empty key</string></dict></plist>",
      "<?xml version=\"1.0\"?>\n<!-- c --><?pi x?>\n<plist version=\"1.0\">\n<!-- inside -->\n<dict>\n"
      "  <!-- between -->\n  <key>k</key>\n  <!-- before value -->\n  <string>v</string>\n</dict>\n</plist>",
      "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [ <!ENTITY x \"y\"> ]>\n<plist><string>a</string></plist>",
      "<plist ><dict id=\"x>y\"><key >k</key ><string lang='en'>v</string ></dict ></plist >",
      "<dict><key>ключ</key><string>鍵 🔑</string></dict>",
      "<plist version=\"1.0\"><string>x</string></plist>\ntrailing text",
  };
  for (const std::string& doc : documents) {
    SCOPED_TRACE(doc);
    std::optional<Value> reference = referenceRead(doc);
    // A document the library refuses would compare nothing, so it fails the test. Input on which
    // the two readers disagree belongs in the table of ReadsSoundlyWhereTheWritingLibraryDoesNot.
    ASSERT_TRUE(reference) << "the reference does not read it";
    auto ours = plist::parse(doc);
    ASSERT_TRUE(ours.ok()) << ours.error().localizedDescription;
    EXPECT_EQ(*ours, *reference);
  }
}

// In the first case, / is 63 and w is 48, so the last group yields 63 * 4 + 3 = 0xff and four
// spare bits. In AA==AAA= the two letters give one byte and the three give two, three zeros in
// all. AB holds 12 bits: eight make the byte 0 and the remaining 0001 is dropped. Blanks and
// missing padding change nothing, but a character outside the alphabet is refused even after a
// "=".
TEST(PlistXmlTest, DataTakesTheLenientFormsOfBase64) {
  const std::pair<const char*, std::optional<Data>> cases[] = {
      {"AAEC/w==", Data{0, 1, 2, 0xff}},
      {" AA EC\n\t/w ", Data{0, 1, 2, 0xff}},
      {"AA==AAA=", Data{0, 0, 0}},  // "=" ends a group anywhere
      {"AB", Data{0}},              // bits left over in a short group are dropped
      {"AAECA", Data{0, 1, 2}},     // a lone last character holds no byte
      {"", Data{}},
      {"AA=!", std::nullopt},
      {"AA-_", std::nullopt},  // not the URL alphabet
  };
  for (const auto& [text, data] : cases) {
    auto parsed = plist::parse(std::string("<plist><data>") + text + "</data></plist>");
    // None means that parse has to fail. It differs from empty data, which the empty string must
    // give.
    if (!data) {
      EXPECT_FALSE(parsed.ok()) << text;
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error().localizedDescription;
    EXPECT_EQ(*parsed, Value(*data)) << text;
  }
}

// libplist cannot serve as the reference here, so the values are written out. The years 1900 and
// 2200 lie 101 and 199 years from 2001: XML text can hold them, though serialize would refuse
// them. 010 has to be ten and not octal eight.
TEST(PlistXmlTest, ReadsSoundlyWhereTheWritingLibraryDoesNot) {
  auto date = [](int64_t unixSeconds) { return Value(dateAt(unixSeconds)); };
  // The two XML strings with a NUL are built with their exact lengths, 35 and 46, which must be
  // adjusted whenever the literal changes. 1114112 is 0x110000, one past the last code point, and
  // the integer at the end of the table is one below INT64_MIN.
  struct Case {
    const char* name;
    std::string xml;
    std::optional<Value> value;  // none: a kMalformed error
  } cases[] = {
      // Read, where the library refuses or reads something else.
      {"byte-order mark", "\xEF\xBB\xBF<plist><string>bom</string></plist>", Value("bom")},
      {"leading zero is decimal", "<plist><integer>010</integer></plist>", Value(10)},
      {"base64 without padding", "<plist><data>AAEC/w</data></plist>", Value(Data{0, 1, 2, 0xff})},
      {"date long before 2001", "<plist><date>1900-01-01T00:00:00Z</date></plist>", date(-2208988800)},
      {"date long after 2001", "<plist><date>2200-01-01T00:00:00Z</date></plist>", date(7258118400)},
      {"self-closing key", "<plist><dict><key/><string>x</string></dict></plist>",
       Value(Dictionary{{"", "x"}})},
      // Refused, where the library reads something.
      {"NUL in text", std::string("<plist><string>a\0b</string></plist>", 35), std::nullopt},
      {"NUL in CDATA", std::string("<plist><string><![CDATA[a\0]]></string></plist>", 46), std::nullopt},
      {"reference to a surrogate", "<plist><string>&#xD800;</string></plist>", std::nullopt},
      {"key without its value", "<plist><dict><key>a</key></dict></plist>", std::nullopt},
      {"key outside a dictionary", "<plist><key>k</key></plist>", std::nullopt},
      {"text in a Boolean", "<plist><true>x</true></plist>", std::nullopt},
      // Refused by both.
      {"reference to NUL", "<plist><string>&#0;</string></plist>", std::nullopt},
      {"reference past Unicode", "<plist><string>&#1114112;</string></plist>", std::nullopt},
      {"unknown entity", "<plist><string>&AMP;</string></plist>", std::nullopt},
      {"bare ampersand", "<plist><string>a & b</string></plist>", std::nullopt},
      {"element in text", "<plist><string>a<b/></string></plist>", std::nullopt},
      {"unterminated CDATA", "<plist><string><![CDATA[a</string></plist>", std::nullopt},
      {"value without a key", "<plist><dict><integer>1</integer></dict></plist>", std::nullopt},
      {"two keys in a row", "<plist><dict><key>a</key><key>b</key><integer>1</integer></dict></plist>",
       std::nullopt},
      {"tag closing another", "<plist><array><string>a</string></dict></plist>", std::nullopt},
      {"unclosed plist", "<plist><string>a</string>", std::nullopt},
      {"empty plist", "<plist></plist>", std::nullopt},
      {"text between elements", "<plist><dict>text<key>a</key><string>x</string></dict></plist>",
       std::nullopt},
      {"unknown element", "<plist><STRING>x</STRING></plist>", std::nullopt},
      {"value after the plist", "<plist><string>x</string></plist><string>y</string>", std::nullopt},
      {"date with a fraction", "<plist><date>2023-11-14T22:13:20.5Z</date></plist>", std::nullopt},
      {"integer below INT64_MIN", "<plist><integer>-9223372036854775809</integer></plist>", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = plist::parse(c.xml);
    if (c.value) {
      ASSERT_TRUE(v.ok()) << v.error().localizedDescription;
      EXPECT_EQ(*v, *c.value);
    } else {
      // The code is checked as well, so that input refused for another reason, such as a depth
      // limit, does not pass for malformed.
      ASSERT_FALSE(v.ok()) << v->description();
      EXPECT_EQ(v.error().code, plist::kMalformed) << v.error().localizedDescription;
    }
  }
}
