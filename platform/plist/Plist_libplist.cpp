// Reading binary property lists and writing both forms with libplist; the XML form is
// read by our own reader (XmlReader.h).
//
// libplist trusts its input more than we can: it recurses once per nesting level (in
// the parser, the writers and plist_free) and expands shared binary objects into
// copies. So before any bytes reach it we check the structure ourselves: the binary
// trailer, offset table, object extents, references, cycles, depth, and what the
// values will take once every reference is expanded (limits.propertyListExpandedBytes,
// platform/core/Limits.h).

#include <plist/plist.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/core/Limits.h"
#include "platform/files/AtomicFileWriter.h"
#include "platform/files/ReadFile.h"
#include "platform/plist/Utf8.h"
#include "platform/plist/Value.h"
#include "platform/plist/XmlReader.h"

namespace platform::plist {
namespace {

// Seconds from 1970-01-01 to 2001-01-01, the property-list epoch.
constexpr int64_t kPlistEpoch = 978307200;
// Upper bound on the values a binary plist may expand to once shared objects are
// copied (libplist copies every reference).
constexpr uint64_t kMaxExpandedNodes = uint64_t(1) << 22;
// Roughly what one value takes once built, beside its text or data: libplist's node
// and ours.
constexpr uint64_t kValueCost = 128;

Error malformed(std::string why) { return Error(kErrorDomain, kMalformed, std::move(why)); }
Error tooDeep() {
  return Error(kErrorDomain, kTooDeep,
               "property list nested more than " + std::to_string(kMaxDepth) + " levels deep");
}

// plist_free releases a node together with everything below it, so a Node may own only the root of
// a tree. Once a node is attached to a parent, its Node must let go of it.
struct PlistDeleter {
  void operator()(plist_t p) const {
    if (p != nullptr) plist_free(p);
  }
};
using Node = std::unique_ptr<void, PlistDeleter>;

// ---- Binary structure check -------------------------------------------------------

uint64_t readBE(const uint8_t* p, size_t n) {
  // The most significant byte comes first: 01 02 gives 258. The caller has checked that n bytes
  // are there, and n is at most 8, since more would shift the leading bytes out.
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// a + b, or UINT64_MAX when that does not fit.
uint64_t addSaturating(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  // Stopping at the maximum keeps an enormous total from wrapping round to a small one that would
  // pass the budget check.
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// Checks one binary property list without building anything from it. run() must come first,
// because it reads the trailer fields that the object and reference lookups use as sizes and
// bounds. The bytes are borrowed and must outlive the check.
class BinaryCheck {
 public:
  // The caller's limits can tighten the built-in ones but not loosen them. A negative depth
  // becomes 0, which still admits a lone scalar but refuses any container.
  BinaryCheck(std::span<const uint8_t> b, const Limits& limits, uint64_t budget)
      : b_(b),
        maxNodes_(std::min(limits.maxValues, kMaxExpandedNodes)),
        maxDepth_(std::clamp(limits.maxDepth, 0, kMaxDepth)),
        budget_(budget) {}

  OptionalError run() {
    constexpr size_t kHeader = 8, kTrailer = 32;
    if (b_.size() < kHeader + kTrailer + 1) return malformed("truncated binary property list");
    // Bytes 6 and 7 of the trailer give the width of an offset and of a reference. Three
    // eight-byte numbers follow: the object count, the index of the top object and the position of
    // the offset table.
    const uint8_t* t = b_.data() + b_.size() - kTrailer;
    offsetSize_ = t[6];
    refSize_ = t[7];
    numObjects_ = readBE(t + 8, 8);
    uint64_t top = readBE(t + 16, 8);
    tableStart_ = readBE(t + 24, 8);
    uint64_t trailerStart = b_.size() - kTrailer;
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8)
      return malformed("binary property list has an invalid trailer");
    if (numObjects_ == 0 || top >= numObjects_)
      return malformed("binary property list has no valid top object");
    // Every object the file holds is a value once read, at least once.
    if (numObjects_ > maxNodes_ || numObjects_ > budget_ / kValueCost)
      return malformed("binary property list has too many objects");
    // The order matters: the table must start before the trailer for the subtraction to be valid,
    // and the offset width is already known not to be zero. Ten bytes of table with four-byte
    // offsets hold two objects, so a count of three is refused.
    if (tableStart_ < kHeader || tableStart_ >= trailerStart ||
        numObjects_ > (trailerStart - tableStart_) / offsetSize_)
      return malformed("truncated binary property list (offset table)");
    return walk(top);
  }

 private:
  // A decoded object header, with positions counted from the start of the file. For type 0x6 the
  // length is in 16-bit units, not bytes, and for a dictionary refs counts keys and values
  // together.
  struct Object {
    unsigned type = 0;
    bool container = false;
    uint64_t refsAt = 0;  // offset of the first reference
    uint64_t refs = 0;    // number of references
    uint64_t bodyAt = 0;  // strings and data: offset and count of the characters
    uint64_t length = 0;
  };

  // What the object's text or data takes once built: its bytes, text as UTF-8 (with
  // U+FFFD, three bytes, for each byte that is not UTF-8, as the values hold it).
  uint64_t bytesOnceBuilt(const Object& obj) const {
    // The body is read without further bounds checks, so obj must come from a successful object()
    // call.
    const uint8_t* body = b_.data() + obj.bodyAt;
    uint64_t n = 0;
    switch (obj.type) {
      case 0x4: return obj.length;
      case 0x5:
        for (uint64_t k = 0; k < obj.length; ++k) n += body[k] < 0x80 ? 1 : 3;
        return n + 1;
      case 0x6:
        for (uint64_t k = 0; k < obj.length; ++k) {
          // Text of type 0x6 is big-endian UTF-16. A high surrogate followed by a low one is a
          // single character of four UTF-8 bytes, so D83D DE00 counts 4 and uses up both units. A
          // surrogate on its own counts 9: its three encoded bytes are not valid UTF-8, and each
          // turns into a three-byte U+FFFD.
          unsigned unit = unsigned(body[2 * k]) << 8 | body[2 * k + 1];
          bool pair = unit >= 0xD800 && unit < 0xDC00 && k + 1 < obj.length &&
                      (body[2 * k + 2] & 0xFC) == 0xDC;
          if (pair) ++k;
          n += unit < 0x80 ? 1 : unit < 0x800 ? 2 : pair ? 4 : (unit >= 0xD800 && unit < 0xE000) ? 9 : 3;
        }
        return n + 1;
      default: return 0;
    }
  }

  // Reads the object header at index `i` and checks that its body lies in the object
  // area.
  std::optional<Object> object(uint64_t i, std::string& why) {
    // The index must be below numObjects_. The top index and each reference are compared with it
    // before they get here, and run() has checked that the whole table lies in the file.
    uint64_t o = readBE(b_.data() + tableStart_ + i * offsetSize_, offsetSize_);
    const uint64_t end = tableStart_;
    // Objects may lie only between the eight-byte header and the offset table, so the marker byte
    // can be read and no body can run into the table.
    if (o < 8 || o >= end) {
      why = "binary property list object offset out of range";
      return std::nullopt;
    }
    uint8_t marker = b_[o];
    unsigned type = marker >> 4, info = marker & 0xf;
    uint64_t pos = o + 1;
    // A low nibble under 15 is the count itself; 15 means that an integer object holding the count
    // follows. In 5F 10 14 the byte 10 announces a one-byte integer and 14 makes the count 20.
    // Reading it moves pos past the count, so this must run before the body's position is taken or
    // its size tested.
    auto length = [&]() -> std::optional<uint64_t> {
      if (info != 0xf) return info;
      if (pos >= end || (b_[pos] >> 4) != 0x1 || (b_[pos] & 0xf) > 3) return std::nullopt;
      uint64_t size = uint64_t(1) << (b_[pos] & 0xf);
      if (end - pos - 1 < size) return std::nullopt;
      uint64_t v = readBE(b_.data() + pos + 1, size);
      pos += 1 + size;
      return v;
    };
    // Dividing the space left keeps a huge count from overflowing. pos never passes end, so the
    // subtraction cannot wrap.
    auto fits = [&](uint64_t count, uint64_t unit) { return count <= (end - pos) / unit; };
    Object obj;
    bool ok = true;
    switch (type) {
      case 0x0: ok = info == 0x0 || info == 0x8 || info == 0x9 || info == 0xf; break;
      // For numbers the low nibble is an exponent: 0x13 is an integer of 2^3, or 8, bytes.
      case 0x1: ok = info <= 4 && fits(uint64_t(1) << info, 1); break;
      case 0x2: ok = (info == 2 || info == 3) && fits(uint64_t(1) << info, 1); break;
      case 0x3: ok = info == 3 && fits(8, 1); break;
      case 0x4:
      case 0x5: {
        auto n = length();
        ok = n && fits(*n, 1);
        obj.bodyAt = pos;
        obj.length = n.value_or(0);
        break;
      }
      case 0x6: {
        auto n = length();
        ok = n && fits(*n, 2);
        obj.bodyAt = pos;
        obj.length = n.value_or(0);
        break;
      }
      // Here the low nibble is the byte count less one, not an exponent.
      case 0x8: ok = fits(info + 1, 1); break;
      case 0xA:
      case 0xC:
      case 0xD: {
        auto n = length();
        uint64_t refs = n ? (type == 0xD ? *n * 2 : *n) : 0;
        // Doubling the count for a dictionary can wrap, so the count is compared with half the
        // range before the doubled figure is relied on.
        ok = n && (type != 0xD || *n <= UINT64_MAX / 2) && fits(refs, refSize_);
        obj.container = true;
        obj.refsAt = pos;
        obj.refs = refs;
        break;
      }
      default: why = "binary property list has an unknown object type"; return std::nullopt;
    }
    if (!ok) {
      why = "truncated binary property list (object extends past its data)";
      return std::nullopt;
    }
    obj.type = type;
    return obj;
  }

  // A dictionary key must be text without NUL (libplist aborts on a NUL in a key).
  OptionalError checkKey(uint64_t i) {
    std::string why;
    auto obj = object(i, why);
    if (!obj) return malformed(why);
    bool ok = obj->type == 0x5 || obj->type == 0x6;
    for (uint64_t k = 0; ok && k < obj->length; ++k) {
      if (obj->type == 0x5) {
        ok = b_[obj->bodyAt + k] != 0;
      } else {
        // Only a unit with both bytes zero is a NUL. Ordinary Latin letters have a zero high byte,
        // as in 00 41 for A.
        ok = b_[obj->bodyAt + 2 * k] != 0 || b_[obj->bodyAt + 2 * k + 1] != 0;
      }
    }
    if (!ok) return malformed("binary property list has a dictionary key that is not text");
    return std::nullopt;
  }

  Error overBudget() const {
    return malformed("binary property list expands to more than " + std::to_string(budget_) +
                     " bytes once its shared objects are copied");
  }

  // Post-order walk from the top object, without recursion: each container's height,
  // value count and cost once built are computed once. A reference back into the
  // current path is a cycle.
  OptionalError walk(uint64_t top) {
    // A finished object keeps its totals, so a further reference adds them without walking it
    // again. Take an array of ten references to a second array, which refers ten times to one
    // integer: the inner array counts 11 values and the outer 1 + 10 * 11 = 111, costing 111 * 128
    // = 14208 bytes, though the file holds three objects.
    enum : uint8_t { kUnseen, kOnPath, kDone };
    std::vector<uint8_t> state(numObjects_, kUnseen);
    std::vector<uint16_t> height(numObjects_, 0);
    std::vector<uint32_t> nodes(numObjects_, 0);  // never above kMaxExpandedNodes
    std::vector<uint64_t> cost(numObjects_, 0);   // never above the budget
    // An open container. next is the reference to read next, height is that of its tallest child
    // so far, and nodes and cost start with the container itself.
    struct Frame {
      uint64_t index;
      Object obj;
      uint64_t next = 0;
      uint16_t height = 0;
      uint64_t nodes = 1;
      uint64_t cost = kValueCost;
    };
    std::vector<Frame> path;
    std::string why;

    // Finishes a scalar on the spot but only opens a container by pushing a frame. The caller
    // tells the two apart by whether the path has grown.
    auto enter = [&](uint64_t i) -> OptionalError {
      auto obj = object(i, why);
      if (!obj) return malformed(why);
      if (!obj->container) {
        state[i] = kDone;
        nodes[i] = 1;
        cost[i] = addSaturating(kValueCost, bytesOnceBuilt(*obj));
        if (cost[i] > budget_) return overBudget();
        return std::nullopt;
      }
      // The path holds the containers already open, so with a limit of 8 the ninth nested one is
      // refused.
      if (path.size() >= size_t(maxDepth_)) return tooDeep();
      state[i] = kOnPath;
      path.push_back(Frame{i, *obj});
      return std::nullopt;
    };

    if (auto e = enter(top)) return e;
    while (!path.empty()) {
      Frame& f = path.back();
      if (f.next == f.obj.refs) {
        // Depth reached through a finished object may show only here. With a limit of 8, a path of
        // five containers that refers to a finished one of height 4 is nine deep in all. It is
        // refused when the top container completes with a child of height 8.
        if (f.height >= maxDepth_) return tooDeep();
        // The totals are copied out because f refers into the path and is gone after pop_back. The
        // count fits 32 bits, since each addition was checked against maxNodes_.
        uint16_t h = static_cast<uint16_t>(f.height + 1);
        uint64_t n = f.nodes;
        uint64_t c = f.cost;
        uint64_t idx = f.index;
        state[idx] = kDone;
        height[idx] = h;
        nodes[idx] = static_cast<uint32_t>(n);
        cost[idx] = c;
        path.pop_back();
        if (!path.empty()) {
          Frame& parent = path.back();
          if (h > parent.height) parent.height = h;
          parent.nodes += n;
          parent.cost = addSaturating(parent.cost, c);
          if (parent.nodes > maxNodes_) return malformed("binary property list expands to too many values");
          if (parent.cost > budget_) return overBudget();
        }
        continue;
      }
      uint64_t ref = readBE(b_.data() + f.obj.refsAt + f.next * refSize_, refSize_);
      // A dictionary lists all its keys before its values: with three entries, references 0 to 2
      // are keys and 3 to 5 are values.
      bool isKey = f.obj.type == 0xD && f.next < f.obj.refs / 2;
      ++f.next;
      // This must precede the key check and the state lookup, which both use the reference as an
      // index.
      if (ref >= numObjects_) return malformed("binary property list reference out of range");
      if (isKey) {
        // Keys are checked at each use, before the shortcut for finished objects, because the same
        // object may already have been accepted as a plain value.
        if (auto e = checkKey(ref)) return e;
      }
      // An object still on the path contains itself and would expand without end. Meeting a
      // finished object again is mere sharing and is allowed.
      if (state[ref] == kOnPath) return malformed("binary property list contains a cycle");
      if (state[ref] == kDone) {
        if (height[ref] > f.height) f.height = height[ref];
        f.nodes += nodes[ref];
        f.cost = addSaturating(f.cost, cost[ref]);
        if (f.height >= maxDepth_) return tooDeep();
        if (f.nodes > maxNodes_) return malformed("binary property list expands to too many values");
        if (f.cost > budget_) return overBudget();
        continue;
      }
      uint64_t before = path.size();
      if (auto e = enter(ref)) return e;
      if (path.size() == before) {  // a scalar: counted at once
        // f must not be used after enter(), which may have grown the path and moved its frames, so
        // the parent is looked up again.
        Frame& parent = path.back();
        parent.nodes += 1;
        parent.cost = addSaturating(parent.cost, cost[ref]);
        if (parent.nodes > maxNodes_) return malformed("binary property list expands to too many values");
        if (parent.cost > budget_) return overBudget();
      }
    }
    return std::nullopt;
  }

  std::span<const uint8_t> b_;
  const uint64_t maxNodes_;
  const int maxDepth_;
  const uint64_t budget_;
  unsigned offsetSize_ = 0;
  unsigned refSize_ = 0;
  uint64_t numObjects_ = 0;
  uint64_t tableStart_ = 0;
};

// ---- libplist nodes to values and back --------------------------------------------

Expected<Value> fromNode(plist_t node, int depth) {
  // The top value has depth 0, so a scalar inside kMaxDepth nested containers sits exactly at
  // kMaxDepth and is still accepted.
  if (depth > kMaxDepth) return tooDeep();
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return Value(b != 0);
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      // The cast keeps all 64 bits, so a pattern of all ones reads as -1.
      return Value(static_cast<int64_t>(u));
    }
    case PLIST_UID: {
      uint64_t u = 0;
      plist_get_uid_val(node, &u);
      // A UID turns into an ordinary integer. The difference is not kept, so writing the value
      // back produces an integer.
      return Value(static_cast<int64_t>(u));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return Value(d);
    }
    case PLIST_STRING: {
      uint64_t len = 0;
      const char* p = plist_get_string_ptr(node, &len);
      return Value(p != nullptr ? internal::validText(std::string_view(p, len)) : std::string());
    }
    case PLIST_DATA: {
      uint64_t len = 0;
      const char* p = plist_get_data_ptr(node, &len);
      const auto* u = reinterpret_cast<const uint8_t*>(p);
      // The length is passed along, so zero bytes inside the data survive, and the copy stays
      // valid after the node is freed.
      return Value(p != nullptr ? Data(u, u + len) : Data());
    }
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      // libplist splits the stored seconds into a truncated whole part and the
      // magnitude of the fraction.
      int64_t micros = int64_t(sec) * 1000000 + (sec < 0 ? -int64_t(usec) : int64_t(usec));
      // Stored dates count from 2001 and ours from 1970, so a stored 0 becomes 978307200 seconds.
      micros += kPlistEpoch * 1000000;
      return Value(Date(std::chrono::microseconds(micros)));
    }
    case PLIST_ARRAY: {
      Array out;
      uint32_t n = plist_array_get_size(node);
      out.reserve(n);
      for (uint32_t i = 0; i < n; ++i) {
        plist_t item = plist_array_get_item(node, i);
        if (item == nullptr) return malformed("property list array is damaged");
        auto v = fromNode(item, depth + 1);
        if (!v) return v.error();
        out.push_back(std::move(*v));
      }
      return Value(std::move(out));
    }
    case PLIST_DICT: {
      Dictionary out;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      // libplist allocates the iterator and leaves it to the caller, so the guard frees it on the
      // early error returns as well.
      std::unique_ptr<void, decltype(&std::free)> iterGuard(it, &std::free);
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        std::unique_ptr<char, decltype(&std::free)> keyGuard(key, &std::free);
        // A null item marks the end. It is tested before the key, because the key is null then too
        // and would be mistaken for damage.
        if (item == nullptr) break;
        if (key == nullptr) return malformed("property list dictionary has a key that is not text");
        auto v = fromNode(item, depth + 1);
        if (!v) return v.error();
        // Replacing invalid bytes can make two different keys equal; the later entry then wins.
        out.insert_or_assign(internal::validText(key), std::move(*v));
      }
      return Value(std::move(out));
    }
    default: return malformed("property list holds a value of an unknown type");
  }
}

