#include "platform/search/QxSearchableIndex.h"

#include <deque>

#include "platform/runtime/Mutex.h"
#include "platform/search/CallInProgress.h"
#include "platform/search/FaultInjection.h"
#include "platform/search/SearchService.h"
#include "platform/search/SearchTesting.h"

namespace platform::search {

struct QxSearchableIndex::State : std::enable_shared_from_this<State> {
  std::string name;
  std::shared_ptr<internal::SearchService> service;

  // How many of a batch's operations may be taken before the writer has written them.
  static constexpr uint64_t kTakenAhead = 64;

  // An operation's completion, waiting for its turn: the completions of an index come in
  // the order of its operations; a batch's operation is complete once taken, any other
  // once written.
  struct Pending {
    uint64_t number;
    Completion completion;
    bool taken;
    OptionalError error;
  };
  runtime::Mutex mutex;
  bool batchOpen QX_GUARDED_BY(mutex) = false;
  uint64_t submitted QX_GUARDED_BY(mutex) = 0;  // operations numbered 1, 2, ...
  uint64_t written QX_GUARDED_BY(mutex) = 0;    // the writer is through with this many
  std::deque<Pending> pending QX_GUARDED_BY(mutex);

  // The delegate is called outside the lock, one call at a time (on the service's
  // queue). Setting it waits for a running call to end, unless that call sets it.
  mutable runtime::Mutex delegateMutex;
  QxSearchableIndexDelegate* delegate QX_GUARDED_BY(delegateMutex) = nullptr;
  internal::CallInProgress delegateCall QX_GUARDED_BY(delegateMutex);

  void setDelegate(QxSearchableIndexDelegate* d) {
    runtime::MutexLock lock(delegateMutex);
    delegate = d;
    delegateCall.waitOut(lock);
  }

  template <class F>
  void callDelegate(F call) {
    QxSearchableIndexDelegate* d;
    {
      runtime::MutexLock lock(delegateMutex);
      d = delegate;
      if (!d) return;
      delegateCall.begin();
    }
    call(*d);
    runtime::MutexLock lock(delegateMutex);
    delegateCall.end();
  }

  ~State() {
    // A batch that never ended: what it wrote goes. The address only names the batch.
    if (!batchOpen) return;
    const void* owner = this;
    service->writes().async([service = service, owner] {
      internal::SearchStore& store = service->store();
      store.whenFree(owner, [&store, owner] { store.abandonBatch(owner); });
    });
  }

  void post(runtime::Job job) { service->queue().async(std::move(job)); }

  // Runs `job` on the writes' queue once the store's writing connection is free for
  // this index. The state lives as long as the queue holds jobs for it.
  template <class F>
  void write(F job) {
    service->writes().async([self = shared_from_this(), job = std::move(job)]() mutable {
      internal::SearchStore& store = self->service->store();
      const void* owner = self.get();
      store.whenFree(owner, [self = std::move(self), &store, job = std::move(job)]() mutable { job(store); });
    });
  }

  // Numbers an operation, hands its work to the writer and keeps its completion until
  // its turn. Called with `mutex` held, so that the writer gets the work in the numbers'
  // order, and gets it before the completion can lead the caller to its next operation.
  template <class F>
  void enqueue(Completion completion, bool taken, F work) QX_REQUIRES(mutex) {
    uint64_t number = ++submitted;
    pending.push_back({number, std::move(completion), taken, std::nullopt});
    write([this, number, work = std::move(work)](internal::SearchStore& store) mutable {
      OptionalError e = work(store);
      wrote(number, std::move(e));
    });
    flush();
  }

  // The writer is through with operation `number`, with this outcome.
  void wrote(uint64_t number, OptionalError error) {
    runtime::MutexLock lock(mutex);
    for (Pending& p : pending)
      if (p.number == number) p.error = std::move(error);
    written = number;
    flush();
  }

  // Posts, in order, the completions whose turn has come. With `mutex` held, so that
  // they reach the queue in order.
  void flush() QX_REQUIRES(mutex) {
    while (!pending.empty()) {
      Pending& p = pending.front();
      if (p.number > written + (p.taken ? kTakenAhead : 0)) break;
      if (p.completion)
        post([completion = std::move(p.completion), error = std::move(p.error)]() { completion(error); });
      pending.pop_front();
    }
  }

  // Writes the operation into the open batch, or on its own.
  void submit(internal::IndexOperation op, Completion completion) {
    runtime::MutexLock lock(mutex);
    bool inBatch = batchOpen;
    enqueue(std::move(completion), inBatch,
            [this, inBatch, op = std::move(op)](internal::SearchStore& store) -> OptionalError {
              return write(store, inBatch, op);
            });
  }

