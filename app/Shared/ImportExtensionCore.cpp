#include "app/Shared/ImportExtensionCore.h"

#include <algorithm>

#include "app/Shared/AppLog.h"
#include "app/Shared/ManagedLists.h"
#include "app/Shared/QxIndexer.h"
#include "platform/runtime/Executor.h"

namespace mendrel {

using platform::OptionalError;
using platform::runtime::Continuation;
using platform::runtime::Task;
using platform::runtime::withContinuation;
using platform::search::QxSearchableIndex;
using platform::search::QxSearchableItem;
using Settings::SettingsExtension;

namespace {

constexpr const char* kLegacyBundleIdentifierKey = "legacyBundleIdentifier";

const ImportExtensionCore::IdentifierList& readOnce(std::optional<ImportExtensionCore::IdentifierList>& slot,
                                                    const char* key) {
  if (!slot) slot = managedList(key);
  return *slot;
}

bool contains(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

std::string describe(const std::optional<std::vector<std::string>>& list) {
  if (!list) return "nil";
  std::string out = "Optional([";
  for (size_t i = 0; i < list->size(); ++i) out += (i ? ", \"" : "\"") + (*list)[i] + "\"";
  return out + "])";
}

class IndexWriter final : public SearchIndexWriter {
 public:
  explicit IndexWriter(QxSearchableIndex index) : index_(std::move(index)) {}
  void deleteSearchableItems(std::vector<std::string> domainIdentifiers,
                             platform::search::Completion completion) override {
    index_.deleteSearchableItems(std::move(domainIdentifiers), std::move(completion));
  }
  void indexSearchableItems(std::vector<QxSearchableItem> items,
                            platform::search::Completion completion) override {
    index_.indexSearchableItems(std::move(items), std::move(completion));
  }

 private:
  QxSearchableIndex index_;
};

}  // namespace

const ImportExtensionCore::IdentifierList& ImportExtensionCore::disabledExtensionIDs() {
  return readOnce(disabledExtensionIDs_, kDisabledCorvaneKey);
}

const ImportExtensionCore::IdentifierList& ImportExtensionCore::enabledPrefPaneIDs() {
  return readOnce(enabledPrefPaneIDs_, kEnabledPreferencePanesKey);
}

const ImportExtensionCore::IdentifierList& ImportExtensionCore::disabledPrefPaneIDs() {
  return readOnce(disabledPrefPaneIDs_, kDisabledPreferencePanesKey);
}

Task<void> ImportExtensionCore::addToIndex(QxSearchableIndex index, SettingsExtension setting,
                                           std::shared_ptr<SettingsRepresentation> representation,
                                           StatusDict& statusDict) {
  co_await addToIndex(std::make_shared<IndexWriter>(std::move(index)), std::move(setting),
                      std::move(representation), statusDict);
}

Task<void> ImportExtensionCore::addToIndex(std::shared_ptr<SearchIndexWriter> index, SettingsExtension setting,
                                           std::shared_ptr<SettingsRepresentation> representation,
                                           StatusDict& statusDict) {
  co_await platform::runtime::concurrentExecutor();
  const std::string id = setting.id();
  std::optional<std::vector<QxSearchableItem>> items = searchableItems(setting, representation);
  if (!items) co_return;

  OptionalError deleteError = co_await withContinuation<OptionalError>([&](Continuation<OptionalError> c) {
    index->deleteSearchableItems({id}, [c](OptionalError e) { c.resume(std::move(e)); });
  });
  std::string status;
  if (!deleteError) {
    status = "Deleted old index items. ";
  } else {
    appLog("Failed to delete old index items for " + id + ": " + deleteError->localizedDescription,
           LogLevel::Error);
    status = "Error deleting old index items: " + deleteError->localizedDescription + ". ";
  }

  OptionalError addError = co_await withContinuation<OptionalError>([&](Continuation<OptionalError> c) {
    index->indexSearchableItems(std::move(*items), [c](OptionalError e) { c.resume(std::move(e)); });
  });
  if (!addError) {
    appLog("Added new index items for " + id);
    status += "Added new index items";
  } else {
    appLog("Failed to index new items for " + id + ": " + addError->localizedDescription, LogLevel::Error);
    status += "Error adding new index items: " + addError->localizedDescription;
  }
  statusDict[id] = std::move(status);
}

bool ImportExtensionCore::isDisabledByManagedLists(const SettingsExtension& setting) {
  const std::string& id = setting.id();
  if (isExemptFromManagedLists(id)) return false;
  if (const IdentifierList& disabled = disabledExtensionIDs()) return contains(*disabled, id);
  auto legacy = setting.attribute<std::string>(kLegacyBundleIdentifierKey);
  if (!legacy) return false;
  if (const IdentifierList& enabled = enabledPrefPaneIDs(); enabled && !contains(*enabled, *legacy)) return true;
  if (const IdentifierList& disabled = disabledPrefPaneIDs(); disabled && contains(*disabled, *legacy)) return true;
  return false;
}

std::optional<ExtensionSearchItems> ImportExtensionCore::bundleSearchItems(
    const SettingsExtension& setting, const std::shared_ptr<SettingsRepresentation>& representation) {
  return searchItems(setting, representation);
}

std::optional<std::vector<QxSearchableItem>> ImportExtensionCore::searchableItems(
    const SettingsExtension& setting, const std::shared_ptr<SettingsRepresentation>& representation) {
  const std::string& id = setting.id();
  if (isDisabledByManagedLists(setting)) {
    appLog("MDM disabled " + id, LogLevel::Info);
    return std::nullopt;
  }

  std::optional<std::vector<std::string>> hidden;
  if (representation) hidden = representation->hiddenSearchAnchors();
  appLog("Indexing " + id + " hiddeAnchors: " + describe(hidden));

  return buildItems(setting, representation, hidden);
}

std::optional<std::vector<QxSearchableItem>> ImportExtensionCore::buildItems(
    const SettingsExtension& setting, const std::shared_ptr<SettingsRepresentation>& representation,
    const std::optional<std::vector<std::string>>& hidden) {
  return itemsFrom(setting.id(), bundleSearchItems(setting, representation), hidden);
}

std::optional<std::vector<QxSearchableItem>> ImportExtensionCore::itemsFrom(
    const std::string& id, std::optional<ExtensionSearchItems> found,
    const std::optional<std::vector<std::string>>& hidden) {
  if (!found) {
    appLog("No search items for " + id, LogLevel::Error);
    return std::nullopt;
  }

  std::vector<QxSearchableItem> result;
  result.reserve(found->items.size() + 1);
  if (!found->titleItem) {
    appLog("No title item for " + id + " has embedded title false");
  } else {
    std::string uid = id + "*title";
    if (auto item = QxIndexer::searchableItem(found->titleItem, uid, std::nullopt, false)) {
      if (appLogEnabled(LogLevel::Info))
        appLog("\tAdding title item " + item->description() + " uniqueIdentifier: " + uid, LogLevel::Info);
      result.push_back(std::move(*item));
    }
  }

  const std::vector<CorvaneSearchItem>& entries = found->items;
  auto anchorOf = [](const CorvaneSearchItem& entry) { return entry.searchItem->anchor().value_or(""); };

  // Only the first flagged entry becomes the embedded title item, hidden or not.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].isEmbeddedTitleItem) continue;
    std::string uid = id + "*" + anchorOf(entries[i]) + "*title*" + std::to_string(i);
    if (auto item = QxIndexer::searchableItem(entries[i].searchItem, uid, std::nullopt, true)) {
      if (appLogEnabled(LogLevel::Info))
        appLog("\tAdding " + item->description() + " uniqueIdentifier: " + uid, LogLevel::Info);
      result.push_back(std::move(*item));
    }
    break;
  }

