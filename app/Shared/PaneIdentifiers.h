#pragma once
// The General-pane list and the text operations on pane identifiers and search text.
//
// Pane identifiers: a plain one is an extension or bundle identifier; a personality pane
// adds "*" and the personality; a selection may carry a key string after "&". The text
// operations here read them through PaneIdentifier (PaneIdentifier.h).
//
// `generalPaneExtensionIDs()` lists the settings extensions that the window shows inside
// the General pane. It is built once per Platform at first use (thread-safe), reading
// two feature gates then; a flag that changes later does not change the list.
//
// The text operations keep no state and may be called from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/Shared/KnownPanes.h"
#include "app/Shared/PaneIdentifier.h"

namespace mendrel {

// Whether a sidebar row identifier is the top-level account row: it begins with the
// account pane's identifier and holds no ":".
inline bool isAccountPaneRowID(std::string_view id) {
  return PaneIdentifier(id).foundByPrefix(kAccountPaneID);
}

const std::vector<std::string>& generalPaneExtensionIDs();

bool isGeneralPaneExtension(std::string_view extensionIdentifier);

// Whether the extension is on the General-pane list or would be with every feature gate
// open. Reads no gate and does not build the list.
bool mayBeGeneralPaneExtension(std::string_view extensionIdentifier);

// The text before the first "*", or the whole text.
std::optional<std::string> bundlePart(std::string_view paneIdentifier);

// The text before the first "*" when there is one, else none.
std::optional<std::string> bundlePartIfPersonality(std::string_view paneIdentifier);

// The user-perceived characters before the first "&", or the whole text.
std::string prefixBeforeAmpersand(std::string_view selection);

// The text folded without case and diacritics under the current locale, with every space,
// hyphen, figure dash, en dash, em dash, hyphen-minus and low line removed.
std::string normalizedSearchKey(std::string_view text);

}  // namespace mendrel
