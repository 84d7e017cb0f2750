/*
 * Packs an attribute set into a binary record and reads it back, either into a set or as views
 * handed to a visitor. A record has no header: it is fields laid end to end, each a tag byte and a
 * payload whose shape only the tag tells, so a reader must parse one field to find the next.
 * Encoding appends through the put helpers; decodeAttributes and visitRecord walk the same bytes
 * through Reader, whose ok flag stops them at the first malformed read. forEachStoredText runs on
 * top of visitRecord.
 */
#include "platform/search/ItemCodec.h"

#include <algorithm>

namespace platform::search::internal {
namespace {

// These numbers are in the stored bytes: renumbering one makes existing records misread. A new tag
// needs a case in decodeAttributes and in visitRecord, since both refuse a record at a tag they do
// not know.
enum Tag : uint8_t {
  kTitle = 1,
  kDescription = 2,
  kDisplayName = 3,
  kThumbnail = 4,
  kURL = 5,
  kTypeTree = 6,
  kCustom = 7,
};

enum ValueKind : uint8_t { kText = 0, kLocalized = 1, kTexts = 2, kLocalizedList = 3 };

// Seven bits a byte, lowest group first, with the high bit set while more follow: 300 is written
// as 0xAC 0x02.
void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void putString(std::string& out, std::string_view s) {
  putVarint(out, s.size());
  out.append(s);
}

void putLocalized(std::string& out, const QxLocalizedString& l) {
  putVarint(out, l.localizations().size());
  for (const auto& [lang, text] : l.localizations()) {
    putString(out, lang);
    putString(out, text);
  }
}

// A cursor over borrowed bytes: strings come back as views into data, which must outlive them.
// Once ok is false nothing here sets it true again, so callers can make several reads and check
// once.
struct Reader {
  std::string_view data;
  size_t pos = 0;
  bool ok = true;

  bool atEnd() const { return pos >= data.size(); }

  uint8_t byte() {
    if (pos >= data.size()) {
      ok = false;
      return 0;
    }
    return static_cast<uint8_t>(data[pos++]);
  }

  uint64_t varint() {
    uint64_t v = 0;
    // Ten bytes at most, at shifts 0 to 63. A tenth byte that still has its high bit set falls out
    // of the loop and is refused.
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t b = byte();
      if (!ok) return 0;
      v |= uint64_t(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return v;
    }
    ok = false;
    return 0;
  }

  std::string_view string() {
    uint64_t n = varint();
    // Compared with what is left rather than as pos + n, which could wrap round for a huge n.
    if (!ok || n > data.size() - pos) {
      ok = false;
      return {};
    }
    std::string_view s = data.substr(pos, n);
    pos += n;
    return s;
  }

  // Calls visit(lang, text) for each localization.
  template <class F>
  void localized(F&& visit) {
    uint64_t n = varint();
    // n may be any number, yet each good entry uses at least two bytes and the first failed read
    // ends the loop, so the data's size bounds the work.
    for (uint64_t i = 0; ok && i < n; ++i) {
      std::string_view lang = string();
      std::string_view text = string();
      if (ok) visit(lang, text);
    }
  }

  // Without languages the whole dictionary comes back, with them at most one entry. After a failed
  // read the result holds only what came before it, so callers check ok before storing it.
  QxLocalizedString localizedValue(const std::vector<std::string>* languages) {
    // Kept per thread to reuse their memory. The views left in them point into an earlier record,
    // hence the clear before each use.
    thread_local std::vector<std::pair<std::string_view, std::string_view>> entries;
    thread_local std::vector<std::string_view> keys;
    entries.clear();
    localized([&](std::string_view l, std::string_view t) { entries.emplace_back(l, t); });
    std::map<std::string, std::string> m;
    if (languages == nullptr || entries.size() <= 1) {
      for (const auto& [l, t] : entries) m.emplace(l, t);
      return QxLocalizedString(std::move(m));
    }
    // Stored in the dictionary's (sorted) order, so the choice is the same as on the
    // whole dictionary.
    keys.clear();
    for (const auto& e : entries) keys.push_back(e.first);
    if (auto i = chooseLanguage(keys, *languages)) m.emplace(entries[*i].first, entries[*i].second);
    return QxLocalizedString(std::move(m));
  }

  // No space is reserved from n: the count comes from the record, and the list should grow only by
  // strings really read.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    uint64_t n = varint();
    for (uint64_t i = 0; ok && i < n; ++i) {
      std::string_view s = string();
      if (ok) out.emplace_back(s);
    }
    return out;
  }

