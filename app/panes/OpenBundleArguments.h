#pragma once
// `OpenBundleArguments`: the record that travels with a selection to the pane entry.

#include <optional>
#include <string>

#include "platform/extensions/HostingTypes.h"
#include "platform/extensions/NavigationTypes.h"

namespace mendrel {

// A reference type: one record may be held by a stash, a pending request and a pane
// entry at once. Only `personality` changes after construction.
class OpenBundleArguments {
 public:
  explicit OpenBundleArguments(std::optional<std::string> keyString = std::nullopt,
                               std::optional<std::string> documentURL = std::nullopt,
                               std::optional<Settings::VEDescCodable> veDesc = std::nullopt,
                               std::optional<Settings::NavigationToken> navigationToken = std::nullopt,
                               bool historyEvent = false)
      : keyString(std::move(keyString)),
        documentURL(std::move(documentURL)),
        veDesc(std::move(veDesc)),
        navigationToken(std::move(navigationToken)),
        historyEvent(historyEvent) {}

  const std::optional<std::string> keyString;
  // A file URL ("file:///...").
  const std::optional<std::string> documentURL;
  const std::optional<Settings::VEDescCodable> veDesc;
  const std::optional<Settings::NavigationToken> navigationToken;
  const bool historyEvent;
  // The UUID of the sidebar item the opening is for.
  std::optional<std::string> personality;
};

}  // namespace mendrel
