#include "platform/search/SearchStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <unordered_map>
#include <system_error>

#include "platform/log/Log.h"
#include "platform/search/Folding.h"
#include "platform/search/ItemCodec.h"

namespace platform::search::detail {
namespace {

namespace fs = std::filesystem;

// Folded texts are cut to this many bytes in the term keys. Longer query values are
// narrowed by their first bytes and then checked against the stored text.
constexpr size_t kKeyTextBytes = 32;
constexpr int kBusyTimeoutMs = 10000;
// Past this many, the hit cache starts over rather than grow.
constexpr size_t kMaxCachedHits = 200000;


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
CREATE TABLE IF NOT EXISTS terms(
  key BLOB PRIMARY KEY,
  postings BLOB NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS attributes(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS clientStates(indexName TEXT PRIMARY KEY, state BLOB NOT NULL);
)sql";

double toSeconds(runtime::WallTime t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

runtime::WallTime fromSeconds(double s) {
  // Clamp into what the clock holds.
  double maxSeconds = toSeconds(runtime::WallTime::max());
  if (s > maxSeconds) return runtime::WallTime::max();
  return runtime::WallTime(std::chrono::duration_cast<runtime::WallTime::duration>(
      std::chrono::duration<double>(s)));
}

void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

bool isAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// What a term key stands for in one item's text: the word that opens the text (or,
// under the empty key, a text that opens with no word), a word, a token, the word that
// is the whole text. kEnd marks where words end when a text is cut into pieces.
enum UnitFlag : uint8_t { kWhole = 1, kWord = 2, kToken = 4, kSole = 8, kEnd = 16 };

struct Boundary {
  size_t offset;
  uint8_t flags;
};

std::vector<Boundary> boundaries(std::string_view text, bool withTokens) {
  std::vector<WordSpan> ws = words(text, WordSplit::Words);
  std::vector<Boundary> b;
  b.reserve(ws.size() * 4 + 1);
  b.push_back({0, kWhole});
  for (const WordSpan& w : ws) {
    b.push_back({w.begin, kWord});
    b.push_back({w.end, kEnd});
  }
  if (withTokens) {
    for (const WordSpan& t : tokens(text, ws)) {
      b.push_back({t.begin, kToken});
      b.push_back({t.end, kEnd});
    }
  }
  std::sort(b.begin(), b.end(), [](const Boundary& x, const Boundary& y) { return x.offset < y.offset; });
  std::vector<Boundary> merged;
  merged.reserve(b.size());
  for (const Boundary& x : b) {
    if (!merged.empty() && merged.back().offset == x.offset)
      merged.back().flags |= x.flags;
    else
      merged.push_back(x);
  }
  return merged;
}

// A text cut at every boundary, each piece folded on its own, so that every unit (the
// text from a start, or from a start to an end) is a run of whole pieces.
struct Piece {
  std::string folded;
  uint8_t startFlags = 0;  // the units that begin where this piece begins
  bool endsWord = false;   // a word or token ends where this piece ends
};

std::vector<Piece> foldedPieces(std::string_view text, FoldOptions options, bool withTokens) {
  std::vector<Boundary> b = boundaries(text, withTokens);
  std::vector<Piece> out;
  out.reserve(b.size());
  for (size_t i = 0; i < b.size(); ++i) {
    size_t begin = b[i].offset;
    if (begin >= text.size() && begin != 0) break;
    size_t end = i + 1 < b.size() ? b[i + 1].offset : text.size();
    Piece p;
    p.folded = fold(text.substr(begin, end - begin), options);
    p.startFlags = b[i].flags & (kWhole | kWord | kToken);
    p.endsWord = i + 1 < b.size() && (b[i + 1].flags & kEnd) != 0;
    out.push_back(std::move(p));
  }
  return out;
}

// The term keys of one text: every word and every token, fully folded and cut to
// kKeyTextBytes, marked with what it is in the text.
void addTextKeys(std::string_view attrPrefix, std::string_view text, std::vector<UnitKey>& keys) {
  auto add = [&](std::string_view folded, uint8_t flags) {
    std::string k;
    k.reserve(attrPrefix.size() + std::min(folded.size(), kKeyTextBytes));
    k.append(attrPrefix);
    k.append(truncateUtf8(folded, kKeyTextBytes));
    keys.push_back({std::move(k), flags});
  };
  bool ascii = isAscii(text);
  std::string foldedText = ascii ? fold(text) : std::string();  // ASCII keeps its offsets
  auto folded = [&](const WordSpan& w) {
    return ascii ? foldedText.substr(w.begin, w.end - w.begin) : fold(text.substr(w.begin, w.end - w.begin));
  };
  std::vector<WordSpan> ws = words(text);
  std::vector<WordSpan> ts = tokens(text, ws);
  bool opensWithWord = !ws.empty() && ws[0].begin == 0;
  if (!opensWithWord) add({}, kWhole);
  size_t t = 0;
  for (const WordSpan& w : ws) {
    uint8_t flags = kWord;
    if (w.begin == 0) flags |= kWhole;
    if (w.begin == 0 && w.end == text.size()) flags |= kSole;
    // The tokens of this word; a word that is one token is one key.
    size_t first = t;
    while (t < ts.size() && ts[t].begin < w.end) ++t;
    if (t - first == 1 && ts[first] == w) {
      add(folded(w), flags | kToken);
      continue;
    }
    add(folded(w), flags);
    for (size_t k = first; k < t; ++k) add(folded(ts[k]), kToken);
  }
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The exact meaning of a term over one stored text.
bool textMatches(std::string_view text, const QueryTerm& term) {
  FoldOptions options{term.caseInsensitive, term.diacriticInsensitive};
  std::string value = fold(term.value, options);
  std::vector<Piece> pieces = foldedPieces(text, options, term.tokenized);
  if (!term.wordBased) {
    std::string whole;
    for (const Piece& p : pieces) whole += p.folded;
    return term.prefix ? startsWith(whole, value) : whole == value;
  }
  uint8_t starts = kWord | (term.tokenized ? kToken : 0);
  for (size_t i = 0; i < pieces.size(); ++i) {
    if ((pieces[i].startFlags & starts) == 0) continue;
    std::string acc;
    for (size_t k = i; k < pieces.size(); ++k) {
      acc += pieces[k].folded;
      if (term.prefix) {
        if (acc.size() >= value.size()) break;
      } else {
        if (pieces[k].endsWord && acc == value) return true;
        if (acc.size() >= value.size() && !startsWith(value, acc)) break;
      }
    }
    if (term.prefix && startsWith(acc, value)) return true;
  }
  return false;
}

// A key's postings: the items whose texts hold it, ascending, each with its flags, as
// varint((id - previous id) << 5 | flags).
using Posting = std::pair<int64_t, uint8_t>;

void decodePostings(std::string_view blob, std::vector<Posting>& out) {
  size_t pos = 0;
  int64_t id = 0;
  while (pos < blob.size()) {
    uint64_t v = 0;
    int shift = 0;
    while (pos < blob.size() && shift < 64) {
      uint8_t b = static_cast<uint8_t>(blob[pos++]);
      v |= uint64_t(b & 0x7F) << shift;
      shift += 7;
      if ((b & 0x80) == 0) break;
    }
    id += static_cast<int64_t>(v >> 5);
    out.emplace_back(id, static_cast<uint8_t>(v & 0x1F));
  }
}

std::string encodePostings(const std::vector<Posting>& postings) {
  std::string out;
  out.reserve(postings.size() * 2);
  int64_t previous = 0;
  for (const auto& [id, flags] : postings) {
    putVarint(out, (static_cast<uint64_t>(id - previous) << 5) | flags);
    previous = id;
  }
  return out;
}

}  // namespace

struct SearchStore::Statements {
  Stmt begin, commit, rollback;
  Stmt insertItem, findItem, updateItem, deleteItem;
  Stmt selectPostings, putPostings, deletePostings;
  Stmt selectDomain, selectAll;
  Stmt upsertState, selectState;
  Stmt findAttribute, insertAttribute, findIndex, insertIndex;
  Stmt scanRange, scanEqual, itemAttrs, fetchItem, scanItems, maxItem, dataVersion;
  std::map<std::string, int64_t> attributeIds;  // ids never change once given
};

// Postings changes of the open transaction. Keys are interned, and each key's
// postings are read and written once (in key order) when the transaction ends or
// before a deletion reads the table.
struct SearchStore::Pending {
  struct Entry {
    uint32_t key;  // index into the interned keys
    uint8_t flags;
    bool remove;
    int64_t item;
  };
  std::string arena;                                  // the interned keys, back to back
  std::vector<std::pair<uint32_t, uint32_t>> spans;   // offset and length of each key
  std::vector<uint64_t> hashes;                       // of each key
  std::vector<uint32_t> slots;                        // open addressing: key index + 1, or 0
  std::vector<Entry> entries;

  std::string_view key(uint32_t k) const {
    return std::string_view(arena).substr(spans[k].first, spans[k].second);
  }

  static uint64_t hash(std::string_view s) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
  }

  uint32_t intern(std::string_view k) {
    if (slots.size() < 2 * (spans.size() + 1)) grow();
    uint64_t h = hash(k);
    size_t mask = slots.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      uint32_t slot = slots[i];
      if (slot == 0) {
        uint32_t index = static_cast<uint32_t>(spans.size());
        spans.emplace_back(static_cast<uint32_t>(arena.size()), static_cast<uint32_t>(k.size()));
        arena.append(k);
        hashes.push_back(h);
        slots[i] = index + 1;
        return index;
      }
      if (hashes[slot - 1] == h && key(slot - 1) == k) return slot - 1;
    }
  }

  void grow() {
    std::vector<uint32_t> bigger(std::max<size_t>(1024, slots.size() * 2), 0);
    size_t mask = bigger.size() - 1;
    for (uint32_t k = 0; k < spans.size(); ++k) {
      size_t i = hashes[k] & mask;
      while (bigger[i] != 0) i = (i + 1) & mask;
      bigger[i] = k + 1;
    }
    slots.swap(bigger);
  }

  void add(std::string_view k, int64_t item, uint8_t flags, bool remove) {
    entries.push_back({intern(k), flags, remove, item});
  }

  size_t keyCount() const { return spans.size(); }
  bool empty() const { return entries.empty(); }
  void clear() {
    arena.clear();
    spans.clear();
    hashes.clear();
    slots.clear();
    entries.clear();
  }
};

// Hits as queries hand them out, by item id, for one list of fetched attributes and
// one reader. Emptied whenever the database changes (a commit of this store, or of any
// other connection as "PRAGMA data_version" tells), so it never serves stale items.
struct SearchStore::HitCache {
  struct Entry {
    std::optional<double> expiration;
    QxSearchableItem item;
  };
  int64_t dataVersion = -1;
  uint64_t generation = 0;
  std::vector<std::string> fetch;
  std::vector<std::string> languages;
  std::unordered_map<int64_t, Entry> entries;
};

SearchStore::SearchStore(fs::path path) : path_(std::move(path)) {
  if (path_.empty()) {
    openError_ = Error(kIndexErrorDomain, SQLITE_CANTOPEN,
                       "The application identifier cannot name a search index database");
    log::defaultLog().log(log::Level::Error, "%{public}s", {openError_->localizedDescription});
    return;
  }
  if (openAndPrepare()) return;
  // A damaged or foreign file: keep it for a post-mortem and start over.
  if (openError_ && (openError_->code == SQLITE_NOTADB || openError_->code == SQLITE_CORRUPT)) {
    log::defaultLog().log(log::Level::Error,
                          "Search index database %{public}s is damaged (%{public}s); moving it "
                          "aside and starting a new one",
                          {path_.string(), openError_->localizedDescription});
    std::error_code ec;
    fs::path aside = path_;
    aside += ".corrupt";
    fs::rename(path_, aside, ec);
    for (const char* suffix : {"-wal", "-shm"}) {
      fs::path side = path_;
      side += suffix;
      fs::remove(side, ec);
    }
    if (openAndPrepare()) return;
  }
  log::defaultLog().log(log::Level::Error, "Search index database %{public}s cannot be used: %{public}s",
                        {path_.string(), openError_ ? openError_->localizedDescription : std::string()});
}

SearchStore::~SearchStore() {
  st_.reset();
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Error SearchStore::sqliteError(std::string_view what) const {
  int code = db_ != nullptr ? sqlite3_extended_errcode(db_) : SQLITE_CANTOPEN;
  std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : "the database could not be opened";
  return Error(kIndexErrorDomain, code & 0xFF, std::string(what) + ": " + message);
}

bool SearchStore::openAndPrepare() {
  st_.reset();
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  openError_.reset();
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  int rc = sqlite3_open_v2(path_.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    openError_ = sqliteError("The search index could not be opened");
    return false;
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  // While another process sets the file up (its journal mode, a WAL recovery), some
  // steps answer "busy" without waiting; they are tried again for the busy timeout.
  auto exec = [this](const char* sql) {
    for (int waited = 0;; waited += 20) {
      int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) return true;
      int primary = rc & 0xFF;
      if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || waited >= kBusyTimeoutMs)
        return false;
      sqlite3_sleep(20);
    }
  };
  auto failOpen = [&](bool rollback) {
    openError_ = sqliteError("The search index could not be opened");
    if (rollback) exec("ROLLBACK");
    return false;
  };
  // Reading the file's header and schema is what notices a file that is not a
  // database.
  if (!exec("PRAGMA journal_mode=WAL") || !exec("PRAGMA synchronous=NORMAL") ||
      !exec("PRAGMA cache_size=-65536") || !exec("PRAGMA temp_store=MEMORY") ||
      !exec("BEGIN IMMEDIATE"))
    return failOpen(false);
  int version = -1;
  {
    Stmt v(db_, "PRAGMA user_version");
    if (v && v.step() == SQLITE_ROW) version = static_cast<int>(v.int64(0));
  }
  if (version == -1) return failOpen(true);
  if (version == 0) {
    if (!exec(kSchema) || !exec("PRAGMA user_version = 4")) return failOpen(true);
  } else if (version != 4) {
    exec("ROLLBACK");
    openError_ = Error(kIndexErrorDomain, SQLITE_CORRUPT,
                       "The search index has an unknown layout (version " +
                           std::to_string(version) + ")");
    return false;
  }
  if (!exec("COMMIT")) return failOpen(true);

  auto s = std::make_unique<Statements>();
  s->begin = Stmt(db_, "BEGIN IMMEDIATE");
  s->commit = Stmt(db_, "COMMIT");
  s->rollback = Stmt(db_, "ROLLBACK");
  s->insertItem = Stmt(db_,
                       "INSERT INTO items(indexId, uid, domain, expiration, contentType, attrs) "
                       "VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
  s->findItem = Stmt(db_, "SELECT id, attrs FROM items WHERE indexId = ?1 AND uid = ?2");
  s->updateItem = Stmt(db_,
                       "UPDATE items SET domain = ?2, expiration = ?3, contentType = ?4, "
                       "attrs = ?5 WHERE id = ?1");
  s->deleteItem = Stmt(db_, "DELETE FROM items WHERE id = ?1");
  s->selectPostings = Stmt(db_, "SELECT postings FROM terms WHERE key = ?1");
  s->putPostings = Stmt(db_, "INSERT OR REPLACE INTO terms(key, postings) VALUES(?1, ?2)");
  s->deletePostings = Stmt(db_, "DELETE FROM terms WHERE key = ?1");
  // The domain itself and every domain below it: [D + ".", D + "/") holds exactly the
  // texts that begin with D followed by ".".
  s->selectDomain = Stmt(db_,
                         "SELECT id, attrs FROM items WHERE indexId = ?1 AND "
                         "(domain = ?2 OR (domain >= ?3 AND domain < ?4))");
  s->selectAll = Stmt(db_, "SELECT id, attrs FROM items WHERE indexId = ?1");
  s->findIndex = Stmt(db_, "SELECT id FROM indexes WHERE name = ?1");
  s->insertIndex = Stmt(db_, "INSERT INTO indexes(name) VALUES(?1)");
  s->upsertState = Stmt(db_,
                        "INSERT INTO clientStates(indexName, state) VALUES(?1, ?2) "
                        "ON CONFLICT(indexName) DO UPDATE SET state = excluded.state");
  s->selectState = Stmt(db_, "SELECT state FROM clientStates WHERE indexName = ?1");
  s->findAttribute = Stmt(db_, "SELECT id FROM attributes WHERE name = ?1");
  s->insertAttribute = Stmt(db_, "INSERT INTO attributes(name) VALUES(?1)");
  s->scanRange = Stmt(db_, "SELECT postings FROM terms WHERE key >= ?1 AND key < ?2");
  s->scanEqual = Stmt(db_, "SELECT postings FROM terms WHERE key = ?1");
  s->itemAttrs = Stmt(db_, "SELECT attrs FROM items WHERE id = ?1");
  s->fetchItem = Stmt(db_,
                      "SELECT id, uid, domain, expiration, contentType, attrs FROM items WHERE id = ?1");
  s->scanItems = Stmt(db_,
                      "SELECT id, uid, domain, expiration, contentType, attrs FROM items ORDER BY id");
  s->maxItem = Stmt(db_, "SELECT max(id) FROM items");
  s->dataVersion = Stmt(db_, "PRAGMA data_version");
  for (Stmt* p : {&s->begin, &s->commit, &s->rollback, &s->insertItem, &s->findItem,
                  &s->updateItem, &s->deleteItem, &s->selectPostings, &s->putPostings,
                  &s->deletePostings,
                  &s->selectDomain, &s->selectAll, &s->upsertState, &s->selectState,
                  &s->findAttribute, &s->insertAttribute, &s->findIndex, &s->insertIndex,
                  &s->scanRange, &s->scanEqual,
                  &s->itemAttrs, &s->fetchItem, &s->scanItems, &s->maxItem, &s->dataVersion}) {
    if (!*p) {
      openError_ = sqliteError("The search index could not be prepared");
      return false;
    }
  }
  st_ = std::move(s);
  pending_ = std::make_unique<Pending>();
  return true;
}

OptionalError SearchStore::openError() const {
  if (st_) return std::nullopt;
  return openError_ ? *openError_
                    : Error(kIndexErrorDomain, SQLITE_CANTOPEN, "The search index is not open");
}

Expected<int64_t> SearchStore::attributeId(const std::string& name, bool create) {
  Statements& s = *st_;
  if (auto found = s.attributeIds.find(name); found != s.attributeIds.end()) return found->second;
  if (auto found = pendingAttributes_.find(name); found != pendingAttributes_.end())
    return found->second;
  s.findAttribute.reset().bind(1, name);
  int rc = s.findAttribute.step();
  int64_t id = rc == SQLITE_ROW ? s.findAttribute.int64(0) : 0;
  s.findAttribute.reset();
  if (rc == SQLITE_ROW) {
    // Committed by someone: ids never change once given.
    if (!create) s.attributeIds[name] = id;
    else pendingAttributes_[name] = id;
    return id;
  }
  if (rc != SQLITE_DONE) return sqliteError("The search index could not be read");
  if (!create) return int64_t(0);
  s.insertAttribute.reset().bind(1, name);
  if (s.insertAttribute.step() != SQLITE_DONE) {
    Error e = sqliteError("The item's attribute could not be stored");
    s.insertAttribute.reset();
    return e;
  }
  s.insertAttribute.reset();
  id = sqlite3_last_insert_rowid(db_);
  // Known for good only once the transaction commits.
  pendingAttributes_[name] = id;
  return id;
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

OptionalError SearchStore::flushPending() {
  Pending& p = *pending_;
  if (p.empty()) return std::nullopt;
  // Keys in byte order; entries grouped by key, keeping the order they came in (a
  // replaced item's removal stays before its addition).
  std::vector<uint32_t> order(p.keyCount());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&p](uint32_t a, uint32_t b) { return p.key(a) < p.key(b); });
  std::vector<uint32_t> start(p.keyCount() + 1, 0);
  for (const Pending::Entry& e : p.entries) ++start[e.key + 1];
  for (size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
  std::vector<const Pending::Entry*> grouped(p.entries.size());
  {
    std::vector<uint32_t> next(start.begin(), start.end() - 1);
    for (const Pending::Entry& e : p.entries) grouped[next[e.key]++] = &e;
  }
  Statements& s = *st_;
  std::vector<Posting> postings, added, merged;
  std::vector<int64_t> gone;
  auto fail = [&](Stmt& st, std::string_view what) {
    Error e = sqliteError(what);
    st.reset();
    p.clear();
    return e;
  };
  for (uint32_t k : order) {
    std::string_view key = p.key(k);
    added.clear();
    gone.clear();
    for (uint32_t g = start[k]; g < start[k + 1]; ++g) {
      const Pending::Entry& e = *grouped[g];
      if (e.remove)
        gone.push_back(e.item);
      else
        added.emplace_back(e.item, e.flags);
    }
    std::sort(gone.begin(), gone.end());
    std::stable_sort(added.begin(), added.end(),
                     [](const Posting& a, const Posting& b) { return a.first < b.first; });

    postings.clear();
    s.selectPostings.reset().bindStatic(1, key);
    int rc = s.selectPostings.step();
    if (rc == SQLITE_ROW) decodePostings(s.selectPostings.blob(0), postings);
    else if (rc != SQLITE_DONE) return fail(s.selectPostings, "The search index could not be read");
    s.selectPostings.reset();

    if (!gone.empty())
      std::erase_if(postings, [&](const Posting& x) {
        return std::binary_search(gone.begin(), gone.end(), x.first);
      });
    if (!added.empty()) {
      merged.clear();
      merged.reserve(postings.size() + added.size());
      std::merge(postings.begin(), postings.end(), added.begin(), added.end(),
                 std::back_inserter(merged));
      // One entry per item, with the flags of all its mentions.
      postings.clear();
      for (const Posting& x : merged) {
        if (!postings.empty() && postings.back().first == x.first)
          postings.back().second |= x.second;
        else
          postings.push_back(x);
      }
    }
    if (postings.empty()) {
      s.deletePostings.reset().bindStatic(1, key);
      if (s.deletePostings.step() != SQLITE_DONE)
        return fail(s.deletePostings, "The items could not be deleted");
      s.deletePostings.reset();
    } else {
      std::string blob = encodePostings(postings);
      s.putPostings.reset().bindStatic(1, key).bindStatic(2, blob);
      if (s.putPostings.step() != SQLITE_DONE)
        return fail(s.putPostings, "The item's terms could not be stored");
      s.putPostings.reset();
    }
  }
  p.clear();
  return std::nullopt;
}

OptionalError SearchStore::removeTermsOf(int64_t id, std::string_view attrsBlob) {
  DecodeOptions all;
  all.all = true;
  QxSearchableItemAttributeSet attributes;
  decodeAttributes(attrsBlob, all, attributes);
  auto keys = termKeys(attributes, false);
  if (!keys) return keys.error();
  for (const UnitKey& k : *keys) pending_->add(k.key, id, 0, true);
  return std::nullopt;
}

template <class Select>
OptionalError SearchStore::deleteSelected(Select& select) {
  // Terms still waiting for the end of the transaction must be in the table first.
  if (auto e = flushPending()) {
    select.reset();
    return e;
  }
  std::vector<std::pair<int64_t, std::string>> doomed;
  int rc;
  while ((rc = select.step()) == SQLITE_ROW)
    doomed.emplace_back(select.int64(0), std::string(select.blob(1)));
  select.reset();
  if (rc != SQLITE_DONE) return sqliteError("The items could not be deleted");
  Stmt& del = st_->deleteItem;
  for (const auto& [id, attrs] : doomed) {
    if (auto e = removeTermsOf(id, attrs)) return e;
    del.reset().bind(1, id);
    if (del.step() != SQLITE_DONE) {
      Error e = sqliteError("The items could not be deleted");
      del.reset();
      return e;
    }
  }
  del.reset();
  return std::nullopt;
}

Expected<std::vector<UnitKey>> SearchStore::termKeys(const QxSearchableItemAttributeSet& a, bool create) {
  std::vector<UnitKey> keys;
  std::string lastAttr, prefix;
  OptionalError failure;
  bool skip = false;
  forEachSearchableText(a, [&](const std::string& attr, const std::string& text) {
    if (failure) return;
    if (prefix.empty() || attr != lastAttr) {
      auto id = attributeId(attr, create);
      if (!id) {
        failure = id.error();
        return;
      }
      skip = *id == 0;  // never stored, so no keys to find
      prefix.clear();
      putVarint(prefix, static_cast<uint64_t>(*id));
      lastAttr = attr;
    }
    if (!skip) addTextKeys(prefix, text, keys);
  });
  if (failure) return *failure;
  std::sort(keys.begin(), keys.end(), [](const UnitKey& x, const UnitKey& y) { return x.key < y.key; });
  std::vector<UnitKey> merged;
  merged.reserve(keys.size());
  for (UnitKey& k : keys) {
    if (!merged.empty() && merged.back().key == k.key)
      merged.back().flags |= k.flags;
    else
      merged.push_back(std::move(k));
  }
  return merged;
}

OptionalError SearchStore::indexItem(int64_t indexId, const QxSearchableItem& item) {
  Statements& s = *st_;
  const QxSearchableItemAttributeSet& a = item.attributeSet;
  std::string attrs = encodeAttributes(a);
  auto keys = termKeys(a, true);
  if (!keys) return keys.error();

  auto bindCommon = [&](Stmt& st, int domainCol) {
    if (item.domainIdentifier)
      st.bind(domainCol, *item.domainIdentifier);
    else
      st.bindNull(domainCol);
    if (item.expirationDate)
      st.bind(domainCol + 1, toSeconds(*item.expirationDate));
    else
      st.bindNull(domainCol + 1);
    st.bind(domainCol + 2, a.contentType);
    st.bindStatic(domainCol + 3, attrs);
  };
  s.insertItem.reset().bind(1, indexId).bind(2, item.uniqueIdentifier);
  bindCommon(s.insertItem, 3);
  int rc = s.insertItem.step();
  s.insertItem.reset();
  int64_t id = 0;
  if (rc == SQLITE_DONE) {
    id = sqlite3_last_insert_rowid(db_);
  } else if ((rc & 0xFF) == SQLITE_CONSTRAINT) {
    // Replace the stored item with this identifier, keeping its place.
    if (auto e = flushPending()) return e;
    s.findItem.reset().bind(1, indexId).bind(2, item.uniqueIdentifier);
    if (s.findItem.step() != SQLITE_ROW) {
      s.findItem.reset();
      return sqliteError("The item could not be replaced");
    }
    id = s.findItem.int64(0);
    std::string oldAttrs(s.findItem.blob(1));
    s.findItem.reset();
    if (auto e = removeTermsOf(id, oldAttrs)) return e;
    s.updateItem.reset().bind(1, id);
    bindCommon(s.updateItem, 2);
    rc = s.updateItem.step();
    s.updateItem.reset();
    if (rc != SQLITE_DONE) return sqliteError("The item could not be replaced");
  } else {
    return sqliteError("The item could not be stored");
  }

  for (const UnitKey& k : *keys) pending_->add(k.key, id, k.flags, false);
  return std::nullopt;
}

OptionalError SearchStore::apply(const std::string& indexName,
                                 const std::vector<IndexOperation>& ops,
                                 const std::optional<Bytes>& clientState) {
  if (auto e = openError()) return e;
  Statements& s = *st_;
  pendingAttributes_.clear();
  pending_->clear();
  if (s.begin.reset().step() != SQLITE_DONE) {
    Error e = sqliteError("The search index is busy");
    s.begin.reset();
    return e;
  }
  s.begin.reset();
  auto fail = [&](Error e) -> OptionalError {
    s.rollback.reset().step();
    s.rollback.reset();
    pendingAttributes_.clear();
    pending_->clear();
    return e;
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
          s.selectDomain.reset().bind(1, indexId).bind(2, d).bind(3, d + ".").bind(4, d + "/");
          if (auto e = deleteSelected(s.selectDomain)) return fail(*e);
        }
        break;
      case IndexOperation::Kind::DeleteAll:
        s.selectAll.reset().bind(1, indexId);
        if (auto e = deleteSelected(s.selectAll)) return fail(*e);
        break;
    }
  }
  if (auto e = flushPending()) return fail(*e);
  if (clientState) {
    std::string_view bytes(reinterpret_cast<const char*>(clientState->data()), clientState->size());
    s.upsertState.reset().bind(1, indexName).bindBlob(2, bytes);
    int rc = s.upsertState.step();
    s.upsertState.reset();
    if (rc != SQLITE_DONE) return fail(sqliteError("The client state could not be stored"));
  }
  int rc = s.commit.reset().step();
  if (rc != SQLITE_DONE) {
    Error e = sqliteError("The search index could not be written");
    s.commit.reset();
    return fail(e);
  }
  s.commit.reset();
  ++writeGeneration_;
  for (auto& [name, id] : pendingAttributes_) s.attributeIds[name] = id;
  pendingAttributes_.clear();
  return std::nullopt;
}

Expected<std::optional<Bytes>> SearchStore::lastClientState(const std::string& indexName) {
  if (auto e = openError()) return *e;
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

Expected<std::vector<int64_t>> SearchStore::evaluateTerm(const QueryTerm& term) {
  Statements& s = *st_;
  std::vector<int64_t> ids;
  auto attrId = attributeId(term.attribute, false);
  if (!attrId) return attrId.error();
  if (*attrId == 0) return ids;  // no item has this attribute
  std::string attrPrefix;
  putVarint(attrPrefix, static_cast<uint64_t>(*attrId));

  // Candidates come from the keys of the value's first word (fully folded); the key
  // alone decides when the value is one word that fits in a key and the term folds
  // case and diacritics. Everything else is checked against the stored text.
  std::string value = fold(term.value);
  std::vector<WordSpan> valueWords = words(value);
  if (term.tokenized) valueWords = tokens(value, valueWords);
  uint8_t mask = term.wordBased ? static_cast<uint8_t>(kWord | (term.tokenized ? kToken : 0))
                                : static_cast<uint8_t>(kWhole);
  enum class Lookup { Range, Equal } lookup = Lookup::Range;
  std::string key = attrPrefix;
  bool decides = false;
  if (value.empty()) {
    decides = term.prefix;  // "" begins every unit
  } else if (valueWords.empty() || valueWords[0].begin != 0) {
    // The value opens with no word: only a text that opens with no word can match as
    // a whole; at a word start nothing can, but the check says so.
    if (!term.wordBased) lookup = Lookup::Equal;
  } else {
    std::string_view first = std::string_view(value).substr(0, valueWords[0].end);
    bool single = valueWords.size() == 1 && valueWords[0].end == value.size();
    bool fits = first.size() + 4 <= kKeyTextBytes;
    key += truncateUtf8(first, kKeyTextBytes);
    decides = single && fits && term.caseInsensitive && term.diacriticInsensitive;
    if (!term.prefix && single && fits) {
      lookup = Lookup::Equal;
      if (!term.wordBased) mask = kSole;
    } else if (!term.prefix && !term.wordBased) {
      decides = false;  // the text must also end where the value ends
    }
  }

  Stmt* q;
  if (lookup == Lookup::Range) {
    // 0xFF never occurs in UTF-8, so [key, key + 0xFF) holds exactly the keys that
    // begin with `key`.
    std::string high = key + '\xFF';
    q = &s.scanRange;
    q->reset().bindBlob(1, key).bindBlob(2, high);
  } else {
    q = &s.scanEqual;
    q->reset().bindBlob(1, key);
  }
  // The union of many sorted postings: a bitmap over the item ids is cheaper than
  // sorting them.
  std::vector<uint64_t> bitmap;
  std::vector<Posting> postings;
  int rc;
  while ((rc = q->step()) == SQLITE_ROW) {
    postings.clear();
    decodePostings(q->blob(0), postings);
    for (const auto& [id, flags] : postings) {
      if ((flags & mask) == 0 || id < 0) continue;
      size_t word = static_cast<size_t>(id) >> 6;
      if (word >= bitmap.size()) bitmap.resize(std::max(word + 1, bitmap.size() * 2), 0);
      bitmap[word] |= uint64_t(1) << (id & 63);
    }
  }
  q->reset();
  if (rc != SQLITE_DONE) return sqliteError("The search index could not be read");
  for (size_t w = 0; w < bitmap.size(); ++w)
    for (uint64_t bits = bitmap[w]; bits != 0; bits &= bits - 1)
      ids.push_back(static_cast<int64_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(bits))));
  if (decides) return ids;

