#pragma once
// The database behind every index of one application: one SQLite file in WAL mode,
// shared by all processes of the application. Internal to the search service; a store
// is used from the service's queue only.
//
// Items rows carry their index; items replace by (index, unique identifier). The
// terms table is an inverted index: for every key (an attribute and a fully folded
// word or token, cut to a fixed length) the postings list the items whose texts hold
// it, with what the key is there (a word, a token, the text's first word, the whole
// text). A prefix term reads the range of keys that begin with the value; what the keys
// cannot decide alone (weaker folding, several words, long values) is checked against
// the stored text. Postings changes of a transaction are gathered and written once per
// key when it commits.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/runtime/Executor.h"
#include "platform/search/QueryParser.h"
#include "platform/search/QxSearchableItem.h"

struct sqlite3;

namespace platform::search::detail {

using Bytes = std::vector<uint8_t>;

inline constexpr const char* kIndexErrorDomain = "QxSearchIndexErrorDomain";

struct IndexOperation {
  enum class Kind { Index, DeleteDomains, DeleteAll };
  Kind kind = Kind::Index;
  std::vector<QxSearchableItem> items;
  std::vector<std::string> domains;
};

// One term key of an item and what it stands for in the item's texts.
struct UnitKey {
  std::string key;
  uint8_t flags = 0;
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
  };
  // The unexpired items of every index that match `query`, in the order they were
  // first stored.
  Expected<std::vector<QxSearchableItem>> query(const QueryNode& query,
                                                const QueryOptions& options);

 private:
  struct Statements;
  bool openAndPrepare();
  OptionalError openError() const;
  Error sqliteError(std::string_view what) const;
  struct Pending;
  OptionalError indexItem(int64_t indexId, const QxSearchableItem& item);
  Expected<int64_t> indexId(const std::string& name);
  Expected<std::vector<UnitKey>> termKeys(const QxSearchableItemAttributeSet& attributes,
                                                 bool create);
  Expected<int64_t> attributeId(const std::string& name, bool create);
  OptionalError flushPending();
  OptionalError removeTermsOf(int64_t id, std::string_view attrsBlob);
  template <class Select>
  OptionalError deleteSelected(Select& select);
  Expected<std::vector<int64_t>> evaluate(const QueryNode& node);
  Expected<std::vector<int64_t>> evaluateTerm(const QueryTerm& term);

  std::filesystem::path path_;
  sqlite3* db_ = nullptr;
  std::unique_ptr<Statements> st_;
  std::optional<Error> openError_;
  std::map<std::string, int64_t> pendingAttributes_;  // made in the open transaction
  std::unique_ptr<Pending> pending_;
  struct HitCache;
  std::unique_ptr<HitCache> hitCache_;
  uint64_t writeGeneration_ = 0;  // committed writes of this store
};

}  // namespace platform::search::detail
