/*
 * Turns named test switches into the errors a failed call would report. Each function reads its
 * own switch anew at every call and gives nullopt while it is off, so the caller goes on as usual;
 * when it is on, the error carries a code of its own, by which a test can tell which failure was
 * injected.
 */
#include "platform/search/FaultInjection.h"

#include "platform/core/TestSwitches.h"
#include "platform/search/SearchStore.h"

namespace platform::search::internal {
namespace {

// Codes past the ones the store reports (SQLite's primary result codes).
constexpr int64_t kInjectedEndBatchCode = 1001;
constexpr int64_t kInjectedFetchCode = 1002;
constexpr int64_t kInjectedQueryCode = 1003;

bool isOn(const char* key) { return testSwitchIsOn(key); }

}  // namespace

OptionalError injectedEndIndexBatchFault() {
  if (!isOn("search.testing.failEndIndexBatch")) return std::nullopt;
  return Error(kIndexErrorDomain, kInjectedEndBatchCode, "The index batch could not be stored.");
}

OptionalError injectedFetchLastClientStateFault() {
  if (!isOn("search.testing.failFetchLastClientState")) return std::nullopt;
  return Error(kIndexErrorDomain, kInjectedFetchCode, "The last client state could not be read.");
}

OptionalError injectedQueryFault() {
  if (!isOn("search.testing.failQuery")) return std::nullopt;
  return Error(kIndexErrorDomain, kInjectedQueryCode, "The query could not be completed.");
}

}  // namespace platform::search::internal
