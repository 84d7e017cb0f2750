#pragma once
// One searchable entry of a settings extension: a title and keywords in several
// localizations, and the anchor inside the pane that the entry leads to.
//
// Items are shared (std::shared_ptr): whoever merges localizations keeps the item it
// made for the first one and localizes that same item for each later one. An item is
// not synchronized; one thread changes it at a time, and readers see it once the
// changes are done.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Settings {

class SettingsSearchItem {
 public:
  // Localization key -> text.
  using LocalizedText = std::map<std::string, std::string>;

  // The title under `localization`; each keyword becomes one position of the keyword
  // list, holding that keyword under `localization`.
  SettingsSearchItem(std::string title, std::string localization, std::optional<std::string> searchAnchor,
                     std::optional<std::vector<std::string>> keywords);

  static std::shared_ptr<SettingsSearchItem> make(std::string title, std::string localization,
                                                  std::optional<std::string> searchAnchor,
                                                  std::optional<std::vector<std::string>> keywords) {
    return std::make_shared<SettingsSearchItem>(std::move(title), std::move(localization),
                                                std::move(searchAnchor), std::move(keywords));
  }

  const LocalizedText& title() const { return title_; }
  const std::optional<std::string>& anchor() const { return anchor_; }
  const std::optional<std::vector<LocalizedText>>& keywords() const { return keywords_; }

  // Sets the title of one localization; the others stay.
  void setLocalized(std::string title, const std::string& forLocalization);

  // Sets the keyword at position `atIndex` of one localization. A position beyond the
  // list grows it (positions in between hold no localization yet); an item without
  // keywords gets a list.
  void setLocalized(std::string keyword, size_t atIndex, const std::string& forLocalization);

  // "SettingsSearchItem(anchor: A, title: {de: …, en: …}, keywords: [{…}])" for logs.
  std::string description() const;

 private:
  LocalizedText title_;
  std::optional<std::string> anchor_;
  std::optional<std::vector<LocalizedText>> keywords_;
};

}  // namespace Settings
