#include "platform/search/SearchStore.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "platform/files/FileSystem.h"
#include "platform/log/Log.h"
#include "platform/search/ItemCodec.h"

namespace platform::search::internal {
namespace {

namespace fs = std::filesystem;

constexpr int kBusyTimeoutMs = 10000;

class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) s_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(Stmt&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  explicit operator bool() const { return s_ != nullptr; }
  sqlite3_stmt* get() const { return s_; }

  Stmt& reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    return *this;
  }
  Stmt& bind(int i, std::string_view text) {
    sqlite3_bind_text(s_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bindBlob(int i, std::string_view bytes) {
    sqlite3_bind_blob(s_, i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bindStatic(int i, std::string_view bytes) {
    sqlite3_bind_blob(s_, i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
    return *this;
  }
  Stmt& bind(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Stmt& bind(int i, double v) {
    sqlite3_bind_double(s_, i, v);
    return *this;
  }
  Stmt& bindNull(int i) {
    sqlite3_bind_null(s_, i);
    return *this;
  }
  int step() { return sqlite3_step(s_); }

  std::string_view text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return p == nullptr ? std::string_view()
                        : std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(s_, col)));
  }
  std::string_view blob(int col) const {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(s_, col));
    return p == nullptr ? std::string_view()
                        : std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(s_, col)));
  }
  bool isNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  int64_t int64(int col) const { return sqlite3_column_int64(s_, col); }
  double real(int col) const { return sqlite3_column_double(s_, col); }

 private:
  sqlite3_stmt* s_ = nullptr;
};

// Layout 5. Layout 4 also kept an inverted index in the tables "terms" and
// "attributes"; opening such a file drops them (the item rows are the same).
const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS items(
  id INTEGER PRIMARY KEY,
  indexId INTEGER NOT NULL,
  uid TEXT NOT NULL,
  domain TEXT,
  expiration REAL,
  contentType TEXT NOT NULL,
  attrs BLOB NOT NULL,
  UNIQUE(indexId, uid));
CREATE INDEX IF NOT EXISTS items_domain ON items(indexId, domain);
CREATE TABLE IF NOT EXISTS indexes(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS clientStates(indexName TEXT PRIMARY KEY, state BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS generation(value INTEGER NOT NULL);
INSERT INTO generation SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM generation);
)sql";
constexpr int kLayout = 5;
constexpr int kPreviousLayout = 4;

double toSeconds(runtime::WallTime t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

runtime::WallTime fromSeconds(double s) {
  // Clamp into what the clock holds.
  double maxSeconds = toSeconds(runtime::WallTime::max());
  if (s > maxSeconds) return runtime::WallTime::max();
  return runtime::WallTime(
      std::chrono::duration_cast<runtime::WallTime::duration>(std::chrono::duration<double>(s)));
}

}  // namespace

struct SearchStore::Statements {
  Stmt begin, commit, rollback;
  Stmt upsertItem, deleteDomain, deleteAll;
  Stmt upsertState, selectState, findIndex, insertIndex;
  Stmt bumpGeneration, selectGeneration;
  Stmt scanItems, itemAttrs, fetchItem;
};

SearchStore::SearchStore(fs::path path) : path_(std::move(path)) {
  if (path_.empty()) {
    openError_ = Error(kIndexErrorDomain, SQLITE_CANTOPEN,
                       "The application identifier cannot name a search index database");
    log::defaultLog().log(log::Level::Error, "%{public}s", {openError_->localizedDescription});
  }
}

SearchStore::~SearchStore() { close(); }

void SearchStore::close() {
  st_.reset();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
  identity_.reset();
  writable_ = false;
  mirror_.reset();
  mirrorGeneration_ = -1;
}

Error SearchStore::sqliteError(std::string_view what) const {
  int code = db_ != nullptr ? sqlite3_extended_errcode(db_) : SQLITE_CANTOPEN;
  std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : "the database could not be opened";
  return Error(kIndexErrorDomain, code & 0xFF, std::string(what) + ": " + message);
}

