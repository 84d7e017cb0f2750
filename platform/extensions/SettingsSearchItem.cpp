/*
 * Holds the text of one search entry as ordered maps from localization to text, one map for the
 * title and one for each keyword position. The constructor fills in a single localization, the
 * setters add or overwrite others, and the description prints each map sorted by its keys.
 */
#include "platform/extensions/SettingsSearchItem.h"

namespace Settings {
namespace {

std::string describe(const SettingsSearchItem::LocalizedText& text) {
  std::string out = "{";
  bool first = true;
  for (const auto& [localization, value] : text) {
    if (!first) out += ", ";
    first = false;
    // An empty localization key is printed as a pair of quotes so that it stays visible.
    out += (localization.empty() ? "\"\"" : localization) + ": \"" + value + "\"";
  }
  return out + "}";
}

}  // namespace

SettingsSearchItem::SettingsSearchItem(std::string title, std::string localization,
                                       std::optional<std::string> searchAnchor,
                                       std::optional<std::vector<std::string>> keywords)
    : anchor_(std::move(searchAnchor)) {
  // The localization is copied, not moved, because every keyword below needs it as its key too.
  title_.emplace(localization, std::move(title));
  if (keywords) {
    keywords_.emplace();
    keywords_->reserve(keywords->size());
    for (std::string& keyword : *keywords) keywords_->push_back({{localization, std::move(keyword)}});
  }
}

void SettingsSearchItem::setLocalized(std::string title, const std::string& forLocalization) {
  title_[forLocalization] = std::move(title);
}

void SettingsSearchItem::setLocalized(std::string keyword, size_t atIndex,
                                      const std::string& forLocalization) {
  if (!keywords_) keywords_.emplace();
  // Only ever grows the list: with two keywords, index 3 gives size 4, while index 0 leaves the
  // size alone.
  if (keywords_->size() <= atIndex) keywords_->resize(atIndex + 1);
  (*keywords_)[atIndex][forLocalization] = std::move(keyword);
}

std::string SettingsSearchItem::description() const {
  std::string out = "SettingsSearchItem(anchor: " + (anchor_ ? "\"" + *anchor_ + "\"" : std::string("nil")) +
                    ", title: " + describe(title_) + ", keywords: ";
  if (!keywords_) return out + "nil)";
  out += "[";
  for (size_t i = 0; i < keywords_->size(); ++i) out += (i ? ", " : "") + describe((*keywords_)[i]);
  return out + "])";
}

}  // namespace Settings
