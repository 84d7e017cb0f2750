#pragma once
// The settings application's access to its own search index "com.velmora.settings".
//
// One shared instance (`QxIndexer::shared()`, made on first use from the installed
// Platform) serves the window side:
//  - `removeSearchableItems` and `addSearchableItems` return at once; their work runs on
//    the serial queue "QxIndexer update queue", one update at a time behind a single
//    permit that returns only in the index's completion. So the index receives the
//    updates strictly in call order, and a deletion completes (also when it fails)
//    before a following addition starts. Errors are logged; callers are not told.
//  - `search` runs the sidebar's prefix query over the keywords and titles of every
//    index of the application and hands all hits, as `QxItem`s, to the callback once,
//    off the main thread (the empty string answers at once on the caller's thread),
//    with the error that ended the query, if any: the hits are then only those found
//    before it. `search` and `cancelSearchQuery` are called on the main thread; a newer
//    search or a cancel silences the earlier query, whose callback then never runs.
//
// The instance is the index's delegate and serves no reindex request: both delegate
// calls acknowledge at once, on the service's queue.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/extensions/SettingsSearchItem.h"
#include "platform/runtime/AsyncPermit.h"
#include "platform/runtime/SerialQueue.h"
#include "platform/search/QxSearchQuery.h"
#include "platform/search/QxSearchableIndex.h"

namespace mendrel {

// One search hit.
struct QxItem {
  std::string id;                     // the pane identifier, or the hit's URL
  std::optional<std::string> anchor;  // the second "*"-separated part of the identifier
  std::string title;
  std::optional<std::string> thumbnailBundleID;     // hits identified by URL only
  std::optional<std::string> thumbnailContentType;  // hits identified by URL only

  // None without a title, or for a one-part identifier without a URL.
  static std::optional<QxItem> make(const platform::search::QxSearchableItem& searchableItem);
  // The same from a hit's view, whose title is the text a record's title shows.
  static std::optional<QxItem> make(const platform::search::QxHitView& hit);

  // "QxItem: <id> anchor:<anchor or nil> title:'<title>'"
  std::string description() const;

  bool operator==(const QxItem&) const = default;
};

// An optional text as the module's messages write it: Optional("text"), or nil.
std::string optionalDescription(const std::optional<std::string>& value);

class QxIndexer : public platform::search::QxSearchableIndexDelegate {
 public:
  static QxIndexer& shared();

  QxIndexer();
  ~QxIndexer() override;
  QxIndexer(const QxIndexer&) = delete;
  QxIndexer& operator=(const QxIndexer&) = delete;

  // The running search query, or none. Main thread only.
  virtual const std::optional<platform::search::QxSearchQuery>& query() const { return query_; }
  virtual void setQuery(std::optional<platform::search::QxSearchQuery> query) { query_ = std::move(query); }

  virtual void removeSearchableItems(std::string domainIdentifier);
  virtual void addSearchableItems(std::vector<platform::search::QxSearchableItem> items);

  using SearchCallback = std::function<void(std::vector<QxItem> hits, platform::OptionalError error)>;
  void search(std::string partialString, SearchCallback callback);
  virtual void cancelSearchQuery();

  // The query string the sidebar sends for a typed text. Backslash, double quote and
  // "*" are escaped, so the typed text is matched as literal text.
  static std::string queryString(std::string_view partialString);

  // The custom attribute that holds an item's keywords: written by the builder, searched
  // by the sidebar's query.
  static constexpr const char* keywordsAttribute = "com_velmora_mendrel_keywords";

  // The item builder: every item the system writes to a search index is made here
  // (QxIndexer+Builder.cpp). The caller picks the unique identifier; its part before the
  // first "*" is the item's bundle identifier B (thumbnail, title cache key). The domain
  // is `domainIdentifier` when given (even empty), else the unique identifier with every
  // "*" replaced by ".". Null for a null `from` or when the keywords key cannot be made.
  //
  // Title cache: a title item (anchor equal to B) or an embedded title item stores its
  // titles under B; any other item of B built later in the process is described by
  // them, and an item of a pane inside the General pane by "<General> → <title>" per
  // language. So build a pane's title item before its other items. The cache lives as
  // long as the installed Platform, is shared by every caller and is guarded by a lock,
  // so items may be built from any thread.
  // Whether the item is the title item of an embedded pane, which stores its titles
  // like a pane's own title item.
  enum class EmbeddedTitle { no, yes };
  static std::shared_ptr<platform::search::QxSearchableItem> searchableItem(
      const std::shared_ptr<Settings::SettingsSearchItem>& from, const std::string& uniqueIdentifier,
      const std::optional<std::string>& domainIdentifier, EmbeddedTitle isEmbeddedTitle);

  // How the builder makes its keywords key, one per installed Platform. A test provides
  // its own (Platform::provide) before the first build to make key creation fail.
  struct CustomAttributeKeyMaker {
    std::function<std::shared_ptr<platform::search::QxCustomAttributeKey>(
        std::string, platform::search::QxCustomAttributeKey::Flags)>
        make;
  };

  // Delegate calls of the index: reindex all does nothing; reindex by identifiers logs
  // "Should never be called". Both acknowledge at once.
  void searchableIndex(
      platform::search::QxSearchableIndex index,
      platform::search::AcknowledgementHandler reindexAllSearchableItemsWithAcknowledgementHandler) override;
  void searchableIndex(platform::search::QxSearchableIndex index,
                       std::vector<std::string> reindexSearchableItemsWithIdentifiers,
                       platform::search::AcknowledgementHandler acknowledgementHandler) override;

  platform::search::QxSearchableIndex& searchableIndex() { return searchableIndex_; }

 private:
  std::optional<platform::search::QxSearchQuery> query_;
  platform::runtime::SerialQueue updateQueue_;
  platform::runtime::AsyncPermit updateSema_;  // one permit; needs updateQueue_ first
  platform::search::QxSearchableIndex searchableIndex_;
};

}  // namespace mendrel
