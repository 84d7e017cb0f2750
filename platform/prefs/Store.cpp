/*
 * Serves preference values from property-list files and writes changes back to them. Store maps
 * each path to one shared File, which holds the content last read, the pending changes and the
 * mutex over both. A read runs refresh and then find, where pending beats disk; a change goes into
 * pending and starts a one-shot timer, and save merges pending into a fresh read under a lock
 * file. The store's own mutex covers only the map and the timer; it is never held together with a
 * File's mutex, and new code must keep to that.
 */
#include "platform/prefs/Store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/core/Limits.h"
#include "platform/core/Platform.h"
#include "platform/files/FileLock.h"
#include "platform/files/FileSystem.h"
#include "platform/files/ReadFile.h"
#include "platform/log/Log.h"

namespace platform::prefs {
namespace {

using namespace std::chrono_literals;

// How long after a change its file is written when nobody synchronizes.
constexpr runtime::Duration kSaveDelay = 1s;
// This user's own: new files and the folders made for them are private to the user.
constexpr uint32_t kFileMode = 0600;

// Tells versions of a file apart without reading it. Renaming a new file into place normally
// changes the inode, so a replacement shows even if size and time match.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identityOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005, so two writes within
  // a second can still differ.
  return Identity{st.st_dev, st.st_ino, st.st_size,
                  int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

Error invalidDomain(std::string_view domain) {
  return Error(kErrorDomain, kInvalidDomain,
               "Invalid preference domain name \"" + std::string(domain) + "\"");
}

// The result becomes part of a file name, so only letters, digits, '-', '_' and '.' stay: "my
// host/1" gives "myhost1".
std::string sanitizedHost(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') out += c;
  }
  // Tested after filtering, because dropping characters can bring dots together: "a./.b" turns
  // into "a..b" and is emptied, which makes the caller try its next source.
  if (out.find("..") != std::string::npos) out.clear();
  return out;
}

}  // namespace

// The NUL test matters because a string_view can carry one, while a C path would end there.
bool isValidDomain(std::string_view domain) {
  return !domain.empty() && domain.find('/') == std::string_view::npos &&
         domain.find("..") == std::string_view::npos && domain.find('\0') == std::string_view::npos;
}

// One file: what was last read from disk and this process's changes not yet written.
struct Store::File {
  // Decides what save may do: Missing and Ok are written, Damaged is moved aside first, Unreadable
  // stops the write. In every state but Ok, disk is empty.
  enum class State { Missing, Ok, Damaged, Unreadable };

  // Set when the file is entered in the store, then only read.
  fs::path path;
  // Set by the first file() call for the path; synchronizeAll saves only files that have it.
  bool writable = false;

  runtime::Mutex mutex;
  bool loaded QX_GUARDED_BY(mutex) = false;
  State state QX_GUARDED_BY(mutex) = State::Missing;
  std::optional<Identity> identity QX_GUARDED_BY(mutex);
  std::optional<Identity> loggedBad QX_GUARDED_BY(mutex);  // the damaged version already logged
  std::string readError QX_GUARDED_BY(mutex);
  plist::Dictionary disk QX_GUARDED_BY(mutex);
  // A removal has to stay as an entry until saved; without it the value on disk would show again.
  std::map<std::string, std::optional<plist::Value>, std::less<>> pending QX_GUARDED_BY(mutex);  // none: removed

  // Re-reads the file when forced, when never read, or when it changed on disk.
  void refresh(bool force) QX_REQUIRES(mutex) {
    // Taken before reading: if the file changes in between, the older identity is kept and the
    // next refresh reads again.
    std::optional<Identity> now = identityOf(path);
    // Two absent identities compare equal, so a file known to be missing costs one stat and no
    // read.
    if (loaded && !force && now == identity) return;
    loaded = true;
    identity = now;
    disk.clear();
    readError.clear();
    if (!now) {
      state = State::Missing;
      return;
    }
    auto v = plist::readFile(path, limits().propertyListBytes);
    if (v.ok() && v->dictionary() != nullptr) {
      state = State::Ok;
      disk = std::move(*v->dictionary());
      return;
    }
    // The file vanished between stat and read. Without an identity, the next failed stat counts as
    // no change.
    if (!v.ok() && v.error().code == plist::kNotFound) {
      state = State::Missing;
      identity.reset();
      return;
    }
    // The content was not obtained and may be good, so it must not be replaced. In the other
    // branch it was read but is no usable dictionary, and save may move it aside.
    if (!v.ok() && (v.error().code == plist::kIOError || v.error().code == plist::kTooLarge)) {
      state = State::Unreadable;
      readError = v.error().localizedDescription;
    } else {
      state = State::Damaged;
      readError = v.ok() ? "the top level is not a dictionary" : v.error().localizedDescription;
    }
    if (loggedBad != identity) {
      loggedBad = identity;
      log::defaultLog().log(log::Level::Error,
                            "Preferences file %{public}s cannot be read and is taken as empty: "
                            "%{public}s",
                            {path.string(), readError});
    }
  }

