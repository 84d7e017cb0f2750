#pragma once
// The hosting side of the settings-extension framework, as far as pane entries hold it
// today: the host view controller, the view that shows what it hosts, the accessory
// view of a sidebar row, the inter-application event descriptor that open requests
// carry, and the settings object that a hosted extension hands back
// (`SettingsPrivateProtocol`). The hosting itself (beginning a hosting, its delegate and
// initialization parameters) completes these classes; until then they are handles that
// pane entries keep and drop.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/extensions/NavigationTypes.h"

namespace Settings {

// Hosts one extension scene's view (a new one per subpane).
class SettingsExtensionHostViewController {
 public:
  virtual ~SettingsExtensionHostViewController() = default;
};

// Shows what a host view controller hosts.
class SettingsExtensionHostView {
 public:
  explicit SettingsExtensionHostView(std::shared_ptr<SettingsExtensionHostViewController> controller)
      : controller_(std::move(controller)) {}
  virtual ~SettingsExtensionHostView() = default;
  const std::shared_ptr<SettingsExtensionHostViewController>& controller() const { return controller_; }

 private:
  std::shared_ptr<SettingsExtensionHostViewController> controller_;
};

// The accessory view of a sidebar row, made for an extension's scene.
class SettingsExtensionAccessoryView {
 public:
  virtual ~SettingsExtensionAccessoryView() = default;
};

// An inter-application event descriptor: its four-character type code and its flattened
// bytes, passed through to the pane unchanged.
struct VEDescCodable {
  uint32_t descriptorType = 0;
  std::vector<uint8_t> data;

  // The descriptor itself, as a legacy pane receives it.
  const VEDescCodable& asDescPtr() const { return *this; }

  bool operator==(const VEDescCodable&) const = default;
};

// The object a hosted extension hands back when its hosting begins. Every message is
// optional for the extension: a caller sends one only when `respondsTo` says the object
// implements it (the base implements none).
class SettingsPrivateProtocol {
 public:
  enum class Message {
    popNavigationStack,
    revealElementForKey,
    handleOpenParameterWithVeDesc,
    openDocumentWithUrl,
    setNavigationWithPath,
    undoLast,
  };

  virtual ~SettingsPrivateProtocol() = default;

  virtual bool respondsTo(Message message) const { return false; }

  virtual void popNavigationStack() {}
  virtual void revealElementForKey(const std::string& key) {}
  virtual void handleOpenParameterWithVeDesc(const VEDescCodable& veDesc) {}
  // `url`: a file URL ("file:///...").
  virtual void openDocumentWithUrl(const std::string& url) {}
  virtual void setNavigationWithPath(const SettingsNavigationPath& path) {}
  virtual void undoLast() {}
};

}  // namespace Settings
