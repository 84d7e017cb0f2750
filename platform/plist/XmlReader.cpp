/*
 * Parses XML property list text into a single Value in one forward pass, without building a
 * general XML tree. A loop looks at what follows each "<" and skips it, opens a container or reads
 * a whole scalar element. Open arrays and dictionaries wait on a stack. A finished value goes
 * either into the innermost open container or, with none open, becomes the root. The position in
 * the text is shared state: a helper that succeeds leaves it just past what it consumed, and the
 * next step starts there. The first error ends the parse.
 */
#include "platform/plist/XmlReader.h"

#include <locale.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/files/Encoding.h"
#include "platform/files/Text.h"
#include "platform/plist/Utf8.h"

namespace platform::plist::internal {
namespace {

Error malformed(std::string why = "malformed XML property list") {
  return Error(kErrorDomain, kMalformed, std::move(why));
}

Error tooDeep() {
  return Error(kErrorDomain, kTooDeep,
               "property list nested more than " + std::to_string(kMaxDepth) + " levels deep");
}

// Compares bytes directly, so the process's locale has no say in what counts as blank.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// ASCII only: a byte of a multi-byte character ends the name, and element() then refuses the tag
// because the name must be followed by a blank, "/" or ">".
bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
         c == '-' || c == '.';
}

std::string_view trimmed(std::string_view t) { return files::trim(t, files::kAsciiWhitespace); }

enum class Element { Plist, Dict, Array, Key, String, Integer, Real, Date, Data, True, False, Unknown };

// The length picks the few names worth comparing. The match is exact and case-sensitive, so "Dict"
// is Unknown.
Element elementNamed(std::string_view name) {
  switch (name.size()) {
    case 3:
      if (name == "key") return Element::Key;
      break;
    case 4:
      if (name == "dict") return Element::Dict;
      if (name == "real") return Element::Real;
      if (name == "date") return Element::Date;
      if (name == "data") return Element::Data;
      if (name == "true") return Element::True;
      break;
    case 5:
      if (name == "plist") return Element::Plist;
      if (name == "array") return Element::Array;
      if (name == "false") return Element::False;
      break;
    case 6:
      if (name == "string") return Element::String;
      break;
    case 7:
      if (name == "integer") return Element::Integer;
      break;
  }
  return Element::Unknown;
}

// Quotes at most 40 bytes of the trimmed content, so a huge element cannot produce a huge message.
Error badValue(std::string_view name, std::string_view content) {
  return malformed("XML property list has a bad <" + std::string(name) + "> value \"" +
                   std::string(trimmed(content).substr(0, 40)) + "\"");
}

// Decimal, or hexadecimal after "0x"; an optional sign. Negative values down to
// INT64_MIN; positive ones up to UINT64_MAX, wrapped.
std::optional<int64_t> integerOf(std::string_view t) {
  t = trimmed(t);
  bool negative = !t.empty() && t[0] == '-';
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  int base = 10;
  // The size test keeps a bare "0x" decimal, where the "x" is then refused as a digit. The sign is
  // already gone, so "-0x10" reads as -16.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  }
  if (t.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  for (char c : t) {
    int d = c >= '0' && c <= '9'                 ? c - '0'
            : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
            : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
    if (d < 0) return std::nullopt;
    v = v * base + unsigned(d);
    // Testing after each digit keeps v within 64 bits before the next multiplication, so the
    // 128-bit accumulator cannot overflow however many digits come.
    if (v > UINT64_MAX) return std::nullopt;
  }
  if (negative) {
    // The magnitude may be one more than INT64_MAX: "-9223372036854775808" gives 2^63, and the
    // unsigned subtraction below turns it into INT64_MIN without signed overflow.
    if (v > (unsigned __int128)(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(uint64_t(0) - static_cast<uint64_t>(v));
  }
  // Values above INT64_MAX come out negative: "18446744073709551615" becomes -1.
  return static_cast<int64_t>(static_cast<uint64_t>(v));
}

// strtod in the C locale, whatever the process's locale: the whole text must be read.
std::optional<double> realOf(std::string_view t) {
  // Created once, on the first call, and kept for the life of the process. With the process's own
  // locale, a decimal comma could make "1.5" stop at the point.
  static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
  // The copy supplies the terminating NUL that strtod_l needs and a string_view does not promise.
  std::string text(trimmed(t));
  if (text.empty() || cLocale == locale_t(nullptr)) return std::nullopt;
  char* end = nullptr;
  double d = ::strtod_l(text.c_str(), &end, cLocale);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return d;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Counts years from March, so that the leap day falls at the end of the year. For 1970-01-01, y
  // becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// "YYYY-MM-DDTHH:MM:SSZ"; fields out of their range carry over, as in timegm.
std::optional<Date> dateOf(std::string_view t) {
  t = trimmed(t);
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  // The equal length is what lets the loop index both strings, and the fixed offsets given to
  // num() stay inside the text.
  if (t.size() != kShape.size()) return std::nullopt;
  for (size_t i = 0; i < t.size(); ++i) {
    bool ok = kShape[i] == 'd' ? (t[i] >= '0' && t[i] <= '9') : t[i] == kShape[i];
    if (!ok) return std::nullopt;
  }
  auto num = [&](size_t at, size_t n) {
    int64_t v = 0;
    for (size_t k = 0; k < n; ++k) v = v * 10 + (t[at + k] - '0');
    return v;
  };
  int64_t year = num(0, 4), month = num(5, 2), day = num(8, 2);
  int64_t hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
  int64_t m0 = month - 1;
  // Brings the month into 0..11 and moves the year along. Month 13 gives m0 = 12, so January of
  // the next year; month 00 gives m0 = -1, so the year drops by one and m0 becomes 11, December.
  year += m0 >= 0 ? m0 / 12 : (m0 - 11) / 12;
  m0 = ((m0 % 12) + 12) % 12;
  // Counting from the first of the month lets the day carry over: 2024-02-30 is 29 days after
  // February 1, which is March 1.
  int64_t days = daysFromCivil(year, m0 + 1, 1) + (day - 1);
  int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  return Date(std::chrono::microseconds(seconds * 1000000));
}

// Base64 with whitespace anywhere; "=" ends a group, and a group cut short at the end
// gives the bytes it holds.
std::optional<Data> dataOf(std::string_view t) {
  Data out;
  out.reserve(t.size() / 4 * 3 + 3);
  std::string group;  // what came since the last "=", without whitespace
  auto flush = [&] {
    // A short last quantum of 1, 2 or 3 characters holds 0, 1 or 2 bytes, whatever bits
    // it leaves over: completed with zero bits, it decodes to those bytes and some more.
    size_t missing = (4 - group.size() % 4) % 4;
    group.append(missing, 'A');
    std::optional<std::vector<uint8_t>> bytes = files::base64DecodeUnpadded(group);
    group.clear();
    if (!bytes) return false;
    // Each added 'A' accounts for one byte to drop. "TQ==" arrives here as "TQAA", which decodes
    // to three bytes; missing is 2, so just the byte "M" is kept.
    out.insert(out.end(), bytes->begin(), bytes->end() - static_cast<long>(missing));
    return true;
  };
  for (char c : t) {
    if (isSpace(c)) continue;
    if (c == '=') {
      if (!flush()) return std::nullopt;
      continue;
    }
    group.push_back(c);
  }
  if (!flush()) return std::nullopt;
  return out;
}

class Reader {
 public:
  // Keeps a view of the text, not a copy, so the text must outlive the reader. The depth limit is
  // forced into 0..kMaxDepth, so a caller can lower the ceiling but not raise it.
  Reader(std::string_view s, const Limits& limits)
      : s_(s), maxValues_(limits.maxValues), maxDepth_(std::clamp(limits.maxDepth, 0, kMaxDepth)) {}

  Expected<Value> run() {
    // Steps over a UTF-8 byte order mark, which would otherwise count as text before the first
    // tag.
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
    stack_.reserve(16);
    while (true) {
      while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
      if (i_ >= s_.size()) break;
      if (s_[i_] != '<') {
        if (documentDone()) break;  // what trails the document is not ours to judge
        return malformed();
      }
      std::string_view rest = s_.substr(i_);
      // The order of these tests matters: comments and CDATA also begin with "<!", so they must be
      // recognised before the declaration branch.
      if (rest.starts_with("<!--")) {
        if (!skipPast("-->")) return malformed("truncated XML property list (comment)");
        continue;
      }
      if (rest.starts_with("<?")) {
        if (!skipPast("?>")) return malformed("truncated XML property list");
        continue;
      }
      if (rest.starts_with("<![CDATA[")) return malformed();
      if (rest.starts_with("<!")) {
        // A declaration is accepted only ahead of the content: not once <plist> has opened, a
        // container is open or a root exists.
        if (root_ || inPlist_ || !stack_.empty()) return malformed();
        if (auto e = skipDeclaration()) return *e;
        continue;
      }
      if (rest.starts_with("</")) {
        if (auto e = closeTag()) return *e;
        continue;
      }
      if (auto e = element()) return *e;
    }
    // The text may run out halfway: a container still open, <plist> without its end tag, or no
    // value, as in "<plist></plist>", are all errors.
    if (!stack_.empty() || (inPlist_ && !plistClosed_) || !root_) return malformed();
    return std::move(*root_);
  }

 private:
  // One open container. The hasKey flag is separate from key because an empty key, as in "<key/>",
  // is valid and must still count as waiting for its value.
  struct Frame {
    bool isDict = false;
    bool hasKey = false;
    std::string key;
    Array array;
    Dictionary dict;
  };

  // A value without any <plist> around it also makes a complete document; if <plist> was opened,
  // it must have been closed too.
  bool documentDone() const { return root_ && stack_.empty() && (!inPlist_ || plistClosed_); }

  bool skipPast(std::string_view terminator) {
    size_t j = s_.find(terminator, i_);
    if (j == std::string_view::npos) return false;
    i_ = j + terminator.size();
    return true;
  }

  // <!DOCTYPE ...> with an internal subset in brackets, quoted text and comments.
  OptionalError skipDeclaration() {
    // A ">" ends the declaration only outside brackets, quotes and comments. In <!DOCTYPE plist
    // [<!ENTITY a ">">]>, the first ">" is quoted, the second is inside the brackets and the third
    // ends it. Entities declared here are not recorded, so appendDecoded() refuses references to
    // them.
    int brackets = 0;
    for (size_t j = i_ + 2; j < s_.size(); ++j) {
      char c = s_[j];
      if (c == '"' || c == '\'') {
        size_t close = s_.find(c, j + 1);
        if (close == std::string_view::npos) break;
        j = close;
      } else if (c == '<' && s_.compare(j, 4, "<!--") == 0) {
        size_t close = s_.find("-->", j + 4);
        if (close == std::string_view::npos) break;
        // Stops on the comment's ">", and the loop's own ++j then steps past it.
        j = close + 2;
      } else if (c == '[') {
        ++brackets;
      } else if (c == ']') {
        if (brackets > 0) --brackets;
      } else if (c == '>' && brackets == 0) {
        i_ = j + 1;
        return std::nullopt;
      }
    }
    return malformed("truncated XML property list");
  }

  // The name at s_[at], or empty.
  std::string_view nameAt(size_t at) const {
    size_t end = at;
    while (end < s_.size() && isNameChar(s_[end])) ++end;
    return s_.substr(at, end - at);
  }

  // At "</": the name and the ">" after optional blanks.
  Expected<std::string_view> readCloseTag() {
    std::string_view name = nameAt(i_ + 2);
    size_t j = i_ + 2 + name.size();
    while (j < s_.size() && isSpace(s_[j])) ++j;
    if (name.empty() || j >= s_.size() || s_[j] != '>') return malformed();
    i_ = j + 1;
    return name;
  }

  // Closes containers and <plist> only, because readText() consumes the end tags of keys and
  // scalars itself.
  OptionalError closeTag() {
    auto name = readCloseTag();
    if (!name) return name.error();
    Element e = elementNamed(*name);
    if (!stack_.empty()) {
      Frame& top = stack_.back();
      if (e != (top.isDict ? Element::Dict : Element::Array)) return malformed();
      if (top.isDict && top.hasKey) return malformed();  // a key without its value
      Value v = top.isDict ? Value(std::move(top.dict)) : Value(std::move(top.array));
      // The content is moved out first because the pop destroys the frame, and the pop must come
      // before emit() so that the value lands in the parent, not in the container just closed.
      stack_.pop_back();
      return emit(std::move(v));
    }
    if (e == Element::Plist && inPlist_ && !plistClosed_) {
      plistClosed_ = true;
      return std::nullopt;
    }
    return malformed();
  }

  // Every value passes through here, so this is where the limit is enforced. A container counts
  // when it is closed, keys do not count, and exactly maxValues_ values are allowed.
  OptionalError emit(Value v) {
    if (++values_ > maxValues_) return malformed("XML property list holds too many values");
    if (stack_.empty()) {
      root_ = std::move(v);
      return std::nullopt;
    }
    Frame& top = stack_.back();
    if (!top.isDict) {
      top.array.push_back(std::move(v));
      return std::nullopt;
    }
    if (!top.hasKey) return malformed();  // a value without its key
    // Keys mostly come sorted (we write them so): the end is the likely place.
    top.dict.insert_or_assign(top.dict.end(), std::move(top.key), std::move(v));
    // A moved-from string has unspecified content, so the key is put back to a known empty state.
    // When a dictionary repeats a key, the later value replaces the earlier one.
    top.key = std::string();
    top.hasKey = false;
    return std::nullopt;
  }

  // At "<name": reads the start tag up to its ">", skipping attributes.
  OptionalError element() {
    std::string_view name = nameAt(i_ + 1);
    size_t j = i_ + 1 + name.size();
    if (name.empty() || j >= s_.size())
      return malformed(j >= s_.size() ? "truncated XML property list" : "malformed XML property list");
    if (!isSpace(s_[j]) && s_[j] != '/' && s_[j] != '>') return malformed();
    // Quoted attribute values are jumped over whole, so a ">" inside one does not end the tag.
    for (; j < s_.size() && s_[j] != '>'; ++j) {
      if (s_[j] == '"' || s_[j] == '\'') {
        size_t close = s_.find(s_[j], j + 1);
        if (close == std::string_view::npos) return malformed("truncated XML property list");
        j = close;
      }
    }
    if (j >= s_.size()) return malformed("truncated XML property list");
    bool selfClosing = s_[j - 1] == '/';
    // From here the position is at the element's content, which is where readText() expects to
    // begin.
    i_ = j + 1;

    Element e = elementNamed(name);
    if (e == Element::Plist) {
      // inPlist_ is never cleared, so a second <plist> is refused even after the first has closed.
      if (inPlist_ || root_ || !stack_.empty()) return malformed();
      inPlist_ = true;
      plistClosed_ = selfClosing;
      return std::nullopt;
    }
    if (stack_.empty() && (root_ || plistClosed_)) {
      if (e == Element::Unknown) return malformed();
      return malformed("XML property list holds more than one top-level value");
    }
    switch (e) {
      case Element::Dict:
      case Element::Array:
        if (selfClosing) return emit(e == Element::Dict ? Value(Dictionary{}) : Value(Array{}));
        // The stack size is the number of containers already open: with a limit of 2, a third
        // level is refused. A self-closing container has returned above, since it is never pushed
        // and cannot hold anything deeper.
        if (stack_.size() >= size_t(maxDepth_)) return tooDeep();
        stack_.emplace_back();
        stack_.back().isDict = e == Element::Dict;
        return std::nullopt;
      case Element::Key: {
        // A key must stand directly in a dictionary, and two keys in a row are refused because the
        // first would lose its value.
        if (stack_.empty() || !stack_.back().isDict || stack_.back().hasKey) return malformed();
        std::string key;
        if (!selfClosing) {
          if (auto err = readText(name, key)) return err;
          makeValidText(key);
        }
        stack_.back().key = std::move(key);
        stack_.back().hasKey = true;
        return std::nullopt;
      }
      case Element::String: {
        std::string text;
        if (!selfClosing) {
          if (auto err = readText(name, text)) return err;
          makeValidText(text);
        }
        return emit(Value(std::move(text)));
      }
      case Element::True:
      case Element::False: {
        if (!selfClosing) {
          std::string text;
          if (auto err = readText(name, text)) return err;
          // Blanks or comments between the tags are tolerated, so "<true> </true>" is accepted,
          // but other text is not.
          if (!trimmed(text).empty()) return badValue(name, text);
        }
        return emit(Value(e == Element::True));
      }
      case Element::Integer:
      case Element::Real:
      case Element::Date:
      case Element::Data: {
        std::string text;
        // A self-closing element leaves the text empty, which the integer, real and date parsers
        // reject as a bad value.
        if (!selfClosing)
          if (auto err = readText(name, text)) return err;
        if (e == Element::Integer) {
          auto v = integerOf(text);
          if (!v) return badValue(name, text);
          return emit(Value(*v));
        }
        if (e == Element::Real) {
          auto v = realOf(text);
          if (!v) return badValue(name, text);
          return emit(Value(*v));
        }
        if (e == Element::Date) {
          auto v = dateOf(text);
          if (!v) return badValue(name, text);
          return emit(Value(*v));
        }
        auto v = dataOf(text);
        if (!v) return badValue(name, text);
        return emit(Value(std::move(*v)));
      }
      // Plist has already returned above, so an unknown name is what ends up here.
      case Element::Plist:
      case Element::Unknown: break;
    }
    return malformed();
  }

  // Appends `chunk` with its entities replaced.
  OptionalError appendDecoded(std::string_view chunk, std::string& out) {
    if (std::memchr(chunk.data(), '\0', chunk.size()) != nullptr)
      return malformed("XML property list text contains a NUL character");
    while (!chunk.empty()) {
      const void* amp = std::memchr(chunk.data(), '&', chunk.size());
      if (amp == nullptr) {
        out.append(chunk);
        return std::nullopt;
      }
      size_t at = static_cast<const char*>(amp) - chunk.data();
      out.append(chunk.substr(0, at));
      chunk.remove_prefix(at);
      size_t semi = chunk.find(';');
      // The chunk now starts with "&", so the bound allows at most 11 characters between "&" and
      // ";". That is ample for "#x10FFFF" and stops a stray "&" from pairing with a distant
      // semicolon.
      if (semi == std::string_view::npos || semi > 12) return malformed();
      std::string_view entity = chunk.substr(1, semi - 1);
      chunk.remove_prefix(semi + 1);
      if (entity == "amp") {
        out += '&';
      } else if (entity == "lt") {
        out += '<';
      } else if (entity == "gt") {
        out += '>';
      } else if (entity == "quot") {
        out += '"';
      } else if (entity == "apos") {
        out += '\'';
      } else if (entity.size() >= 2 && entity[0] == '#') {
        bool hex = entity[1] == 'x' || entity[1] == 'X';
        std::string_view digits = entity.substr(hex ? 2 : 1);
        if (digits.empty()) return malformed();
        uint32_t cp = 0;
        for (char c : digits) {
          int d = c >= '0' && c <= '9'          ? c - '0'
                  : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                : -1;
          if (d < 0) return malformed();
          cp = cp * (hex ? 16 : 10) + uint32_t(d);
          // Checked per digit, which also keeps the next multiplication within 32 bits. "&#x41;"
          // gives 4 * 16 + 1 = 65, the letter A.
          if (cp > 0x10FFFF) return malformed();
        }
        // Zero would bring in the NUL that raw text is refused for, and surrogates are not
        // characters that UTF-8 can encode.
        if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return malformed();
        appendUtf8(out, cp);
      } else {
        return malformed();
      }
    }
    return std::nullopt;
  }

  // The text of element `name` after its start tag, up to and including its end tag:
  // entities decoded, CDATA taken as it stands, comments and processing instructions
  // left out.
  OptionalError readText(std::string_view name, std::string& out) {
    while (true) {
      const void* lt = std::memchr(s_.data() + i_, '<', s_.size() - i_);
      if (lt == nullptr) return malformed();
      size_t at = static_cast<const char*>(lt) - s_.data();
      // Text is added piece by piece, so "a<!-- x -->b" comes out as "ab".
      if (auto e = appendDecoded(s_.substr(i_, at - i_), out)) return e;
      i_ = at;
      std::string_view rest = s_.substr(i_);
      if (rest.starts_with("</")) {
        auto closing = readCloseTag();
        if (!closing) return closing.error();
        if (*closing != name) return malformed();
        return std::nullopt;
      }
      if (rest.starts_with("<!--")) {
        if (!skipPast("-->")) return malformed("truncated XML property list (comment)");
      } else if (rest.starts_with("<![CDATA[")) {
        size_t end = s_.find("]]>", i_ + 9);
        if (end == std::string_view::npos) return malformed("truncated XML property list (CDATA)");
        // 9 is the length of "<![CDATA[". The content bypasses appendDecoded(), so "&amp;" stays
        // as those five characters, and the NUL test has to be repeated here.
        std::string_view raw = s_.substr(i_ + 9, end - i_ - 9);
        if (std::memchr(raw.data(), '\0', raw.size()) != nullptr)
          return malformed("XML property list text contains a NUL character");
        out.append(raw);
        i_ = end + 3;
      } else if (rest.starts_with("<?")) {
        if (!skipPast("?>")) return malformed("truncated XML property list");
      } else {
        return malformed();  // an element inside text
      }
    }
  }

  std::string_view s_;
  uint64_t maxValues_;
  int maxDepth_;
  uint64_t values_ = 0;
  // Next unread byte of s_. It only moves forward and never passes the end, which the pointer
  // arithmetic in readText() relies on.
  size_t i_ = 0;
  // Outermost container first; the last frame receives the next value.
  std::vector<Frame> stack_;
  // Set once, since element() refuses a second top-level value before it can reach emit().
  std::optional<Value> root_;
  bool inPlist_ = false;
  bool plistClosed_ = false;
};

}  // namespace

// Each call gets its own Reader, because run() moves the root out and leaves the position at the
// end.
Expected<Value> parseXml(std::string_view text, const Limits& limits) { return Reader(text, limits).run(); }

}  // namespace platform::plist::internal
