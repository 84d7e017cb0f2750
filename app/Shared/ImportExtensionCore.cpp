/*
 * Turns a settings extension into search items and replaces its entries in the search index.
 * Adding builds the items, deletes the extension's old domains and then stores the new ones;
 * removing stops after the deletion. Both leave a two-part status text under the extension's
 * identifier, and the batch failure path later rewrites those texts by looking at how they end.
 * The registered identifiers must be set before either operation, because they decide whether a
 * deletion by identifier would also hit another extension's items.
 */
#include "app/Shared/ImportExtensionCore.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "app/Shared/AppLog.h"
#include "app/Shared/ManagedLists.h"
#include "app/Shared/PaneIdentifier.h"
#include "app/Shared/QxIndexer.h"
#include "platform/runtime/Executor.h"
#include "platform/system/Session.h"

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

// The second piece of an add's status, placed behind the deletion's piece. A full success reads
// "Deleted old index items. Added new index items".
constexpr const char* kAddedStatus = "Added new index items";
constexpr const char* kAddErrorStatus = "Error adding new index items: ";

// The second piece of a removal's status text.
const char* removalText(ImportExtensionCore::RemovalReason reason) {
  switch (reason) {
    case ImportExtensionCore::RemovalReason::DisabledByManagedLists: return "MDM disabled";
    case ImportExtensionCore::RemovalReason::HasRepresentations: return "Skipped for its representations";
  }
  return "";
}

// Ends with a full stop and a space because a second piece follows it.
std::string deleteErrorStatus(const std::string& description) {
  return "Error deleting old index items: " + description + ". ";
}

// The anchor part of an item's unique identifier ("X*<anchor>*...", "X*title").
std::string anchorPart(const std::string& uniqueIdentifier) {
  return PaneIdentifier(uniqueIdentifier).item().value_or("");
}

bool contains(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// An absent list reads "nil" and a present one like Optional(["a", "b"]), so the log tells "no
// list" from "empty list", which reads Optional([]).
std::string describe(const std::optional<std::vector<std::string>>& list) {
  if (!list) return "nil";
  std::string out = "Optional([";
  for (size_t i = 0; i < list->size(); ++i) out += (i ? ", \"" : "\"") + (*list)[i] + "\"";
  return out + "])";
}

// Adapts the platform's index to the writer interface, so that the overloads taking an index and
// those taking a writer share one implementation.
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
  return managedLists_.disabledExtensionIDs();
}

const ImportExtensionCore::IdentifierList& ImportExtensionCore::enabledPrefPaneIDs() {
  return managedLists_.enabledPrefPaneIDs();
}

const ImportExtensionCore::IdentifierList& ImportExtensionCore::disabledPrefPaneIDs() {
  return managedLists_.disabledPrefPaneIDs();
}

Task<void> ImportExtensionCore::addToIndex(QxSearchableIndex index, SettingsExtension setting,
                                           std::shared_ptr<SettingsRepresentation> representation,
                                           StatusDict& statusDict) {
  // The status dictionary is passed by reference through the coroutine, so the caller must keep it
  // alive until the task has finished.
  co_await addToIndex(std::make_shared<IndexWriter>(std::move(index)), std::move(setting),
                      std::move(representation), statusDict);
}

Task<void> ImportExtensionCore::addToIndex(std::shared_ptr<SearchIndexWriter> index,
                                           SettingsExtension setting,
                                           std::shared_ptr<SettingsRepresentation> representation,
                                           StatusDict& statusDict) {
  co_await platform::runtime::concurrentExecutor();
  const std::string id = setting.id();
  std::optional<std::vector<QxSearchableItem>> items = searchableItems(setting, representation);
  // No list means that managed lists disable the extension or that it has no search items.
  // Returning here, before the deletion, leaves the index and the status dictionary as they were.
  // A list that is present but empty goes on, so the old items are still deleted.
  if (!items) co_return;

  // Only an extension whose domain holds another's deletes by anchor (ownDomains).
  std::vector<std::string> anchors;
  // The anchors are taken from the new items' identifiers, and must be read before the items are
  // moved into the index call below.
  if (reachesAnotherExtension(id, id))
    for (const QxSearchableItem& item : *items) anchors.push_back(anchorPart(item.uniqueIdentifier));
  std::vector<std::string> domains = ownDomains(id, anchors);
  // Awaited before the new items are handed over, since a deletion still running could take them
  // out again. A failed deletion does not stop the add; it only changes the first piece of the
  // status.
  std::string status = co_await deleteDomains(index, id, std::move(domains));

  // Bridges the callback interface to the coroutine, which stays suspended until the completion
  // resumes it with the error, or with none on success.
  OptionalError addError = co_await withContinuation<OptionalError>([&](Continuation<OptionalError> c) {
    index->indexSearchableItems(std::move(*items), [c](OptionalError e) { c.resume(std::move(e)); });
  });
  if (!addError) {
    appLog("Added new index items for " + id);
    status += kAddedStatus;
  } else {
    appLog("Failed to index new items for " + id + ": " + addError->localizedDescription, LogLevel::Error);
    status += kAddErrorStatus + addError->localizedDescription;
  }
  // Replaces whatever status the identifier had before.
  statusDict[id] = std::move(status);
}