SearchStore::PathState SearchStore::pathState() const {
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) return {errno == ENOENT ? PathState::Missing : PathState::Other, {}};
  if (S_ISLNK(st.st_mode)) return {PathState::Link, {}};
  return {S_ISREG(st.st_mode) ? PathState::File : PathState::Other, {st.st_dev, st.st_ino}};
}

Expected<bool> SearchStore::open(Access access) {
  if (path_.empty()) return *openError_;
  PathState now = pathState();
  // The connection serves while the file it opened is still the one at the path: another
  // process may have moved a damaged one aside and started anew.
  if (st_ && now.kind == PathState::File && identity_ == now.identity &&
      (writable_ || access == Access::Read))
    return true;
  close();
  if (now.kind == PathState::Link)
    return Error(kIndexErrorDomain, SQLITE_CANTOPEN,
                 "The search index database " + path_.string() + " is a link, which is not followed");
  if (now.kind == PathState::Other)
    return Error(kIndexErrorDomain, SQLITE_CANTOPEN,
                 "The search index database " + path_.string() + " is not a regular file");
  if (now.kind == PathState::Missing && access == Access::Read) return false;  // nothing stored yet
  if (access == Access::Write)
    if (OptionalError e = createFile()) return *e;
  Expected<bool> opened = connect(access);
  if (access == Access::Write && !opened && isDamage(opened.error())) {
    if (OptionalError e = moveDamagedAside(opened.error())) return *e;
    if (OptionalError e = createFile()) return *e;
    opened = connect(access);
  }
  if (!opened) {
    log::defaultLog().log(log::Level::Error, "Search index database %{public}s cannot be used: %{public}s",
                          {path_.string(), opened.error().localizedDescription});
    close();
  }
  return opened;
}

OptionalError SearchStore::createFile() {
  // This user's own: the folder 0700, the file (and so its journal files) 0600.
  std::error_code ec = files::createPrivateDirectories(path_.parent_path());
  if (!ec) ec = files::createPrivateFile(path_);
  if (!ec) return std::nullopt;
  return Error(kIndexErrorDomain, SQLITE_CANTOPEN,
               "The search index could not be created at " + path_.string() + ": " + ec.message());
}

bool SearchStore::isDamage(const Error& e) { return e.code == SQLITE_NOTADB || e.code == SQLITE_CORRUPT; }

OptionalError SearchStore::moveDamagedAside(const Error& damage) {
  // Only the file this connection found damaged: when another process has replaced it
  // meanwhile, the new one is used as it is.
  PathState now = pathState();
  bool same = now.kind == PathState::File && identity_ == now.identity;
  close();
  if (!same) return std::nullopt;
  fs::path aside;
  if (std::error_code e = files::moveAside(path_, ".corrupt", aside))
    return Error(kIndexErrorDomain, SQLITE_CANTOPEN,
                 "The damaged search index " + path_.string() + " could not be moved aside: " + e.message());
  // The write-ahead log belongs to the damaged file and goes with it; its index is
  // rebuilt from the log whenever it is opened.
  fs::path wal = path_.string() + "-wal";
  std::error_code ec;
  if (files::renameNoReplace(wal, aside.string() + "-wal")) fs::remove(wal, ec);
  fs::remove(path_.string() + "-shm", ec);
  log::defaultLog().log(
      log::Level::Error,
      "Search index database %{public}s is damaged (%{public}s); moved it to %{public}s and "
      "starting a new one",
      {path_.string(), damage.localizedDescription, aside.string()});
  return std::nullopt;
}