  void skipLocalized() {
    localized([](std::string_view, std::string_view) {});
  }
  void skipTexts() {
    uint64_t n = varint();
    for (uint64_t i = 0; ok && i < n; ++i) string();
  }
};

// One bit per flag, so searchable with multiValued is 1 + 8 = 9. flagsFrom must undo the same
// bits; it fills Flags by position and so leans on the order its members are declared in.
uint8_t flagBits(const QxCustomAttributeKey::Flags& f) {
  return static_cast<uint8_t>((f.searchable ? 1 : 0) | (f.searchableByDefault ? 2 : 0) | (f.unique ? 4 : 0) |
                              (f.multiValued ? 8 : 0));
}

QxCustomAttributeKey::Flags flagsFrom(uint8_t b) {
  return {(b & 1) != 0, (b & 2) != 0, (b & 4) != 0, (b & 8) != 0};
}

bool wanted(const DecodeOptions& o, std::string_view name) {
  return std::find(o.fetch.begin(), o.fetch.end(), name) != o.fetch.end();
}

}  // namespace

// Absent fields write nothing, while a title present but empty still writes its tag and a zero
// count. contentType is not in the record, so whoever decodes has to supply it.
std::string encodeAttributes(const QxSearchableItemAttributeSet& a) {
  std::string out;
  if (a.title) {
    out += static_cast<char>(kTitle);
    putLocalized(out, *a.title);
  }
  if (a.contentDescription) {
    out += static_cast<char>(kDescription);
    putLocalized(out, *a.contentDescription);
  }
  if (a.displayName) {
    out += static_cast<char>(kDisplayName);
    putString(out, *a.displayName);
  }
  if (a.thumbnailBundleID) {
    out += static_cast<char>(kThumbnail);
    putString(out, *a.thumbnailBundleID);
  }
  if (a.URL) {
    out += static_cast<char>(kURL);
    putString(out, *a.URL);
  }
  if (!a.contentTypeTree.empty()) {
    out += static_cast<char>(kTypeTree);
    putVarint(out, a.contentTypeTree.size());
    for (const auto& t : a.contentTypeTree) putString(out, t);
  }
  for (const auto& [name, cv] : a.customValues()) {
    out += static_cast<char>(kCustom);
    putString(out, name);
    out += static_cast<char>(flagBits(cv.flags));
    std::visit(
        [&out](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            out += static_cast<char>(kText);
            putString(out, v);
          } else if constexpr (std::is_same_v<V, QxLocalizedString>) {
            out += static_cast<char>(kLocalized);
            putLocalized(out, v);
          } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
            out += static_cast<char>(kTexts);
            putVarint(out, v.size());
            for (const auto& t : v) putString(out, t);
          } else {
            out += static_cast<char>(kLocalizedList);
            putVarint(out, v.size());
            for (const auto& l : v) putLocalized(out, l);
          }
        },
        cv.value);
  }
  return out;
}

// Each field is read through even when unwanted, because no total length is stored to jump by. A
// title that comes twice keeps the later one.
bool decodeAttributes(std::string_view record, const DecodeOptions& o, QxSearchableItemAttributeSet& out) {
  Reader r{record};
  while (r.ok && !r.atEnd()) {
    uint8_t tag = r.byte();
    switch (tag) {
      case kTitle:
      case kDescription: {
        const char* name = tag == kTitle ? "title" : "contentDescription";
        if (!wanted(o, name)) {
          r.skipLocalized();
          break;
        }
        QxLocalizedString l = r.localizedValue(o.languages);
        if (r.ok) (tag == kTitle ? out.title : out.contentDescription) = std::move(l);
        break;
      }
      case kDisplayName: {
        std::string_view s = r.string();
        if (r.ok && wanted(o, "displayName")) out.displayName = std::string(s);
        break;
      }
      case kThumbnail: {
        std::string_view s = r.string();
        if (r.ok) out.thumbnailBundleID = std::string(s);
        break;
      }
      case kURL: {
        std::string_view s = r.string();
        if (r.ok) out.URL = std::string(s);
        break;
      }
      case kTypeTree: {
        if (!wanted(o, "contentTypeTree")) {
          r.skipTexts();
          break;
        }
        std::vector<std::string> t = r.texts();
        if (r.ok) out.contentTypeTree = std::move(t);
        break;
      }
      case kCustom: {
        std::string name(r.string());
        QxCustomAttributeKey::Flags flags = flagsFrom(r.byte());
        uint8_t kind = r.byte();
        // One check covers the three reads above, since ok stays false whichever of them failed;
        // name and kind mean nothing then.
        if (!r.ok) break;
        bool keep = wanted(o, name);
        std::optional<QxAttributeValue> value;
        switch (kind) {
          case kText: {
            std::string_view s = r.string();
            if (keep) value = std::string(s);
            break;
          }
          case kLocalized:
            if (keep) value = r.localizedValue(o.languages);
            else r.skipLocalized();
            break;
          case kTexts:
            if (keep) value = r.texts();
            else r.skipTexts();
            break;
          case kLocalizedList: {
            uint64_t n = r.varint();
            std::vector<QxLocalizedString> list;
            for (uint64_t i = 0; r.ok && i < n; ++i) {
              if (keep) list.push_back(r.localizedValue(o.languages));
              else r.skipLocalized();
            }
            if (keep) value = std::move(list);
            break;
          }
          default: r.ok = false;
        }
        // The cases above may leave a cut-off value, and this test keeps it out of the set.
        if (r.ok && value) {
          // When make gives no key the value is dropped, but the record still counts as whole.
          auto key = QxCustomAttributeKey::make(name, flags);
          if (key) out.setValue(*key, std::move(*value));
        }
        break;
      }
      default: r.ok = false;
    }
  }
  return r.ok;
}

