#pragma once
// A query over every index of the application (see QueryParser.h for the language).
//
// Made from a query string and the attribute names to fetch. Each hit carries its
// unique and domain identifiers, content type, URL and thumbnail bundle identifier,
// plus the fetched attributes ("title", "contentDescription", "displayName",
// "contentTypeTree" or a custom key's name). Localized values come in the reader's
// language only (see QxLocalizedString.h).
//
// `start()` runs the query on the service's queue "platform.search". The found-items
// handler gets the hits in batches of up to 100, in the order the items were first
// stored; the completion handler is called once after the last batch, with an error
// when the query string does not parse or the index cannot be read. A query starts at
// most once.
//
// Hits are shared and immutable. A query that fetches nothing but the title and the
// display name hands out the records the service keeps for the reader's language (the
// same record of an item for every such query until the index changes), so a hit costs
// no copy. A held hit stays as it was when the index changes or goes.
//
// A caller that only reads a few fields of each hit sets a found-views handler instead:
// it gets the same hits in the same batches as views of the fields where the index keeps
// them (`QxHitView`), valid only while the handler runs, and no record is made for
// them. A query with a found-views handler hands its hits to it and not to the
// found-items handler.
//
// `cancel()` may be called from any thread: once it returns, no handler of the query
// runs (a handler already running on the service's queue is waited for, so a handler
// must not block on the thread that cancels). Setting a handler to null has the same
// effect for that handler.
//
// `QxSearchQuery` is a handle: copies refer to the same query. A started query runs to
// its end even when every handle is gone.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Error.h"
#include "platform/search/QxSearchableItem.h"

namespace platform::search {

// One hit as the index holds it: its identifiers, content type, URL and thumbnail
// bundle identifier, and the title (in the reader's language, as a record's title shows
// it) and display name when the query fetches them. Other fetched attributes come with
// records only. The views point into the index and stay valid only during the call of
// the handler that gets them.
struct QxHitView {
  std::string_view uniqueIdentifier;
  std::optional<std::string_view> domainIdentifier;
  std::string_view contentType;
  std::optional<std::string_view> title;
  std::optional<std::string_view> displayName;
  std::optional<std::string_view> URL;
  std::optional<std::string_view> thumbnailBundleID;
};

class QxSearchQuery {
 public:
  using FoundItemsHandler = std::function<void(std::vector<std::shared_ptr<const QxSearchableItem>>)>;
  using FoundViewsHandler = std::function<void(const std::vector<QxHitView>&)>;
  using CompletionHandler = std::function<void(OptionalError)>;

  QxSearchQuery(std::string queryString, std::vector<std::string> attributes);

  const std::string& queryString() const;

  void setFoundItemsHandler(FoundItemsHandler handler);
  // Set before `start()`: whether the hits come as views is decided when the query runs.
  void setFoundViewsHandler(FoundViewsHandler handler);
  void setCompletionHandler(CompletionHandler handler);

  void start();
  void cancel();
  bool isCancelled() const;

  bool operator==(const QxSearchQuery& other) const { return state_ == other.state_; }

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::search