Task<void> ImportExtensionCore::removeFromIndex(QxSearchableIndex index, SettingsExtension setting,
                                                RemovalReason reason, StatusDict& statusDict) {
  auto writer = std::make_shared<IndexWriter>(std::move(index));
  co_await removeFromIndex(std::move(writer), std::move(setting), reason, statusDict);
}

Task<void> ImportExtensionCore::removeFromIndex(std::shared_ptr<SearchIndexWriter> index,
                                                SettingsExtension setting, RemovalReason reason,
                                                StatusDict& statusDict) {
  co_await platform::runtime::concurrentExecutor();
  const std::string id = setting.id();
  std::vector<std::string> anchors;
  // Reading the bundle is skipped in the usual case where the identifier covers no other
  // extension, because the identifier alone then serves as the domain.
  if (reachesAnotherExtension(id, id)) {
    // The anchors are needed to find the extension's own domains: read quietly, since
    // the extension is not being indexed.
    platform::log::HeldLog dropped;
    // Declared after `dropped`, so it is destroyed first and never outlives the log it refers to.
    // Both end with this block, so a deletion error further down is logged normally.
    platform::log::HeldLog::Hold hold(dropped);
    if (auto found = bundleSearchItems(setting, nullptr))
      for (const CorvaneSearchItem& entry : found->items)
        anchors.push_back(entry.searchItem->anchor().value_or(""));
  }
  std::vector<std::string> domains = ownDomains(id, anchors);
  std::string status = co_await deleteDomains(index, id, std::move(domains));
  // Gives for example "Deleted old index items. MDM disabled". The reason must stay at the very
  // end, where batchNotStored looks for it.
  statusDict[id] = status + removalText(reason);
}

// Returns the first piece of the status instead of failing, so callers carry on after an error.
// The identifier and the domains are taken by value, so the coroutine owns them while it is
// suspended.
Task<std::string> ImportExtensionCore::deleteDomains(std::shared_ptr<SearchIndexWriter> index, std::string id,
                                                     std::vector<std::string> domains) {
  OptionalError deleteError = co_await withContinuation<OptionalError>([&](Continuation<OptionalError> c) {
    index->deleteSearchableItems(std::move(domains), [c](OptionalError e) { c.resume(std::move(e)); });
  });
  if (!deleteError) co_return "Deleted old index items. ";
  appLog("Failed to delete old index items for " + id + ": " + deleteError->localizedDescription,
         LogLevel::Error);
  co_return deleteErrorStatus(deleteError->localizedDescription);
}

void ImportExtensionCore::setRegisteredExtensionIDs(std::vector<std::string> identifiers) {
  // Sorted, so that the identifiers at or below a domain are found by a lookup.
  std::sort(identifiers.begin(), identifiers.end());
  registeredExtensionIDs_ = std::move(identifiers);
}

// Tells whether deleting `domain` would touch an extension other than `id`, either because the
// domain is that extension's identifier or because the identifier lies below it. It relies on the
// list being sorted.
bool ImportExtensionCore::reachesAnotherExtension(const std::string& domain, const std::string& id) const {
  const std::vector<std::string>& ids = registeredExtensionIDs_;
  if (domain != id && std::binary_search(ids.begin(), ids.end(), domain)) return true;
  // The identifiers below the domain, [D + ".", D + "/"), lie together in the sorted list.
  auto below = std::lower_bound(ids.begin(), ids.end(), domain + ".");
  auto end = std::lower_bound(below, ids.end(), domain + "/");
  // The extension's own identifier can lie in the range when a shorter domain is asked about, and
  // does not count.
  return std::any_of(below, end, [&id](const std::string& other) { return other != id; });
}