Error unsupported(std::string why) { return Error(kErrorDomain, kUnsupported, std::move(why)); }

// Builds the libplist tree for a value. Each level owns its partly built node, so an error deep
// inside frees everything made so far on the way out. The format matters only for dates.
Expected<Node> toNode(const Value& v, Format format, int depth) {
  if (depth > kMaxDepth) return tooDeep();
  switch (v.type()) {
    case Type::String:
      // plist_new_string takes a C string, so text with a NUL inside would be cut short without
      // any error.
      if (v.string()->find('\0') != std::string::npos)
        return unsupported("property list text cannot contain a NUL character");
      if (!internal::isValidUtf8(*v.string())) return unsupported("property list text must be UTF-8");
      return Node(plist_new_string(v.string()->c_str()));
    case Type::Integer: return Node(plist_new_uint(static_cast<uint64_t>(*v.integer())));
    case Type::Real: return Node(plist_new_real(*v.real()));
    case Type::Boolean: return Node(plist_new_bool(*v.boolean() ? 1 : 0));
    case Type::Date: {
      int64_t micros = 0;
      // A date near the lower end of the 64-bit range would overflow when moved to the 2001 epoch.
      if (__builtin_sub_overflow(v.date()->time_since_epoch().count(), kPlistEpoch * 1000000, &micros))
        return unsupported("date out of the range a property list can hold");
      int64_t sec = micros / 1000000, usec = micros % 1000000;
      // Division rounds toward zero, but the fraction has to count forward from the whole second.
      // A quarter second before the epoch gives 0 and -250000, which becomes -1 and 750000.
      if (usec < 0) {
        sec -= 1;
        usec += 1000000;
      }
      if (format == Format::XML) usec = 0;  // XML keeps whole seconds
      // plist_new_date takes the seconds as a 32-bit number, which reaches about 68 years to
      // either side of 2001.
      if (sec < INT32_MIN || sec > INT32_MAX)
        return unsupported("date out of the range a property list can hold");
      return Node(plist_new_date(static_cast<int32_t>(sec), static_cast<int32_t>(usec)));
    }
    case Type::Data: {
      const Data& d = *v.data();
      return Node(plist_new_data(reinterpret_cast<const char*>(d.data()), d.size()));
    }
    case Type::Array: {
      Node arr(plist_new_array());
      for (const Value& e : *v.array()) {
        auto n = toNode(e, format, depth + 1);
        if (!n) return n.error();
        // The array takes over the element, so release() is needed; otherwise both the array and n
        // would free it.
        plist_array_append_item(arr.get(), n->release());
      }
      return arr;
    }
    case Type::Dictionary: {
      Node dict(plist_new_dict());
      for (const auto& [k, e] : *v.dictionary()) {
        // The key is also passed as a C string: two keys that differ only after a NUL would become
        // one entry.
        if (k.find('\0') != std::string::npos)
          return unsupported("property list key cannot contain a NUL character");
        if (!internal::isValidUtf8(k)) return unsupported("property list key must be UTF-8");
        auto n = toNode(e, format, depth + 1);
        if (!n) return n.error();
        plist_dict_set_item(dict.get(), k.c_str(), n->release());
      }
      return dict;
    }
  }
  return unsupported("unknown value type");
}

