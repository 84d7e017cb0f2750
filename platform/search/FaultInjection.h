#pragma once
// Failures a test can switch on through platform settings, so that what callers do with
// a failed call can be seen end to end (also in a child process, which reads the same
// settings). Internal to the search service.
//
//   "search.testing.failEndIndexBatch"         endIndexBatch closes the batch, stores
//                                              nothing and completes with an error
//   "search.testing.failFetchLastClientState"  fetchLastClientState completes with no
//                                              state and an error
//   "search.testing.failQuery"                 a query hands out its hits, then
//                                              completes with an error
//
// A setting counts when it reads "1", "true", "yes" or "on". Read at every call.

#include "platform/core/Error.h"

namespace platform::search::detail {

OptionalError injectedEndIndexBatchFault();
OptionalError injectedFetchLastClientStateFault();
OptionalError injectedQueryFault();

}  // namespace platform::search::detail
