#include "platform/core/Platform.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "platform/core/Limits.h"
#include "platform/files/FileSystem.h"
#include "platform/files/ReadFile.h"
#include "platform/files/Text.h"
#include "platform/runtime/Assert.h"

namespace platform {
namespace {

runtime::Mutex gMutex;
std::shared_ptr<Platform> gPlatform QX_GUARDED_BY(gMutex);
std::atomic<Platform*> gFast{nullptr};

std::string trim(std::string_view s) { return std::string(files::trim(s, " \t\r")); }

fs::path envPath(const char* name, const fs::path& fallback) {
  const char* v = std::getenv(name);
  if (v != nullptr && *v != '\0' && v[0] == '/') return fs::path(v);
  return fallback;
}

// How many fallback names the runtime directory may try before one of its own.
constexpr int kRuntimeDirectoryNames = 16;

// XDG_RUNTIME_DIR when it is this user's private directory. Otherwise the first of
// "qx-runtime-<uid>", "qx-runtime-<uid>.1", ... in the temp directory that is private
// or can be made so: every process of the user comes to the same one, and none that
// another user made, can write, or put a link at is used. When another user holds every
// one of those names, "qx-runtime" in the user's state directory, checked the same way:
// a place only the user controls, and the same for all of its processes.
fs::path runtimeDirectory(const fs::path& stateHome, std::vector<std::string>& notes) {
  std::string why;
  if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v != nullptr && v[0] == '/') {
    if (files::isPrivateDirectory(v, &why)) return fs::path(v);
    notes.push_back("XDG_RUNTIME_DIR " + std::string(v) + " is not a private directory of this user (" + why +
                    ")");
  }
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec || !temp.is_absolute()) temp = "/tmp";
  std::string base = (temp / ("qx-runtime-" + std::to_string(::getuid()))).string();
  for (int n = 0; n < kRuntimeDirectoryNames; ++n) {
    std::string candidate = n == 0 ? base : base + "." + std::to_string(n);
    if (!files::makePrivateDirectory(candidate, &why)) {
      if (n > 0) notes.push_back("Using the runtime directory " + candidate);
      return candidate;
    }
    notes.push_back("Not using " + candidate + " as the runtime directory: " + why);
  }
  // Every name is taken. Never one of this process's own: the processes of this user
  // must find each other's locks and flags.
  fs::path own = stateHome / "qx-runtime";
  std::error_code made = files::createPrivateDirectories(stateHome);
  if (made) why = made.message();
  else made = files::makePrivateDirectory(own, &why);
  if (!made) {
    notes.push_back("Using the runtime directory " + own.string() + " under the state directory");
    return own;
  }
  notes.push_back("No runtime directory could be made in " + temp.string() + " or at " + own.string() + ": " +
                  why);
  return base;
}

}  // namespace

fs::path Paths::resolve(std::string_view systemPath) const {
  std::string p(systemPath);
  if (p.rfind("~/", 0) == 0 || p == "~") {
    fs::path h = home.relative_path();
    std::string rest = p.size() > 2 ? p.substr(2) : std::string();
    return rest.empty() ? root / h : root / h / rest;
  }
  if (!p.empty() && p[0] == '/') {
    std::string rel =
        p.substr(p.find_first_not_of('/') == std::string::npos ? p.size() : p.find_first_not_of('/'));
    return rel.empty() ? root : root / rel;
  }
  return fs::path(p);
}

Platform::Platform(Options options) : options_(std::move(options)) {
  QX_ASSERT(options_.runtime != nullptr, "Platform needs a runtime");
}

Platform::~Platform() = default;

std::map<std::string, std::string> parseSettings(std::string_view text) {
  std::map<std::string, std::string> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(std::string_view(t).substr(0, eq));
    if (key.empty()) continue;
    out[key] = trim(std::string_view(t).substr(eq + 1));
  }
  return out;
}

