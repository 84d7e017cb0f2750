#pragma once
// The search service of one installed Platform: its serial queue "platform.search" and
// the application's database, opened on first use on that queue. Internal to
// platform/search (tests reach the service's calls through SearchTesting.h).

#include <filesystem>
#include <map>
#include <memory>

#include "platform/runtime/SerialQueue.h"
#include "platform/search/SearchStore.h"

namespace platform::search::internal {

class SearchService {
 public:
  SearchService();

  runtime::SerialQueue& queue() { return queue_; }

  // The database of the application the platform names now. Only on the queue.
  SearchStore& store();

  // <dataHome>/SearchIndex/<app.identifier>.sqlite
  static std::filesystem::path databasePath();

 private:
  runtime::SerialQueue queue_;
  std::map<std::filesystem::path, std::unique_ptr<SearchStore>> stores_;
};

// The installed platform's service, made on first use.
std::shared_ptr<SearchService> service();

}  // namespace platform::search::internal
