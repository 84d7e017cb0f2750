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
// `cancel()` may be called from any thread: once it returns, no handler of the query
// runs (a handler already running on the service's queue is waited for, so a handler
// must not block on the thread that cancels). Setting a handler to null has the same
// effect for that handler.
//
// `QxSearchQuery` is a handle: copies refer to the same query. A started query runs to
// its end even when every handle is gone.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/search/QxSearchableItem.h"

namespace platform::search {

class QxSearchQuery {
 public:
  using FoundItemsHandler = std::function<void(std::vector<std::shared_ptr<const QxSearchableItem>>)>;
  using CompletionHandler = std::function<void(OptionalError)>;

  QxSearchQuery(std::string queryString, std::vector<std::string> attributes);

  const std::string& queryString() const;

  void setFoundItemsHandler(FoundItemsHandler handler);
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