Platform::Options Platform::defaultOptions() {
  Options o;
  const char* root = std::getenv("PLATFORM_ROOT");
  o.paths.root = (root != nullptr && *root != '\0') ? fs::path(root) : fs::path("/");
  std::error_code ec;
  if (o.paths.root != "/") o.paths.root = fs::absolute(o.paths.root, ec);

  fs::path home;
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') {
    home = h;
  } else if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  } else {
    home = "/";
  }
  o.paths.home = home;
  o.paths.configHome = envPath("XDG_CONFIG_HOME", home / ".config");
  o.paths.dataHome = envPath("XDG_DATA_HOME", home / ".local/share");
  o.paths.cacheHome = envPath("XDG_CACHE_HOME", home / ".cache");
  o.paths.stateHome = envPath("XDG_STATE_HOME", home / ".local/state");
  o.paths.runtimeDir = runtimeDirectory(o.paths.stateHome, o.notes);

  fs::path confFile = o.paths.resolve("/etc/platform.conf");
  std::string conf;
  std::error_code confError = files::readFile(confFile, Limits().configurationBytes, conf);
  if (!confError) {
    o.settings = parseSettings(conf);
  } else if (confError != std::errc::no_such_file_or_directory) {
    o.notes.push_back("Cannot read " + confFile.string() + ": " + confError.message());
  }
  o.runtime = runtime::makeThreadRuntime();
  return o;
}

void Platform::installDefault() { install(std::make_shared<Platform>(defaultOptions())); }

void Platform::install(std::shared_ptr<Platform> platform) {
  std::shared_ptr<Platform> old;
  {
    runtime::MutexLock lock(gMutex);
    old = gPlatform;
  }
  // The old platform's threads stop first and its shared instances go next, while it is
  // still the current one and its runtime is still installed: a job that is finishing,
  // or a destructor, can still reach them.
  if (old) {
    old->options_.runtime->shutdown();
    old->releaseShared();
  }
  std::shared_ptr<runtime::Runtime> rt = platform ? platform->options_.runtime : nullptr;
  {
    runtime::MutexLock lock(gMutex);
    gPlatform = std::move(platform);
    gFast.store(gPlatform.get(), std::memory_order_release);
  }
  runtime::install(std::move(rt));
  // `old` (and with it its runtime's threads) ends here.
}

void Platform::releaseShared() {
  std::unordered_map<std::type_index, std::unique_ptr<Slot>> slots;
  {
    runtime::MutexLock lock(mutex_);
    slots.swap(slots_);
  }
  slots.clear();
}

void Platform::installInForkedChild(std::shared_ptr<Platform> platform) {
  std::shared_ptr<runtime::Runtime> rt = platform ? platform->options_.runtime : nullptr;
  {
    runtime::MutexLock lock(gMutex);
    // Leaked on purpose: destroying it would run the parent's destructors here.
    new std::shared_ptr<Platform>(std::move(gPlatform));
    gPlatform = std::move(platform);
    gFast.store(gPlatform.get(), std::memory_order_release);
  }
  runtime::installLeakingPrevious(std::move(rt));
}

void Platform::uninstall() { install(nullptr); }

Platform& Platform::current() {
  Platform* p = gFast.load(std::memory_order_acquire);
  QX_ASSERT(p != nullptr, "no Platform installed (call Platform::installDefault() in main)");
  return *p;
}

bool Platform::isInstalled() { return gFast.load(std::memory_order_acquire) != nullptr; }

std::optional<std::string> Platform::setting(std::string_view key) const {
  runtime::MutexLock lock(mutex_);
  auto it = options_.settings.find(std::string(key));
  if (it == options_.settings.end()) return std::nullopt;
  return it->second;
}

bool Platform::settingIsOn(std::string_view key) const {
  auto v = setting(key);
  return v && (*v == "1" || *v == "true" || *v == "yes" || *v == "on");
}

void Platform::setSetting(std::string key, std::string value) {
  runtime::MutexLock lock(mutex_);
  options_.settings[std::move(key)] = std::move(value);
}

std::map<std::string, std::string> Platform::settings() const {
  runtime::MutexLock lock(mutex_);
  return options_.settings;
}

Platform::Slot& Platform::slotFor(std::type_index type) {
  runtime::MutexLock lock(mutex_);
  auto& slot = slots_[type];
  if (!slot) slot = std::make_unique<Slot>();
  return *slot;
}

void Platform::providedTooLate(const char* type) {
  std::fprintf(stderr, "Platform::provide<%s> after the instance was first used\n", type);
  std::abort();
}

void Platform::notInstalled(const char* what) {
  std::fprintf(stderr, "%s is used before its composition root installed it in this Platform\n", what);
  std::abort();
}

}  // namespace platform