  std::vector<int64_t> kept;
  for (int64_t id : ids) {
    s.itemAttrs.reset().bind(1, id);
    if (s.itemAttrs.step() == SQLITE_ROW) {
      bool match = false;
      forEachStoredText(s.itemAttrs.blob(0), term.attribute, [&](const std::string& text) {
        if (!match) match = textMatches(text, term);
      });
      if (match) kept.push_back(id);
    }
  }
  s.itemAttrs.reset();
  return kept;
}

Expected<std::vector<int64_t>> SearchStore::evaluate(const QueryNode& node) {
  if (node.kind == QueryNode::Kind::Term) return evaluateTerm(node.term);
  std::vector<int64_t> acc;
  bool first = true;
  for (const QueryNode& child : node.children) {
    auto part = evaluate(child);
    if (!part) return part;
    if (first) {
      acc = std::move(*part);
      first = false;
      continue;
    }
    std::vector<int64_t> merged;
    if (node.kind == QueryNode::Kind::And)
      std::set_intersection(acc.begin(), acc.end(), part->begin(), part->end(),
                            std::back_inserter(merged));
    else
      std::set_union(acc.begin(), acc.end(), part->begin(), part->end(),
                     std::back_inserter(merged));
    acc = std::move(merged);
    if (node.kind == QueryNode::Kind::And && acc.empty()) break;
  }
  return acc;
}

