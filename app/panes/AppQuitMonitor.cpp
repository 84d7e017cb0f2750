/*
 * Both mutators edit the list and write its identifiers to the preferences before they release the
 * lock, so writes are made in the order of the changes.
 */
#include "app/panes/AppQuitMonitor.h"

#include <algorithm>

#include "platform/core/Platform.h"
#include "platform/plist/Value.h"
#include "platform/prefs/Store.h"

namespace mendrel {

AppQuitMonitor& AppQuitMonitor::shared() {
  return *platform::Platform::current().shared<AppQuitMonitor>([] { return new AppQuitMonitor(); });
}

std::vector<AppQuitMonitor::Transaction> AppQuitMonitor::transactions() const {
  platform::runtime::MutexLock lock(mutex_);
  return transactions_;
}

void AppQuitMonitor::openTransaction(const std::string& id, const std::string& reason,
                                     const std::optional<std::string>& description) {
  platform::runtime::MutexLock lock(mutex_);
  // Erasing first keeps one entry per bundle and moves it to the end: with the list [a, b],
  // opening "a" again leaves [b, a].
  std::erase_if(transactions_, [&](const Transaction& t) { return t.id == id; });
  transactions_.push_back({id, reason, description});
  persistLocked();
}

// An identifier without a transaction is no error; the unchanged list is simply written again.
void AppQuitMonitor::removeTransactions(const std::string& id) {
  platform::runtime::MutexLock lock(mutex_);
  std::erase_if(transactions_, [&](const Transaction& t) { return t.id == id; });
  persistLocked();
}

void AppQuitMonitor::persistTransactions() {
  platform::runtime::MutexLock lock(mutex_);
  persistLocked();
}

// Rebuilds the whole array from the list each time. Reasons and descriptions stay in memory, and
// an empty list is written as an empty array.
void AppQuitMonitor::persistLocked() {
  platform::plist::Array ids;
  for (const Transaction& t : transactions_) ids.emplace_back(t.id);
  auto& store = platform::prefs::store();
  // Errors of the store are not ours to handle here; the next change writes again.
  (void)store.set(kTransactionsKey, platform::plist::Value(std::move(ids)), store.applicationDomain());
  (void)store.synchronize(store.applicationDomain());
}

}  // namespace mendrel