Error ioError(const std::string& what, const std::filesystem::path& path, std::error_code err) {
  return Error(kErrorDomain, kIOError, what + " " + path.string() + ": " + err.message());
}

}  // namespace

Expected<Value> parse(std::span<const uint8_t> bytes, const Limits& limits) {
  if (bytes.empty()) return malformed("empty property list");
  // The 32-bit bound applies whatever the caller's limit is, because plist_from_bin takes its
  // length as a uint32_t.
  if (bytes.size() > UINT32_MAX || bytes.size() > limits.maxBytes)
    return malformed("property list too large");
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  plist_t raw = nullptr;
  if (text.starts_with("bplist")) {
    if (!text.starts_with("bplist00")) return malformed("unsupported binary property list version");
    // This has to pass before libplist sees a single byte. The expansion budget comes from the
    // platform-wide limits, not from the caller's.
    if (auto e = BinaryCheck(bytes, limits, platform::limits().propertyListExpandedBytes).run()) return *e;
    plist_from_bin(text.data(), static_cast<uint32_t>(text.size()), &raw);
    if (raw == nullptr) return malformed("malformed binary property list");
  } else {
    // The byte order mark and white space are skipped only to find the first real character; the
    // XML reader still gets the whole text.
    size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i == text.size()) return malformed("empty property list");
    if (text[i] != '<') return malformed("not a property list");
    return internal::parseXml(text, limits);
  }
  // The node takes ownership before the conversion, so the tree is freed whether fromNode succeeds
  // or fails.
  Node node(raw);
  return fromNode(node.get(), 0);
}

