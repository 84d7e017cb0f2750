#pragma once
// The on-device search index: named indexes of items, shared between the processes of
// one application.
//
// Storage: every index of an application lives in one SQLite database,
// `<dataHome>/SearchIndex/<application>.sqlite`, where the application is the platform
// setting "app.identifier" (default "com.velmora.mendrel"). Several processes may write
// at once; a query sees the items of every index of the application. Beside the
// database, "<application>.sqlite.index" keeps the image of the in-memory index that
// queries run on, so that the first query of a new process maps it rather than build
// it; it is made again whenever it is missing, damaged or too old.
//
// Threads and completions: every operation returns at once. Writes are done on the
// service's serial queue "platform.search.writes", everything else on its serial queue
// "platform.search". Every completion is called exactly once, on "platform.search", on
// success and on every failure; the completions of one index come in the order of its
// operations. The operations of one index reach the database in the order they were
// called, and `fetchLastClientState` reads after the writes called before it.
//
// Batches: between `beginIndexBatch()` and `endIndexBatch(...)` the index's additions
// and deletions are written in order, each as the writer gets to it, into one open
// transaction that is committed with the batch's client state when the batch ends; so
// a batch costs the memory of the few operations in hand, not of the whole batch. Their
// completions say that the operation was taken into the batch (a few are taken ahead of
// the writer, no more); the end's completion says whether the batch was stored. A
// failed write loses the batch: the end gives its error. A process that dies before the
// end, or an index that goes away without ending its batch, leaves the items and the
// client state as they were. The batch holds the database's write lock from its first
// operation to its end: other processes' writes wait for it (up to SQLite's busy
// timeout of 10 s), and a write of another index of this process waits until the batch
// has ended. Reads never wait, and see nothing of a batch before its end.
//
// Damage: a write that finds the database damaged keeps the file aside
// ("<database>.corrupt", or the first free "<database>.corrupt.N") and writes into a new
// one. A batch that had written before it met the damage is lost with it: the end's
// error then says so (`isDamagedIndexError`), and the batch can be written again. A
// query that meets damage gives its error and repairs nothing.
//
// `QxSearchableIndex` is a handle: copies refer to the same open index.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/search/QxSearchableItem.h"

namespace platform::search {

using ClientState = std::vector<uint8_t>;
using Completion = std::function<void(OptionalError)>;
using AcknowledgementHandler = std::function<void()>;

class QxSearchableIndex;
namespace internal {
struct IndexAccess;
}

// The application's side of the index: the service asks it to reindex. Both calls come
// on the service's queue; the acknowledgement handler may be called from any thread.
class QxSearchableIndexDelegate {
 public:
  virtual ~QxSearchableIndexDelegate() = default;
  virtual void searchableIndex(
      QxSearchableIndex index,
      AcknowledgementHandler reindexAllSearchableItemsWithAcknowledgementHandler) = 0;
  virtual void searchableIndex(QxSearchableIndex index,
                               std::vector<std::string> reindexSearchableItemsWithIdentifiers,
                               AcknowledgementHandler acknowledgementHandler) = 0;
};

// Base class of an index extension's request handler: the service calls it to reindex
// everything, on the service's queue. The handler calls the acknowledgement exactly
// once, from any thread, when the work is done. The default does nothing but
// acknowledge.
class QxIndexExtensionRequestHandler {
 public:
  virtual ~QxIndexExtensionRequestHandler() = default;
  virtual void searchableIndex(QxSearchableIndex index,
                               AcknowledgementHandler reindexAllSearchableItemsWithAcknowledgementHandler);
};

class QxSearchableIndex {
 public:
  // Opens the index of this name. Opening does not fail: a database that cannot be
  // used shows as errors in the completions.
  explicit QxSearchableIndex(std::string name);

  const std::string& name() const;

  // The delegate is not owned; it must outlive the index or be reset to null first.
  void setIndexDelegate(QxSearchableIndexDelegate* delegate);
  QxSearchableIndexDelegate* indexDelegate() const;

  // Stores the items, replacing stored items of this index with the same unique
  // identifier.
  void indexSearchableItems(std::vector<QxSearchableItem> items, Completion completion);

  // Deletes the items of this index whose domain equals one of the identifiers or
  // begins with one of them followed by ".".
  void deleteSearchableItems(std::vector<std::string> domainIdentifiers, Completion completion);

  // Deletes every item of this index.
  void deleteAllSearchableItems(Completion completion);

  // A second begin while a batch is open has no effect.
  void beginIndexBatch();
  // Ends the open batch, storing `clientState` with it. Without an open batch the
  // completion gets an error and nothing is stored.
  void endIndexBatch(ClientState clientState, Completion completion);

  // The client state of the index's last stored batch, or none.
  void fetchLastClientState(std::function<void(std::optional<ClientState>, OptionalError)> completion);

  bool operator==(const QxSearchableIndex& other) const { return state_ == other.state_; }

  struct State;

 private:
  friend struct internal::IndexAccess;
  std::shared_ptr<State> state_;
};

// Whether an error of this service says that the database was found damaged (and has
// been kept aside for a new one).
bool isDamagedIndexError(const Error& error);

}  // namespace platform::search
