#pragma once
// `OpenBundleArguments`: the record that travels with a selection to the pane entry.

#include <memory>
#include <optional>
#include <string>

#include "platform/extensions/HostingTypes.h"
#include "platform/extensions/NavigationTypes.h"

namespace mendrel {

// A reference type: one record may be held by a stash, a pending request and a pane
// entry at once. Only `personality` changes after construction.
class OpenBundleArguments {
 public:
  // Whether the opening is a step through the navigation history.
  enum class HistoryEvent { no, yes };

  // An opening with a key string (a URL's after "?", a selection's after "&").
  static std::shared_ptr<OpenBundleArguments> withKey(std::optional<std::string> keyString) {
    return std::make_shared<OpenBundleArguments>(std::move(keyString));
  }
  // An opening for a document, by its file URL.
  static std::shared_ptr<OpenBundleArguments> withDocument(std::string documentURL) {
    return std::make_shared<OpenBundleArguments>(std::nullopt, std::move(documentURL));
  }
  // An opening of a legacy pane file: the pane it names inside its host as key, and the
  // caller's parameters.
  static std::shared_ptr<OpenBundleArguments> forLegacyFile(std::optional<std::string> keyString,
                                                            std::optional<Settings::VEDescCodable> veDesc) {
    return std::make_shared<OpenBundleArguments>(std::move(keyString), std::nullopt, std::move(veDesc));
  }
  // A step through the navigation history, back to the page of `token`.
  static std::shared_ptr<OpenBundleArguments> fromHistory(std::optional<Settings::NavigationToken> token) {
    return std::make_shared<OpenBundleArguments>(std::nullopt, std::nullopt, std::nullopt, std::move(token),
                                                 HistoryEvent::yes);
  }

  explicit OpenBundleArguments(std::optional<std::string> keyString = std::nullopt,
                               std::optional<std::string> documentURL = std::nullopt,
                               std::optional<Settings::VEDescCodable> veDesc = std::nullopt,
                               std::optional<Settings::NavigationToken> navigationToken = std::nullopt,
                               HistoryEvent historyEvent = HistoryEvent::no)
      : keyString(std::move(keyString)),
        documentURL(std::move(documentURL)),
        veDesc(std::move(veDesc)),
        navigationToken(std::move(navigationToken)),
        historyEvent(historyEvent == HistoryEvent::yes) {}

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
