#pragma once
// The composition root.
//
// A process installs one Platform before it does anything else: `main` calls
// `Platform::installDefault()`; each test installs a `TestPlatform` (platform/testing).
// System code reaches every service through the installed Platform, never through a
// direct system call, so a test can swap any service and relocate every path.
//
// Services and the `shared` instances of system types live in the Platform's registry,
// keyed by type and created once on first use (thread-safe). A fresh Platform therefore
// gives fresh shared instances. A test that wants a double installs it with `provide`
// before the first use.
//
// Configuration is read here and nowhere else: the environment variable PLATFORM_ROOT
// names the platform root (default "/"), the XDG base-directory variables place the
// per-user state, and `<root>/etc/platform.conf` holds settings (`key = value` lines,
// `#` comments). The runtime directory is XDG_RUNTIME_DIR only when that is a private
// directory of this user (owned by it, mode 0700, no link); else a private one in the
// temp directory, or in the state directory when other users hold every name in the
// temp directory (see Platform.cpp), and the log says why.

#include <any>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/runtime/Executor.h"
#include "platform/runtime/Mutex.h"

namespace platform {

namespace fs = std::filesystem;

struct Paths {
  fs::path root = "/";  // under which every absolute system path is resolved
  fs::path home;        // the user's home as the system names it ("~"), absolute
  fs::path configHome;  // XDG_CONFIG_HOME
  fs::path dataHome;    // XDG_DATA_HOME
  fs::path cacheHome;   // XDG_CACHE_HOME
  fs::path stateHome;   // XDG_STATE_HOME
  fs::path runtimeDir;  // XDG_RUNTIME_DIR

  // Maps a path as the system names it onto the file system: "/System/x" becomes
  // <root>/System/x and "~/x" becomes <root>/<home>/x. Any other (relative) path is
  // returned unchanged.
  fs::path resolve(std::string_view systemPath) const;
};

class Platform {
 public:
  struct Options {
    Paths paths;
    std::shared_ptr<runtime::Runtime> runtime;
    std::map<std::string, std::string> settings;
    // What the configuration could not honour (a runtime directory not used and why, a
    // config file that cannot be read); the log writes them when it starts.
    std::vector<std::string> notes;
  };

  explicit Platform(Options options);
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // The production set: the threaded runtime, paths from the environment, settings
  // from <root>/etc/platform.conf. Call once, first thing in main.
  static void installDefault();
  static void install(std::shared_ptr<Platform> platform);
  // For a forked child: installs `platform` and abandons the inherited one without
  // running anything of it (its shared instances belong to the parent process).
  static void installInForkedChild(std::shared_ptr<Platform> platform);
  static void uninstall();
  static Platform& current();
  static bool isInstalled();

  // Reads the environment and the config file as installDefault does.
  static Options defaultOptions();

  const Paths& paths() const { return options_.paths; }
  runtime::Runtime& runtime() const { return *options_.runtime; }

  const std::vector<std::string>& configurationNotes() const { return options_.notes; }

  std::optional<std::string> setting(std::string_view key) const;
  bool settingIsOn(std::string_view key) const;  // "1", "true", "yes", "on"
  void setSetting(std::string key, std::string value);
  std::map<std::string, std::string> settings() const;

  // The one instance of T in this platform, made by `make` on first use.
  template <class T, class Make>
  std::shared_ptr<T> shared(Make&& make) {
    Slot& slot = slotFor(std::type_index(typeid(T)));
    std::call_once(slot.once, [&] { slot.value = std::shared_ptr<T>(make()); });
    return std::any_cast<std::shared_ptr<T>>(slot.value);
  }

  // The instance of T that a composition root installed with `provide`; aborts naming
  // `what` when none was, instead of making one.
  template <class T>
  std::shared_ptr<T> installed(const char* what) {
    return shared<T>([what]() -> T* { notInstalled(what); });
  }

  // Installs `value` as the instance of T. Must come before T's first use.
  template <class T>
  void provide(std::shared_ptr<T> value) {
    Slot& slot = slotFor(std::type_index(typeid(T)));
    bool set = false;
    std::call_once(slot.once, [&] {
      slot.value = std::move(value);
      set = true;
    });
    if (!set) providedTooLate(typeid(T).name());
  }

 private:
  struct Slot {
    std::once_flag once;
    std::any value;
  };
  Slot& slotFor(std::type_index type);
  void releaseShared();
  [[noreturn]] static void providedTooLate(const char* type);
  [[noreturn]] static void notInstalled(const char* what);

  Options options_;
  mutable runtime::Mutex mutex_;  // guards options_.settings and slots_
  std::unordered_map<std::type_index, std::unique_ptr<Slot>> slots_ QX_GUARDED_BY(mutex_);
};

// Parses `key = value` lines; blank lines and lines starting with '#' are skipped.
std::map<std::string, std::string> parseSettings(std::string_view text);

}  // namespace platform
