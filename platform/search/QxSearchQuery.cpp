/*
 * Runs a parsed query string against the shared store on the service's queue and hands the hits to
 * the caller's handlers batch by batch. One shared State holds the handlers and flags, and the job
 * that start() posts keeps it alive after the handles are gone. That job parses, chooses views or
 * records, and passes each batch through deliverTo(); finish() then takes the handlers out and
 * calls the completion. cancel() sets a flag under the same mutex that deliveries check, then
 * waits on handlerCall for a handler in progress.
 */
#include "platform/search/QxSearchQuery.h"

#include "platform/runtime/Mutex.h"
#include "platform/search/CallInProgress.h"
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

  // Handlers run outside the lock, one at a time (on the service's queue); cancel()
  // waits for a running one to end, unless that handler cancels.
  runtime::Mutex mutex;
  FoundItemsHandler found QX_GUARDED_BY(mutex);
  FoundViewsHandler foundViews QX_GUARDED_BY(mutex);
  CompletionHandler completion QX_GUARDED_BY(mutex);
  bool started QX_GUARDED_BY(mutex) = false;
  bool cancelled QX_GUARDED_BY(mutex) = false;
  bool finished QX_GUARDED_BY(mutex) = false;
  internal::CallInProgress handlerCall QX_GUARDED_BY(mutex);

  // The handler's call has ended (its copy gone): a waiting cancel() may return.
  void ended() {
    runtime::MutexLock lock(mutex);
    handlerCall.end();
  }

  // False once cancelled: the batch was not delivered.
  bool deliver(std::vector<std::shared_ptr<const QxSearchableItem>> batch) {
    return deliverTo(&State::found, std::move(batch));
  }
  bool deliverViews(const std::vector<QxHitView>& batch) { return deliverTo(&State::foundViews, batch); }

  // Calls a copy of the handler outside the lock, so that the handler can call cancel() or a
  // setter without blocking on the mutex it would otherwise hold. With no handler set it returns
  // true: the batch is dropped, but the query goes on to its completion. The flag is read again
  // after the call because the handler may have cancelled.
  template <class Handler, class Batch>
  bool deliverTo(Handler State::*handler, Batch&& batch) {
    Handler h;
    {
      runtime::MutexLock lock(mutex);
      if (cancelled) return false;
      if (!(this->*handler)) return true;
      h = this->*handler;  // the handler may replace itself
      handlerCall.begin();
    }
    h(std::forward<Batch>(batch));
    h = nullptr;
    ended();
    runtime::MutexLock lock(mutex);
    return !cancelled;
  }

  void finish(OptionalError error) {
    CompletionHandler h;
    FoundItemsHandler oldFound;
    FoundViewsHandler oldViews;
    {
      runtime::MutexLock lock(mutex);
      if (cancelled || finished) return;
      finished = true;
      h = std::move(completion);
      completion = nullptr;
      oldFound.swap(found);
      oldViews.swap(foundViews);
      // Begun even when there is no completion, since cancel() has to wait for the release of the
      // other two handlers as well.
      handlerCall.begin();
    }
    // The handlers' captures are released before cancel() may return, as the
    // completion's are.
    oldFound = nullptr;
    oldViews = nullptr;
    if (h) h(std::move(error));
    h = nullptr;
    ended();
  }

  void run() {
    bool views = false;
    {
      runtime::MutexLock lock(mutex);
      if (cancelled) return;
      // Decided once for the whole run: clearing the views handler later drops the remaining hits
      // instead of turning them to the found-items handler.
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
    // Only a cancelled query stops early, and it gets no completion, so what the store returned is
    // not looked at.
    if (stopped) return;
    // An injected fault takes the place of a success only; a real error is passed on as it is.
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
  runtime::MutexLock lock(state_->mutex);
  state_->found = std::move(handler);
}

void QxSearchQuery::setFoundViewsHandler(FoundViewsHandler handler) {
  runtime::MutexLock lock(state_->mutex);
  state_->foundViews = std::move(handler);
}

void QxSearchQuery::setCompletionHandler(CompletionHandler handler) {
  runtime::MutexLock lock(state_->mutex);
  state_->completion = std::move(handler);
}

void QxSearchQuery::start() {
  {
    runtime::MutexLock lock(state_->mutex);
    // The flag is set under the same lock as this check, so two threads calling start() post one
    // run between them, and a query cancelled first posts none.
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
    runtime::MutexLock lock(state_->mutex);
    state_->cancelled = true;
    found.swap(state_->found);
    foundViews.swap(state_->foundViews);
    completion.swap(state_->completion);
    state_->handlerCall.waitOut(lock);
  }
  // The handlers' captures are released outside the lock.
}

bool QxSearchQuery::isCancelled() const {
  runtime::MutexLock lock(state_->mutex);
  return state_->cancelled;
}

}  // namespace platform::search
