#include "platform/search/QxSearchableIndex.h"

#include <mutex>

#include "platform/search/FaultInjection.h"
#include "platform/search/SearchService.h"
#include "platform/search/SearchTesting.h"

namespace platform::search {

struct QxSearchableIndex::State : std::enable_shared_from_this<State> {
  std::string name;
  std::shared_ptr<internal::SearchService> service;

  std::mutex batchMutex;
  bool batchOpen = false;
  std::vector<internal::IndexOperation> batch;

  // Held while the delegate is called, so that clearing it waits for a running call.
  mutable std::recursive_mutex delegateMutex;
  QxSearchableIndexDelegate* delegate = nullptr;

  void post(runtime::Job job) { service->queue().async(std::move(job)); }

  // Queues the operation into the open batch, or writes it on its own. The state lives
  // as long as the queue holds jobs for it.
  void submit(internal::IndexOperation op, Completion completion) {
    {
      std::lock_guard lock(batchMutex);
      if (batchOpen) {
        batch.push_back(std::move(op));
        post([self = shared_from_this(), completion = std::move(completion)] {
          if (completion) completion(std::nullopt);
        });
        return;
      }
    }
    post([self = shared_from_this(), op = std::move(op), completion = std::move(completion)] {
      OptionalError e = self->service->store().apply(self->name, {op}, std::nullopt);
      if (completion) completion(std::move(e));
    });
  }
};

void QxIndexExtensionRequestHandler::searchableIndex(
    QxSearchableIndex, AcknowledgementHandler reindexAllSearchableItemsWithAcknowledgementHandler) {
  if (reindexAllSearchableItemsWithAcknowledgementHandler)
    reindexAllSearchableItemsWithAcknowledgementHandler();
}

QxSearchableIndex::QxSearchableIndex(std::string name) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->service = internal::service();
}

const std::string& QxSearchableIndex::name() const { return state_->name; }

void QxSearchableIndex::setIndexDelegate(QxSearchableIndexDelegate* delegate) {
  std::lock_guard lock(state_->delegateMutex);
  state_->delegate = delegate;
}

QxSearchableIndexDelegate* QxSearchableIndex::indexDelegate() const {
  std::lock_guard lock(state_->delegateMutex);
  return state_->delegate;
}

void QxSearchableIndex::indexSearchableItems(std::vector<QxSearchableItem> items, Completion completion) {
  internal::IndexOperation op;
  op.kind = internal::IndexOperation::Kind::Index;
  op.items = std::move(items);
  state_->submit(std::move(op), std::move(completion));
}

void QxSearchableIndex::deleteSearchableItems(std::vector<std::string> domainIdentifiers,
                                              Completion completion) {
  internal::IndexOperation op;
  op.kind = internal::IndexOperation::Kind::DeleteDomains;
  op.domains = std::move(domainIdentifiers);
  state_->submit(std::move(op), std::move(completion));
}

void QxSearchableIndex::deleteAllSearchableItems(Completion completion) {
  internal::IndexOperation op;
  op.kind = internal::IndexOperation::Kind::DeleteAll;
  state_->submit(std::move(op), std::move(completion));
}

void QxSearchableIndex::beginIndexBatch() {
  std::lock_guard lock(state_->batchMutex);
  state_->batchOpen = true;
}

void QxSearchableIndex::endIndexBatch(ClientState clientState, Completion completion) {
  std::vector<internal::IndexOperation> ops;
  {
    std::lock_guard lock(state_->batchMutex);
    if (!state_->batchOpen) {
      state_->post([completion = std::move(completion)] {
        if (completion) completion(Error(internal::kIndexErrorDomain, 1, "No index batch is open."));
      });
      return;
    }
    state_->batchOpen = false;
    ops.swap(state_->batch);
  }
  if (OptionalError fault = internal::injectedEndIndexBatchFault()) {
    state_->post([completion = std::move(completion), fault = std::move(fault)] {
      if (completion) completion(fault);
    });
    return;
  }
  auto keep = state_;
  state_->post(
      [keep, ops = std::move(ops), clientState = std::move(clientState), completion = std::move(completion)] {
        OptionalError e = keep->service->store().apply(keep->name, ops, clientState);
        if (completion) completion(std::move(e));
      });
}

void QxSearchableIndex::fetchLastClientState(
    std::function<void(std::optional<ClientState>, OptionalError)> completion) {
  if (OptionalError fault = internal::injectedFetchLastClientStateFault()) {
    state_->post([completion = std::move(completion), fault = std::move(fault)] {
      if (completion) completion(std::nullopt, fault);
    });
    return;
  }
  auto keep = state_;
  state_->post([keep, completion = std::move(completion)] {
    auto r = keep->service->store().lastClientState(keep->name);
    if (!completion) return;
    if (r) completion(std::move(*r), std::nullopt);
    else completion(std::nullopt, r.error());
  });
}

namespace internal {
struct IndexAccess {
  static QxSearchableIndex::State& state(const QxSearchableIndex& index) { return *index.state_; }
};
}  // namespace internal

namespace testing {

void requestReindexAll(QxIndexExtensionRequestHandler& handler, QxSearchableIndex index,
                       AcknowledgementHandler acknowledgementHandler) {
  internal::service()->queue().async([&handler, index, ack = std::move(acknowledgementHandler)]() mutable {
    handler.searchableIndex(index, std::move(ack));
  });
}

void requestDelegateReindexAll(QxSearchableIndex index, AcknowledgementHandler acknowledgementHandler) {
  internal::service()->queue().async([index, ack = std::move(acknowledgementHandler)]() mutable {
    std::lock_guard lock(internal::IndexAccess::state(index).delegateMutex);
    if (auto* d = internal::IndexAccess::state(index).delegate) d->searchableIndex(index, std::move(ack));
  });
}

void requestDelegateReindex(QxSearchableIndex index, std::vector<std::string> identifiers,
                            AcknowledgementHandler acknowledgementHandler) {
  internal::service()->queue().async(
      [index, ids = std::move(identifiers), ack = std::move(acknowledgementHandler)]() mutable {
        std::lock_guard lock(internal::IndexAccess::state(index).delegateMutex);
        if (auto* d = internal::IndexAccess::state(index).delegate)
          d->searchableIndex(index, std::move(ids), std::move(ack));
      });
}

}  // namespace testing
}  // namespace platform::search