Expected<bool> SearchStore::connect(Access access) {
  int rc = sqlite3_open_v2(path_.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) return sqliteError("The search index could not be opened");
  identity_ = pathState().identity;
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  // While another process sets the file up (its journal mode, a WAL recovery), some
  // steps answer "busy" without waiting; they are tried again for the busy timeout.
  auto exec = [this](const char* sql) {
    for (int waited = 0;; waited += 20) {
      int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) return true;
      int primary = rc & 0xFF;
      if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || waited >= kBusyTimeoutMs) return false;
      sqlite3_sleep(20);
    }
  };
  auto layout = [this]() {
    Stmt v(db_, "PRAGMA user_version");
    return v && v.step() == SQLITE_ROW ? static_cast<int>(v.int64(0)) : -1;
  };
  auto failOpen = [&](bool rollback) -> Expected<bool> {
    Error e = sqliteError("The search index could not be opened");
    if (rollback) exec("ROLLBACK");
    return e;
  };
  auto unknownLayout = [](int version) {
    return Error(kIndexErrorDomain, SQLITE_NOTADB,
                 "The search index has an unknown layout (version " + std::to_string(version) + ")");
  };
  // Reading the file's header is what notices a file that is not a database; nothing is
  // written before its layout is known to be ours.
  int version = layout();
  if (version == -1) return failOpen(false);
  if (version > kLayout)
    return Error(kIndexErrorDomain, SQLITE_CANTOPEN,
                 "The search index was written by a newer version of the system (layout " +
                     std::to_string(version) + "); it is left as it is");
  if (access == Access::Read) {
    // A reader takes the file as it finds it: a file without a layout holds nothing yet.
    if (version == 0) return false;
    if (version != kLayout && version != kPreviousLayout) return unknownLayout(version);
  }
  if (access == Access::Write || version == kPreviousLayout) {
    if (!exec("PRAGMA journal_mode=WAL") || !exec("PRAGMA synchronous=NORMAL") || !exec("BEGIN IMMEDIATE"))
      return failOpen(false);
    version = layout();  // another process may have set it up meanwhile
    if (version == -1) return failOpen(true);
    if (version == kPreviousLayout) {
      // The same items; the inverted index now lives in memory.
      if (!exec("DROP TABLE IF EXISTS terms; DROP TABLE IF EXISTS attributes;")) return failOpen(true);
      version = 0;
    }
    if (version == 0) {
      if (!exec(kSchema) || !exec(("PRAGMA user_version = " + std::to_string(kLayout)).c_str()))
        return failOpen(true);
    } else if (version != kLayout) {
      exec("ROLLBACK");
      return unknownLayout(version);
    }
    if (!exec("COMMIT")) return failOpen(true);
    writable_ = true;
  }
  if (!exec("PRAGMA cache_size=-65536") || !exec("PRAGMA temp_store=MEMORY")) return failOpen(false);

  auto s = std::make_unique<Statements>();
  s->begin = Stmt(db_, "BEGIN IMMEDIATE");
  s->commit = Stmt(db_, "COMMIT");
  s->rollback = Stmt(db_, "ROLLBACK");
  // A replaced item keeps its row, and so its place in the order of hits.
  s->upsertItem = Stmt(db_,
                       "INSERT INTO items(indexId, uid, domain, expiration, contentType, attrs) "
                       "VALUES(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(indexId, uid) DO UPDATE SET "
                       "domain = excluded.domain, expiration = excluded.expiration, "
                       "contentType = excluded.contentType, attrs = excluded.attrs");
  // The domain itself and every domain below it: [D + ".", D + "/") holds exactly the
  // texts that begin with D followed by ".". The outer range [D, D + "/") holds both and
  // lets the lookup seek on the domain index instead of reading every row of the index.
  s->deleteDomain = Stmt(db_,
                         "DELETE FROM items WHERE indexId = ?1 AND domain >= ?2 AND domain < ?4 "
                         "AND (domain = ?2 OR domain >= ?3)");
  s->deleteAll = Stmt(db_, "DELETE FROM items WHERE indexId = ?1");
  s->findIndex = Stmt(db_, "SELECT id FROM indexes WHERE name = ?1");
  s->insertIndex = Stmt(db_, "INSERT INTO indexes(name) VALUES(?1)");
  s->upsertState = Stmt(db_,
                        "INSERT INTO clientStates(indexName, state) VALUES(?1, ?2) "
                        "ON CONFLICT(indexName) DO UPDATE SET state = excluded.state");
  s->selectState = Stmt(db_, "SELECT state FROM clientStates WHERE indexName = ?1");
  s->bumpGeneration = Stmt(db_, "UPDATE generation SET value = value + 1");
  s->selectGeneration = Stmt(db_, "SELECT value FROM generation");
  s->itemAttrs = Stmt(db_, "SELECT attrs FROM items WHERE id = ?1");
  s->fetchItem = Stmt(db_, "SELECT id, uid, domain, expiration, contentType, attrs FROM items WHERE id = ?1");
  s->scanItems = Stmt(db_, "SELECT id, uid, domain, expiration, contentType, attrs FROM items ORDER BY id");
  for (Stmt* p : {&s->begin, &s->commit, &s->rollback, &s->upsertItem, &s->deleteDomain, &s->deleteAll,
                  &s->findIndex, &s->insertIndex, &s->upsertState, &s->selectState, &s->bumpGeneration,
                  &s->selectGeneration, &s->itemAttrs, &s->fetchItem, &s->scanItems}) {
    if (!*p) {
      return sqliteError("The search index could not be prepared");
    }
  }
  st_ = std::move(s);
  return true;
}