// Gives the domains that may be deleted on behalf of `id`. Normally that is the identifier itself;
// otherwise it is the title domain and one domain for each anchor, without those that reach
// another extension. With id "a", another extension "a.net" and the anchors "net" and "wifi", the
// result is "a.title" and "a.wifi".
std::vector<std::string> ImportExtensionCore::ownDomains(const std::string& id,
                                                         const std::vector<std::string>& anchors) const {
  if (!reachesAnotherExtension(id, id)) return {id};
  std::vector<std::string> domains;
  auto add = [&](const std::string& domain) {
    // Anchors can repeat among the entries, so a domain already in the list is not added again.
    if (!reachesAnotherExtension(domain, id) && !contains(domains, domain)) domains.push_back(domain);
  };
  add(id + ".title");
  for (const std::string& anchor : anchors) add(id + "." + anchor);
  return domains;
}

// Rewrites the statuses of a whole batch when storing it failed, since the successes noted earlier
// no longer hold. With the description "disk full", "Deleted old index items. MDM disabled"
// becomes "Error deleting old index items: disk full. MDM disabled".
void ImportExtensionCore::batchNotStored(StatusDict& statusDict, const std::string& description) {
  for (auto& [id, status] : statusDict) {
    // Assumes an add unless the old text ends with a removal reason. A removal had nothing to add,
    // so its reason is kept rather than replaced by an add error.
    std::string second = kAddErrorStatus + description;
    for (RemovalReason reason : {RemovalReason::DisabledByManagedLists, RemovalReason::HasRepresentations})
      if (status.ends_with(removalText(reason))) second = removalText(reason);
    status = deleteErrorStatus(description) + second;
  }
}

// Same answer as the check below, with a log line when the extension is disabled.
bool ImportExtensionCore::disabledByManagedLists(const SettingsExtension& setting) {
  if (!isDisabledByManagedLists(setting)) return false;
  appLog("MDM disabled " + setting.id(), LogLevel::Info);
  return true;
}

bool ImportExtensionCore::isDisabledByManagedLists(const SettingsExtension& setting) {
  const std::string& id = setting.id();
  // Exemption comes first and overrides all the lists.
  if (isExemptFromManagedLists(id)) return false;
  // If this list is present it decides alone, and the two preference pane lists are not consulted,
  // even when the identifier is not in it.
  if (const IdentifierList& disabled = disabledExtensionIDs()) return contains(*disabled, id);
  auto legacy = setting.attribute<std::string>(kLegacyBundleIdentifierKey);
  // The remaining lists name legacy bundle identifiers, so an extension without one cannot be
  // matched and counts as not disabled.
  if (!legacy) return false;
  // This list works as an allow list: being absent from it disables. A list that is present but
  // empty therefore disables each extension that gets this far.
  if (const IdentifierList& enabled = enabledPrefPaneIDs(); enabled && !contains(*enabled, *legacy))
    return true;
  if (const IdentifierList& disabled = disabledPrefPaneIDs(); disabled && contains(*disabled, *legacy))
    return true;
  return false;
}

// Shared by the indexing path and by removal, which passes no representation and uses just the
// anchors.
std::optional<ExtensionSearchItems> ImportExtensionCore::bundleSearchItems(
    const SettingsExtension& setting, const std::shared_ptr<SettingsRepresentation>& representation) {
  return searchItems(setting, representation);
}

