#pragma once
// What the search service itself would do on its own, for tests: ask an index
// extension's request handler or an index's delegate to reindex. Each call is posted to
// the service's queue and made there.

#include <string>
#include <vector>

#include "platform/search/QxSearchableIndex.h"

namespace platform::search::testing {

void requestReindexAll(QxIndexExtensionRequestHandler& handler, QxSearchableIndex index,
                       AcknowledgementHandler acknowledgementHandler);

// Asks the index's delegate (if it has one when the call runs).
void requestDelegateReindexAll(QxSearchableIndex index, AcknowledgementHandler acknowledgementHandler);
void requestDelegateReindex(QxSearchableIndex index, std::vector<std::string> identifiers,
                            AcknowledgementHandler acknowledgementHandler);

}  // namespace platform::search::testing
