#pragma once
// The importer's indexing core: one instance per full index run.
//
// `searchableItems` turns one settings extension into the items written for it: it
// leaves out extensions that an administrator disabled through the managed lists, takes
// the title item and the entries from the extension's bundle, numbers them, has each
// built by QxIndexer's builder and skips the anchors the representation hides.
// `addToIndex` replaces the extension's items in the index (delete its domains, then
// add) and records one status text for it; `removeFromIndex` deletes them (for an
// extension that is left out) and records that.
//
// What an extension owns. Every domain of an extension X's items starts with "X.", and
// the index deletes a domain with every domain below it. So X's update deletes the
// domain X only while no other registered extension's identifier lies below X (say
// "X.helper"); otherwise it deletes X's own domains one by one: "X.title" and "X.<a>"
// for every anchor a of X's bundle, leaving out any that is, or lies above, another
// registered extension's identifier. (X's items under those are still replaced: the
// index replaces an item with the same unique identifier.)
//
// Managed lists. "DisabledCorvane" (extension identifiers), "EnabledPreferencePanes" and
// "DisabledPreferencePanes" (legacy pane identifiers, matched against an extension's
// "legacyBundleIdentifier") are read from the managed values of the application's own
// domain only (ManagedLists.h), each on first use, and kept for the instance's life: a change
// during a run counts from the next run. A value that is not a list of texts counts as
// absent. "DisabledCorvane", when present (even empty), alone decides; four extensions
// are never filtered.
//
// Threading: an instance is used by one task at a time (the run awaits each call before
// the next); the lazy lists have no lock. `addToIndex` runs on the concurrent executor
// and awaits each index completion before its next step; `statusDict` is the caller's
// and must outlive the call.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Shared/ManagedLists.h"
#include "app/Shared/SettingsExtension+Search.h"
#include "app/Shared/SettingsRepresentation.h"
#include "platform/extensions/SettingsExtension.h"
#include "platform/runtime/Task.h"
#include "platform/search/QxSearchableIndex.h"
#include "platform/search/QxSearchableItem.h"

namespace mendrel {

// Extension identifier -> status text of its last index update.
using StatusDict = std::map<std::string, std::string>;

// The two writes of an index update. Each completion is called exactly once, from any
// thread. `addToIndex` over a QxSearchableIndex writes through one of these.
class SearchIndexWriter {
 public:
  virtual ~SearchIndexWriter() = default;
  virtual void deleteSearchableItems(std::vector<std::string> domainIdentifiers,
                                     platform::search::Completion completion) = 0;
  virtual void indexSearchableItems(std::vector<platform::search::QxSearchableItem> items,
                                    platform::search::Completion completion) = 0;
};

class ImportExtensionCore {
 public:
  using IdentifierList = ManagedListsReading::List;

  // Why an extension's items are removed; the second piece of its status text.
  enum class RemovalReason {
    DisabledByManagedLists,  // "MDM disabled"
    HasRepresentations,      // "Skipped for its representations"
  };

  ImportExtensionCore() = default;
  virtual ~ImportExtensionCore() = default;
  ImportExtensionCore(const ImportExtensionCore&) = delete;
  ImportExtensionCore& operator=(const ImportExtensionCore&) = delete;

  // The managed lists, read on first use.
  virtual const IdentifierList& disabledExtensionIDs();
  virtual const IdentifierList& enabledPrefPaneIDs();
  virtual const IdentifierList& disabledPrefPaneIDs();

  // Replaces the extension's items in `index` (a batch may be open) and sets
  // statusDict[setting.id()]. Does nothing, and leaves statusDict alone, when
  // searchableItems gives no list. Errors go to the log and the status text only.
  virtual platform::runtime::Task<void> addToIndex(platform::search::QxSearchableIndex index,
                                                   Settings::SettingsExtension setting,
                                                   std::shared_ptr<SettingsRepresentation> representation,
                                                   StatusDict& statusDict);
  // The same over any writer.
  platform::runtime::Task<void> addToIndex(std::shared_ptr<SearchIndexWriter> index,
                                           Settings::SettingsExtension setting,
                                           std::shared_ptr<SettingsRepresentation> representation,
                                           StatusDict& statusDict);

