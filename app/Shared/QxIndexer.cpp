/*
 * Sends index updates one after the other and turns a typed prefix into a query whose hits reach
 * the caller together. An update goes from the serial queue through the permit to the index, and
 * the index's completion gives the permit back. A search first silences the stored query, then
 * collects the hits of its own batches in a vector that both handlers share. The stored query has
 * no lock and relies on being touched on one thread.
 */
#include "app/Shared/QxIndexer.h"

#include <memory>

#include "app/Shared/AppLog.h"
#include "app/Shared/PaneIdentifier.h"
#include "platform/core/Platform.h"

namespace mendrel {

using platform::search::AcknowledgementHandler;
using platform::search::QxSearchableIndex;
using platform::search::QxSearchableItem;
using platform::search::QxSearchQuery;

namespace {

constexpr const char* kIndexName = "com.velmora.settings";

// Silences a query: its handlers are dropped, then it is cancelled.
void silence(QxSearchQuery query) {
  // The handlers go before the cancel, so a completion that the cancel sets off finds nothing to
  // call. The parameter is a copy: this works because copies of a query stand for the same query,
  // which `search` relies on too.
  query.setFoundItemsHandler(nullptr);
  query.setFoundViewsHandler(nullptr);
  query.setCompletionHandler(nullptr);
  query.cancel();
}

}  // namespace

std::string optionalDescription(const std::optional<std::string>& value) {
  return value ? "Optional(\"" + *value + "\")" : std::string("nil");
}

namespace {

// A hit only borrows its texts, while the item outlives the batch and so needs its own.
std::optional<std::string> copied(const std::optional<std::string_view>& s) {
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

}  // namespace

std::optional<QxItem> QxItem::make(const QxSearchableItem& searchableItem) {
  const auto& attributes = searchableItem.attributeSet;
  if (!attributes.title) return std::nullopt;
  // Held in a local so that the text is still alive when make(hit) copies it into the item.
  const std::string title = attributes.title->localizedString();
  platform::search::QxHitView hit;
  hit.uniqueIdentifier = searchableItem.uniqueIdentifier;
  hit.contentType = attributes.contentType;
  hit.title = title;
  if (attributes.URL) hit.URL = *attributes.URL;
  if (attributes.thumbnailBundleID) hit.thumbnailBundleID = *attributes.thumbnailBundleID;
  return make(hit);
}

std::optional<QxItem> QxItem::make(const platform::search::QxHitView& hit) {
  if (!hit.title) return std::nullopt;
  QxItem item;
  // A personality's host and item.
  const std::string_view uid = hit.uniqueIdentifier;
  // "X*A*3" gives id "X" and anchor "A"; the "3" is dropped. No URL is needed on this path, and
  // the thumbnail fields stay empty.
  if (std::optional<std::string_view> anchor = PaneIdentifier::itemOf(uid)) {
    item.id = PaneIdentifier::hostOf(uid);
    item.anchor = *anchor;
    item.title = *hit.title;
    return item;
  }
  // Without an anchor the URL is the only id an item can take, so such a hit is left out of the
  // results.
  if (!hit.URL) return std::nullopt;
  item.id = *hit.URL;
  item.title = *hit.title;
  item.thumbnailBundleID = copied(hit.thumbnailBundleID);
  if (!hit.contentType.empty()) item.thumbnailContentType = std::string(hit.contentType);
  return item;
}

std::string QxItem::description() const {
  return "QxItem: " + id + " anchor:" + optionalDescription(anchor) + " title:'" + title + "'";
}

QxIndexer& QxIndexer::shared() {
  // The Platform holds the instance, so the reference must not be kept beyond that Platform's
  // life.
  return *platform::Platform::current().shared<QxIndexer>([] { return std::make_shared<QxIndexer>(); });
}

QxIndexer::QxIndexer()
    : updateQueue_("QxIndexer update queue"),
      updateSema_(updateQueue_.executor()),
      searchableIndex_(kIndexName) {
  searchableIndex_.setIndexDelegate(this);
}

// The index was given a bare `this`; it is taken back before the members are destroyed.
QxIndexer::~QxIndexer() { searchableIndex_.setIndexDelegate(nullptr); }

void QxIndexer::removeSearchableItems(std::string domainIdentifier) {
  updateQueue_.async([this, domain = std::move(domainIdentifier)] {
    // The permit is asked for on the serial queue, so updates line up for it in the order they
    // were called. `signal` travels into the completion, which holds the permit until the index
    // has answered.
    updateSema_.enter([this, domain](platform::runtime::AsyncPermit::Release signal) {
      appLog(domain);
      searchableIndex_.deleteSearchableItems({domain}, [domain, signal](platform::OptionalError e) {
        if (e) appLog(e->localizedDescription, LogLevel::Error);
        appLog("\tDone for " + domain);
        // Reached after an error too: there is one permit, so a missed signal would hold up all
        // later updates.
        signal();
      });
    });
  });
}

void QxIndexer::addSearchableItems(std::vector<QxSearchableItem> items) {
  updateQueue_.async([this, items = std::move(items)]() mutable {
    updateSema_.enter(
        [this, items = std::move(items)](platform::runtime::AsyncPermit::Release signal) mutable {
          // Logged first, because the next statement moves the items away.
          appLog(platform::search::description(items));
          searchableIndex_.indexSearchableItems(std::move(items), [signal](platform::OptionalError e) {
            if (e) appLog(e->localizedDescription, LogLevel::Error);
            appLog("\tDone");
            signal();
          });
        });
  });
}

std::string QxIndexer::queryString(std::string_view partialString) {
  std::string escaped;
  escaped.reserve(partialString.size());
  for (char c : partialString) {
    // The typed text a"b* becomes a\"b\*, so the one "*" that still works as a wildcard is the one
    // added at the end.
    if (c == '\\' || c == '"' || c == '*') escaped += '\\';
    escaped += c;
  }
  // For "wi" the result is: com_velmora_mendrel_keywords == "wi*"cwdt || title == "wi*"cwdt.
  return std::string(keywordsAttribute) + " == \"" + escaped + "*\"cwdt || title == \"" + escaped + "*\"cwdt";
}

void QxIndexer::search(std::string partialString, SearchCallback callback) {
  // The typed text is the user's: it is logged in the private form.
  appLogPrivate("Looking for: " + partialString, LogLevel::Debug);
  // Done before the check for empty text, so clearing the search field also stops the query that
  // was running.
  if (query()) silence(*query());
  if (partialString.empty()) {
    if (callback) callback({}, std::nullopt);
    return;
  }
  // Gathered by the found-items handler and read by the completion, both on the
  // service's queue, one after the other.
  auto results = std::make_shared<std::vector<QxItem>>();
  AppLog::EndInterval endInterval =
      AppLog::shared().beginInterval(AppLog::SignpostName::Search, "Search query start.");

  QxSearchQuery q(queryString(partialString), {"title", "displayName"});
  // Stored before it starts, so a later search or cancel can find and silence it. The handlers set
  // on `q` below hold for the stored copy as well.
  setQuery(q);
  // The hits are read where the index keeps them: no record is made for them.
  q.setFoundViewsHandler([results](const std::vector<platform::search::QxHitView>& views) {
    for (const auto& found : views)
      if (auto hit = QxItem::make(found)) results->push_back(std::move(*hit));
  });
  q.setCompletionHandler(
      [results, endInterval, callback = std::move(callback)](platform::OptionalError error) {
        endInterval(error ? "Search query end " + error->localizedDescription + "."
                          : std::string("Search query end."));
        // The completion comes once and after the last batch: the hits can move.
        if (callback) callback(std::move(*results), std::move(error));
        appLog("Query complete");
      });
  q.start();
}

void QxIndexer::cancelSearchQuery() {
  appLog("");
  if (query()) silence(*query());
  setQuery(std::nullopt);
}

// Reindex requests are not served; the service is told so at once, so that it does not
// wait for an answer that never comes.
void QxIndexer::searchableIndex(QxSearchableIndex, AcknowledgementHandler acknowledgementHandler) {
  if (acknowledgementHandler) acknowledgementHandler();
}

void QxIndexer::searchableIndex(QxSearchableIndex, std::vector<std::string>,
                                AcknowledgementHandler acknowledgementHandler) {
  appLog("Should never be called", LogLevel::Error);
  if (acknowledgementHandler) acknowledgementHandler();
}

}  // namespace mendrel