std::optional<std::vector<QxSearchableItem>> ImportExtensionCore::searchableItems(
    const SettingsExtension& setting, const std::shared_ptr<SettingsRepresentation>& representation) {
  const std::string& id = setting.id();
  // Checked before the bundle is read, so a disabled extension costs no search for items.
  if (disabledByManagedLists(setting)) return std::nullopt;

  // Stays absent without a representation, in which case no entry is hidden.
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

// Builds the items in a fixed order: the extension's title, the first embedded title, then the
// remaining entries by position. Absence is returned only if nothing was found at all; an
// extension whose entries yield no items gives an empty list.
std::optional<std::vector<QxSearchableItem>> ImportExtensionCore::itemsFrom(
    const std::string& id, std::optional<ExtensionSearchItems> found,
    const std::optional<std::vector<std::string>>& hidden) {
  if (!found) {
    appLog("No search items for " + id, LogLevel::Error);
    return std::nullopt;
  }

  std::vector<QxSearchableItem> result;
  // Room for all entries plus the title item, so the vector does not grow while it is filled.
  result.reserve(found->items.size() + 1);
  if (!found->titleItem) {
    appLog("No title item for " + id + " has embedded title false");
  } else {
    std::string uid = id + "*title";
    // The conversion can yield nothing, and then the title is left out without an error. The
    // entries below are treated the same way.
    if (auto item =
            QxIndexer::searchableItem(found->titleItem, uid, std::nullopt, QxIndexer::EmbeddedTitle::no)) {
      // Tested first because building the description is wasted work when Info is not written.
      if (appLogEnabled(LogLevel::Info))
        appLog("\tAdding title item " + item->description() + " uniqueIdentifier: " + uid, LogLevel::Info);
      result.push_back(std::move(*item));
    }
  }

  const std::vector<CorvaneSearchItem>& entries = found->items;
  // "<id>*<anchor><separator><position>", made in one piece: there is one per entry.
  auto entryIdentifier = [&id](const CorvaneSearchItem& entry, std::string_view separator, size_t position) {
    // With the id "X", the anchor "wifi", the separator "*" and position 3 the result is
    // "X*wifi*3". An entry without an anchor keeps both separators, giving "X**3".
    const std::optional<std::string>& anchor = entry.searchItem->anchor();
    // A 64-bit position has at most 20 digits, so the conversion always fits and its error code
    // need not be looked at.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, position).ptr;
    std::string uid;
    uid.reserve(id.size() + 1 + (anchor ? anchor->size() : 0) + separator.size() + size_t(end - digits));
    uid.append(id).append(1, '*');
    if (anchor) uid.append(*anchor);
    uid.append(separator).append(digits, end);
    return uid;
  };

  // Only the first flagged entry becomes the embedded title item, hidden or not.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].isEmbeddedTitleItem) continue;
    // The word between the separators sets this item apart from ordinary entries, as in
    // "X*wifi*title*2".
    std::string uid = entryIdentifier(entries[i], "*title*", i);
    if (auto item = QxIndexer::searchableItem(entries[i].searchItem, uid, std::nullopt,
                                              QxIndexer::EmbeddedTitle::yes)) {
      if (appLogEnabled(LogLevel::Info))
        appLog("\tAdding " + item->description() + " uniqueIdentifier: " + uid, LogLevel::Info);
      result.push_back(std::move(*item));
    }
    // Leaves after the first flagged entry even if no item could be made from it; a later flagged
    // one does not take its place.
    break;
  }

  // Identifiers use the position in the full list and not in the result, so skipped entries leave
  // gaps. If entry 1 of three is hidden, the others keep the positions 0 and 2.
  for (size_t i = 0; i < entries.size(); ++i) {
    const CorvaneSearchItem& entry = entries[i];
    const std::optional<std::string>& anchor = entry.searchItem->anchor();
    // An entry without an anchor cannot be named by the hidden list, so it is kept.
    if (hidden && anchor && contains(*hidden, *anchor)) {
      appLog("\tSkipping " + *anchor, LogLevel::Error);
      continue;
    }
    // Flagged entries get no ordinary item: the first was handled above and later ones are
    // dropped.
    if (entry.isEmbeddedTitleItem) continue;
    std::string uid = entryIdentifier(entry, "*", i);
    if (auto item =
            QxIndexer::searchableItem(entry.searchItem, uid, std::nullopt, QxIndexer::EmbeddedTitle::no)) {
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

// Looks the user id up in the platform's list of role accounts, fetched anew at each call. An
// empty list gives false.
bool uidIsRoleAccount(uint32_t uid) {
  appLog("Checking user ID: " + std::to_string(uid));
  std::vector<uint32_t> roleAccounts = platform::system::roleAccountUIDs();
  bool isRoleAccount = std::find(roleAccounts.begin(), roleAccounts.end(), uid) != roleAccounts.end();
  appLog(std::string("Is role account: ") + (isRoleAccount ? "true" : "false"));
  return isRoleAccount;
}

}  // namespace mendrel
