#pragma once
// The follow-up service: what the system knows about the follow-up items that the
// follow-up settings pane lists in the sidebar, each under a sidebar identifier.
//
// The default backend answers from a table in the platform settings:
//   followup.singleAction.<sidebar identifier>  on: the item is a single action
//   followup.extension.<sidebar identifier>     the extension to load for the item
//   followup.identifier.<extension identifier>  the follow-up identifier an extension
//                                               identifier carries
// An absent key means no (or none). A test may provide another backend
// (`Platform::provide<FollowUpService>(fake)` before the first use). Thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace platform::system {

class FollowUpService {
 public:
  virtual ~FollowUpService() = default;

  static FollowUpService& current();

  // Whether the item under the sidebar identifier is performed as one action.
  virtual bool isSingleAction(std::string_view sidebarIdentifier) = 0;
  // The identifier of the extension to load for the item; none when it loads none.
  virtual std::optional<std::string> extensionIdentifierToLoad(std::string_view sidebarIdentifier) = 0;
  // The follow-up identifier that an extension identifier carries, none when it carries
  // none.
  virtual std::optional<std::string> followUpIdentifier(std::string_view fromExtensionIdentifier) = 0;
};

}  // namespace platform::system
