#pragma once
// The database behind every index of one application: one SQLite file in WAL mode,
// shared by all processes of the application. Internal to the search service. A store
// reads through one connection and writes through another: its reading calls (query,
// lastClientState) are made from one thread at a time, its writing calls (apply, the
// batch calls, whenFree) from one other at a time; the two sides share no state.
//
// Item rows carry their index and their attribute record; items replace by (index,
// unique identifier) and keep their row, so hits come in the order items were first
// stored. Every write transaction also counts up the database's generation and notes
// in the change log which rows it added, replaced or deleted; the log keeps the last
// few thousand such entries, and a write that changes more starts it afresh.
//
// Queries run on an in-memory index of every item (MemoryIndex.h). A query that finds
// the generation changed (by this connection or by any other, so it is never stale)
// takes the logged changes into its index in place; when the log no longer reaches
// back to the index's generation, or many items changed, it builds the index again
// from the rows and writes its image to a file beside the database
// ("<database>.index", like the database this user's own), which the first query of
// the next process maps instead of building.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/Error.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Job.h"
#include "platform/search/MemoryIndex.h"
#include "platform/search/QueryParser.h"
#include "platform/search/QxSearchQuery.h"
#include "platform/search/QxSearchableItem.h"

struct sqlite3;

namespace platform::search::internal {

class Stmt;

using Bytes = std::vector<uint8_t>;

inline constexpr const char* kIndexErrorDomain = "QxSearchIndexErrorDomain";

// An item as its row stores it, its attributes encoded.
struct EncodedItem {
  std::string uniqueIdentifier;
  std::optional<std::string> domain;
  std::optional<runtime::WallTime> expiration;
  std::string contentType;
  std::string record;  // encodeAttributes
};
EncodedItem encodedItem(const QxSearchableItem& item);

struct IndexOperation {
  enum class Kind { Index, DeleteDomains, DeleteAll };
  Kind kind = Kind::Index;
  // The items to index: as they are, or encoded already (by the caller's thread, so
  // that the writer only writes). Both are written, `items` first.
  std::vector<QxSearchableItem> items;
  std::vector<EncodedItem> rows;
  std::vector<std::string> domains;
};

// Readers and writers. A reader (query, lastClientState) takes the file as it finds
// it: it never creates, moves or repairs one; a missing database, or one without a
// layout yet, is an empty answer, and a damaged one an error. A writer (apply) creates
// the folder (0700) and the file (0600) when missing; a file that is no database of
// ours, or whose pages it finds damaged while writing, is moved aside (to
// "<file>.corrupt", or the first free "<file>.corrupt.N") and the write goes into a new
// one in the same call, logged. A file of a newer layout is refused with an error and
// left alone by both. The path, and the folder that holds it, are never followed through
// a link. Every call checks that the file at the path is still the one it has open, and
// opens it anew otherwise.
class SearchStore {
 public:
  // Opens nothing yet; every call opens what it needs. Never fails: a store that cannot
  // be used answers every call with the error.
  explicit SearchStore(std::filesystem::path path);
  ~SearchStore();
  SearchStore(const SearchStore&) = delete;
  SearchStore& operator=(const SearchStore&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Runs the operations in order in one transaction, storing `clientState` for the
  // index with them when given. All or nothing.
  OptionalError apply(const std::string& indexName, const std::vector<IndexOperation>& ops,
                      const std::optional<Bytes>& clientState);

  // A batch written as it comes: its first operation begins a write transaction that
  // holds the database's write lock until the batch ends; each operation is written
  // into it at once (so memory holds only the operation at hand), and `endBatch`
  // commits it with the client state. A process that dies before leaves the database
  // as it was. After a failed write the batch is lost: later operations are dropped and
  // `endBatch` gives the error. A damaged file is moved aside for a new one wherever the
  // batch meets it: before anything of the batch was written, the batch goes on into
  // the new file, as `apply` does; later, the batch is lost with the damage as its error
  // (`isDamage`), and its owner may write it again into the new file. `owner` tells
  // batches apart; one batch holds the writing connection at a time, and what else
  // wants it waits (`whenFree`).
  void writeInBatch(const void* owner, const std::string& indexName, const IndexOperation& op);
  OptionalError endBatch(const void* owner, const std::string& indexName,
                         const std::optional<Bytes>& clientState);
  // Drops what the owner's batch wrote.
  void abandonBatch(const void* owner);
  // Runs `job` at once when no batch, or only `owner`'s, holds the writing connection;
  // else once the batch that holds it has ended. Jobs run in the order they came.
  void whenFree(const void* owner, runtime::Job job);

  Expected<std::optional<Bytes>> lastClientState(const std::string& indexName);

  // Whether `e` says the file was found damaged (not a database, or a corrupt page).
  static bool isDamage(const Error& e);

  struct QueryOptions {
    std::vector<std::string> fetch;
    std::vector<std::string> languages;
    runtime::WallTime now;
    size_t batchSize = 100;
  };
  using Hit = std::shared_ptr<const QxSearchableItem>;
  // Gets the hits batch by batch; false stops the query.
  using HitSink = std::function<bool(std::vector<Hit>)>;
  // The unexpired items of every index that match `query`, in the order they were
  // first stored, in batches of up to `batchSize`. An error comes before any batch.
  // When nothing but the title and the display name is fetched, the hits are the
  // in-memory index's shared records; otherwise each hit is made from its row.
  OptionalError query(const QueryNode& query, const QueryOptions& options, const HitSink& sink);
  // The same, all at once.
  Expected<std::vector<Hit>> query(const QueryNode& query, const QueryOptions& options);
  // The same hits, in the same batches, as views of the in-memory index (QxHitView);
  // of `options.fetch` only the title and the display name count. No record is made.
  using ViewSink = std::function<bool(const std::vector<QxHitView>&)>;
  OptionalError queryViews(const QueryNode& query, const QueryOptions& options, const ViewSink& sink);

 private:
  struct Statements;
  // One connection to the database: its prepared statements, the file it has open.
  struct Connection {
    sqlite3* db = nullptr;
    std::unique_ptr<Statements> st;
    std::optional<std::pair<uint64_t, uint64_t>> identity;  // device and inode
    bool writable = false;                                  // set up for writing (journal mode, layout)
    Error error(std::string_view what) const;
  };
  // The write transaction under way.
  struct Write {
    int64_t generation = 0;  // the one it makes
    std::optional<int64_t> indexId;
    std::vector<int64_t> changed;  // row ids, for the log
    bool logFull = false;          // too many: the log starts afresh
  };
  enum class Access { Read, Write };
  struct PathState {
    enum Kind { Missing, Link, File, Other } kind;
    std::pair<uint64_t, uint64_t> identity;  // device and inode of a File
  };
  // Makes the connection fit for `access`: true when it is, false when a reader finds
  // no database.
  Expected<bool> open(Access access);
  Expected<bool> connect(Connection& connection, Access access);
  void close(Connection& connection);
  PathState pathState() const;
  OptionalError createFile();
  OptionalError moveDamagedAside(const Error& damage);
  OptionalError write(const std::string& indexName, const std::vector<IndexOperation>& ops,
                      const std::optional<Bytes>& clientState);
  Error sqliteError(std::string_view what) const;  // of the reading connection
  Error writeError(std::string_view what) const;
  OptionalError step(Stmt& statement, std::string_view what);
  Expected<int64_t> indexItem(int64_t indexId, const EncodedItem& row);
  Expected<int64_t> indexId(const std::string& name);

  OptionalError beginWrite();
  OptionalError writeOperation(const std::string& indexName, const IndexOperation& op);
  OptionalError commitWrite(const std::string& indexName, const std::optional<Bytes>& clientState);
  Error rollbackWrite(Error e);
  void noteChanged(int64_t id);
  OptionalError logChanges();

  std::filesystem::path imagePath() const;
  OptionalError refreshMirror();
  void mapImage(uint64_t databaseId, int64_t logStart, int64_t generation);
  Expected<bool> takeChanges(int64_t since);
  OptionalError rebuildMirror(uint64_t databaseId, int64_t generation);
  void writePendingImage();
  Expected<ItemSet> evaluate(const QueryNode& node);
  OptionalError runQuery(const QueryNode& query, const QueryOptions& options, const HitSink* hits,
                         const ViewSink* views);
  Expected<ItemSet> evaluateTerm(const QueryTerm& term);

  std::filesystem::path path_;
  std::optional<Error> openError_;  // the path cannot name a database
  Connection reader_, writer_;
  std::optional<Write> tx_;           // on `writer_`
  const void* batchOwner_ = nullptr;  // whose batch holds `tx_`, if any
  bool batchWrote_ = false;           // an operation of it is in `tx_`
  std::optional<Error> batchError_;   // the failure that lost it
  std::vector<std::pair<const void*, runtime::Job>> waiting_;
  bool runningWaiting_ = false;
  std::unique_ptr<MemoryIndex> mirror_;
  int64_t mirrorGeneration_ = -1;  // the generation `mirror_` holds
  bool imageToWrite_ = false;      // `mirror_`'s image was built and not yet written
};

}  // namespace platform::search::internal
