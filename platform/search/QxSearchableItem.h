#pragma once
// What the search index stores: items with an attribute set.
//
// An item has a unique identifier (unique within its index: indexing an item with the
// identifier of a stored one replaces it), an optional domain identifier (the unit of
// deletion: deleting domain "a.b" also deletes "a.b.c", never "a.bc"), its attribute
// set and an optional expiration date (none: never expires; an expired item is no
// longer found).
//
// The attribute set is made with a content type identifier. Its searchable texts are
// the title, the display name, the description and the values of custom keys made
// searchable. Localized texts match in any of their localizations.
//
// Value types; copy and read them from any thread.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/runtime/Executor.h"
#include "platform/search/QxLocalizedString.h"

namespace platform::search {

// A custom attribute. Names are made of [A-Za-z0-9_] only.
class QxCustomAttributeKey {
 public:
  struct Flags {
    bool searchable = true;           // its values are matched by queries
    bool searchableByDefault = true;  // stored for callers; every query names its attributes
    bool unique = false;              // stored for callers; no uniqueness is enforced
    bool multiValued = false;         // a list value keeps all elements, else the first
  };

  // None for an empty name or one with a character outside [A-Za-z0-9_].
  static std::shared_ptr<QxCustomAttributeKey> make(std::string keyName, Flags flags);

  const std::string& keyName() const { return name_; }
  const Flags& flags() const { return flags_; }

 private:
  QxCustomAttributeKey(std::string name, Flags flags) : name_(std::move(name)), flags_(flags) {}

  std::string name_;
  Flags flags_;
};

// The value of a custom attribute: a text, a localized text or a list of either.
using QxAttributeValue =
    std::variant<std::string, QxLocalizedString, std::vector<std::string>, std::vector<QxLocalizedString>>;

class QxSearchableItemAttributeSet {
 public:
  explicit QxSearchableItemAttributeSet(std::string contentType = {}) : contentType(std::move(contentType)) {}

  std::string contentType;
  std::vector<std::string> contentTypeTree;
  std::optional<QxLocalizedString> title;
  std::optional<QxLocalizedString> contentDescription;
  std::optional<std::string> displayName;
  std::optional<std::string> thumbnailBundleID;
  std::optional<std::string> URL;

  void setValue(const QxCustomAttributeKey& key, QxAttributeValue value);
  std::optional<QxAttributeValue> value(const QxCustomAttributeKey& key) const;
  std::optional<QxAttributeValue> value(const std::string& keyName) const;

  struct CustomValue {
    QxCustomAttributeKey::Flags flags;
    QxAttributeValue value;
    bool operator==(const CustomValue& o) const { return value == o.value; }
  };
  const std::map<std::string, CustomValue>& customValues() const { return custom_; }

  bool operator==(const QxSearchableItemAttributeSet&) const = default;

 private:
  std::map<std::string, CustomValue> custom_;
};

// The date that never comes (2262-01-01, the far end of the wall clock's range).
runtime::WallTime distantFuture();

class QxSearchableItem {
 public:
  QxSearchableItem(std::string uniqueIdentifier, std::optional<std::string> domainIdentifier,
                   QxSearchableItemAttributeSet attributeSet)
      : uniqueIdentifier(std::move(uniqueIdentifier)),
        domainIdentifier(std::move(domainIdentifier)),
        attributeSet(std::move(attributeSet)) {}

  std::string uniqueIdentifier;
  std::optional<std::string> domainIdentifier;
  QxSearchableItemAttributeSet attributeSet;
  std::optional<runtime::WallTime> expirationDate;

  // "<QxSearchableItem uniqueIdentifier:... domainIdentifier:... title:...>"
  std::string description() const;

  bool operator==(const QxSearchableItem&) const = default;
};

// "[" + the items' descriptions joined by ", " + "]"
std::string description(const std::vector<QxSearchableItem>& items);

}  // namespace platform::search
