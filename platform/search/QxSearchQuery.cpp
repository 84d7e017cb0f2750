#include "platform/search/QxSearchQuery.h"

#include <mutex>

#include "platform/search/FaultInjection.h"
#include "platform/search/QueryParser.h"
#include "platform/search/SearchService.h"

namespace platform::search {
namespace {
constexpr size_t kBatchSize = 100;
}

struct QxSearchQuery::State {
  std::string queryString;
  std::vector<std::string> attributes;
  std::shared_ptr<internal::SearchService> service;

  // Held while a handler runs, so that cancel() returns only once no handler runs.
  std::recursive_mutex mutex;
  FoundItemsHandler found;
  FoundViewsHandler foundViews;
  CompletionHandler completion;
  bool started = false;
  bool cancelled = false;
  bool finished = false;

  // False once cancelled: the batch was not delivered.
  bool deliver(std::vector<std::shared_ptr<const QxSearchableItem>> batch) {
    std::lock_guard lock(mutex);
    if (cancelled) return false;
    if (found) {
      FoundItemsHandler h = found;  // the handler may replace itself
      h(std::move(batch));
    }
    return !cancelled;
  }

  bool deliverViews(const std::vector<QxHitView>& batch) {
    std::lock_guard lock(mutex);
    if (cancelled) return false;
    if (foundViews) {
      FoundViewsHandler h = foundViews;  // the handler may replace itself
      h(batch);
    }
    return !cancelled;
  }

  void finish(OptionalError error) {
    std::lock_guard lock(mutex);
    if (cancelled || finished) return;
    finished = true;
    CompletionHandler h = std::move(completion);
    found = nullptr;
    foundViews = nullptr;
    completion = nullptr;
    if (h) h(std::move(error));
  }

  void run() {
    bool views = false;
    {
      std::lock_guard lock(mutex);
      if (cancelled) return;
      views = foundViews != nullptr;
    }
    auto parsed = parseQuery(queryString);
    if (!parsed) {
      finish(parsed.error());
      return;
    }
    internal::SearchStore::QueryOptions options;
    options.fetch = attributes;
    options.languages = readerLanguages();
    options.now = runtime::wallNow();
    options.batchSize = kBatchSize;
    bool stopped = false;
    OptionalError error;
    if (views) {
      error = service->store().queryViews(*parsed, options, [&](const std::vector<QxHitView>& batch) {
        if (deliverViews(batch)) return true;
        stopped = true;
        return false;
      });
    } else {
      error = service->store().query(*parsed, options, [&](std::vector<std::shared_ptr<const QxSearchableItem>> batch) {
        if (deliver(std::move(batch))) return true;
        stopped = true;
        return false;
      });
    }
    if (stopped) return;
    if (!error) error = internal::injectedQueryFault();
    finish(std::move(error));
  }
};

QxSearchQuery::QxSearchQuery(std::string queryString, std::vector<std::string> attributes)
    : state_(std::make_shared<State>()) {
  state_->queryString = std::move(queryString);
  state_->attributes = std::move(attributes);
  state_->service = internal::service();
}

const std::string& QxSearchQuery::queryString() const { return state_->queryString; }

void QxSearchQuery::setFoundItemsHandler(FoundItemsHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->found = std::move(handler);
}

void QxSearchQuery::setFoundViewsHandler(FoundViewsHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->foundViews = std::move(handler);
}

void QxSearchQuery::setCompletionHandler(CompletionHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->completion = std::move(handler);
}

void QxSearchQuery::start() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->started || state_->cancelled) return;
    state_->started = true;
  }
  state_->service->queue().async([state = state_] { state->run(); });
}

void QxSearchQuery::cancel() {
  FoundItemsHandler found;
  FoundViewsHandler foundViews;
  CompletionHandler completion;
  {
    std::lock_guard lock(state_->mutex);
    state_->cancelled = true;
    found.swap(state_->found);
    foundViews.swap(state_->foundViews);
    completion.swap(state_->completion);
  }
  // The handlers' captures are released outside the lock.
}

bool QxSearchQuery::isCancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

}  // namespace platform::search
