/*
 * Plays the extension's end of a hosting connection in memory. connect makes a Connection and
 * keeps it; what the host passes to send is recorded and shown to onMessage, while what the test
 * passes to emit reaches the host's message handler once start has installed it. close and exit
 * each end a connection, after which send and emit do nothing. Callbacks run with the connection's
 * mutex released, so they may call back into it.
 */
#include "platform/extensions/ScriptedHostingBackend.h"

#include <nlohmann/json.hpp>

#include "platform/extensions/HostingTypes.h"
#include "platform/extensions/SettingsExtension.h"

namespace Settings {

using nlohmann::json;

ScriptedHostingBackend::Connection::Connection(std::weak_ptr<ScriptedHostingBackend> backend,
                                               std::string extensionIdentifier)
    : extensionIdentifier(std::move(extensionIdentifier)), backend_(std::move(backend)) {}

void ScriptedHostingBackend::Connection::emit(const json& message) {
  std::function<void(const json&)> handler;
  {
    platform::runtime::MutexLock lock(mutex_);
    if (closedByHost_ || exited_) return;
    if (!started_) {
      early_.push_back(message);
      return;
    }
    handler = handlers_.message;
  }
  if (handler) handler(message);
}

// The first ending wins: after close or an earlier exit this returns at once, so the closed
// handler runs at most once.
void ScriptedHostingBackend::Connection::exit(std::string description) {
  std::function<void(const platform::Error&)> closed;
  {
    platform::runtime::MutexLock lock(mutex_);
    if (closedByHost_ || exited_) return;
    exited_ = true;
    closed = std::move(handlers_.closed);
    handlers_ = {};
  }
  if (closed)
    closed(platform::Error(YpAddonryErrorDomain, kYpAddonryExtensionExited, std::move(description)));
}

std::vector<json> ScriptedHostingBackend::Connection::received() const {
  platform::runtime::MutexLock lock(mutex_);
  return received_;
}

std::vector<json> ScriptedHostingBackend::Connection::received(std::string_view type) const {
  platform::runtime::MutexLock lock(mutex_);
  std::vector<json> out;
  for (const json& m : received_) {
    // The object test comes first because the host may send any JSON value; a "type" that is not
    // text simply does not match.
    if (m.is_object() && m.contains("type") && m["type"] == type) out.push_back(m);
  }
  return out;
}

std::optional<std::string> ScriptedHostingBackend::Connection::session() const {
  for (const json& m : received("open")) {
    if (m.contains("session") && m["session"].is_string()) return m["session"].get<std::string>();
  }
  return std::nullopt;
}

bool ScriptedHostingBackend::Connection::closedByHost() const {
  platform::runtime::MutexLock lock(mutex_);
  return closedByHost_;
}

bool ScriptedHostingBackend::Connection::isEnded() const {
  platform::runtime::MutexLock lock(mutex_);
  return closedByHost_ || exited_;
}

void ScriptedHostingBackend::Connection::start(Handlers handlers) {
  std::vector<json> early;
  std::function<void(const json&)> handler;
  {
    platform::runtime::MutexLock lock(mutex_);
    if (started_ || closedByHost_) return;
    started_ = true;
    handlers_ = std::move(handlers);
    early.swap(early_);
    handler = handlers_.message;
  }
  // The end is checked before each message because a handler may close the connection midway: with
  // three waiting and a close during the first, the other two are dropped.
  for (const json& m : early) {
    if (handler && !isEnded()) handler(m);
  }
}

void ScriptedHostingBackend::Connection::send(const json& message) {
  {
    platform::runtime::MutexLock lock(mutex_);
    if (closedByHost_ || exited_) return;
    received_.push_back(message);
  }
  // Held weakly because the backend owns its connections, and a strong pointer back would keep
  // both alive. With the backend gone, the message is still recorded.
  auto backend = backend_.lock();
  if (backend && backend->onMessage) backend->onMessage(*this, message);
}

void ScriptedHostingBackend::Connection::close() {
  platform::runtime::MutexLock lock(mutex_);
  if (closedByHost_ || exited_) return;
  closedByHost_ = true;
  handlers_ = {};
}

json ScriptedHostingBackend::ready(std::optional<std::vector<std::string>> responds) {
  json out = {{"type", "ready"}, {"settingsObject", true}};
  // An empty list given by the caller stays empty and answers nothing; only nullopt selects the
  // full set.
  out["responds"] =
      responds.value_or(std::vector<std::string>{"popNavigationStack", "revealElement", "handleOpenParameter",
                                                 "openDocument", "setNavigationPath", "undoLast"});
  return out;
}

std::vector<std::shared_ptr<ScriptedHostingBackend::Connection>> ScriptedHostingBackend::connections() const {
  platform::runtime::MutexLock lock(mutex_);
  return connections_;
}

std::shared_ptr<ScriptedHostingBackend::Connection> ScriptedHostingBackend::latest(
    std::string_view session) const {
  // Works on a copy of the list, so the backend's mutex is not held while session() locks each
  // connection's own.
  auto all = connections();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (session.empty() || (*it)->session() == std::optional<std::string>(std::string(session))) return *it;
  }
  return nullptr;
}

platform::Expected<std::shared_ptr<ExtensionConnection>> ScriptedHostingBackend::connect(
    const SettingsExtension& extension) {
  if (connectError) return *connectError;
  // weak_from_this is empty unless a shared_ptr owns the backend, and then onMessage would never
  // run.
  auto connection = std::make_shared<Connection>(weak_from_this(), extension.id());
  {
    platform::runtime::MutexLock lock(mutex_);
    connections_.push_back(connection);
  }
  return std::shared_ptr<ExtensionConnection>(connection);
}

}  // namespace Settings
