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
//    off the main thread (the empty string answers at once on the caller's thread).
//    `search` and `cancelSearchQuery` are called on the main thread; a newer search or
//    a cancel silences the earlier query, whose callback then never runs.
//
// The instance is the index's delegate and serves no reindex request: neither delegate
// call acknowledges.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/AsyncPermit.h"
#include "platform/runtime/SerialQueue.h"
#include "platform/search/QxSearchQuery.h"
#include "platform/search/QxSearchableIndex.h"

// One search hit.
struct QxItem {
  std::string id;                     // the pane identifier, or the hit's URL
  std::optional<std::string> anchor;  // the second "*"-separated part of the identifier
  std::string title;
  std::optional<std::string> thumbnailBundleID;     // hits identified by URL only
  std::optional<std::string> thumbnailContentType;  // hits identified by URL only

  // None without a title, or for a one-part identifier without a URL.
  static std::optional<QxItem> make(const platform::search::QxSearchableItem& searchableItem);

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
  virtual void setQuery(std::optional<platform::search::QxSearchQuery> query) {
    query_ = std::move(query);
  }

  virtual void removeSearchableItems(std::string domainIdentifier);
  virtual void addSearchableItems(std::vector<platform::search::QxSearchableItem> items);

  void search(std::string partialString, std::function<void(std::vector<QxItem>)> callback);
  virtual void cancelSearchQuery();

  // The query string the sidebar sends for a typed text. Backslash, double quote and
  // "*" are escaped, so the typed text is matched as literal text.
  static std::string queryString(std::string_view partialString);

  // Delegate calls of the index: reindex all does nothing; reindex by identifiers logs
  // "Should never be called". Neither acknowledges.
  void searchableIndex(platform::search::QxSearchableIndex index,
                       platform::search::AcknowledgementHandler
                           reindexAllSearchableItemsWithAcknowledgementHandler) override;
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
