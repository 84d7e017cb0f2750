#pragma once
// The hosting side of the settings-extension framework: the host view controller that
// shows one extension scene, the view that shows what a controller hosts, the accessory
// view of a sidebar row, the initialization parameters of a hosting, the inter-
// application event descriptor that open requests carry, the settings object that a
// hosted extension hands back (`SettingsPrivateProtocol`) and the hosting error domain.
//
// Hosting runs through the installed `HostingBackend` (HostingBackend.h): in production
// the extension's own executable in a process of its own, in tests a scripted extension.
//
// beginHosting(ext, delegate, parameters, completion):
//  - returns at once; the controller keeps the delegate for the hosting and sends it the
//    host protocol's messages (HostProtocols.h) on a thread of the backend, except
//    `didBeginHosting` and `navigationSubtitleDidChange`, which it delivers on the main
//    thread, as UI updates are;
//  - calls `completion` exactly once, on the main thread: with the extension's settings
//    object (none when the extension hands none over) once it is ready, or with none
//    and an error in `YpAddonryErrorDomain` when the hosting never gets there: the
//    extension cannot be started, ends, dies, speaks another protocol version, does not
//    send "ready" within limits::kReadyTimeout, or the hosting is replaced or ended
//    (kYpAddonryHostingEnded);
//  - ends the hosting it had before: that hosting's delegate gets `didEndHosting` with
//    no error, and its completion (when still pending) none with kYpAddonryHostingEnded;
//  - every hosting ends with one `didEndHosting`: sent by the extension, made by the
//    controller with an error in `YpAddonryErrorDomain` when the extension cannot be
//    started, its process ends, it is refused or disconnected, or it times out, or with
//    no error when the controller replaces it (`endHosting()` too). A controller that
//    is destroyed ends its hosting silently.
//
// One shared controller shows the panes (`shared()`); a subpane gets a controller of its
// own. Thread-safe.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/core/Error.h"
#include "platform/extensions/HostingLimits.h"
#include "platform/extensions/NavigationTypes.h"
#include "platform/runtime/Mutex.h"
#include "platform/runtime/Task.h"

namespace Settings {

class SettingsExtension;
class SettingsPrivateHostProtocol;

// The error domain of extension hosting, and the codes the framework itself reports.
// An extension may end its hosting with errors of its own, in any domain and code.
inline constexpr const char* YpAddonryErrorDomain = "YpAddonryErrorDomain";
enum YpAddonryErrorCode : int64_t {
  kYpAddonryNoExecutable = 1,       // the bundle names no executable that may be started
  kYpAddonryLaunchFailed = 2,       // starting the executable failed
  kYpAddonryExtensionExited = 3,    // the extension's process ended during the hosting
  kYpAddonryExtensionNotFound = 4,  // no extension has the identifier asked for
  kYpAddonryTimedOut = 5,           // the extension did not answer in time (HostingLimits.h)
  kYpAddonryHostingEnded = 6,       // the hosting ended (replaced, or by either side) before it was ready
  kYpAddonryIncompatible = 7,       // the extension speaks another protocol version
  kYpAddonryMisbehaving = 8,        // the extension left more unread than its limit
};

// Posted on the process's notification centre (platform/notify/NotificationCenter.h), on
// the main thread and with no sender or user information, each time a hosted extension
// reports that the left mouse button went down inside its view ("leftMouseDown").
inline constexpr const char* kRemoteViewControllerServiceViewReceivedLeftMouseDownNotification =
    "KwRemoteViewControllerServiceViewReceivedLeftMouseDownNotification";

// What a hosting starts with; every field is optional.
struct InitializationParameters {
  InitializationParameters(std::optional<std::string> itemIdentifier = std::nullopt,
                           std::optional<std::string> anchor = std::nullopt,
                           std::optional<NavigationToken> navigationPath = std::nullopt,
                           std::optional<double> contentWidth = std::nullopt,
                           std::optional<std::string> role = std::nullopt)
      : itemIdentifier(std::move(itemIdentifier)),
        anchor(std::move(anchor)),
        navigationPath(std::move(navigationPath)),
        contentWidth(contentWidth),
        role(std::move(role)) {}

  std::optional<std::string> itemIdentifier;  // a sidebar item (personality) to show
  std::optional<std::string> anchor;          // an element to reveal
  std::optional<NavigationToken> navigationPath;
  std::optional<double> contentWidth;
  std::optional<std::string> role;  // the scene; none for the extension's own pane

