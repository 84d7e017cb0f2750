#pragma once
// The transactions that hosted extensions hold open, so that quitting the application
// can take them into account. One per Platform (`shared()`).
//
// A bundle has at most one open transaction: opening one replaces that bundle's earlier
// one and appends it at the end. After every change the identifiers of the open
// transactions, in list order, are written to the application preference
// "AppQuitTransactions" (an array of texts) and the domain is synchronized at once, so
// after a crash it names the bundles whose transactions were open at the last change.
//
// Thread-safe: the extensions' callbacks change the list on the framework's threads and
// the end of a hosting on the main actor; one lock orders every change and its write.

#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/Mutex.h"

namespace mendrel {

class AppQuitMonitor {
 public:
  static constexpr const char* kTransactionsKey = "AppQuitTransactions";

  struct Transaction {
    std::string id;  // the identifier of the bundle that opened it
    std::string reason;
    std::optional<std::string> description;
    bool operator==(const Transaction&) const = default;
  };

  static AppQuitMonitor& shared();

  // A copy of the list, in order.
  std::vector<Transaction> transactions() const;

  void openTransaction(const std::string& id, const std::string& reason,
                       const std::optional<std::string>& description);
  // Removes every transaction of the bundle (the others keep their order), then persists.
  void removeTransactions(const std::string& id);
  void persistTransactions();

 private:
  void persistLocked() QX_REQUIRES(mutex_);

  mutable platform::runtime::Mutex mutex_;
  std::vector<Transaction> transactions_ QX_GUARDED_BY(mutex_);
};

}  // namespace mendrel
