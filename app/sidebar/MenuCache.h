#pragma once
// The menu cache: the View menu's entries ("id", "label") in the binary property list
// "com.velmora.corvane.menucache" in the user's caches directory, for readers outside
// the application (the dock tile), which "com.velmora.mendrel.refreshdocktile" tells to
// read it again. The sidebar model hands it every non-empty list it builds.
//
// The file is read once, when the cache is made, so that a list the file already holds
// is not written again. A list that differs (also only in order) replaces
// `currentCache` and (re)starts a 2.0 s one-shot timer on the main run loop; the write
// then runs on the serial queue "MenuCache" while the main thread waits: atomically
// (platform/files/AtomicFileWriter.h: a link at the file's name is replaced, never
// followed), mode 0600. A failed write is logged and forgets `currentCache`, so the next
// update writes again; the notification is posted after every attempt.
//
// Without a usable caches directory the file lives in a private directory of this user
// ("MenuCache" in the state directory, platform/system/Directories.h).
//
// One per Platform (`shared()`, installed by the window side's composition root); main
// actor.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "app/sidebar/ViewMenuItem.h"
#include "platform/plist/Value.h"
#include "platform/runtime/SerialQueue.h"
#include "platform/runtime/Timer.h"

namespace mendrel {

inline constexpr const char* kMenuCacheFileName = "com.velmora.corvane.menucache";

class MenuCache {
 public:
  // How the file's bytes are put in place; a test may give one that fails.
  using WriteFile = std::function<std::error_code(const std::filesystem::path&, std::span<const uint8_t>)>;

  static MenuCache& shared();
  MenuCache();
  explicit MenuCache(WriteFile writeFile);
  virtual ~MenuCache() = default;
  MenuCache(const MenuCache&) = delete;
  MenuCache& operator=(const MenuCache&) = delete;

  virtual void update(std::vector<ViewMenuItem> viewMenuItems);
  // The timer's action.
  virtual void writeCache();
  // The array the file holds; none (logged) when it cannot be read, does not parse or
  // holds no array.
  static std::optional<platform::plist::Array> readFrom(const std::filesystem::path& url);

  // The list handed over last.
  std::vector<ViewMenuItem> lastViewMenuItems;

  platform::runtime::SerialQueue queue{"MenuCache"};
  std::optional<platform::plist::Array> currentCache;
  platform::runtime::Timer writeCacheTimer;
  const std::filesystem::path menuCacheURL;

  bool writePending() const { return writeCacheTimer.isActive(); }

 private:
  static std::filesystem::path locateFile();
  WriteFile writeFile_;
};

}  // namespace mendrel
