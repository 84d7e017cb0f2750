#include "platform/plist/Value.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "platform/testing/TestPlatform.h"

namespace platform::plist {
void PrintTo(const Value& v, std::ostream* os) { *os << v.description(); }
}  // namespace platform::plist

namespace plist = platform::plist;
using plist::Array;
using plist::Data;
using plist::Dictionary;
using plist::Format;
using plist::Value;

namespace {

plist::Date dateAt(int64_t unixSeconds, int64_t micros = 0) {
  return plist::Date(std::chrono::microseconds(unixSeconds * 1000000 + micros));
}

std::string text(const Data& d) { return std::string(d.begin(), d.end()); }

// A binary plist of `count` objects, each an array holding the references `refs(i)`.
std::string binaryOfArrays(uint32_t count, const std::function<std::vector<uint32_t>(uint32_t)>& refs) {
  std::string out = "bplist00";
  std::vector<uint32_t> offsets;
  for (uint32_t i = 0; i < count; ++i) {
    offsets.push_back(static_cast<uint32_t>(out.size()));
    std::vector<uint32_t> r = refs(i);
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
  std::string trailer(32, '\0');
  trailer[6] = 4;  // offset size
  trailer[7] = 4;  // reference size
  auto put64 = [&](size_t at, uint64_t v) {
    for (int b = 0; b < 8; ++b) trailer[at + b] = char((v >> (56 - 8 * b)) & 0xff);
  };
  put64(8, count);
  put64(16, 0);
  put64(24, table);
  return out + trailer;
}

// A small binary plist from encoded objects (one-byte offsets and references); the
// first object is the top.
std::string binaryOf(const std::vector<std::string>& objects) {
  std::string out = "bplist00";
  std::string table;
  for (const std::string& o : objects) {
    table += char(out.size());
    out += o;
  }
  std::string trailer(32, '\0');
  trailer[6] = 1;
  trailer[7] = 1;
  trailer[15] = char(objects.size());
  trailer[31] = char(out.size());
  return out + table + trailer;
}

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
        EXPECT_EQ(*back, v) << back->description() << " vs " << v.description();
      }
    }
  }
}

TEST(PlistTest, DatesKeepMicrosecondsInBinaryAndWholeSecondsInXml) {
  Value v(dateAt(1700000000, 500000));
  Value before2001(dateAt(978307200 - 3, 250000));  // 2.75 s before the epoch
  for (const Value& d : {v, before2001}) {
    auto bin = plist::serialize(d, Format::Binary);
    ASSERT_TRUE(bin.ok());
    EXPECT_EQ(*plist::parse(std::span<const uint8_t>(*bin)), d) << d.description();
  }
  auto xml = plist::serialize(v, Format::XML);
  ASSERT_TRUE(xml.ok());
  EXPECT_EQ(*plist::parse(std::span<const uint8_t>(*xml)), Value(dateAt(1700000000)));
  EXPECT_NE(text(*xml).find("<date>2023-11-14T22:13:20Z</date>"), std::string::npos);
}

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
      {"integer out of range", "<plist><integer>99999999999999999999</integer></plist>",
       plist::kMalformed},
      {"empty real", "<plist><dict><key>r</key><real></real></dict></plist>", plist::kMalformed},
      {"date that is not a date", "<plist><date>yesterday</date></plist>", plist::kMalformed},
      {"data that is not base64", "<plist><data>!!</data></plist>", plist::kMalformed},
      {"two top-level values", "<plist><string>a</string><string>b</string></plist>",
       plist::kMalformed},
      {"self-referencing array", binaryOfArrays(1, [](uint32_t) { return std::vector<uint32_t>{0}; }),
       plist::kMalformed},
      // libplist aborts on these keys, so they must not reach it.
      {"NUL in a key", binaryOf({"\xD1\x01\x02", std::string("\x51\0", 2), "\x09"}),
       plist::kMalformed},
      {"NUL in a UTF-16 key", binaryOf({"\xD1\x01\x02", std::string("\x61\0\0", 3), "\x09"}),
       plist::kMalformed},
      {"key that is not text", binaryOf({"\xD1\x01\x02", "\x10\x05", "\x09"}), plist::kMalformed},
      {"reference out of range",
       binaryOfArrays(2, [](uint32_t i) { return std::vector<uint32_t>{i == 0 ? 7u : 0u}; }),
       plist::kMalformed},
      // 64 levels of [next, next]: 2^64 values once shared objects are copied.
      {"exponential sharing",
       binaryOfArrays(64, [](uint32_t i) {
         return i + 1 < 64 ? std::vector<uint32_t>{i + 1, i + 1} : std::vector<uint32_t>{};
       }),
       plist::kMalformed},
  };
  for (const Case& c : cases) {
    auto v = plist::parse(c.bytes);
    ASSERT_FALSE(v.ok()) << c.name << ": " << v->description();
    EXPECT_EQ(v.error().domain, plist::kErrorDomain) << c.name;
    EXPECT_EQ(v.error().code, c.code) << c.name << ": " << v.error().localizedDescription;
    EXPECT_FALSE(v.error().localizedDescription.empty()) << c.name;
  }
}