Expected<Value> parse(std::string_view bytes, const Limits& limits) {
  return parse(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
               limits);
}

Expected<Value> readFile(const std::filesystem::path& path, uint64_t maxBytes) {
  Limits limits;
  // Only the size limit changes; the other limits keep their defaults.
  limits.maxBytes = maxBytes;
  return readFile(path, limits);
}

Expected<Value> readFile(const std::filesystem::path& path, const Limits& limits) {
  std::error_code e;
  files::UniqueFd fd = files::openForReading(path, files::Links::Follow, e);
  if (!fd) {
    // A path that runs through something other than a directory also counts as not found, so
    // callers can tell an absent file from one that could not be read.
    if (e == std::errc::no_such_file_or_directory || e == std::errc::not_a_directory)
      return Error(kErrorDomain, kNotFound, "No property list at " + path.string());
    return ioError(e == files::FileError::notRegularFile ? "Could not read" : "Could not open", path, e);
  }
  std::string bytes;
  // The size limit is applied while reading, so an oversized file is reported as kTooLarge here,
  // whereas parse() itself calls oversized input malformed.
  if ((e = files::readAll(fd.get(), limits.maxBytes, bytes))) {
    if (e == files::FileError::tooLarge)
      return Error(
          kErrorDomain, kTooLarge,
          "Property list " + path.string() + " is larger than " + std::to_string(limits.maxBytes) + " bytes");
    return ioError("Could not read", path, e);
  }
  return parse(std::string_view(bytes), limits);
}

