#pragma once
// The search service of one installed Platform: its serial queue "platform.search", on
// which queries run and every completion is called, the serial queue
// "platform.search.writes", on which the writes run, and the application's database,
// opened on first use. Internal to platform/search (tests reach the service's calls
// through SearchTesting.h).

#include <filesystem>
#include <map>
#include <memory>

#include "platform/runtime/Mutex.h"
#include "platform/runtime/SerialQueue.h"
#include "platform/search/SearchStore.h"

namespace platform::search::internal {

class SearchService {
 public:
  SearchService();

  runtime::SerialQueue& queue() { return queue_; }
  runtime::SerialQueue& writes() { return writes_; }

  // The database of the application the platform names now: its reading calls are made
  // on `queue()`, its writing calls on `writes()`.
  SearchStore& store();

  // <dataHome>/SearchIndex/<app.identifier>.sqlite
  static std::filesystem::path databasePath();

 private:
  runtime::SerialQueue queue_;
  runtime::SerialQueue writes_;
  runtime::Mutex mutex_;
  std::map<std::filesystem::path, std::unique_ptr<SearchStore>> stores_ QX_GUARDED_BY(mutex_);
};

// The installed platform's service, made on first use.
std::shared_ptr<SearchService> service();

}  // namespace platform::search::internal
