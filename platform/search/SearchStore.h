#pragma once
// The database behind every index of one application: one SQLite file in WAL mode,
// shared by all processes of the application. Internal to the search service; a store
// is used from the service's queue only.
//
// Item rows carry their index and their attribute record; items replace by (index,
// unique identifier) and keep their row, so hits come in the order items were first
// stored. Every write transaction also counts up the database's generation. Queries
// run on an in-memory index of every item (MemoryIndex.h), built from the rows when a
// query finds the generation changed: by this connection or by any other, so it is
// never stale.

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
#include "platform/search/MemoryIndex.h"
#include "platform/search/QueryParser.h"
#include "platform/search/QxSearchableItem.h"

struct sqlite3;

namespace platform::search::internal {

using Bytes = std::vector<uint8_t>;

inline constexpr const char* kIndexErrorDomain = "QxSearchIndexErrorDomain";

struct IndexOperation {
  enum class Kind { Index, DeleteDomains, DeleteAll };
  Kind kind = Kind::Index;
  std::vector<QxSearchableItem> items;
  std::vector<std::string> domains;
};

// Readers and writers. A reader (query, lastClientState) takes the file as it finds
// it: it never creates, moves or repairs one; a missing database, or one without a
// layout yet, is an empty answer, and a damaged one an error. A writer (apply) creates
// the folder (0700) and the file (0600) when missing; a file that is no database of
// ours, or whose pages it finds damaged while writing, is moved aside (to
// "<file>.corrupt", or the first free "<file>.corrupt.N") and the write goes into a new
// one in the same call, logged. A file of a newer layout is refused with an error and
// left alone by both. The path is never followed through a link. Every call checks that
// the file at the path is still the one it has open, and opens it anew otherwise.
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

  Expected<std::optional<Bytes>> lastClientState(const std::string& indexName);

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

 private:
  struct Statements;
  enum class Access { Read, Write };
  struct PathState {
    enum Kind { Missing, Link, File, Other } kind;
    std::pair<uint64_t, uint64_t> identity;  // device and inode of a File
  };
  // Makes the connection fit for `access`: true when it is, false when a reader finds
  // no database.
  Expected<bool> open(Access access);
  Expected<bool> connect(Access access);
  void close();
  PathState pathState() const;
  OptionalError createFile();
  static bool isDamage(const Error& e);
  OptionalError moveDamagedAside(const Error& damage);
  OptionalError write(const std::string& indexName, const std::vector<IndexOperation>& ops,
                      const std::optional<Bytes>& clientState);
  Error sqliteError(std::string_view what) const;
  OptionalError indexItem(int64_t indexId, const QxSearchableItem& item);
  Expected<int64_t> indexId(const std::string& name);
  OptionalError loadMirror(int64_t generation);
  Expected<ItemSet> evaluate(const QueryNode& node);
  Expected<ItemSet> evaluateTerm(const QueryTerm& term);

  std::filesystem::path path_;
  sqlite3* db_ = nullptr;
  std::unique_ptr<Statements> st_;
  std::optional<Error> openError_;                         // the path cannot name a database
  std::optional<std::pair<uint64_t, uint64_t>> identity_;  // of the file `db_` has open
  bool writable_ = false;                                  // set up for writing (journal mode, layout)
  std::unique_ptr<MemoryIndex> mirror_;
  int64_t mirrorGeneration_ = -1;  // the generation `mirror_` was built from
};

}  // namespace platform::search::internal