  for (size_t i = 0; i < entries.size(); ++i) {
    const CorvaneSearchItem& entry = entries[i];
    const std::optional<std::string>& anchor = entry.searchItem->anchor();
    if (hidden && anchor && contains(*hidden, *anchor)) {
      appLog("\tSkipping " + *anchor, LogLevel::Error);
      continue;
    }
    if (entry.isEmbeddedTitleItem) continue;
    std::string uid = id + "*" + anchorOf(entry) + "*" + std::to_string(i);
    if (auto item = QxIndexer::searchableItem(entry.searchItem, uid, std::nullopt, false)) {
      if (appLogEnabled(LogLevel::Info))
        appLog("\tAdding " + item->description() + " uniqueIdentifier: " + uid, LogLevel::Info);
      result.push_back(std::move(*item));
    }
  }

  // Describing every item costs more than building them: only when it is written.
  if (appLogEnabled(LogLevel::Info))
    appLog("\tcsItemsToIndex " + platform::search::description(result), LogLevel::Info);
  return result;
}

bool uidIsRoleAccount(uint32_t uid) {
  appLog("Checking user ID: " + std::to_string(uid));
  bool isRoleAccount = uid == 248 || uid == 92;
  appLog(std::string("Is role account: ") + (isRoleAccount ? "true" : "false"));
  return isRoleAccount;
}

}  // namespace mendrel