  OptionalError write(internal::SearchStore& store, bool inBatch, const internal::IndexOperation& op) {
    if (!inBatch) return store.apply(name, {op}, std::nullopt);
    store.writeInBatch(this, name, op);
    return std::nullopt;
  }

  // Items to index, encoded by whoever comes first: a job on the pool, or the writer.
  class Rows {
   public:
    explicit Rows(std::vector<QxSearchableItem> items) : items_(std::move(items)) {}

    void encode() {
      runtime::MutexLock lock(mutex_);
      encodeLocked();
    }

    std::vector<internal::EncodedItem> take() {
      runtime::MutexLock lock(mutex_);
      encodeLocked();
      return std::move(rows_);
    }

   private:
    void encodeLocked() QX_REQUIRES(mutex_) {
      if (encoded_) return;
      encoded_ = true;
      rows_.reserve(items_.size());
      for (const QxSearchableItem& item : items_) rows_.push_back(internal::encodedItem(item));
      items_ = {};
    }

    runtime::Mutex mutex_;
    bool encoded_ QX_GUARDED_BY(mutex_) = false;
    std::vector<QxSearchableItem> items_ QX_GUARDED_BY(mutex_);
    std::vector<internal::EncodedItem> rows_ QX_GUARDED_BY(mutex_);
  };

  void submitRows(std::shared_ptr<Rows> rows, Completion completion) {
    runtime::MutexLock lock(mutex);
    bool inBatch = batchOpen;
    enqueue(std::move(completion), inBatch,
            [this, inBatch, rows = std::move(rows)](internal::SearchStore& store) -> OptionalError {
              internal::IndexOperation op;
              op.kind = internal::IndexOperation::Kind::Index;
              op.rows = rows->take();
              OptionalError e = write(store, inBatch, op);
              // The rows are freed on the pool, so that the writer goes on to the next
              // operation.
              runtime::concurrentExecutor().post([written = std::move(op.rows)] {});
              return e;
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
  state_->setDelegate(delegate);
}

QxSearchableIndexDelegate* QxSearchableIndex::indexDelegate() const {
  runtime::MutexLock lock(state_->delegateMutex);
  return state_->delegate;
}

void QxSearchableIndex::indexSearchableItems(std::vector<QxSearchableItem> items, Completion completion) {
  // Encoded on the pool while the writer writes what came before, so that neither the
  // caller nor the writer spends its time on it; the writer encodes them itself when
  // its turn comes first.
  auto rows = std::make_shared<State::Rows>(std::move(items));
  runtime::concurrentExecutor().post([rows] { rows->encode(); });
  state_->submitRows(std::move(rows), std::move(completion));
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
  runtime::MutexLock lock(state_->mutex);
  state_->batchOpen = true;
}

void QxSearchableIndex::endIndexBatch(ClientState clientState, Completion completion) {
  State* state = state_.get();
  runtime::MutexLock lock(state->mutex);
  if (!state->batchOpen) {
    state->post([completion = std::move(completion)] {
      if (completion) completion(Error(internal::kIndexErrorDomain, 1, "No index batch is open."));
    });
    return;
  }
  state->batchOpen = false;
  if (OptionalError fault = internal::injectedEndIndexBatchFault()) {
    state->enqueue(std::move(completion), false,
                   [state, fault = std::move(fault)](internal::SearchStore& store) {
                     store.abandonBatch(state);
                     return fault;
                   });
    return;
  }
  state->enqueue(std::move(completion), false,
                 [state, clientState = std::move(clientState)](internal::SearchStore& store) {
                   return store.endBatch(state, state->name, clientState);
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
  // Read once the writes called before have reached the database.
  auto keep = state_;
  state_->write([keep, completion = std::move(completion)](internal::SearchStore&) mutable {
    keep->post([keep, completion = std::move(completion)] {
      auto r = keep->service->store().lastClientState(keep->name);
      if (!completion) return;
      if (r) completion(std::move(*r), std::nullopt);
      else completion(std::nullopt, r.error());
    });
  });
}

bool isDamagedIndexError(const Error& error) {
  return error.domain == internal::kIndexErrorDomain && internal::SearchStore::isDamage(error);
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
    internal::IndexAccess::state(index).callDelegate(
        [&](QxSearchableIndexDelegate& d) { d.searchableIndex(index, std::move(ack)); });
  });
}

void requestDelegateReindex(QxSearchableIndex index, std::vector<std::string> identifiers,
                            AcknowledgementHandler acknowledgementHandler) {
  internal::service()->queue().async(
      [index, ids = std::move(identifiers), ack = std::move(acknowledgementHandler)]() mutable {
        internal::IndexAccess::state(index).callDelegate(
            [&](QxSearchableIndexDelegate& d) { d.searchableIndex(index, std::move(ids), std::move(ack)); });
      });
}

}  // namespace testing
}  // namespace platform::search
