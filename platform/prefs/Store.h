#pragma once
// The preferences store: property-list values by domain, for the current user on any
// host or on this host only ("ByHost"), plus read-only managed (forced) values and
// system-wide defaults.
//
// Where values live (a domain is one file per scope; the top level is a dictionary):
//   user, any host     <configHome>/Preferences/<domain>.plist
//   user, this host    <configHome>/Preferences/ByHost/<domain>.<host>.plist
//   managed (forced)   <root>/etc/managed/<domain>.plist           read-only
//   system defaults    <root>/Library/Preferences/<domain>.plist   read-only
// <host> is this machine's identifier: the content of <root>/etc/machine-id when
// present, else the host name. Files are written as XML property lists.
//
// Domains. The application's own domain is the platform setting "app.identifier"
// (default "com.velmora.mendrel"); any other name is a shared domain; kGlobalDomain
// holds values every application sees. A domain name must be non-empty and contain no
// "/", no ".." and no NUL, so that it cannot leave the Preferences folder: reads of any
// other name give none, and set, remove and synchronize return an Error with code
// kInvalidDomain.
//
// Reading. Each file is cached; a read re-reads a file whose inode, size or mtime
// changed, and synchronize re-reads it in any case. `appValue` is what an application
// sees: the first of managed, user ByHost, user, global ByHost, global, system
// defaults of the domain, system defaults of the global domain.
//
// Writing. set and remove take effect in this process at once and are pending until
// written. synchronize(domain, host) writes them and re-reads the file: under an
// exclusive flock on "<file>.lock" it re-reads the file, applies only this process's
// pending sets and removes on top, writes the result atomically (temp file, fsync,
// rename) and unlocks, so processes writing different keys lose nothing; for one key
// the last writer wins. Pending changes are also written on their own about a second
// after a change (a timer on the runtime's clock) and when the store goes away.
//
// Bad files. A file that does not parse, or whose top level is not a dictionary, is
// logged once (default log, error level, with its path and the reason) and read as
// empty; the next write into it first moves it aside to "<file>.corrupt" (or the first
// free "<file>.corrupt.N": an earlier one is kept). A file that exists but cannot be
// read (permissions, I/O, not a regular file, larger than the platform's
// "limits.propertyListBytes") is read as empty and never written over: synchronize
// returns the error and keeps the changes pending.
//
// Files and folders the store creates are the user's alone: mode 0600 and 0700, whatever
// the umask; a file it replaces keeps its mode.
//
// Threading: every operation may be called from any thread; file I/O runs on the
// caller's thread. Lifetime: one store per Platform, reached through `store()`.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Error.h"
#include "platform/plist/Value.h"
#include "platform/runtime/Mutex.h"
#include "platform/runtime/Timer.h"

namespace platform::prefs {

namespace fs = std::filesystem;

// Which host a user value belongs to: every host, or only this one ("ByHost").
enum class Host { Any, Current };

inline constexpr std::string_view kGlobalDomain = "GlobalPreferences";
inline constexpr std::string_view kDefaultApplicationDomain = "com.velmora.mendrel";

inline constexpr const char* kErrorDomain = "platform.prefs";
enum ErrorCode : int64_t {
  kInvalidDomain = 1,  // the domain name is empty or contains "/", ".." or NUL
  kInvalidValue = 2,   // the value cannot be stored (see platform/plist/Value.h)
  kReadFailed = 3,     // the file exists but could not be read; it is not written over
  kWriteFailed = 4,    // writing the file (or moving a damaged one aside) failed
};

// Whether `domain` may name a preference domain (see above).
bool isValidDomain(std::string_view domain);

class Store : public std::enable_shared_from_this<Store> {
 public:
  struct Locations {
    fs::path userDir;     // holds <domain>.plist and ByHost/
    fs::path managedDir;  // managed values, read-only
    fs::path systemDir;   // system-wide defaults, read-only
    std::string host;     // this machine's identifier
    std::string applicationDomain;
  };

  // The locations of the installed Platform.
  static Locations defaultLocations();

  explicit Store(Locations locations);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& applicationDomain() const { return locations_.applicationDomain; }
  const std::string& hostIdentifier() const { return locations_.host; }
  // The user file of a domain in one scope (the domain must be valid).
  fs::path userFile(std::string_view domain, Host host) const;

  // One scope of one domain, with this process's pending changes.
  std::optional<plist::Value> value(std::string_view key, std::string_view domain, Host host = Host::Any);
  // Every value of one scope; none when the domain has no file there and nothing is
  // pending.
  std::optional<plist::Dictionary> values(std::string_view domain, Host host = Host::Any);

  OptionalError set(std::string_view key, plist::Value value, std::string_view domain, Host host = Host::Any);
  OptionalError remove(std::string_view key, std::string_view domain, Host host = Host::Any);
  // Writes the pending changes of one scope, then re-reads it.
  OptionalError synchronize(std::string_view domain, Host host = Host::Any);
  // Writes every pending change; returns the first error.
  OptionalError synchronizeAll();

  // The value an application sees (lookup order above).
  std::optional<plist::Value> appValue(std::string_view key, std::string_view domain);
  // Whether a managed value fixes the key in that domain.
  bool isForced(std::string_view key, std::string_view domain);
  // The managed (forced) value alone, whatever the user's files hold; for settings that
  // only an administrator may make.
  std::optional<plist::Value> managedValue(std::string_view key, std::string_view domain);

  // appValue of one type: none when absent or of another type.
  std::optional<std::string> string(std::string_view key, std::string_view domain);
  std::optional<bool> boolean(std::string_view key, std::string_view domain);
  std::optional<int64_t> integer(std::string_view key, std::string_view domain);
  std::optional<std::vector<std::string>> stringList(std::string_view key, std::string_view domain);
  std::optional<plist::Dictionary> dictionary(std::string_view key, std::string_view domain);

 private:
  struct File;
  std::shared_ptr<File> file(const fs::path& path, bool writable);
  std::shared_ptr<File> userFileState(std::string_view domain, Host host);
  std::optional<plist::Value> lookup(const std::shared_ptr<File>& f, std::string_view key);
  OptionalError change(std::string_view key, std::optional<plist::Value> value, std::string_view domain,
                       Host host);
  void scheduleSave();

  Locations locations_;
  runtime::Mutex mutex_;
  std::map<fs::path, std::shared_ptr<File>> files_ QX_GUARDED_BY(mutex_);
  runtime::Timer saveTimer_ QX_GUARDED_BY(mutex_);
};

// The store of the installed Platform.
Store& store();

}  // namespace platform::prefs
