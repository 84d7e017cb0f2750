/*
 * Looks things up in a property-list value and renders it as one line of text. describe walks the
 * value recursively and appends every part to one shared string; appendQuoted escapes strings and
 * keys, and appendDate formats times in UTC. The lookups answer a wrong type with null or none, so
 * a caller tests the result instead of the type.
 */
#include "platform/plist/Value.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace platform::plist {
namespace {

void appendQuoted(std::string& out, const std::string& s) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void appendDate(std::string& out, const Date& d) {
  using namespace std::chrono;
  // floor rounds toward the past, so the remainder stays within 0 to 999999 before 1970 too: -0.25
  // s becomes second -1 plus 750000 microseconds, where a plain cast would give 0 and -250000.
  auto secs = floor<seconds>(d);
  auto micros = (d - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  out += buf;
  if (micros != 0) {
    std::snprintf(buf, sizeof buf, ".%06" PRId64, static_cast<int64_t>(micros));
    out += buf;
  }
  out += 'Z';
}

void describe(std::string& out, const Value& v) {
  switch (v.type()) {
    case Type::String: appendQuoted(out, *v.string()); break;
    case Type::Integer: out += std::to_string(*v.integer()); break;
    case Type::Real: {
      char buf[40];
      // 17 significant digits tell any two doubles apart, though 0.1 then shows as
      // 0.10000000000000001. A whole 3.0 prints as 3, just like an integer.
      std::snprintf(buf, sizeof buf, "%.17g", *v.real());
      out += buf;
      break;
    }
    case Type::Boolean: out += *v.boolean() ? "true" : "false"; break;
    case Type::Date: appendDate(out, *v.date()); break;
    case Type::Data: {
      static const char* hex = "0123456789abcdef";
      out += '<';
      for (uint8_t b : *v.data()) {
        out += hex[b >> 4];
        out += hex[b & 15];
      }
      out += '>';
      break;
    }
    case Type::Array: {
      out += '(';
      bool first = true;
      for (const Value& e : *v.array()) {
        if (!first) out += ", ";
        first = false;
        describe(out, e);
      }
      out += ')';
      break;
    }
    case Type::Dictionary: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : *v.dictionary()) {
        if (!first) out += "; ";
        first = false;
        appendQuoted(out, k);
        out += " = ";
        describe(out, e);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

const Value* Value::find(std::string_view key) const {
  const Dictionary* d = dictionary();
  if (d == nullptr) return nullptr;
  // Dictionary uses the default comparison of std::string, which takes no string_view, so the key
  // is copied for the lookup.
  auto it = d->find(std::string(key));
  return it == d->end() ? nullptr : &it->second;
}

std::optional<std::vector<std::string>> Value::stringArray() const {
  const Array* a = array();
  if (a == nullptr) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(a->size());
  for (const Value& e : *a) {
    const std::string* s = e.string();
    if (s == nullptr) return std::nullopt;
    out.push_back(*s);
  }
  return out;
}

std::string Value::description() const {
  std::string out;
  describe(out, *this);
  return out;
}

}  // namespace platform::plist
