/*
 * Checks custom attribute names, stores custom values by name and renders items as text. A key
 * from make() hands its name and flags to setValue(), which cuts a list down to one element unless
 * the key is multi-valued. value() looks up by name alone, so two keys with the same name share
 * one entry and the later write wins.
 */
#include "platform/search/QxSearchableItem.h"

#include <chrono>

namespace platform::search {

std::shared_ptr<QxCustomAttributeKey> QxCustomAttributeKey::make(std::string keyName, Flags flags) {
  if (keyName.empty()) return nullptr;
  for (char c : keyName) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return nullptr;
  }
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<QxCustomAttributeKey>(new QxCustomAttributeKey(std::move(keyName), flags));
}

void QxSearchableItemAttributeSet::setValue(const QxCustomAttributeKey& key, QxAttributeValue value) {
  if (!key.flags().multiValued) {
    // A single-valued key keeps the first element of a list.
    if (auto* texts = std::get_if<std::vector<std::string>>(&value)) {
      // An empty list has no first element, so it clears the entry: {"a", "b"} stores "a", and a
      // later {} removes it.
      if (texts->empty()) {
        custom_.erase(key.keyName());
        return;
      }
      // Copies the element first, because assigning to value destroys the list texts points to.
      value = std::string((*texts)[0]);
    } else if (auto* locs = std::get_if<std::vector<QxLocalizedString>>(&value)) {
      if (locs->empty()) {
        custom_.erase(key.keyName());
        return;
      }
      value = QxLocalizedString((*locs)[0]);
    }
  }
  custom_[key.keyName()] = CustomValue{key.flags(), std::move(value)};
}

std::optional<QxAttributeValue> QxSearchableItemAttributeSet::value(const QxCustomAttributeKey& key) const {
  return value(key.keyName());
}

std::optional<QxAttributeValue> QxSearchableItemAttributeSet::value(const std::string& keyName) const {
  auto it = custom_.find(keyName);
  if (it == custom_.end()) return std::nullopt;
  return it->second.value;
}

// 9214646400 s is about 9.215e18 ns, just under the signed 64-bit limit of about 9.223e18.
runtime::WallTime distantFuture() {
  using namespace std::chrono;
  // 2262-01-01T00:00:00Z: close to the end of what the clock's nanosecond count holds.
  return runtime::WallTime(duration_cast<runtime::WallTime::duration>(seconds(9214646400LL)));
}

std::string QxSearchableItem::description() const {
  std::string out = "<QxSearchableItem uniqueIdentifier:" + uniqueIdentifier + " domainIdentifier:";
  out += domainIdentifier ? *domainIdentifier : std::string("nil");
  out += " contentType:" + attributeSet.contentType;
  if (attributeSet.title) out += " title:" + attributeSet.title->localizedString();
  out += ">";
  return out;
}

std::string description(const std::vector<QxSearchableItem>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i].description();
  }
  return out + "]";
}

}  // namespace platform::search