  bool operator==(const InitializationParameters&) const = default;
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

class HostingSession;

// The completion of a hosting: the settings object, and the error when the hosting
// never became ready. Made from a closure that takes both, or the object alone.
class HostingCompletion {
 public:
  using Object = std::shared_ptr<SettingsPrivateProtocol>;

  HostingCompletion() = default;
  HostingCompletion(std::nullptr_t) {}  // NOLINT: no completion
  template <class F>
  requires std::is_invocable_v<F&, Object, const platform::OptionalError&> HostingCompletion(F f)
      : f_(std::move(f)) {}  // NOLINT: implicit by design
  template <class F>
  requires(!std::is_invocable_v<F&, Object, const platform::OptionalError&> &&
           std::is_invocable_v<F&, Object>) HostingCompletion(F f)  // NOLINT: implicit by design
      : f_([f = std::move(f)](Object object, const platform::OptionalError&) mutable {
          f(std::move(object));
        }) {}

  explicit operator bool() const { return static_cast<bool>(f_); }
  void operator()(Object object, const platform::OptionalError& error) const { f_(std::move(object), error); }

 private:
  std::function<void(Object, const platform::OptionalError&)> f_;
};

// Hosts one extension scene's view.
class SettingsExtensionHostViewController {
 public:
  using Completion = HostingCompletion;

  // The window's one controller for panes, per installed Platform.
  static std::shared_ptr<SettingsExtensionHostViewController> shared();

  SettingsExtensionHostViewController();
  virtual ~SettingsExtensionHostViewController();
  SettingsExtensionHostViewController(const SettingsExtensionHostViewController&) = delete;
  SettingsExtensionHostViewController& operator=(const SettingsExtensionHostViewController&) = delete;

  void beginHosting(const SettingsExtension& extension, std::shared_ptr<SettingsPrivateHostProtocol> delegate,
                    std::optional<InitializationParameters> initializationParameters, Completion completion);

  // Ends the current hosting, as a new beginHosting would; nothing when none runs.
  void endHosting();

  // The extension hosted now; none before the first hosting and after its end.
  std::optional<std::string> hostedExtensionIdentifier() const;

 private:
  mutable platform::runtime::Mutex mutex_;
  std::shared_ptr<HostingSession> session_ QX_GUARDED_BY(mutex_);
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

// What an accessory view's scene takes its data through. A remote scene's object
// always answers `updateWith:`; other objects may not.
class SettingsExtensionAccessoryObject {
 public:
  virtual ~SettingsExtensionAccessoryObject() = default;
  virtual bool respondsToUpdateWith() const { return false; }
  // The payload as it stands; none for no payload.
  virtual void updateWith(const std::optional<std::vector<uint8_t>>& data) {}
  virtual std::string description() const { return "<SettingsExtensionAccessoryObject>"; }
};

// The accessory view of a sidebar row, made for one scene of an extension.
class SettingsExtensionAccessoryView {
 public:
  // The asynchronous construction: finds the extension by identifier in the registry
  // and starts its scene. None when no settings extension has the identifier or it
  // cannot be started. `completion` runs exactly once, on any thread: true when the
  // scene reports that it is ready, false when it reports otherwise, ends first, speaks
  // another protocol version, does not report within limits::kAccessoryReadyTimeout,
  // or no view was made.
  static platform::runtime::Task<std::shared_ptr<SettingsExtensionAccessoryView>> make(
      std::string extensionIdentifier, std::string sceneName, std::function<void(bool)> completion);

  // A view without a scene behind it (no accessory object).
  SettingsExtensionAccessoryView() = default;
  SettingsExtensionAccessoryView(std::string extensionIdentifier, std::string sceneName,
                                 std::shared_ptr<SettingsExtensionAccessoryObject> accessoryObject);
  virtual ~SettingsExtensionAccessoryView();

  const std::string& extensionIdentifier() const { return extensionIdentifier_; }
  const std::string& sceneName() const { return sceneName_; }
  const std::shared_ptr<SettingsExtensionAccessoryObject>& accessoryObject() const {
    return accessoryObject_;
  }

 private:
  std::string extensionIdentifier_;
  std::string sceneName_;
  std::shared_ptr<SettingsExtensionAccessoryObject> accessoryObject_;
};

}  // namespace Settings