Expected<int64_t> SearchStore::indexId(const std::string& name) {
  // Only called inside a write transaction.
  Statements& s = *st_;
  s.findIndex.reset().bind(1, name);
  int rc = s.findIndex.step();
  int64_t id = rc == SQLITE_ROW ? s.findIndex.int64(0) : 0;
  s.findIndex.reset();
  if (rc == SQLITE_ROW) return id;
  if (rc != SQLITE_DONE) return sqliteError("The search index could not be read");
  s.insertIndex.reset().bind(1, name);
  rc = s.insertIndex.step();
  s.insertIndex.reset();
  if (rc != SQLITE_DONE) return sqliteError("The index could not be stored");
  return sqlite3_last_insert_rowid(db_);
}

OptionalError SearchStore::indexItem(int64_t indexId, const QxSearchableItem& item) {
  Stmt& st = st_->upsertItem;
  const QxSearchableItemAttributeSet& a = item.attributeSet;
  std::string attrs = encodeAttributes(a);
  st.reset().bind(1, indexId).bind(2, item.uniqueIdentifier);
  if (item.domainIdentifier) st.bind(3, *item.domainIdentifier);
  else st.bindNull(3);
  if (item.expirationDate) st.bind(4, toSeconds(*item.expirationDate));
  else st.bindNull(4);
  st.bind(5, a.contentType).bindStatic(6, attrs);
  int rc = st.step();
  st.reset();
  if (rc != SQLITE_DONE) return sqliteError("The item could not be stored");
  return std::nullopt;
}

OptionalError SearchStore::apply(const std::string& indexName, const std::vector<IndexOperation>& ops,
                                 const std::optional<Bytes>& clientState) {
  Expected<bool> ready = open(Access::Write);
  if (!ready) return ready.error();
  OptionalError e = write(indexName, ops, clientState);
  if (e && isDamage(*e)) {
    // Damaged pages met while writing: the file is kept aside and the operations go into
    // a new one, now.
    if (OptionalError moved = moveDamagedAside(*e)) return moved;
    ready = open(Access::Write);
    if (!ready) return ready.error();
    e = write(indexName, ops, clientState);
  }
  return e;
}

OptionalError SearchStore::write(const std::string& indexName, const std::vector<IndexOperation>& ops,
                                 const std::optional<Bytes>& clientState) {
  Statements& s = *st_;
  if (s.begin.reset().step() != SQLITE_DONE) {
    Error e = sqliteError("The search index is busy");
    s.begin.reset();
    return e;
  }
  s.begin.reset();
  auto fail = [&](Error e) -> OptionalError {
    s.rollback.reset().step();
    s.rollback.reset();
    return e;
  };
  auto run = [&](Stmt& st, std::string_view what) -> OptionalError {
    int rc = st.step();
    st.reset();
    if (rc != SQLITE_DONE) return sqliteError(what);
    return std::nullopt;
  };
  auto indexIdOr = indexId(indexName);
  if (!indexIdOr) return fail(indexIdOr.error());
  int64_t indexId = *indexIdOr;
  for (const IndexOperation& op : ops) {
    switch (op.kind) {
      case IndexOperation::Kind::Index:
        for (const QxSearchableItem& item : op.items)
          if (auto e = indexItem(indexId, item)) return fail(*e);
        break;
      case IndexOperation::Kind::DeleteDomains:
        for (const std::string& d : op.domains) {
          s.deleteDomain.reset().bind(1, indexId).bind(2, d).bind(3, d + ".").bind(4, d + "/");
          if (auto e = run(s.deleteDomain, "The items could not be deleted")) return fail(*e);
        }
        break;
      case IndexOperation::Kind::DeleteAll:
        s.deleteAll.reset().bind(1, indexId);
        if (auto e = run(s.deleteAll, "The items could not be deleted")) return fail(*e);
        break;
    }
  }
  if (clientState) {
    std::string_view bytes(reinterpret_cast<const char*>(clientState->data()), clientState->size());
    s.upsertState.reset().bind(1, indexName).bindBlob(2, bytes);
    if (auto e = run(s.upsertState, "The client state could not be stored")) return fail(*e);
  }
  s.bumpGeneration.reset();
  if (auto e = run(s.bumpGeneration, "The search index could not be written")) return fail(*e);
  s.commit.reset();
  if (auto e = run(s.commit, "The search index could not be written")) return fail(*e);
  return std::nullopt;
}

