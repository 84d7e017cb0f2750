#include "platform/search/SearchStore.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/files/FileSystem.h"
#include "platform/log/Log.h"
#include "platform/search/ItemCodec.h"

namespace platform::search::internal {
namespace {

namespace fs = std::filesystem;

constexpr int kBusyTimeoutMs = 10000;

}  // namespace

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
  // Bound without a copy: the bytes must outlive the next reset().
  Stmt& bindStatic(int i, std::string_view bytes) {
    sqlite3_bind_blob(s_, i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
    return *this;
  }
  Stmt& bindStaticText(int i, std::string_view text) {
    sqlite3_bind_text(s_, i, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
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

namespace {

// Layout 5. Layout 4 also kept an inverted index in the tables "terms" and
// "attributes"; opening such a file drops them (the item rows are the same). Layout 6
// adds the change log (kLogSchema).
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
// The rows each generation changed (added, replaced or deleted), from the generation
// `start` on; the database's id tells its image files from those of another database.
const char* kLogSchema = R"sql(
CREATE TABLE IF NOT EXISTS changes(generation INTEGER NOT NULL, item INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS changes_generation ON changes(generation);
CREATE TABLE IF NOT EXISTS changeLog(start INTEGER NOT NULL, entries INTEGER NOT NULL,
                                     databaseId INTEGER NOT NULL);
INSERT INTO changeLog SELECT value, 0, random() FROM generation
  WHERE NOT EXISTS (SELECT 1 FROM changeLog);
)sql";
constexpr int kLayout = 6;
constexpr int kLayoutWithoutLog = 5;
constexpr int kPreviousLayout = 4;

// The log keeps at most this many entries; past it, the older half goes. A write that
// changes more rows than this starts the log afresh (every reader rebuilds).
constexpr int64_t kLogLimit = 8192;
// A reader builds its index again once it has drifted this far from its image (about
// this many changed items), so that the image it writes stays within the log's reach.
constexpr size_t kRebuildAfter = 2048;
// Each connection's page cache: 8 MiB.
constexpr const char* kCacheSize = "PRAGMA cache_size=-8192";
// Pages of a new file: an item's row is about a kilobyte, and larger pages take a bulk
// insert through fewer page splits and writes. A file keeps the size it was made with.
constexpr const char* kPageSize = "PRAGMA page_size=8192";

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
  Stmt upsertItem, findItem, findDomain, deleteDomain, deleteAll;
  Stmt upsertState, selectState, findIndex, insertIndex;
  Stmt bumpGeneration, selectGeneration, selectLog;
  Stmt logChange, countEntries, clearLog, restartLog, logCut, trimLog, setLogStart, changedItems;
  Stmt scanItems, itemAttrs, fetchItem;
};

SearchStore::SearchStore(fs::path path) : path_(std::move(path)) {
  if (path_.empty()) {
    openError_ = Error(kIndexErrorDomain, SQLITE_CANTOPEN,
                       "The application identifier cannot name a search index database");
    log::defaultLog().log(log::Level::Error, "%{public}s", {openError_->localizedDescription});
  }
}

SearchStore::~SearchStore() {
  close(reader_);
  close(writer_);
}

void SearchStore::close(Connection& c) {
  c.st.reset();
  if (c.db != nullptr) sqlite3_close_v2(c.db);
  c.db = nullptr;
  c.identity.reset();
  c.writable = false;
  if (&c == &writer_) {
    // A batch under way is lost with its transaction.
    if (tx_ && batchOwner_ != nullptr && !batchError_)
      batchError_ = Error(kIndexErrorDomain, SQLITE_ABORT, "The search index was closed during the batch");
    tx_.reset();
  } else {
    mirror_.reset();
    mirrorGeneration_ = -1;
    imageToWrite_ = false;
  }
}

Error SearchStore::Connection::error(std::string_view what) const {
  int code = db != nullptr ? sqlite3_extended_errcode(db) : SQLITE_CANTOPEN;
  std::string message = db != nullptr ? sqlite3_errmsg(db) : "the database could not be opened";
  return Error(kIndexErrorDomain, code & 0xFF, std::string(what) + ": " + message);
}

Error SearchStore::sqliteError(std::string_view what) const { return reader_.error(what); }

Error SearchStore::writeError(std::string_view what) const { return writer_.error(what); }

SearchStore::PathState SearchStore::pathState() const {
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) return {errno == ENOENT ? PathState::Missing : PathState::Other, {}};
  if (S_ISLNK(st.st_mode)) return {PathState::Link, {}};
  return {S_ISREG(st.st_mode) ? PathState::File : PathState::Other, {st.st_dev, st.st_ino}};
}

Expected<bool> SearchStore::open(Access access) {
  if (path_.empty()) return *openError_;
  // Queries read through one connection, writes go through the other: a batch is one
  // long write transaction, which this process's queries must not see before its end.
  Connection& c = access == Access::Read ? reader_ : writer_;
  // The folder is refused as a link like the file is: what is opened is what is ours.
  if (struct stat folder {}; ::lstat(path_.parent_path().c_str(), &folder) == 0 && S_ISLNK(folder.st_mode)) {
    close(c);
    return Error(kIndexErrorDomain, SQLITE_CANTOPEN,
                 "The search index folder " + path_.parent_path().string() + " is a link, which is not followed");
  }
  PathState now = pathState();
  // The connection serves while the file it opened is still the one at the path: another
  // process may have moved a damaged one aside and started anew.
  if (c.st && now.kind == PathState::File && c.identity == now.identity &&
      (c.writable || access == Access::Read))
    return true;
  close(c);
  if (now.kind == PathState::Link)
    return Error(kIndexErrorDomain, SQLITE_CANTOPEN,
                 "The search index database " + path_.string() + " is a link, which is not followed");
  if (now.kind == PathState::Other)
    return Error(kIndexErrorDomain, SQLITE_CANTOPEN,
                 "The search index database " + path_.string() + " is not a regular file");
  if (now.kind == PathState::Missing && access == Access::Read) return false;  // nothing stored yet
  if (access == Access::Write)
    if (OptionalError e = createFile()) return *e;
  Expected<bool> opened = connect(c, access);
  if (access == Access::Write && !opened && isDamage(opened.error())) {
    if (OptionalError e = moveDamagedAside(opened.error())) return *e;
    if (OptionalError e = createFile()) return *e;
    opened = connect(c, access);
  }
  if (!opened) {
    log::defaultLog().log(log::Level::Error, "Search index database %{public}s cannot be used: %{public}s",
                          {path_.string(), opened.error().localizedDescription});
    close(c);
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
  // Only the file the writing connection found damaged: when another process has
  // replaced it meanwhile, the new one is used as it is. The reading connection (of
  // another thread) finds the file replaced at its next call and opens the new one.
  PathState now = pathState();
  bool same = now.kind == PathState::File && writer_.identity == now.identity;
  close(writer_);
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

Expected<bool> SearchStore::connect(Connection& c, Access access) {
  int rc = sqlite3_open_v2(path_.c_str(), &c.db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) return c.error("The search index could not be opened");
  c.identity = pathState().identity;
  sqlite3* db = c.db;
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // While another process sets the file up (its journal mode, a WAL recovery), some
  // steps answer "busy" without waiting; they are tried again for the busy timeout.
  auto exec = [db](const char* sql) {
    for (int waited = 0;; waited += 20) {
      int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) return true;
      int primary = rc & 0xFF;
      if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || waited >= kBusyTimeoutMs) return false;
      sqlite3_sleep(20);
    }
  };
  auto layout = [db]() {
    Stmt v(db, "PRAGMA user_version");
    return v && v.step() == SQLITE_ROW ? static_cast<int>(v.int64(0)) : -1;
  };
  auto failOpen = [&](bool rollback) -> Expected<bool> {
    Error e = c.error("The search index could not be opened");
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
    if (version != kLayout && version != kLayoutWithoutLog && version != kPreviousLayout)
      return unknownLayout(version);
  }
  if (access == Access::Write || version == kPreviousLayout || version == kLayoutWithoutLog) {
    // Only a file without pages takes the page size; for any other it does nothing.
    if (version == 0 && !exec(kPageSize)) return failOpen(false);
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
      if (!exec(kSchema)) return failOpen(true);
      version = kLayoutWithoutLog;
    }
    if (version == kLayoutWithoutLog) {
      if (!exec(kLogSchema) || !exec(("PRAGMA user_version = " + std::to_string(kLayout)).c_str()))
        return failOpen(true);
    } else if (version != kLayout) {
      exec("ROLLBACK");
      return unknownLayout(version);
    }
    if (!exec("COMMIT")) return failOpen(true);
    c.writable = true;
  }
  // Queries run on the in-memory index and a bulk insert appends: neither connection
  // needs a large page cache.
  if (!exec(kCacheSize) || !exec("PRAGMA temp_store=MEMORY")) return failOpen(false);

  auto s = std::make_unique<Statements>();
  s->begin = Stmt(db, "BEGIN IMMEDIATE");
  s->commit = Stmt(db, "COMMIT");
  s->rollback = Stmt(db, "ROLLBACK");
  // A replaced item keeps its row, and so its place in the order of hits.
  s->upsertItem = Stmt(db,
                       "INSERT INTO items(indexId, uid, domain, expiration, contentType, attrs) "
                       "VALUES(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(indexId, uid) DO UPDATE SET "
                       "domain = excluded.domain, expiration = excluded.expiration, "
                       "contentType = excluded.contentType, attrs = excluded.attrs");
  s->findItem = Stmt(db, "SELECT id FROM items WHERE indexId = ?1 AND uid = ?2");
  // The domain itself and every domain below it: [D + ".", D + "/") holds exactly the
  // texts that begin with D followed by ".". The outer range [D, D + "/") holds both and
  // lets the lookup seek on the domain index instead of reading every row of the index.
  // The rows are found first and deleted only when there are any: a DELETE that returns
  // its rows buffers them in a temporary table each time it runs, which costs more than
  // the lookup, and a domain being filled afresh has no rows to delete.
  // Both read the same rows: the ids found are the ones the change log notes as deleted.
#define QX_DOMAIN_ROWS "WHERE indexId = ?1 AND domain >= ?2 AND domain < ?4 AND (domain = ?2 OR domain >= ?3)"
  s->findDomain = Stmt(db, "SELECT id FROM items " QX_DOMAIN_ROWS);
  s->deleteDomain = Stmt(db, "DELETE FROM items " QX_DOMAIN_ROWS);
#undef QX_DOMAIN_ROWS
  s->deleteAll = Stmt(db, "DELETE FROM items WHERE indexId = ?1 RETURNING id");
  s->findIndex = Stmt(db, "SELECT id FROM indexes WHERE name = ?1");
  s->insertIndex = Stmt(db, "INSERT INTO indexes(name) VALUES(?1)");
  s->upsertState = Stmt(db,
                        "INSERT INTO clientStates(indexName, state) VALUES(?1, ?2) "
                        "ON CONFLICT(indexName) DO UPDATE SET state = excluded.state");
  s->selectState = Stmt(db, "SELECT state FROM clientStates WHERE indexName = ?1");
  s->bumpGeneration = Stmt(db, "UPDATE generation SET value = value + 1");
  s->selectGeneration = Stmt(db, "SELECT value FROM generation");
  s->selectLog = Stmt(db, "SELECT g.value, l.start, l.databaseId FROM generation g, changeLog l");
  s->logChange = Stmt(db, "INSERT INTO changes(generation, item) VALUES(?1, ?2)");
  s->countEntries = Stmt(db, "UPDATE changeLog SET entries = entries + ?1 RETURNING entries");
  s->clearLog = Stmt(db, "DELETE FROM changes");
  s->restartLog = Stmt(db, "UPDATE changeLog SET start = ?1, entries = 0");
  s->logCut = Stmt(db, "SELECT generation FROM changes ORDER BY generation DESC LIMIT 1 OFFSET ?1");
  s->trimLog = Stmt(db, "DELETE FROM changes WHERE generation <= ?1");
  s->setLogStart = Stmt(db, "UPDATE changeLog SET start = ?1, entries = (SELECT count(*) FROM changes)");
  s->changedItems = Stmt(db, "SELECT DISTINCT item FROM changes WHERE generation > ?1 ORDER BY item");
  s->itemAttrs = Stmt(db, "SELECT attrs FROM items WHERE id = ?1");
  s->fetchItem = Stmt(db, "SELECT id, uid, domain, expiration, contentType, attrs FROM items WHERE id = ?1");
  s->scanItems = Stmt(db, "SELECT id, uid, domain, expiration, contentType, attrs FROM items ORDER BY id");
  for (Stmt* p :
       {&s->begin,        &s->commit,         &s->rollback,         &s->upsertItem,  &s->findItem,
        &s->findDomain,   &s->deleteDomain,   &s->deleteAll,        &s->findIndex,   &s->insertIndex,
        &s->upsertState,  &s->selectState,    &s->bumpGeneration,   &s->selectGeneration,
        &s->selectLog,    &s->logChange,      &s->countEntries,     &s->clearLog,    &s->restartLog,
        &s->logCut,       &s->trimLog,        &s->setLogStart,      &s->changedItems,
        &s->itemAttrs,    &s->fetchItem,      &s->scanItems}) {
    if (!*p) {
      return c.error("The search index could not be prepared");
    }
  }
  c.st = std::move(s);
  return true;
}

Expected<int64_t> SearchStore::indexId(const std::string& name) {
  // Only called inside a write transaction.
  Statements& s = *writer_.st;
  s.findIndex.reset().bind(1, name);
  int rc = s.findIndex.step();
  int64_t id = rc == SQLITE_ROW ? s.findIndex.int64(0) : 0;
  s.findIndex.reset();
  if (rc == SQLITE_ROW) return id;
  if (rc != SQLITE_DONE) return writeError("The search index could not be read");
  s.insertIndex.reset().bind(1, name);
  rc = s.insertIndex.step();
  s.insertIndex.reset();
  if (rc != SQLITE_DONE) return writeError("The index could not be stored");
  return sqlite3_last_insert_rowid(writer_.db);
}

EncodedItem encodedItem(const QxSearchableItem& item) {
  return {item.uniqueIdentifier, item.domainIdentifier, item.expirationDate, item.attributeSet.contentType,
          encodeAttributes(item.attributeSet)};
}

Expected<int64_t> SearchStore::indexItem(int64_t indexId, const EncodedItem& row) {
  // The row outlives the step and the reset after it: its texts are bound in place.
  Stmt& st = writer_.st->upsertItem;
  st.reset().bind(1, indexId).bindStaticText(2, row.uniqueIdentifier);
  if (row.domain) st.bindStaticText(3, *row.domain);
  else st.bindNull(3);
  if (row.expiration) st.bind(4, toSeconds(*row.expiration));
  else st.bindNull(4);
  st.bindStaticText(5, row.contentType).bindStatic(6, row.record);
  int64_t lastInserted = sqlite3_last_insert_rowid(writer_.db);
  int rc = st.step();
  st.reset();
  if (rc != SQLITE_DONE) return writeError("The item could not be stored");
  // A new row tells its id; a replaced one is looked up (rarer, and cheaper than
  // having every upsert return its row).
  if (int64_t inserted = sqlite3_last_insert_rowid(writer_.db); inserted != lastInserted) return inserted;
  Stmt& find = writer_.st->findItem;
  find.reset().bind(1, indexId).bind(2, row.uniqueIdentifier);
  rc = find.step();
  int64_t id = rc == SQLITE_ROW ? find.int64(0) : 0;
  find.reset();
  if (rc != SQLITE_ROW) return writeError("The item could not be stored");
  return id;
}

OptionalError SearchStore::step(Stmt& st, std::string_view what) {
  int rc = st.step();
  st.reset();
  if (rc != SQLITE_DONE) return writeError(what);
  return std::nullopt;
}

OptionalError SearchStore::beginWrite() {
  Statements& s = *writer_.st;
  if (s.begin.reset().step() != SQLITE_DONE) {
    Error e = writeError("The search index is busy");
    s.begin.reset();
    return e;
  }
  s.begin.reset();
  tx_ = Write{};
  int rc = s.selectGeneration.reset().step();
  if (rc == SQLITE_ROW) tx_->generation = s.selectGeneration.int64(0) + 1;
  s.selectGeneration.reset();
  if (rc != SQLITE_ROW) return rollbackWrite(writeError("The search index could not be read"));
  return std::nullopt;
}

Error SearchStore::rollbackWrite(Error e) {
  writer_.st->rollback.reset().step();
  writer_.st->rollback.reset();
  tx_.reset();
  return e;
}

void SearchStore::noteChanged(int64_t id) {
  Write& w = *tx_;
  if (w.logFull) return;
  if (w.changed.size() >= static_cast<size_t>(kLogLimit)) {
    // Too many for the log: it starts afresh with this generation.
    w.logFull = true;
    w.changed = {};
    return;
  }
  w.changed.push_back(id);
}

OptionalError SearchStore::writeOperation(const std::string& indexName, const IndexOperation& op) {
  Statements& s = *writer_.st;
  if (!tx_->indexId) {
    auto id = indexId(indexName);
    if (!id) return id.error();
    tx_->indexId = *id;
  }
  int64_t indexId = *tx_->indexId;
  // Steps a statement that returns the ids of the rows it changed.
  auto changing = [&](Stmt& st, std::string_view what) -> OptionalError {
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) noteChanged(st.int64(0));
    st.reset();
    if (rc != SQLITE_DONE) return writeError(what);
    return std::nullopt;
  };
  switch (op.kind) {
    case IndexOperation::Kind::Index:
      for (const QxSearchableItem& item : op.items) {
        auto id = indexItem(indexId, encodedItem(item));
        if (!id) return id.error();
        noteChanged(*id);
      }
      for (const EncodedItem& row : op.rows) {
        auto id = indexItem(indexId, row);
        if (!id) return id.error();
        noteChanged(*id);
      }
      break;
    case IndexOperation::Kind::DeleteDomains:
      for (const std::string& d : op.domains) {
        std::string below = d + ".", after = d + "/";
        s.findDomain.reset().bind(1, indexId).bind(2, d).bind(3, below).bind(4, after);
        bool any = false;
        int rc;
        while ((rc = s.findDomain.step()) == SQLITE_ROW) {
          any = true;
          noteChanged(s.findDomain.int64(0));
        }
        s.findDomain.reset();
        if (rc != SQLITE_DONE) return writeError("The items could not be deleted");
        if (!any) continue;
        s.deleteDomain.reset().bind(1, indexId).bind(2, d).bind(3, below).bind(4, after);
        if (auto e = step(s.deleteDomain, "The items could not be deleted")) return e;
      }
      break;
    case IndexOperation::Kind::DeleteAll:
      s.deleteAll.reset().bind(1, indexId);
      if (auto e = changing(s.deleteAll, "The items could not be deleted")) return e;
      break;
  }
  return std::nullopt;
}

OptionalError SearchStore::logChanges() {
  Statements& s = *writer_.st;
  Write& w = *tx_;
  if (w.logFull) {
    if (auto e = step(s.clearLog.reset(), "The search index could not be written")) return e;
    return step(s.restartLog.reset().bind(1, w.generation), "The search index could not be written");
  }
  if (w.changed.empty()) return std::nullopt;
  for (int64_t id : w.changed)
    if (auto e = step(s.logChange.reset().bind(1, w.generation).bind(2, id),
                      "The search index could not be written"))
      return e;
  Stmt& count = s.countEntries.reset().bind(1, static_cast<int64_t>(w.changed.size()));
  int rc = count.step();
  int64_t entries = rc == SQLITE_ROW ? count.int64(0) : 0;
  if (rc == SQLITE_ROW) rc = count.step();
  count.reset();
  if (rc != SQLITE_DONE) return writeError("The search index could not be written");
  if (entries <= kLogLimit) return std::nullopt;
  // The older half goes, whole generations at a time.
  Stmt& cut = s.logCut.reset().bind(1, kLogLimit / 2);
  rc = cut.step();
  int64_t through = rc == SQLITE_ROW ? cut.int64(0) : w.generation;
  cut.reset();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return writeError("The search index could not be written");
  if (auto e = step(s.trimLog.reset().bind(1, through), "The search index could not be written")) return e;
  return step(s.setLogStart.reset().bind(1, through), "The search index could not be written");
}

OptionalError SearchStore::commitWrite(const std::string& indexName,
                                       const std::optional<Bytes>& clientState) {
  Statements& s = *writer_.st;
  if (clientState) {
    std::string_view bytes(reinterpret_cast<const char*>(clientState->data()), clientState->size());
    s.upsertState.reset().bind(1, indexName).bindBlob(2, bytes);
    if (auto e = step(s.upsertState, "The client state could not be stored")) return rollbackWrite(*e);
  }
  if (auto e = logChanges()) return rollbackWrite(*e);
  if (auto e = step(s.bumpGeneration.reset(), "The search index could not be written"))
    return rollbackWrite(*e);
  if (auto e = step(s.commit.reset(), "The search index could not be written")) return rollbackWrite(*e);
  tx_.reset();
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
  if (auto e = beginWrite()) return e;
  for (const IndexOperation& op : ops)
    if (auto e = writeOperation(indexName, op)) return rollbackWrite(*e);
  return commitWrite(indexName, clientState);
}

void SearchStore::writeInBatch(const void* owner, const std::string& indexName, const IndexOperation& op) {
  if (batchOwner_ == nullptr) {
    batchOwner_ = owner;
    batchWrote_ = false;
    batchError_.reset();
  }
  if (batchError_) return;
  auto attempt = [&]() -> OptionalError {
    if (!tx_) {
      Expected<bool> ready = open(Access::Write);
      if (!ready) return ready.error();
      if (auto e = beginWrite()) return e;
    }
    if (auto e = writeOperation(indexName, op)) return rollbackWrite(*e);
    return std::nullopt;
  };
  OptionalError e = attempt();
  if (e && isDamage(*e)) {
    // The batch's transaction is rolled back already, and the damaged file goes aside.
    // A batch that has written nothing yet goes on into the new file; any other ends
    // with the damage, and its owner may write it again into the new file.
    Error damage = *e;
    e = moveDamagedAside(damage);
    batchError_.reset();  // set when the writing connection let go of the damaged file
    if (!e) e = batchWrote_ ? OptionalError(damage) : attempt();
  }
  if (e) batchError_ = std::move(e);
  else batchWrote_ = true;
}

OptionalError SearchStore::endBatch(const void* owner, const std::string& indexName,
                                    const std::optional<Bytes>& clientState) {
  // A batch that wrote nothing stores its client state alone.
  if (batchOwner_ != owner) return apply(indexName, {}, clientState);
  batchOwner_ = nullptr;
  if (batchError_) return std::exchange(batchError_, std::nullopt);
  if (!tx_) return writeError("The index batch lost its transaction");
  OptionalError e = commitWrite(indexName, clientState);
  if (e && isDamage(*e))
    if (OptionalError moved = moveDamagedAside(*e)) return moved;
  return e;
}

void SearchStore::abandonBatch(const void* owner) {
  if (batchOwner_ != owner) return;
  batchOwner_ = nullptr;
  batchError_.reset();
  if (tx_) rollbackWrite(Error(kIndexErrorDomain, SQLITE_ABORT, "The index batch was abandoned"));
}

void SearchStore::whenFree(const void* owner, runtime::Job job) {
  waiting_.emplace_back(owner, std::move(job));
  if (runningWaiting_) return;  // the loop below takes it
  runningWaiting_ = true;
  // Each time a job ran, look again from the front: it may have ended a batch.
  for (bool ran = true; ran;) {
    ran = false;
    for (size_t i = 0; i < waiting_.size(); ++i) {
      if (batchOwner_ != nullptr && batchOwner_ != waiting_[i].first) continue;
      runtime::Job next = std::move(waiting_[i].second);
      waiting_.erase(waiting_.begin() + static_cast<long>(i));
      next();
      ran = true;
      break;
    }
  }
  runningWaiting_ = false;
}

Expected<std::optional<Bytes>> SearchStore::lastClientState(const std::string& indexName) {
  Expected<bool> ready = open(Access::Read);
  if (!ready) return ready.error();
  if (!*ready) return std::optional<Bytes>();
  Stmt& q = reader_.st->selectState;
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

std::filesystem::path SearchStore::imagePath() const {
  fs::path p = path_;
  p += ".index";
  return p;
}

OptionalError SearchStore::rebuildMirror(uint64_t databaseId, int64_t generation) {
  mirror_.reset();
  auto mirror = std::make_unique<MemoryIndex>();
  Stmt& f = reader_.st->scanItems;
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
  mirror->finish(databaseId, generation);
  mirror_ = std::move(mirror);
  mirrorGeneration_ = generation;
  imageToWrite_ = true;
  return std::nullopt;
}

void SearchStore::mapImage(uint64_t databaseId, int64_t logStart, int64_t generation) {
  std::shared_ptr<const ImageBytes> bytes = mapImageFile(imagePath());
  if (!bytes) return;
  std::shared_ptr<const IndexImage> image = IndexImage::open(std::move(bytes));
  if (!image) {
    log::defaultLog().log(log::Level::Error, "Search index file %{public}s is damaged; it is made again",
                          {imagePath().string()});
    return;
  }
  // Of another database, or older than the log reaches.
  if (image->databaseId() != databaseId || image->generation() < logStart || image->generation() > generation)
    return;
  mirrorGeneration_ = image->generation();
  mirror_ = std::make_unique<MemoryIndex>(std::move(image));
}

Expected<bool> SearchStore::takeChanges(int64_t since) {
  Statements& s = *reader_.st;
  std::vector<int64_t> ids;
  Stmt& c = s.changedItems.reset().bind(1, since);
  int rc;
  while ((rc = c.step()) == SQLITE_ROW) ids.push_back(c.int64(0));
  c.reset();
  if (rc != SQLITE_DONE) return sqliteError("The search index could not be read");
  if (ids.size() > kRebuildAfter) return false;  // cheaper built again
  std::vector<ItemChange> changes;
  changes.reserve(ids.size());
  Stmt& f = s.fetchItem;
  for (int64_t id : ids) {
    ItemChange& change = changes.emplace_back();
    change.id = id;
    rc = f.reset().bind(1, id).step();
    if (rc == SQLITE_ROW) {
      StoredRow& row = change.row.emplace();
      row.id = id;
      row.uniqueIdentifier = f.text(1);
      if (!f.isNull(2)) row.domain.emplace(f.text(2));
      if (!f.isNull(3)) row.expiration = f.real(3);
      row.contentType = f.text(4);
      row.record = f.blob(5);
    }
    f.reset();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return sqliteError("The search index could not be read");
  }
  return mirror_->apply(changes);
}

OptionalError SearchStore::refreshMirror() {
  Statements& s = *reader_.st;
  Stmt& q = s.selectLog.reset();
  int rc = q.step();
  int64_t generation = rc == SQLITE_ROW ? q.int64(0) : 0;
  int64_t logStart = rc == SQLITE_ROW ? q.int64(1) : 0;
  uint64_t databaseId = rc == SQLITE_ROW ? static_cast<uint64_t>(q.int64(2)) : 0;
  q.reset();
  if (rc != SQLITE_ROW) return sqliteError("The search index could not be read");

  if (mirror_ && (mirror_->image()->databaseId() != databaseId || mirrorGeneration_ > generation))
    mirror_.reset();
  if (!mirror_) mapImage(databaseId, logStart, generation);
  if (mirror_ && mirrorGeneration_ == generation) return std::nullopt;
  // Changes since the mirror's generation, while the log reaches back to it.
  if (mirror_ && mirrorGeneration_ >= logStart) {
    auto taken = takeChanges(mirrorGeneration_);
    if (!taken) return taken.error();
    if (*taken && mirror_->drift() <= kRebuildAfter) {
      mirrorGeneration_ = generation;
      return std::nullopt;
    }
  }
  return rebuildMirror(databaseId, generation);
}

void SearchStore::writePendingImage() {
  if (!imageToWrite_ || !mirror_) return;
  imageToWrite_ = false;
  const std::shared_ptr<const IndexImage>& image = mirror_->image();
  if (auto e = writeImageFile(imagePath(), image->bytes())) {
    log::defaultLog().log(log::Level::Error, "%{public}s", {e->localizedDescription});
    return;
  }
  // The mapped file, shared with the other processes that read it, takes the place of
  // the built copy.
  std::shared_ptr<const ImageBytes> mapped = mapImageFile(imagePath());
  if (!mapped || mapped->size() != image->bytes().size() ||
      std::memcmp(mapped->data(), image->bytes().data(), mapped->size()) != 0)
    return;
  if (auto same = IndexImage::open(std::move(mapped))) mirror_->replaceImage(std::move(same));
}

Expected<ItemSet> SearchStore::evaluateTerm(const QueryTerm& term) {
  bool decided = false;
  ItemSet found = mirror_->candidates(term, decided);
  if (decided) return found;
  // The keys narrowed the items down; their stored texts decide.
  Stmt& q = reader_.st->itemAttrs;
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
  return runQuery(queryNode, options, &sink, nullptr);
}

OptionalError SearchStore::queryViews(const QueryNode& queryNode, const QueryOptions& options,
                                      const ViewSink& sink) {
  return runQuery(queryNode, options, nullptr, &sink);
}

OptionalError SearchStore::runQuery(const QueryNode& queryNode, const QueryOptions& options,
                                    const HitSink* hitSink, const ViewSink* viewSink) {
  Expected<bool> present = open(Access::Read);
  if (!present) return present.error();
  if (!*present) return std::nullopt;  // no database: no hits
  Statements& s = *reader_.st;
  // A rebuilt image is written for the next process once the hits are out.
  struct WriteImageAfter {
    SearchStore* store;
    ~WriteImageAfter() { store->writePendingImage(); }
  } writeImageAfter{this};
  // One read transaction, so that the generation, the rows and the texts checked are
  // of the same state of the file.
  if (sqlite3_exec(reader_.db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
    return sqliteError("The search index could not be read");
  struct EndRead {
    sqlite3* db;
    bool open = true;
    void end() {
      if (open) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      open = false;
    }
    ~EndRead() { end(); }
  } endRead{reader_.db};

  if (auto e = refreshMirror()) return e;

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
  if (fromRows && hitSink) {
    const HitSink& sink = *hitSink;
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
  bool checkExpiry = mirror.anyExpired(now);
  if (viewSink) {
    // One batch of views, filled again for each batch: the maker sets every field.
    std::vector<QxHitView> views(batchSize);
    std::vector<size_t> ordinals(batchSize);
    size_t filled = 0;
    bool go = true;
    MemoryIndex::ViewMaker make(mirror, fields);
    matched->forEach([&](size_t ordinal) {
      if (checkExpiry && mirror.expired(ordinal, now)) return true;
      ordinals[filled++] = ordinal;
      if (filled == batchSize) {
        make.fill(ordinals.data(), filled, views.data());
        go = (*viewSink)(views);
        filled = 0;
      }
      return go;
    });
    if (go && filled > 0) {
      make.fill(ordinals.data(), filled, views.data());
      views.resize(filled);
      (*viewSink)(views);
    }
    return std::nullopt;
  }
  const HitSink& sink = *hitSink;
  const MemoryIndex::Hits& ready = mirror.hits(fields);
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