  // A pending entry settles the matter, even a removal, which gives null without a look at disk.
  // The pointer is good only while the mutex is held and the maps stay unchanged.
  const plist::Value* find(std::string_view key) const QX_REQUIRES(mutex) {
    if (auto it = pending.find(key); it != pending.end()) return it->second ? &*it->second : nullptr;
    auto it = disk.find(std::string(key));
    return it == disk.end() ? nullptr : &it->second;
  }

  // Writes the pending changes: lock, re-read, apply, write, unlock.
  OptionalError save() QX_REQUIRES(mutex) {
    if (pending.empty()) return std::nullopt;
    if (std::error_code ec = files::createPrivateDirectories(path.parent_path()))
      return Error(kErrorDomain, kWriteFailed,
                   "Could not create " + path.parent_path().string() + ": " + ec.message());
    std::error_code lockError;
    // The lock is on a separate file because the write replaces the plist by rename: a lock on the
    // old file would not hold off a process that opens the new one. It lasts to the end of save,
    // covering re-read, merge and write.
    files::FileLock lock = files::FileLock::acquire(
        fs::path(path.string() + ".lock"), files::LockKind::Exclusive, files::LockWait::Block, lockError);
    if (lockError)
      return Error(kErrorDomain, kWriteFailed,
                   "Could not lock " + path.string() + ": " + lockError.message());
    // Another process may have written since the cached read, and merging into old content would
    // drop its keys.
    refresh(true);
    if (state == State::Unreadable)
      return Error(kErrorDomain, kReadFailed,
                   "Not writing " + path.string() + " because it cannot be read: " + readError);
    if (state == State::Damaged) {
      fs::path aside;
      if (std::error_code e = files::moveAside(path, ".corrupt", aside))
        return Error(kErrorDomain, kWriteFailed,
                     "Could not move " + path.string() + " aside: " + e.message());
      log::defaultLog().log(log::Level::Error, "Moved damaged preferences file %{public}s to %{public}s",
                            {path.string(), aside.string()});
      state = State::Missing;
    }
    // Built as a copy, so a failed write leaves disk and pending as they were and the save can be
    // repeated. Disk {a:1, b:2} with b removed and c set to 3 gives {a:1, c:3}.
    plist::Dictionary merged = disk;
    for (auto& [k, v] : pending) {
      if (v) {
        merged.insert_or_assign(k, *v);
      } else {
        merged.erase(k);
      }
    }
    // Happens when only removals were pending. An existing file that loses its last key is instead
    // written as an empty dictionary.
    if (state == State::Missing && merged.empty()) {
      pending.clear();  // nothing to keep, no file to make
      return std::nullopt;
    }
    if (auto e = plist::writeFile(path, plist::Value(merged), plist::Format::XML, kFileMode))
      return Error(kErrorDomain, kWriteFailed, e->localizedDescription);
    pending.clear();
    disk = std::move(merged);
    state = State::Ok;
    // Taken while the lock is still held, so the next read recognises this write and does not load
    // it again.
    identity = identityOf(path);
    return std::nullopt;
  }
};

Store::Locations Store::defaultLocations() {
  Platform& p = Platform::current();
  Locations l;
  l.userDir = p.paths().configHome / "Preferences";
  l.managedDir = p.paths().resolve("/etc/managed");
  l.systemDir = p.paths().resolve("/Library/Preferences");
  l.applicationDomain = p.setting("app.identifier").value_or(std::string(kDefaultApplicationDomain));

  std::string id;
  if (files::readFile(p.paths().resolve("/etc/machine-id"), limits().configurationBytes, id)) id.clear();
  // Only the first line counts; with no newline, find gives npos and substr takes the whole text.
  l.host = sanitizedHost(std::string_view(id).substr(0, id.find('\n')));
  if (l.host.empty()) {
    char name[256] = {};
    // Passing one byte less keeps the final zero, so the name is terminated even if cut.
    if (::gethostname(name, sizeof name - 1) == 0) l.host = sanitizedHost(name);
  }
  if (l.host.empty()) l.host = "localhost";
  return l;
}

Store::Store(Locations locations) : locations_(std::move(locations)) {}

// The last chance to write what is pending, so an error can only be logged.
Store::~Store() {
  saveTimer_.cancel();
  if (auto e = synchronizeAll())
    log::defaultLog().log(log::Level::Error, "Could not save preferences: %{public}s",
                          {e->localizedDescription});
}

// Domain "a.b" with host "h1" gives ByHost/a.b.h1.plist for this host and a.b.plist for any host.
fs::path Store::userFile(std::string_view domain, Host host) const {
  if (host == Host::Current)
    return locations_.userDir / "ByHost" / (std::string(domain) + "." + locations_.host + ".plist");
  return locations_.userDir / (std::string(domain) + ".plist");
}

// Callers with the same path share one File, and so its cache and pending changes. Entries are
// never dropped, and a later call's writable flag has no effect.
std::shared_ptr<Store::File> Store::file(const fs::path& path, bool writable) {
  runtime::MutexLock lock(mutex_);
  auto& f = files_[path];
  if (!f) {
    f = std::make_shared<File>();
    f->path = path;
    f->writable = writable;
  }
  return f;
}

std::shared_ptr<Store::File> Store::userFileState(std::string_view domain, Host host) {
  return file(userFile(domain, host), true);
}

// Copies the value out, since the pointer from find must not be used after the mutex is released.
std::optional<plist::Value> Store::lookup(const std::shared_ptr<File>& f, std::string_view key) {
  runtime::MutexLock lock(f->mutex);
  f->refresh(false);
  const plist::Value* v = f->find(key);
  return v ? std::optional<plist::Value>(*v) : std::nullopt;
}

std::optional<plist::Value> Store::value(std::string_view key, std::string_view domain, Host host) {
  if (!isValidDomain(domain)) return std::nullopt;
  return lookup(userFileState(domain, host), key);
}

std::optional<plist::Dictionary> Store::values(std::string_view domain, Host host) {
  if (!isValidDomain(domain)) return std::nullopt;
  auto f = userFileState(domain, host);
  runtime::MutexLock lock(f->mutex);
  f->refresh(false);
  // Without a file, pending removals alone still mean that there is nothing here, while one
  // pending set yields a dictionary. A damaged file yields an empty dictionary, not none.
  bool anySet = false;
  plist::Dictionary out = f->disk;
  for (auto& [k, v] : f->pending) {
    if (v) {
      out.insert_or_assign(k, *v);
      anySet = true;
    } else {
      out.erase(k);
    }
  }
  if (f->state == File::State::Missing && !anySet) return std::nullopt;
  return out;
}

OptionalError Store::change(std::string_view key, std::optional<plist::Value> value, std::string_view domain,
                            Host host) {
  if (!isValidDomain(domain)) return invalidDomain(domain);
  if (value) {
    // Refuse now what could never be written, rather than fail every later save.
    auto probe =
        plist::serialize(plist::Value(plist::Dictionary{{std::string(key), *value}}), plist::Format::XML);
    if (!probe) return Error(kErrorDomain, kInvalidValue, probe.error().localizedDescription);
  }
  auto f = userFileState(domain, host);
  {
    runtime::MutexLock lock(f->mutex);
    // The latest change to a key replaces the earlier one, so a set followed by a remove leaves
    // just the removal.
    f->pending.insert_or_assign(std::string(key), std::move(value));
  }
  scheduleSave();
  return std::nullopt;
}

OptionalError Store::set(std::string_view key, plist::Value value, std::string_view domain, Host host) {
  return change(key, std::move(value), domain, host);
}

OptionalError Store::remove(std::string_view key, std::string_view domain, Host host) {
  return change(key, std::nullopt, domain, host);
}

OptionalError Store::synchronize(std::string_view domain, Host host) {
  if (!isValidDomain(domain)) return invalidDomain(domain);
  auto f = userFileState(domain, host);
  runtime::MutexLock lock(f->mutex);
  if (f->pending.empty()) {
    f->refresh(true);
    return std::nullopt;
  }
  return f->save();
}

// The list is copied first so that the store's mutex is not held during file I/O.
OptionalError Store::synchronizeAll() {
  std::vector<std::shared_ptr<File>> files;
  {
    runtime::MutexLock lock(mutex_);
    for (auto& [path, f] : files_)
      if (f->writable) files.push_back(f);
  }
  OptionalError first;
  for (auto& f : files) {
    runtime::MutexLock lock(f->mutex);
    // Goes on after an error, so that one bad file does not keep the others from being saved.
    if (auto e = f->save(); e && !first) first = e;
  }
  return first;
}

void Store::scheduleSave() {
  runtime::MutexLock lock(mutex_);
  // A running timer is not pushed back: changes at 0 s and 0.9 s are both written at 1 s, and
  // steady changes cannot delay the save forever.
  if (saveTimer_.isActive()) return;
  // A weak reference, so the timer does not keep the store alive. A Store not owned by a
  // shared_ptr gives an empty one; its timer does nothing and the destructor saves.
  std::weak_ptr<Store> weak = weak_from_this();
  saveTimer_ = runtime::Timer::oneShot(kSaveDelay, runtime::concurrentExecutor(), [weak] {
    auto self = weak.lock();
    if (!self) return;
    if (auto e = self->synchronizeAll())
      log::defaultLog().log(log::Level::Error, "Could not save preferences: %{public}s",
                            {e->localizedDescription});
  });
}

// Seven files for an ordinary domain, four for the global one, whose entries would otherwise
// repeat. Each file is locked in turn, so the result is no snapshot across files.
std::optional<plist::Value> Store::appValue(std::string_view key, std::string_view domain) {
  if (!isValidDomain(domain)) return std::nullopt;
  std::string d(domain);
  std::string g(kGlobalDomain);
  std::vector<std::shared_ptr<File>> chain;
  chain.push_back(file(locations_.managedDir / (d + ".plist"), false));
  chain.push_back(userFileState(d, Host::Current));
  chain.push_back(userFileState(d, Host::Any));
  if (d != g) {
    chain.push_back(userFileState(g, Host::Current));
    chain.push_back(userFileState(g, Host::Any));
  }
  chain.push_back(file(locations_.systemDir / (d + ".plist"), false));
  if (d != g) chain.push_back(file(locations_.systemDir / (g + ".plist"), false));
  for (auto& f : chain)
    if (auto v = lookup(f, key)) return v;
  return std::nullopt;
}

bool Store::isForced(std::string_view key, std::string_view domain) {
  return managedValue(key, domain).has_value();
}

std::optional<plist::Value> Store::managedValue(std::string_view key, std::string_view domain) {
  if (!isValidDomain(domain)) return std::nullopt;
  return lookup(file(locations_.managedDir / (std::string(domain) + ".plist"), false), key);
}

// The type is checked after the search has ended: an integer in the user's file hides a string in
// the global domain, and the answer is none. The other typed lookups work alike.
std::optional<std::string> Store::string(std::string_view key, std::string_view domain) {
  auto v = appValue(key, domain);
  if (!v || !v->string()) return std::nullopt;
  return *v->string();
}

std::optional<bool> Store::boolean(std::string_view key, std::string_view domain) {
  auto v = appValue(key, domain);
  if (!v || !v->boolean()) return std::nullopt;
  return *v->boolean();
}

std::optional<int64_t> Store::integer(std::string_view key, std::string_view domain) {
  auto v = appValue(key, domain);
  if (!v || !v->integer()) return std::nullopt;
  return *v->integer();
}

std::optional<std::vector<std::string>> Store::stringList(std::string_view key, std::string_view domain) {
  auto v = appValue(key, domain);
  if (!v) return std::nullopt;
  return v->stringArray();
}

std::optional<plist::Dictionary> Store::dictionary(std::string_view key, std::string_view domain) {
  auto v = appValue(key, domain);
  if (!v || !v->dictionary()) return std::nullopt;
  return *v->dictionary();
}

Store& store() {
  return *Platform::current().shared<Store>(
      [] { return std::make_shared<Store>(Store::defaultLocations()); });
}

}  // namespace platform::prefs