Expected<std::optional<Bytes>> SearchStore::lastClientState(const std::string& indexName) {
  Expected<bool> ready = open(Access::Read);
  if (!ready) return ready.error();
  if (!*ready) return std::optional<Bytes>();
  Stmt& q = st_->selectState;
  q.reset().bind(1, indexName);
  int rc = q.step();
  std::optional<Bytes> out;
  if (rc == SQLITE_ROW) {
    std::string_view b = q.blob(0);
    out = Bytes(b.begin(), b.end());
  } else if (rc != SQLITE_DONE) {
    Error e = sqliteError("The client state could not be read");
    q.reset();
    return e;
  }
  q.reset();
  return out;
}

OptionalError SearchStore::loadMirror(int64_t generation) {
  mirror_.reset();
  auto mirror = std::make_unique<MemoryIndex>();
  Stmt& f = st_->scanItems;
  f.reset();
  int rc;
  while ((rc = f.step()) == SQLITE_ROW) {
    std::optional<std::string_view> domain;
    if (!f.isNull(2)) domain = f.text(2);
    std::optional<double> expiration;
    if (!f.isNull(3)) expiration = f.real(3);
    mirror->add(f.int64(0), f.text(1), domain, expiration, f.text(4), f.blob(5));
  }
  f.reset();
  if (rc != SQLITE_DONE) return sqliteError("The search index could not be read");
  mirror->finish();
  mirror_ = std::move(mirror);
  mirrorGeneration_ = generation;
  return std::nullopt;
}

Expected<ItemSet> SearchStore::evaluateTerm(const QueryTerm& term) {
  bool decided = false;
  ItemSet found = mirror_->candidates(term, decided);
  if (decided) return found;
  // The keys narrowed the items down; their stored texts decide.
  Stmt& q = st_->itemAttrs;
  ItemSet kept(found.size());
  OptionalError failure;
  const std::string value = foldedValue(term);
  found.forEach([&](size_t ordinal) {
    q.reset().bind(1, mirror_->id(ordinal));
    int rc = q.step();
    if (rc == SQLITE_ROW) {
      bool match = false;
      forEachStoredText(q.blob(0), term.attribute, [&](const std::string& text) {
        if (!match) match = textMatches(text, term, value);
      });
      if (match) kept.set(ordinal);
    } else if (rc != SQLITE_DONE) {
      failure = sqliteError("The search index could not be read");
      return false;
    }
    return true;
  });
  q.reset();
  if (failure) return *failure;
  return kept;
}

Expected<ItemSet> SearchStore::evaluate(const QueryNode& node) {
  if (node.kind == QueryNode::Kind::Term) return evaluateTerm(node.term);
  ItemSet acc;
  bool first = true;
  for (const QueryNode& child : node.children) {
    auto part = evaluate(child);
    if (!part) return part;
    if (first) {
      acc = std::move(*part);
      first = false;
    } else if (node.kind == QueryNode::Kind::And) {
      acc &= *part;
    } else {
      acc |= *part;
    }
    if (node.kind == QueryNode::Kind::And && !acc.any()) break;
  }
  return acc;
}

