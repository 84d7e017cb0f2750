#pragma once
// The login session's indexing flag: keeps a second importer of the session from
// indexing while one already does.
//
// The flag is the state of the notification name
// "com.velmora.settings.indexingCoordinator.<session id>": INDEXING (1) while an importer
// indexes, NOT_INDEXING (0) otherwise. Nothing is ever posted on the name; every process
// of the session reads the same state.
//
// Beside the state, the coordinator that decides to index holds the name's lock
// (platform::notify::NameLock) from its `indexingInProgress` check until
// `indexingStopped()` or `cancel`. The kernel drops the lock when the holder's process
// ends, so:
//  - a flag left at INDEXING by an importer that crashed or was killed counts as not
//    indexing (nobody holds the lock);
//  - two importers that check at the same moment cannot both go on: the one that gets
//    the lock answers false, the other answers true.
//
// Every outcome is logged to the platform's default log with fixed messages; failures
// are never reported to the caller. A failed registration makes every later operation a
// logged no-op (`indexingInProgress` answers false; the importer then skips its run,
// as it does for a busy flag). A lock that cannot be taken for another reason than
// another holder counts as held.
//
// Threading: one run uses a coordinator, one operation after another, from any thread.
// Lifetime: creation registers; release cancels. Construction and destruction call this
// class's own `register_` and `cancel` (not a subclass's overrides).

#include <cstdint>
#include <memory>
#include <string>

#include "platform/log/Log.h"
#include "platform/notify/Notify.h"

namespace mendrel {

class IndexingCoordinator {
 public:
  static constexpr uint64_t NOT_INDEXING = 0;
  static constexpr uint64_t INDEXING = 1;

  IndexingCoordinator();
  virtual ~IndexingCoordinator();
  IndexingCoordinator(const IndexingCoordinator&) = delete;
  IndexingCoordinator& operator=(const IndexingCoordinator&) = delete;

  // True when another importer of the session indexes now.
  virtual bool indexingInProgress();
  // Registers `notifyName` for state access (`register` is a keyword in C++).
  virtual void register_();
  virtual void cancel();
  virtual void setIndexingState(uint64_t state);
  virtual void indexingStarted();
  virtual void indexingStopped();

  const std::string& notifyName() const { return notifyName_; }
  int32_t token() const { return token_; }
  bool registered() const { return registered_; }

 private:
  void releaseLock() { lock_.reset(); }

  std::string notifyName_;
  int32_t token_ = 0;
  bool registered_ = false;
  const platform::log::Logger& logger_;
  std::unique_ptr<platform::notify::NameLock> lock_;
};

}  // namespace mendrel
