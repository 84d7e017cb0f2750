#pragma once
// Property-list values: string, integer, real, Boolean, date, data, array, dictionary.
// Read from XML or binary property lists (bytes or files, the format is detected) and
// written as either. The XML form is read by our own one-pass reader (XmlReader.h);
// binary reading and all writing go through libplist. Failures are Errors with a
// readable reason (domain "platform.plist", codes below), never exceptions.
//
// Parsing takes untrusted bytes: the format is detected from the bytes themselves.
// Binary input is checked before libplist sees it (trailer, offsets, object extents,
// references, cycles, text keys, the object count, and the values once shared objects
// are expanded); XML input must be one well-formed value with well-formed integers,
// reals, dates and base64 data; both within the Limits below (by default at most about
// four million values and kMaxDepth containers deep). A binary list is also held to the
// platform's expansion budget, "limits.propertyListExpandedBytes" (platform/core/
// Limits.h): libplist copies a shared object at every reference to it, so each value
// counts what it takes once built at every reference. So truncated or hostile input is
// an Error (kMalformed past the budget) and not a crash, a silent zero or gigabytes.
//
// Limits of the formats: dates are stored as seconds since 2001-01-01 and must lie
// within about 68 years of it to be written (XML text holds any date, and is read as
// written); XML keeps whole seconds, binary keeps microseconds.
// Integers are 64-bit signed (an unsigned value above INT64_MAX reads back wrapped).
// Keyed-archive UIDs read as integers. Text (strings and keys) is UTF-8 without NUL:
// serialize refuses anything else, and parse replaces bytes that are not UTF-8 with
// U+FFFD, so every parsed value can be written back.
//
// All functions are thread-safe (they share no state).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/core/Error.h"

namespace platform::plist {

class Value;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value>;  // keys sorted
using Data = std::vector<uint8_t>;
// A point in time; property lists store seconds, we keep microseconds.
using Date = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

enum class Type { String, Integer, Real, Boolean, Date, Data, Array, Dictionary };
enum class Format { XML, Binary };

inline constexpr const char* kErrorDomain = "platform.plist";
enum ErrorCode : int64_t {
  kNotFound = 1,     // readFile: no such file
  kIOError = 2,      // reading or writing the file failed
  kMalformed = 3,    // empty, truncated, not a property list, or structurally broken
  kTooDeep = 4,      // containers nested deeper than kMaxDepth
  kUnsupported = 5,  // a value the formats cannot hold (date out of range, NUL in text)
  kTooLarge = 6,     // readFile: the file is larger than the caller's limit
};
// readFile's limit when the caller names none.
inline constexpr uint64_t kMaxFileBytes = uint64_t(16) << 20;
inline constexpr int kMaxDepth = 512;

class Value {
 public:
  Value() : v_(std::string()) {}
  Value(std::string s) : v_(std::move(s)) {}         // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}       // NOLINT
  Value(int v) : v_(int64_t(v)) {}                   // NOLINT
  Value(int64_t v) : v_(v) {}                        // NOLINT
  Value(uint32_t v) : v_(int64_t(v)) {}              // NOLINT
  Value(double v) : v_(v) {}                         // NOLINT
  Value(bool v) : v_(v) {}                           // NOLINT
  Value(Date v) : v_(v) {}                           // NOLINT
  Value(Data v) : v_(std::move(v)) {}                // NOLINT
  Value(Array v) : v_(std::move(v)) {}               // NOLINT
  Value(Dictionary v) : v_(std::move(v)) {}          // NOLINT

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is(Type t) const { return type() == t; }

  // Typed access: null when the value has another type.
  const std::string* string() const { return std::get_if<std::string>(&v_); }
  const int64_t* integer() const { return std::get_if<int64_t>(&v_); }
  const double* real() const { return std::get_if<double>(&v_); }
  const bool* boolean() const { return std::get_if<bool>(&v_); }
  const Date* date() const { return std::get_if<Date>(&v_); }
  const Data* data() const { return std::get_if<Data>(&v_); }
  const Array* array() const { return std::get_if<Array>(&v_); }
  const Dictionary* dictionary() const { return std::get_if<Dictionary>(&v_); }
  Array* array() { return std::get_if<Array>(&v_); }
  Dictionary* dictionary() { return std::get_if<Dictionary>(&v_); }

  // Dictionary member, or null when this is not a dictionary or has no such key.
  const Value* find(std::string_view key) const;

  // The value as a list of strings, or none when it is not an array or an element is
  // not a string.
  std::optional<std::vector<std::string>> stringArray() const;

  // A readable one-line form for logs and tools.
  std::string description() const;

  bool operator==(const Value& o) const { return v_ == o.v_; }

 private:
  std::variant<std::string, int64_t, double, bool, Date, Data, Array, Dictionary> v_;
};

// Bounds on what parsing may take and build. The defaults are what every parse
// applies; a caller that reads a file anybody may have written (a cache) passes tighter
// ones, so a small hostile file cannot make it build millions of values. Going past a
// bound is a kMalformed (kTooDeep for depth) Error.
struct Limits {
  uint64_t maxBytes = UINT32_MAX;  // the input's size
  // Values built: a binary object counts once per reference to it (shared objects are
  // copied), and a binary plist may not declare more objects than this.
  uint64_t maxValues = uint64_t(1) << 22;
  int maxDepth = kMaxDepth;  // container nesting; never above kMaxDepth
};

Expected<Value> parse(std::span<const uint8_t> bytes, const Limits& limits = {});
Expected<Value> parse(std::string_view bytes, const Limits& limits = {});
// Reads a property list file: only a regular file, opened without waiting (a FIFO or a
// device in its place is an kIOError at once), and at most `maxBytes` of it (kTooLarge).
Expected<Value> readFile(const std::filesystem::path& path, uint64_t maxBytes = kMaxFileBytes);
// The same within `limits` (a file larger than `limits.maxBytes` is kTooLarge).
Expected<Value> readFile(const std::filesystem::path& path, const Limits& limits);

Expected<Data> serialize(const Value& value, Format format);
// Writes atomically: a temp file beside the target, flushed, then renamed over it (see
// platform/files/AtomicFileWriter.h). A new file gets `mode` when given, whatever the
// umask; a replaced one keeps its own.
OptionalError writeFile(const std::filesystem::path& path, const Value& value, Format format = Format::XML,
                        std::optional<uint32_t> mode = std::nullopt);

}  // namespace platform::plist
