#pragma once
// The sender of an inter-application open that the shell has checked. The pane centre
// takes trusted opens only with one, so no path reaches them with an unchecked sender:
// only RzCenter::verifySender makes one (and the window-side test fixtures).

#include <string>
#include <utility>

namespace mendrel {

class RzCenter;
namespace fixtures {
struct TrustedSenders;
}

class VerifiedSender {
 public:
  // The identifier of the extension that sent the open.
  const std::string& identifier() const { return identifier_; }

 private:
  friend class RzCenter;
  friend struct fixtures::TrustedSenders;
  explicit VerifiedSender(std::string identifier) : identifier_(std::move(identifier)) {}

  std::string identifier_;
};

}  // namespace mendrel
