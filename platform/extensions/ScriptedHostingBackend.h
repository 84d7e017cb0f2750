#pragma once
// A hosting backend for tests: the test plays the extension.
//
//   auto backend = std::make_shared<Settings::ScriptedHostingBackend>();
//   platform::Platform::current().provide<Settings::HostingBackend>(backend);
//   backend->onMessage = [](auto& connection, const nlohmann::json& m) {
//     if (m["type"] == "open" && m["session"] == "hosting") connection.emit(ScriptedHostingBackend::ready());
//   };
//   ... host something ...
//   auto hosting = backend->latest("hosting");
//   hosting->emit({{"type", "navigationTitleDidChange"}, {"title", "Wi-Fi"}});
//   hosting->exit();   // the extension dies
//
// Every connection records what the host sends (`received`). `emit` delivers a message
// from the extension on the calling thread, which stands for the backend's thread (post
// it from another executor's job to come from off the main thread); messages emitted
// before the host started the connection wait for the start. `onMessage` runs on the
// host's thread for each message the host sends, after it was recorded. Thread-safe.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/extensions/HostingBackend.h"
#include "platform/runtime/Mutex.h"

namespace Settings {

class ScriptedHostingBackend final : public HostingBackend,
                                     public std::enable_shared_from_this<ScriptedHostingBackend> {
 public:
  class Connection final : public ExtensionConnection {
   public:
    Connection(std::weak_ptr<ScriptedHostingBackend> backend, std::string extensionIdentifier);

    const std::string extensionIdentifier;

    // The extension's side.
    void emit(const nlohmann::json& message);
    // The extension ends: the host hears of it on the calling thread.
    void exit(std::string description = "The scripted extension exited.");
    std::vector<nlohmann::json> received() const;
    std::vector<nlohmann::json> received(std::string_view type) const;
    // The session its "open" message asked for ("hosting", "service", "accessory").
    std::optional<std::string> session() const;
    bool closedByHost() const;
    bool isEnded() const;

    // ExtensionConnection: the host's side.
    void start(Handlers handlers) override;
    void send(const nlohmann::json& message) override;
    void close() override;

   private:
    std::weak_ptr<ScriptedHostingBackend> backend_;
    mutable platform::runtime::Mutex mutex_;
    Handlers handlers_ QX_GUARDED_BY(mutex_);
    bool started_ QX_GUARDED_BY(mutex_) = false;
    bool closedByHost_ QX_GUARDED_BY(mutex_) = false;
    bool exited_ QX_GUARDED_BY(mutex_) = false;
    std::vector<nlohmann::json> early_ QX_GUARDED_BY(mutex_);  // emitted before start
    std::vector<nlohmann::json> received_ QX_GUARDED_BY(mutex_);
  };

  // A "ready" message handing over a settings object that answers `responds` (every
  // message of the settings object when not given).
  static nlohmann::json ready(std::optional<std::vector<std::string>> responds = std::nullopt);

  std::function<void(Connection&, const nlohmann::json&)> onMessage;
  // When set, every connect fails with it.
  std::optional<platform::Error> connectError;

  std::vector<std::shared_ptr<Connection>> connections() const;
  // The newest connection of that session (of any session when empty); null when none.
  std::shared_ptr<Connection> latest(std::string_view session = {}) const;

  platform::Expected<std::shared_ptr<ExtensionConnection>> connect(
      const SettingsExtension& extension) override;

 private:
  friend class Connection;
  mutable platform::runtime::Mutex mutex_;
  std::vector<std::shared_ptr<Connection>> connections_ QX_GUARDED_BY(mutex_);
};

}  // namespace Settings