OptionalError SearchStore::query(const QueryNode& queryNode, const QueryOptions& options,
                                 const HitSink& sink) {
  Expected<bool> present = open(Access::Read);
  if (!present) return present.error();
  if (!*present) return std::nullopt;  // no database: no hits
  Statements& s = *st_;
  // One read transaction, so that the generation, the rows and the texts checked are
  // of the same state of the file.
  if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
    return sqliteError("The search index could not be read");
  struct EndRead {
    sqlite3* db;
    bool open = true;
    void end() {
      if (open) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      open = false;
    }
    ~EndRead() { end(); }
  } endRead{db_};

  int64_t generation = -1;
  int rc = s.selectGeneration.reset().step();
  if (rc == SQLITE_ROW) generation = s.selectGeneration.int64(0);
  s.selectGeneration.reset();
  if (rc != SQLITE_ROW) return sqliteError("The search index could not be read");
  if (!mirror_ || mirrorGeneration_ != generation)
    if (auto e = loadMirror(generation)) return e;

  auto matched = evaluate(queryNode);
  if (!matched) return matched.error();
  MemoryIndex& mirror = *mirror_;
  double now = toSeconds(options.now);
  size_t batchSize = std::max<size_t>(1, options.batchSize);

  // The in-memory index holds what hits carry unless other attributes are fetched;
  // those come from the rows, read while the transaction still holds them.
  bool fromRows = false;
  MemoryIndex::HitFields fields;
  fields.languages = &options.languages;
  for (const std::string& name : options.fetch) {
    if (name == "title") fields.title = true;
    else if (name == "displayName") fields.displayName = true;
    else fromRows = true;
  }
  if (fromRows) {
    DecodeOptions decode;
    decode.fetch = options.fetch;
    decode.languages = &options.languages;
    std::vector<Hit> hits;
    Stmt& f = s.fetchItem;
    OptionalError failure;
    matched->forEach([&](size_t ordinal) {
      if (mirror.expired(ordinal, now)) return true;
      f.reset().bind(1, mirror.id(ordinal));
      int step = f.step();
      if (step == SQLITE_ROW) {
        auto item = std::make_shared<QxSearchableItem>(
            std::string(f.text(1)), f.isNull(2) ? std::nullopt : std::optional<std::string>(f.text(2)),
            QxSearchableItemAttributeSet(std::string(f.text(4))));
        if (!f.isNull(3)) item->expirationDate = fromSeconds(f.real(3));
        decodeAttributes(f.blob(5), decode, item->attributeSet);
        hits.push_back(std::move(item));
      } else if (step != SQLITE_DONE) {
        failure = sqliteError("The search index could not be read");
        return false;
      }
      return true;
    });
    f.reset();
    endRead.end();
    if (failure) return failure;
    for (size_t i = 0; i < hits.size(); i += batchSize) {
      size_t end = std::min(hits.size(), i + batchSize);
      std::vector<Hit> batch(std::make_move_iterator(hits.begin() + static_cast<long>(i)),
                             std::make_move_iterator(hits.begin() + static_cast<long>(end)));
      if (!sink(std::move(batch))) break;
    }
    return std::nullopt;
  }

  endRead.end();
  const MemoryIndex::Hits& ready = mirror.hits(fields);
  bool checkExpiry = mirror.anyExpired(now);
  std::vector<Hit> batch;
  bool go = true;
  matched->forEach([&](size_t ordinal) {
    if (checkExpiry && mirror.expired(ordinal, now)) return true;
    if (batch.capacity() == 0) batch.reserve(batchSize);
    batch.push_back(ready.at(ordinal));
    if (batch.size() == batchSize) {
      go = sink(std::move(batch));
      batch = {};
    }
    return go;
  });
  if (go && !batch.empty()) sink(std::move(batch));
  return std::nullopt;
}

Expected<std::vector<SearchStore::Hit>> SearchStore::query(const QueryNode& queryNode,
                                                           const QueryOptions& options) {
  std::vector<Hit> all;
  OptionalError e = query(queryNode, options, [&](std::vector<Hit> batch) {
    all.insert(all.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    return true;
  });
  if (e) return *e;
  return all;
}

}  // namespace platform::search::internal
