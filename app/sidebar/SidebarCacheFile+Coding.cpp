// Encoding and decoding of the sidebar cache file's records. Kept apart from the rest of
// the file's code, which reads the running system, so that it builds on its own (the
// decoder's fuzz target).

#include <type_traits>

#include "app/sidebar/SidebarCacheFile.h"

namespace mendrel {

namespace plist = platform::plist;

namespace {

// The decoder of one record: typed lookups that note the first failure.
class Fields {
 public:
  // A value that is not a dictionary leaves dict_ null and ok_ false; every lookup tests ok_
  // before using dict_. The decoder points into the value, which must outlive it and the pointers
  // it hands out.
  explicit Fields(const plist::Value& value) : dict_(value.dictionary()) { ok_ = dict_ != nullptr; }

  bool ok() const { return ok_; }

  // Null stands for both a missing key and a wrong type. The failure sticks and later lookups
  // return null as well, so a caller can fetch all its fields and check ok() once before
  // dereferencing any.
  template <class T>
  const T* required(const char* key) {
    const T* found = lookup<T>(key);
    if (found == nullptr) ok_ = false;
    return found;
  }
  // Absent is fine; present and of another type is not.
  template <class T>
  std::optional<T> optional(const char* key) {
    // The order matters, since dict_ may be null when ok_ is false. A key that is present goes
    // through required(), which turns a wrong type into a failure of the whole record.
    if (!ok_ || dict_->find(key) == dict_->end()) return std::nullopt;
    const T* found = required<T>(key);
    return found ? std::optional<T>(*found) : std::nullopt;
  }

 private:
  template <class T>
  const T* lookup(const char* key) const {
    if (!ok_) return nullptr;
    auto it = dict_->find(key);
    if (it == dict_->end()) return nullptr;
    const plist::Value& v = it->second;
    if constexpr (std::is_same_v<T, std::string>) {
      return v.string();
    } else if constexpr (std::is_same_v<T, bool>) {
      return v.boolean();
    } else if constexpr (std::is_same_v<T, int64_t>) {
      return v.integer();
    } else if constexpr (std::is_same_v<T, plist::Data>) {
      return v.data();
    } else {
      // Asking for a type without a branch above stops the build instead of failing at run time.
      static_assert(std::is_same_v<T, plist::Dictionary>);
      return v.dictionary();
    }
  }

  const plist::Dictionary* dict_;
  bool ok_ = false;
};

std::optional<CacheStamp> decodeStamp(const plist::Value& value) {
  Fields f(value);
  const auto* version = f.required<std::string>("version");
  const auto* osVersion = f.required<std::string>("osVersion");
  const auto* language = f.required<std::string>("language");
  const auto* flags = f.required<plist::Dictionary>("featureflags");
  if (!f.ok()) return std::nullopt;
  CacheStamp stamp{*version, *osVersion, *language, {}};
  for (const auto& [key, on] : *flags) {
    // Flag names are not known ahead, so they are walked directly rather than through Fields; one
    // value that is not a boolean rejects the stamp.
    if (!on.boolean()) return std::nullopt;
    stamp.featureflags.emplace(key, *on.boolean());
  }
  return stamp;
}

std::optional<CachedSidebarItem> decodeItem(const plist::Value& value) {
  Fields f(value);
  CachedSidebarItem item;
  const auto* label = f.required<std::string>("label");
  item.subLabel = f.optional<std::string>("subLabel");
  item.iconDqTypeIdentifier = f.optional<std::string>("iconDqTypeIdentifier");
  item.bundleIdentifier = f.optional<std::string>("bundleIdentifier");
  item.uuid = f.optional<std::string>("uuid");
  item.iconData = f.optional<plist::Data>("iconData");
  const auto* flexibleWidth = f.required<bool>("flexibleWidth");
  const auto* index = f.required<int64_t>("index");
  // Until this check the three required pointers may be null, which is why they are copied into
  // the item only afterwards.
  if (!f.ok()) return std::nullopt;
  item.label = *label;
  item.flexibleWidth = *flexibleWidth;
  item.index = *index;
  return item;
}

plist::Value itemValue(const CachedSidebarItem& item) {
  plist::Dictionary d{{"label", item.label}, {"flexibleWidth", item.flexibleWidth}, {"index", item.index}};
  // An absent field is left out entirely, and decodeItem reads it back as none. A present but
  // empty string is still written, so the two stay distinct.
  auto put = [&d](const char* key, const auto& value) {
    if (value) d.emplace(key, *value);
  };
  put("subLabel", item.subLabel);
  put("iconDqTypeIdentifier", item.iconDqTypeIdentifier);
  put("bundleIdentifier", item.bundleIdentifier);
  put("uuid", item.uuid);
  put("iconData", item.iconData);
  return d;
}

}  // namespace

// The maps are walked in step, so equal sizes must be established first: the loop tests only its
// own iterator, and the other could otherwise run past its end.
bool FullCache::isIdentical(const FullCache& other) const {
  if (stamp != other.stamp || items.size() != other.items.size()) return false;
  for (auto a = items.begin(), b = other.items.begin(); a != items.end(); ++a, ++b) {
    if (a->first != b->first || !a->second.isIdentical(b->second)) return false;
  }
  return true;
}

// The key names here and in the decoders must change together. A required key that is renamed on
// one side makes decoding return none.
plist::Value FullCache::plistValue() const {
  plist::Dictionary flags;
  for (const auto& [key, on] : stamp.featureflags) flags.emplace(key, on);
  plist::Dictionary entries;
  for (const auto& [key, item] : items) entries.emplace(key, itemValue(item));
  return plist::Dictionary{
      {"stamp", plist::Dictionary{{"version", stamp.version},
                                  {"osVersion", stamp.osVersion},
                                  {"language", stamp.language},
                                  {"featureflags", std::move(flags)}}},
      {"items", std::move(entries)},
  };
}

// All or nothing: one bad entry discards the whole cache, not just its row. Keys that are not
// looked up are ignored. The stamp's type is left to Fields, but the items are iterated here and
// so are checked here.
std::optional<FullCache> FullCache::decode(const plist::Value& value) {
  const plist::Value* stampValue = value.find("stamp");
  const plist::Value* itemsValue = value.find("items");
  if (stampValue == nullptr || itemsValue == nullptr || itemsValue->dictionary() == nullptr)
    return std::nullopt;
  auto stamp = decodeStamp(*stampValue);
  if (!stamp) return std::nullopt;
  FullCache cache{std::move(*stamp), {}};
  for (const auto& [key, entry] : *itemsValue->dictionary()) {
    auto item = decodeItem(entry);
    if (!item) return std::nullopt;
    cache.items.emplace(key, std::move(*item));
  }
  return cache;
}

// The limits apply while parsing, before any record is looked at.
std::optional<FullCache> FullCache::decode(std::span<const uint8_t> bytes) {
  auto value = plist::parse(bytes, fileLimits());
  if (!value) return std::nullopt;
  return decode(*value);
}

// The shifts give 33,554,432 bytes and 65,536 values. An item has at most eight fields, so 300
// rows make about 2,700 values, and the deepest path written is root, stamp, featureflags, flag:
// four levels out of eight.
const plist::Limits& FullCache::fileLimits() {
  // A sidebar of a few hundred rows with small pictures stays far below these.
  static const plist::Limits limits{.maxBytes = 32u << 20, .maxValues = 1u << 16, .maxDepth = 8};
  return limits;
}

}  // namespace mendrel
