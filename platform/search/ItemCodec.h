#pragma once
// The stored form of an attribute set (a compact binary record), and the searchable
// texts an attribute set offers to queries. Internal to the search service.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/search/QxSearchableItem.h"

namespace platform::search::internal {

std::string encodeAttributes(const QxSearchableItemAttributeSet& attributes);

// What a decoded record should carry.
struct DecodeOptions {
  // Attribute names to fill (besides contentType, URL and thumbnailBundleID, which
  // always come).
  std::vector<std::string> fetch;
  // Localized values keep only the reader's text when set.
  const std::vector<std::string>* languages = nullptr;
};

// Fills `out` from a stored record; false when the record is damaged (`out` then
// holds what could be read).
bool decodeAttributes(std::string_view record, const DecodeOptions& options,
                      QxSearchableItemAttributeSet& out);

// A stored record's fields as views into the record, in the record's order.
class RecordVisitor {
 public:
  enum class Field { Title, Description, DisplayName, Thumbnail, URL };
  virtual ~RecordVisitor() = default;
  // Title and description: `localized` once, then `localization` for each language.
  virtual void localized(Field field) {}
  virtual void localization(Field field, std::string_view language, std::string_view text) {}
  // Display name, thumbnail bundle identifier, URL.
  virtual void text(Field field, std::string_view text) {}
  // Every text of a custom value whose key is searchable.
  virtual void customText(std::string_view key, std::string_view text) {}
};

// False when the record is damaged (the visitor has then seen what could be read).
bool visitRecord(std::string_view record, RecordVisitor& visitor);

// The searchable texts of one attribute, straight from a stored record.
bool forEachStoredText(std::string_view record, std::string_view attribute,
                       const std::function<void(const std::string&)>& visit);

}  // namespace platform::search::internal