Expected<Data> serialize(const Value& value, Format format) {
  auto node = toNode(value, format, 0);
  if (!node) return node.error();
  char* out = nullptr;
  uint32_t len = 0;
  if (format == Format::XML) {
    plist_to_xml(node->get(), &out, &len);
  } else {
    plist_to_bin(node->get(), &out, &len);
  }
  // A null buffer is the sign of failure for both writers; their return values are not looked at.
  if (out == nullptr) return unsupported("could not write the property list");
  // The bytes are copied so that the library's buffer can be handed back to the free function that
  // matches its writer.
  Data bytes(reinterpret_cast<uint8_t*>(out), reinterpret_cast<uint8_t*>(out) + len);
  if (format == Format::XML) {
    plist_to_xml_free(out);
    // Our files carry no document type line: readers need none, and the library's names
    // a foreign document type.
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    size_t doctype = text.find("<!DOCTYPE");
    if (doctype != std::string_view::npos) {
      size_t end = text.find('\n', doctype);
      // The cut includes the newline, so no blank line stays behind. The npos case is handled
      // apart because adding 1 to it would wrap to 0.
      end = end == std::string_view::npos ? text.size() : end + 1;
      bytes.erase(bytes.begin() + doctype, bytes.begin() + end);
    }
  } else {
    plist_to_bin_free(out);
  }
  return bytes;
}

OptionalError writeFile(const std::filesystem::path& path, const Value& value, Format format,
                        std::optional<uint32_t> mode) {
  // The value is converted in full before the file is touched, so one that cannot be written
  // leaves an existing file as it was.
  auto bytes = serialize(value, format);
  if (!bytes) return bytes.error();
  files::AtomicWriteOptions options;
  if (mode) options.mode = static_cast<mode_t>(*mode);
  if (std::error_code e = files::writeFileAtomically(path, *bytes, options))
    return ioError("Could not write", path, e);
  return std::nullopt;
}

}  // namespace platform::plist
