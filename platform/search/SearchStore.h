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

class SearchStore {
 public:
  // Opens (creating when needed) the database at `path`. A file that is not a usable
  // database is logged, moved aside and replaced by a new one. Never fails: a store
  // that could not be opened answers every call with the error.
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
  bool openAndPrepare();
  OptionalError openError() const;
  Error sqliteError(std::string_view what) const;
  OptionalError indexItem(int64_t indexId, const QxSearchableItem& item);
  Expected<int64_t> indexId(const std::string& name);
  OptionalError loadMirror(int64_t generation);
  Expected<ItemSet> evaluate(const QueryNode& node);
  Expected<ItemSet> evaluateTerm(const QueryTerm& term);

  std::filesystem::path path_;
  sqlite3* db_ = nullptr;
  std::unique_ptr<Statements> st_;
  std::optional<Error> openError_;
  std::unique_ptr<MemoryIndex> mirror_;
  int64_t mirrorGeneration_ = -1;  // the generation `mirror_` was built from
};

}  // namespace platform::search::internal
