#include "app/Shared/IndexingCoordinator.h"

#include "platform/system/Session.h"

namespace mendrel {

using platform::log::Level;
namespace notify = platform::notify;

namespace {

std::string flagName() {
  return "com.velmora.settings.indexingCoordinator." + platform::system::currentSessionUUID().value_or("");
}

}  // namespace

IndexingCoordinator::IndexingCoordinator() : notifyName_(flagName()), logger_(platform::log::defaultLog()) {
  IndexingCoordinator::register_();
}

IndexingCoordinator::~IndexingCoordinator() { IndexingCoordinator::cancel(); }

void IndexingCoordinator::register_() {
  if (registered_) {
    logger_.log(Level::Error, "register called but already registered");
    return;
  }
  int token = token_;
  uint32_t status = notify::notify_register_check(notifyName_, &token);
  if (status == notify::NOTIFY_STATUS_OK) {
    token_ = token;
    logger_.log(Level::Default, "Indexing coordinator registered");
    registered_ = true;
  } else {
    logger_.log(Level::Error, "notify_register_check returned error code %u", {status});
    registered_ = false;
  }
}

void IndexingCoordinator::cancel() {
  // Whatever the registration says, a lock we hold goes: we no longer index.
  releaseLock();
  if (!registered_) {
    logger_.log(Level::Error, "cancel called but not registered");
    return;
  }
  uint32_t status = notify::notify_cancel(token_);
  if (status == notify::NOTIFY_STATUS_OK) {
    logger_.log(Level::Default, "Indexing coordinator cancelled");
    registered_ = false;
  } else {
    logger_.log(Level::Error, "notify_cancel returned error code %u", {status});
  }
}

void IndexingCoordinator::setIndexingState(uint64_t state) {
  if (!registered_) {
    logger_.log(Level::Error, "setIndexingState called but not registered");
    return;
  }
  uint32_t status = notify::notify_set_state(token_, state);
  if (status != notify::NOTIFY_STATUS_OK)
    logger_.log(Level::Error, "notify_set_state returned error code %u", {status});
}

void IndexingCoordinator::indexingStarted() {
  // Normally the lock is ours since the check; take it now if the caller skipped it. A
  // caller that skipped the check indexes whatever the lock says, so the outcome is moot.
  if (registered_ && !lock_) (void)notify::NameLock::tryAcquire(notifyName_, lock_);
  setIndexingState(INDEXING);
  logger_.log(Level::Default, "Indexing started");
}

void IndexingCoordinator::indexingStopped() {
  setIndexingState(NOT_INDEXING);
  releaseLock();
  logger_.log(Level::Default, "Indexing stopped");
}

bool IndexingCoordinator::indexingInProgress() {
  if (!registered_) {
    logger_.log(Level::Error, "indexingInProgress called but not registered");
    return false;
  }
  uint64_t state = 0;
  uint32_t status = notify::notify_get_state(token_, &state);
  if (status != notify::NOTIFY_STATUS_OK) {
    logger_.log(Level::Error, "notify_get_state returned error code %u", {status});
    return false;
  }
  if (lock_) return state == INDEXING;  // we are the indexer; the state is our own
  switch (notify::NameLock::tryAcquire(notifyName_, lock_)) {
    case notify::NameLock::Outcome::Acquired:
      // Nobody else holds the lock, so nobody indexes: an INDEXING state was left
      // behind by an importer that died. The lock stays ours for indexingStarted().
      return false;
    case notify::NameLock::Outcome::Busy:
      // Another importer holds it: it indexes or is about to.
      return true;
    case notify::NameLock::Outcome::Failed:
      // Nothing tells whether another importer holds it: count it as held.
      break;
  }
  return true;
}

}  // namespace mendrel