Expected<std::vector<QxSearchableItem>> SearchStore::query(const QueryNode& queryNode,
                                                           const QueryOptions& options) {
  if (auto e = openError()) return *e;
  Statements& s = *st_;
  // One read transaction, so that every term sees the same state of the file.
  if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
    return sqliteError("The search index could not be read");
  struct EndRead {
    sqlite3* db;
    ~EndRead() { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }
  } endRead{db_};
  auto ids = evaluate(queryNode);
  if (!ids) return ids.error();

  // Read inside the transaction: the version of the snapshot the terms were read from.
  int64_t dataVersion = -1;
  if (s.dataVersion.reset().step() == SQLITE_ROW) dataVersion = s.dataVersion.int64(0);
  s.dataVersion.reset();
  if (!hitCache_) hitCache_ = std::make_unique<HitCache>();
  HitCache& cache = *hitCache_;
  if (dataVersion == -1 || cache.dataVersion != dataVersion || cache.generation != writeGeneration_ ||
      cache.fetch != options.fetch || cache.languages != options.languages ||
      cache.entries.size() > kMaxCachedHits) {
    cache.entries.clear();
    cache.dataVersion = dataVersion;
    cache.generation = writeGeneration_;
    cache.fetch = options.fetch;
    cache.languages = options.languages;
  }

  std::vector<int64_t> missing;
  for (int64_t id : *ids)
    if (cache.entries.find(id) == cache.entries.end()) missing.push_back(id);

  DecodeOptions decode;
  decode.fetch = options.fetch;
  decode.languages = &options.languages;
  auto take = [&](Stmt& f) {
    HitCache::Entry entry{std::nullopt,
                          QxSearchableItem(std::string(f.text(1)),
                                           f.isNull(2) ? std::nullopt : std::optional<std::string>(f.text(2)),
                                           QxSearchableItemAttributeSet(std::string(f.text(4))))};
    if (!f.isNull(3)) {
      entry.expiration = f.real(3);
      entry.item.expirationDate = fromSeconds(f.real(3));
    }
    decodeAttributes(f.blob(5), decode, entry.item.attributeSet);
    cache.entries.emplace(f.int64(0), std::move(entry));
  };

  int rc = SQLITE_DONE;
  if (!missing.empty()) {
    int64_t maxId = 0;
    if (s.maxItem.reset().step() == SQLITE_ROW) maxId = s.maxItem.int64(0);
    s.maxItem.reset();
    if (static_cast<int64_t>(missing.size()) * 4 > maxId) {
      // Many to read: one pass over the items beats a lookup for each.
      Stmt& f = s.scanItems;
      f.reset();
      size_t next = 0;
      while (next < missing.size() && (rc = f.step()) == SQLITE_ROW) {
        int64_t id = f.int64(0);
        while (next < missing.size() && missing[next] < id) ++next;
        if (next < missing.size() && missing[next] == id) {
          take(f);
          ++next;
        }
      }
      if (rc == SQLITE_ROW) rc = SQLITE_DONE;
      f.reset();
    } else {
      Stmt& f = s.fetchItem;
      for (int64_t id : missing) {
        f.reset().bind(1, id);
        rc = f.step();
        if (rc == SQLITE_ROW) take(f);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) break;
        rc = SQLITE_DONE;
      }
      f.reset();
    }
  }
  if (rc != SQLITE_DONE) {
    cache.entries.clear();
    return sqliteError("The search index could not be read");
  }

  double now = toSeconds(options.now);
  std::vector<QxSearchableItem> hits;
  hits.reserve(ids->size());
  for (int64_t id : *ids) {
    auto found = cache.entries.find(id);
    if (found == cache.entries.end()) continue;  // deleted since its terms were read
    if (found->second.expiration && *found->second.expiration <= now) continue;
    hits.push_back(found->second.item);
  }
  return hits;
}

}  // namespace platform::search::detail
