/*
 * Picks the database file from the platform's current app.identifier setting and keeps one
 * SearchStore per path. store() works out the path on each call, so a changed setting leads to
 * another store while the earlier ones stay in the map.
 */
#include "platform/search/SearchService.h"

#include "platform/core/Platform.h"
#include "platform/search/SearchTesting.h"

namespace platform::search {
namespace internal {
namespace {

constexpr const char* kDefaultApplication = "com.velmora.mendrel";

// An application identifier names a file; it may not step out of the folder.
bool isSafeFileName(const std::string& name) {
  // Refusing a leading dot rules out "." and "..", which the character check below would let
  // through.
  if (name.empty() || name[0] == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

SearchService::SearchService() : queue_("platform.search"), writes_("platform.search.writes") {}

std::filesystem::path SearchService::databasePath() {
  Platform& p = Platform::current();
  std::string app = p.setting("app.identifier").value_or(kDefaultApplication);
  // value_or covers only a missing setting; one set to empty text needs this fallback.
  if (app.empty()) app = kDefaultApplication;
  // The empty path still gets a store, whose open() returns an error.
  if (!isSafeFileName(app)) return {};
  return p.paths().dataHome / "SearchIndex" / (app + ".sqlite");
}

SearchStore& SearchService::store() {
  std::filesystem::path path = databasePath();
  runtime::MutexLock lock(mutex_);
  auto& slot = stores_[path];
  if (!slot) slot = std::make_unique<SearchStore>(path);
  return *slot;
}

std::shared_ptr<SearchService> service() {
  return Platform::current().shared<SearchService>([] { return std::make_shared<SearchService>(); });
}

}  // namespace internal
}  // namespace platform::search
