#pragma once
// Failures a test can switch on, so that what callers do with a failed call can be seen
// end to end (also in a child the test platform starts). They are test switches
// (platform/core/TestSwitches.h), never settings: a real system cannot turn them on.
// Internal to the search service.
//
//   "search.testing.failEndIndexBatch"         endIndexBatch closes the batch, stores
//                                              nothing and completes with an error
//   "search.testing.failFetchLastClientState"  fetchLastClientState completes with no
//                                              state and an error
//   "search.testing.failQuery"                 a query hands out its hits, then
//                                              completes with an error
//
// A switch counts when it reads "1", "true", "yes" or "on". Read at every call.

#include "platform/core/Error.h"

namespace platform::search::internal {

OptionalError injectedEndIndexBatchFault();
OptionalError injectedFetchLastClientStateFault();
OptionalError injectedQueryFault();

}  // namespace platform::search::internal