TEST(PlistTest, TextThatIsNotUtf8ReadsAsReplacementCharacters) {
  // ASCII-typed strings holding high bytes, as key and as value.
  std::string bin = binaryOf({"\xD1\x01\x02", "\x53" "a" "\x8d" "b", "\x52" "x" "\xff"});
  auto v = plist::parse(bin);
  ASSERT_TRUE(v.ok()) << v.error().localizedDescription;
  EXPECT_EQ(*v, Value(Dictionary{{"a\xEF\xBF\xBD" "b", "x\xEF\xBF\xBD"}}));
  for (Format format : {Format::XML, Format::Binary}) {
    auto bytes = plist::serialize(*v, format);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(*plist::parse(std::span<const uint8_t>(*bytes)), *v);
  }
}

TEST(PlistTest, NestingIsCappedInBothFormats) {
  auto xmlNested = [](int depth) {
    std::string s = "<plist version=\"1.0\">";
    for (int i = 0; i < depth; ++i) s += "<array>";
    for (int i = 0; i < depth; ++i) s += "</array>";
    return s + "</plist>";
  };
  auto binNested = [](uint32_t depth) {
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
  for (int i = 0; i < max + 1; ++i) deep = Array{deep};
  auto bytes = plist::serialize(deep, Format::Binary);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().code, plist::kTooDeep);
}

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
        EXPECT_FALSE(v.ok() && *v == sample()) << "prefix of " << n << " bytes";
      }
    }
    for (size_t i = 0; i < full.size(); ++i) {
      for (uint8_t x : {uint8_t(0xff), uint8_t(0x01), uint8_t(0x80)}) {
        Data damaged = full;
        damaged[i] ^= x;
        (void)plist::parse(std::span<const uint8_t>(damaged));
      }
    }
  }
}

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
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "a.plist");
  }
  EXPECT_EQ(entries, 1u);

  // A value that cannot be written leaves the old file as it was.
  EXPECT_TRUE(plist::writeFile(path, Value(std::string("\0", 1))));
  EXPECT_EQ(*plist::readFile(path), sample());

  auto noDir = plist::writeFile(dir / "missing" / "b.plist", sample());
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

TEST(PlistTest, AccessorsAndDescription) {
  Value v = sample();
  EXPECT_EQ(*v.find("name")->string(), "Mendrel");
  EXPECT_EQ(v.find("absent"), nullptr);
  EXPECT_EQ(Value("x").find("name"), nullptr);

  EXPECT_EQ(Value(Array{"a", "b"}).stringArray(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Value(Array{}).stringArray(), std::vector<std::string>{});
  EXPECT_FALSE(Value(Array{"a", 1}).stringArray());
  EXPECT_FALSE(Value("a").stringArray());

  Value d(Dictionary{{"b", Array{1, "x\"y", true}}, {"a", 0.5}, {"c", Data{0xab}},
                     {"d", dateAt(1700000000, 5)}});
  EXPECT_EQ(d.description(),
            "{\"a\" = 0.5; \"b\" = (1, \"x\\\"y\", true); \"c\" = <ab>; "
            "\"d\" = 2023-11-14T22:13:20.000005Z}");
}

TEST(PlistWriteTest, XMLHasNoDocumentTypeLine) {
  auto bytes = platform::plist::serialize(platform::plist::Value(platform::plist::Dictionary{{"k", 1}}),
                                          platform::plist::Format::XML);
  ASSERT_TRUE(bytes);
  std::string text(bytes->begin(), bytes->end());
  EXPECT_EQ(text.find("DOCTYPE"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("<?xml", 0), 0u);
  auto back = platform::plist::parse(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->find("k")->integer(), 1);
}
