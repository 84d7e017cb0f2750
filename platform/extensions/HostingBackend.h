#pragma once
// The seam between the hosting framework (host view controllers, accessory views,
// services) and whatever runs an extension.
//
// A backend opens connections to an extension. A connection carries the hosting
// protocol (platform/extensions/README.md): JSON objects, one per message, in both
// directions. Everything above the seam speaks only that protocol, so the two backends
// behave alike:
//  - the process backend (`makeProcessHostingBackend`, HostingBackend_posix.cpp) starts
//    the extension's executable for each connection and talks to it over a socketpair;
//  - the scripted backend (ScriptedHostingBackend.h) lets a test play the extension.
//
// The installed backend is one per Platform (`hostingBackend()`), the process backend
// unless a test provided another first: `Platform::current().provide<HostingBackend>(b)`.
//
// Connections:
//  - `start(handlers)` begins delivery. `message` runs once per message, in the order
//    the extension sent them, all on one thread at a time (the backend's); the process
//    backend runs each inside a delivery of the connection's inbox (ExtensionInbox.h),
//    so that what a message leaves for the main thread is bounded. `closed`
//    runs once, last, when the extension ended the connection (its process exited, or
//    it closed its end) or the backend ended it because the extension misbehaved (it
//    left more than its limit unread: kYpAddonryMisbehaving); it never runs for a close
//    by the host.
//  - `send` is thread-safe and never blocks; messages reach the extension whole, in the
//    order they were sent; after the end they are dropped.
//  - `close()` ends the connection from the host's side. Once it returns no handler
//    runs (one running on another thread is waited for, unless close is called from
//    it). It does not wait for the extension's process: that is ended and reaped on
//    the backend's own thread. Destroying a connection closes it.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/core/Error.h"
#include "platform/extensions/HostingLimits.h"

namespace Settings {

class SettingsExtension;

class ExtensionConnection {
 public:
  struct Handlers {
    std::function<void(const nlohmann::json&)> message;
    std::function<void(const platform::Error&)> closed;
  };

  virtual ~ExtensionConnection() = default;

  virtual void start(Handlers handlers) = 0;
  virtual void send(const nlohmann::json& message) = 0;
  virtual void close() = 0;
};

class HostingBackend {
 public:
  virtual ~HostingBackend() = default;

  // A new connection to the extension, or an error in YpAddonryErrorDomain when the
  // extension cannot be started.
  virtual platform::Expected<std::shared_ptr<ExtensionConnection>> connect(
      const SettingsExtension& extension) = 0;
};

// The installed backend.
HostingBackend& hostingBackend();

// How the process backend keeps an extension's processes together, so that none of them
// outlives its connection or the host (README.md).
enum class ExtensionContainment {
  // A PID namespace of its own, inside a user namespace of its own when the host may not
  // make one directly; only a process group when neither can be made.
  automatic,
  // Always inside a user namespace of its own (the path of a host without privileges).
  userNamespace,
  // Only a process group (the path of a host that can make no namespace).
  processGroup,
};

// The production backend: one process of the extension's executable per connection.
// The limits are those of HostingLimits.h unless a test asks for others.
struct ProcessHostingOptions {
  size_t maxLineBytes = limits::kMaxLineBytes;
  size_t maxQueuedBytes = limits::kMaxQueuedBytes;
  std::chrono::milliseconds terminationGrace = limits::kTerminationGrace;
  ExtensionContainment containment = ExtensionContainment::automatic;
};
std::shared_ptr<HostingBackend> makeProcessHostingBackend(ProcessHostingOptions options = {});

}  // namespace Settings