// Walks the same layout as decodeAttributes but copies nothing: the views point into record and
// are good only as long as it is.
bool visitRecord(std::string_view record, RecordVisitor& v) {
  using Field = RecordVisitor::Field;
  Reader r{record};
  auto localized = [&](Field field) {
    uint64_t n = r.varint();
    if (!r.ok) return;
    v.localized(field);
    for (uint64_t i = 0; r.ok && i < n; ++i) {
      std::string_view lang = r.string();
      std::string_view text = r.string();
      if (r.ok) v.localization(field, lang, text);
    }
  };
  auto text = [&](Field field) {
    std::string_view s = r.string();
    if (r.ok) v.text(field, s);
  };
  while (r.ok && !r.atEnd()) {
    switch (r.byte()) {
      case kTitle: localized(Field::Title); break;
      case kDescription: localized(Field::Description); break;
      case kDisplayName: text(Field::DisplayName); break;
      case kThumbnail: text(Field::Thumbnail); break;
      case kURL: text(Field::URL); break;
      case kTypeTree: r.skipTexts(); break;
      case kCustom: {
        std::string_view name = r.string();
        bool searchable = flagsFrom(r.byte()).searchable;
        uint8_t kind = r.byte();
        if (!r.ok) break;
        auto visit = [&](std::string_view, std::string_view t) {
          if (searchable) v.customText(name, t);
        };
        switch (kind) {
          case kText: {
            std::string_view t = r.string();
            if (r.ok && searchable) v.customText(name, t);
            break;
          }
          case kLocalized: r.localized(visit); break;
          case kTexts: {
            uint64_t n = r.varint();
            for (uint64_t i = 0; r.ok && i < n; ++i) {
              std::string_view t = r.string();
              if (r.ok && searchable) v.customText(name, t);
            }
            break;
          }
          case kLocalizedList: {
            uint64_t n = r.varint();
            // The list is flattened: for a searchable key, two dictionaries of two languages give
            // four customText calls under one name.
            for (uint64_t i = 0; r.ok && i < n; ++i) r.localized(visit);
            break;
          }
          default: r.ok = false;
        }
        break;
      }
      default: r.ok = false;
    }
  }
  return r.ok;
}

bool forEachStoredText(std::string_view record, std::string_view attribute,
                       const std::function<void(const std::string&)>& visit) {
  struct Visitor final : RecordVisitor {
    std::string_view attribute;
    const std::function<void(const std::string&)>* visit;
    // One buffer for all texts: the string handed to visit is overwritten by the next one, so
    // visit must copy what it wants to keep.
    std::string scratch;
    Field wanted = Field::Thumbnail;  // none of the searchable ones
    void pass(std::string_view t) {
      scratch.assign(t);
      (*visit)(scratch);
    }
    void localization(Field f, std::string_view, std::string_view t) override {
      if (f == wanted) pass(t);
    }
    void text(Field f, std::string_view t) override {
      if (f == wanted) pass(t);
    }
    void customText(std::string_view key, std::string_view t) override {
      if (key == attribute) pass(t);
    }
  } v;
  v.attribute = attribute;
  v.visit = &visit;
  if (attribute == "title") v.wanted = RecordVisitor::Field::Title;
  else if (attribute == "contentDescription") v.wanted = RecordVisitor::Field::Description;
  else if (attribute == "displayName") v.wanted = RecordVisitor::Field::DisplayName;
  return visitRecord(record, v);
}

}  // namespace platform::search::internal