  // Deletes the extension's items from `index` and sets statusDict[setting.id()] to the
  // delete's piece followed by the reason's text, e.g. "Deleted old index items. MDM
  // disabled".
  platform::runtime::Task<void> removeFromIndex(platform::search::QxSearchableIndex index,
                                                Settings::SettingsExtension setting, RemovalReason reason,
                                                StatusDict& statusDict);
  platform::runtime::Task<void> removeFromIndex(std::shared_ptr<SearchIndexWriter> index,
                                                Settings::SettingsExtension setting, RemovalReason reason,
                                                StatusDict& statusDict);

  // Whether the managed lists leave the extension out; logs "MDM disabled <id>" when they
  // do.
  bool disabledByManagedLists(const Settings::SettingsExtension& setting);

  // The identifiers of every extension the run's registry query listed (see "What an
  // extension owns"). None set: every update deletes the extension's whole domain.
  void setRegisteredExtensionIDs(std::vector<std::string> identifiers);

  // The domains an update of `extensionIdentifier` deletes, given the anchors of its
  // items ("title" for the title item).
  std::vector<std::string> ownDomains(const std::string& extensionIdentifier,
                                      const std::vector<std::string>& anchors) const;

  // The status texts of a run whose batch could not be stored, so that none claims items
  // that did not reach the index: each becomes "Error deleting old index items: D. "
  // followed by its removal reason, or else by "Error adding new index items: D".
  static void batchNotStored(StatusDict& statusDict, const std::string& errorDescription);

  // The extension's items in the order they are to be added: title item, embedded title
  // item, anchor items by position. None when a managed list disables the extension or
  // its bundle gives no search items; an empty list is a valid answer.
  virtual std::optional<std::vector<platform::search::QxSearchableItem>> searchableItems(
      const Settings::SettingsExtension& setting,
      const std::shared_ptr<SettingsRepresentation>& representation);

 protected:
  // What searchableItems does once the managed lists let the extension through and the
  // representation's hidden anchors are known: the entries from bundleSearchItems, built
  // by itemsFrom.
  virtual std::optional<std::vector<platform::search::QxSearchableItem>> buildItems(
      const Settings::SettingsExtension& setting,
      const std::shared_ptr<SettingsRepresentation>& representation,
      const std::optional<std::vector<std::string>>& hidden);

  // Where the entries come from: the extension's bundle.
  virtual std::optional<ExtensionSearchItems> bundleSearchItems(
      const Settings::SettingsExtension& setting,
      const std::shared_ptr<SettingsRepresentation>& representation);

  // The extension's items from its entries (none: "No search items" is logged), with the
  // `hidden` anchors skipped. Uses no instance state: may run on any thread.
  static std::optional<std::vector<platform::search::QxSearchableItem>> itemsFrom(
      const std::string& extensionIdentifier, std::optional<ExtensionSearchItems> found,
      const std::optional<std::vector<std::string>>& hidden);

 private:
  bool isDisabledByManagedLists(const Settings::SettingsExtension& setting);
  // Whether deleting `domain` (with every domain below it) would take items of a
  // registered extension other than `extensionIdentifier`: that extension's identifier
  // is `domain` or lies below it.
  bool reachesAnotherExtension(const std::string& domain, const std::string& extensionIdentifier) const;
  // Deletes `domains` and gives the status text's first piece.
  platform::runtime::Task<std::string> deleteDomains(std::shared_ptr<SearchIndexWriter> index,
                                                     std::string extensionIdentifier,
                                                     std::vector<std::string> domains);

  std::vector<std::string> registeredExtensionIDs_;

  ManagedListsReading managedLists_;
};

// Whether the user id is one of the system's role accounts (platform::system::
// roleAccountUIDs: 248 and 92 unless configured); logs the question and the answer.
bool uidIsRoleAccount(uint32_t uid);

}  // namespace mendrel
