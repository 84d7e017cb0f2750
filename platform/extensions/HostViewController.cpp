// Host view controllers, their hosting sessions, the settings object that stands for a
// hosted extension, and accessory views: everything above the backend seam that turns
// protocol messages into delegate calls and back.

#include <atomic>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/core/Platform.h"
#include "platform/extensions/BoundedJson.h"
#include "platform/extensions/ExtensionInbox.h"
#include "platform/extensions/ExtensionRegistry.h"
#include "platform/extensions/HostProtocols.h"
#include "platform/extensions/HostingBackend.h"
#include "platform/extensions/HostingTypes.h"
#include "platform/extensions/HostingWire.h"
#include "platform/extensions/SettingsExtension.h"
#include "platform/log/Log.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Mutex.h"
#include "platform/runtime/Timer.h"

namespace Settings {

using nlohmann::json;
using platform::log::Level;

namespace {

// The reason and the identifier are logged as public; the message itself is content chosen by the
// extension, so it goes in as private and as an excerpt.
void logDropped(const std::string& extensionIdentifier, const char* why, const json& message) {
  platform::log::defaultLog().log(Level::Error, "Dropping %{public}s message from %{public}s: %{private}s",
                                  {why, extensionIdentifier, excerpt(message)});
}

// The version a "ready" or "accessoryReady" names, when it names another than ours
// (one that names none speaks ours).
std::optional<std::string> otherVersion(const json& m) {
  auto it = m.find("protocolVersion");
  if (it == m.end() || it->is_null()) return std::nullopt;
  // A value that cannot be read as an integer compares unequal too, so it is reported as another
  // version and not taken for a missing one.
  if (wire::integer(m, "protocolVersion") == kHostingProtocolVersion) return std::nullopt;
  // The text ends up in an error description and the log, so its length is bounded here.
  return excerpt(*it, 40);
}

platform::Error incompatible(const std::string& extensionIdentifier, const std::string& version) {
  return platform::Error(YpAddonryErrorDomain, kYpAddonryIncompatible,
                         "The extension " + extensionIdentifier + " speaks version " + version +
                             " of the hosting protocol; this host speaks version " +
                             std::to_string(kHostingProtocolVersion) + ".");
}

// Calls `f` once, whichever of several paths gets there first.
template <class... Args>
class Once {
 public:
  // An empty function is allowed: calls then do nothing, and isPending is false from the start.
  explicit Once(std::function<void(Args...)> f) : f_(std::move(f)) {}
  void operator()(Args... args) {
    // Swaps the function out under the lock and calls it after the lock is released, so it may
    // call back into this object without blocking itself. Of two racing callers the first gets the
    // function, and the second swaps out an empty one and does nothing.
    std::function<void(Args...)> f;
    {
      platform::runtime::MutexLock lock(mutex_);
      f.swap(f_);
    }
    if (f) f(std::forward<Args>(args)...);
  }
  // True until the first call. Another thread may call right after this returns, so use it to
  // avoid needless work, not to decide who calls.
  bool isPending() {
    platform::runtime::MutexLock lock(mutex_);
    return static_cast<bool>(f_);
  }

 private:
  platform::runtime::Mutex mutex_;
  std::function<void(Args...)> f_ QX_GUARDED_BY(mutex_);
};

// Translates the names an extension lists under "responds" in its "ready" message. They are the
// same strings RemoteSettingsObject sends as "type", for example "revealElement" for
// revealElementForKey. A message without an entry here makes respondsTo answer false whatever the
// extension lists.
const std::pair<const char*, SettingsPrivateProtocol::Message> kObjectMessages[] = {
    {"popNavigationStack", SettingsPrivateProtocol::Message::popNavigationStack},
    {"revealElement", SettingsPrivateProtocol::Message::revealElementForKey},
    {"handleOpenParameter", SettingsPrivateProtocol::Message::handleOpenParameterWithVeDesc},
    {"openDocument", SettingsPrivateProtocol::Message::openDocumentWithUrl},
    {"setNavigationPath", SettingsPrivateProtocol::Message::setNavigationWithPath},
    {"undoLast", SettingsPrivateProtocol::Message::undoLast},
};

}  // namespace

HostingBackend& hostingBackend() {
  // Relies on the platform keeping the shared backend, since the pointer dereferenced here is a
  // temporary.
  return *platform::Platform::current().shared<HostingBackend>([] { return makeProcessHostingBackend(); });
}

// --- Hosting sessions -------------------------------------------------------------------

// One hosting: its connection, its delegate and its pending completion. Ends once.
class HostingSession : public std::enable_shared_from_this<HostingSession> {
 public:
  using Completion = SettingsExtensionHostViewController::Completion;

  // Stores its arguments and does nothing else: start needs weak_from_this, which works once a
  // shared_ptr owns the session.
  HostingSession(std::string extensionIdentifier, std::shared_ptr<SettingsPrivateHostProtocol> delegate,
                 Completion completion)
      : extensionIdentifier(std::move(extensionIdentifier)),
        delegate_(std::move(delegate)),
        completion_(std::move(completion)) {}

  // Public and const, so it can be read from any thread without the lock.
  const std::string extensionIdentifier;

  // Connects, arms the ready timer, starts the connection and sends the opening message, in that
  // order. The completion is not called from here on success; it waits for the extension's
  // "ready".
  void start(const SettingsExtension& extension, const std::optional<InitializationParameters>& parameters) {
    auto connected = hostingBackend().connect(extension);
    if (!connected) {
      platform::Error error = connected.error();
      platform::log::defaultLog().log(Level::Error, "Cannot host %{public}s: %{public}s",
                                      {extensionIdentifier, error.localizedDescription});
      // Goes through take like every other ending: if the host ended the session during connect,
      // the delegate and the completion have been dealt with and nothing is left to report.
      auto ending = take();
      if (!ending) return;
      // beginHosting has returned by the time the delegate hears of it.
      if (ending->delegate) {
        platform::runtime::concurrentExecutor().post(
            [delegate = ending->delegate, error] { delegate->didEndHosting(error); });
      }
      completeWithNone(std::move(ending->completion), error);
      return;
    }
    std::shared_ptr<ExtensionConnection> connection = *connected;
    // The session owns the connection and the timer, so handlers holding it strongly would form a
    // cycle and keep it alive.
    std::weak_ptr<HostingSession> weak = weak_from_this();
    {
      platform::runtime::MutexLock lock(mutex_);
      // The host may have ended the session while connect ran. Leaving here keeps connection_
      // empty and the timer unarmed, and nothing has been sent yet.
      if (ended_) return;
      connection_ = connection;
      // Armed under the same lock that stores the connection, so an ending cannot slip in between
      // and miss one of the two.
      readyTimer_ = platform::runtime::Timer::oneShot(limits::kReadyTimeout,
                                                      platform::runtime::concurrentExecutor(), [weak] {
                                                        if (auto self = weak.lock()) self->readyTimedOut();
                                                      });
    }
    // Done after the lock is released, because the handlers lead to methods that take mutex_
    // themselves.
    connection->start({
        .message =
            [weak](const json& m) {
              if (auto self = weak.lock()) self->received(m);
            },
        .closed =
            [weak](const platform::Error& e) {
              if (auto self = weak.lock()) self->extensionEnded(e);
            },
    });
    json open = wire::openMessage("hosting", extensionIdentifier);
    // Without parameters the defaults are sent, so the extension finds this field in every opening
    // message.
    open["parameters"] = wire::toJson(parameters.value_or(InitializationParameters()));
    connection->send(open);
  }

  // The host ends the hosting: the delegate hears of it without an error.
  void endByHost() {
    auto ending = take();
    if (!ending) return;
    // If closing brings the closed handler back into the session, take finds ended_ set and the
    // hosting is not reported as ended twice.
    if (ending->connection) ending->connection->close();
    if (ending->delegate) {
      // Posted, so the delegate's code does not run on the stack of the caller of beginHosting or
      // endHosting.
      platform::runtime::concurrentExecutor().post(
          [delegate = ending->delegate] { delegate->didEndHosting(std::nullopt); });
    }
    // Reaches a caller only if "ready" has not come yet; after that the completion is empty and
    // nothing is posted.
    completeWithNone(std::move(ending->completion), endedEarly());
  }

  // The controller goes away: nobody is told.
  void endSilently() {
    // The delegate and the completion are released uncalled when `ending` goes out of scope.
    auto ending = take();
    if (ending && ending->connection) ending->connection->close();
  }

  bool isEnded() {
    platform::runtime::MutexLock lock(mutex_);
    return ended_;
  }

  // Drops the message without a log line before the connection exists and after the session has
  // ended. The pointer is copied under the lock and used after it, so a slow send does not hold up
  // other threads.
  void send(const json& message) {
    std::shared_ptr<ExtensionConnection> connection;
    {
      platform::runtime::MutexLock lock(mutex_);
      if (ended_) return;
      connection = connection_;
    }
    if (connection) connection->send(message);
  }

 private:
  // What an ending has to release or notify, moved out of the session in one step so that it can
  // be dealt with without the lock.
  struct Ending {
    std::shared_ptr<SettingsPrivateHostProtocol> delegate;
    Completion completion;
    std::shared_ptr<ExtensionConnection> connection;
    platform::runtime::Timer readyTimer;
  };

  // Ends the session once; with `onlyBeforeReady`, only while its completion waits.
  std::optional<Ending> take(bool onlyBeforeReady = false) {
    platform::runtime::MutexLock lock(mutex_);
    // completion_ doubles as the mark for "not ready yet", because complete empties it. If "ready"
    // arrives just before the timeout, the timer's call finds it empty, gets nothing and the
    // hosting goes on.
    if (ended_ || (onlyBeforeReady && !completion_)) return std::nullopt;
    ended_ = true;
    return Ending{std::move(delegate_), std::move(completion_), std::move(connection_),
                  std::move(readyTimer_)};
  }

  platform::Error endedEarly() const {
    return platform::Error(YpAddonryErrorDomain, kYpAddonryHostingEnded,
                           "The hosting of " + extensionIdentifier + " ended before it was ready.");
  }

  // Static and given its data by value: the posted call needs nothing from the session, which may
  // be gone when the main thread runs it.
  static void completeWithNone(Completion completion, platform::Error error) {
    if (!completion) return;
    postToMain(
        [completion = std::move(completion), error = std::move(error)] { completion(nullptr, error); });
  }

  // Returns a shared pointer, so the delegate stays alive through a call even if the session ends
  // meanwhile. Null once the session has ended.
  std::shared_ptr<SettingsPrivateHostProtocol> delegate() {
    platform::runtime::MutexLock lock(mutex_);
    return ended_ ? nullptr : delegate_;
  }

  void complete(std::shared_ptr<SettingsPrivateProtocol> object) {
    // Both locals are declared outside the lock's scope, so the old timer is destroyed after the
    // mutex is released.
    Completion completion;
    platform::runtime::Timer timer;
    {
      platform::runtime::MutexLock lock(mutex_);
      if (ended_) return;
      // Leaves completion_ empty, which tells take that the ready timeout no longer applies.
      std::swap(completion, completion_);
      timer = std::move(readyTimer_);
    }
    if (!completion) return;  // a second "ready"
    postToMain([completion = std::move(completion), object = std::move(object)] {
      completion(object, std::nullopt);
    });
  }

  // Hosting ended: the delegate hears why, a completion still waiting gets none, and
  // the connection is closed when asked.
  void extensionEnded(const platform::OptionalError& error, bool closeConnection = false,
                      bool onlyBeforeReady = false) {
    auto ending = take(onlyBeforeReady);
    if (!ending) return;
    // Called directly on the thread that brought the news, whereas endByHost posts this call.
    if (ending->delegate) ending->delegate->didEndHosting(error);
    // An extension may end without an error before it was ready. The completion still needs a
    // reason for its null object and gets endedEarly, while the delegate above hears of no error.
    completeWithNone(std::move(ending->completion), error.value_or(endedEarly()));
    // The closed handler leaves closeConnection false, as its connection is already gone.
    if (closeConnection && ending->connection) ending->connection->close();
  }

  void readyTimedOut() {
    platform::Error error = wire::timedOut(extensionIdentifier, "get ready", limits::kReadyTimeout);
    platform::log::defaultLog().log(Level::Error, "%{public}s", {error.localizedDescription});
    // Ends the session only if "ready" has not won the race in the meantime.
    extensionEnded(error, /*closeConnection=*/true, /*onlyBeforeReady=*/true);
  }

  void received(const json& m);

  // Held to read, set or move the fields below. Calls to the connection, the delegate and the
  // completion are made without it, since they may lead back into the session.
  platform::runtime::Mutex mutex_;
  std::shared_ptr<ExtensionConnection> connection_ QX_GUARDED_BY(mutex_);
  std::shared_ptr<SettingsPrivateHostProtocol> delegate_ QX_GUARDED_BY(mutex_);
  // Empty after "ready" or the end of the session, whichever comes first.
  Completion completion_ QX_GUARDED_BY(mutex_);
  platform::runtime::Timer readyTimer_ QX_GUARDED_BY(mutex_);
  // Goes from false to true once, in take, and is not reset; a new hosting gets a new session.
  bool ended_ QX_GUARDED_BY(mutex_) = false;
};

namespace {

// The settings object of a hosted extension: forwards what the extension implements.
class RemoteSettingsObject final : public SettingsPrivateProtocol {
 public:
  // Holds the session weakly, so a client that keeps the settings object does not keep the hosting
  // alive.
  RemoteSettingsObject(std::weak_ptr<HostingSession> session, std::set<Message> responds)
      : session_(std::move(session)), responds_(std::move(responds)) {}

  // Answers from the list in the "ready" message. The methods below send without consulting it, so
  // callers are expected to ask first.
  bool respondsTo(Message message) const override { return responds_.count(message) > 0; }

  void popNavigationStack() override { send({{"type", "popNavigationStack"}}); }
  void revealElementForKey(const std::string& key) override {
    send({{"type", "revealElement"}, {"key", key}});
  }
  void handleOpenParameterWithVeDesc(const VEDescCodable& veDesc) override {
    send({{"type", "handleOpenParameter"}, {"descriptor", wire::toJson(veDesc)}});
  }
  void openDocumentWithUrl(const std::string& url) override {
    send({{"type", "openDocument"}, {"url", url}});
  }
  void setNavigationWithPath(const SettingsNavigationPath& path) override {
    send({{"type", "setNavigationPath"}, {"path", wire::toJson(path)}});
  }
  void undoLast() override { send({{"type", "undoLast"}}); }

 private:
  void send(const json& message) {
    // After the session is gone the message is dropped without notice to the caller.
    if (auto session = session_.lock()) session->send(message);
  }

  std::weak_ptr<HostingSession> session_;
  std::set<Message> responds_;
};

}  // namespace

// Sorts a message by its "type". The session handles "ready", "didEndHosting" and "leftMouseDown"
// itself; the other known types go to the delegate. A message whose required field is missing or
// unreadable is logged and dropped, and the hosting goes on.
void HostingSession::received(const json& m) {
  // A message without a type gets the empty string, which matches no branch and falls through to
  // the "unknown" one.
  const std::string type = wire::text(m, "type").value_or("");
  auto malformed = [&] { logDropped(extensionIdentifier, "malformed", m); };

  if (type == "ready") {
    // Checked before the rest of the message is read, since another version may give the other
    // fields a different meaning.
    if (auto version = otherVersion(m)) {
      platform::Error error = incompatible(extensionIdentifier, *version);
      platform::log::defaultLog().log(Level::Error, "%{public}s", {error.localizedDescription});
      extensionEnded(error, /*closeConnection=*/true);
      return;
    }
    std::shared_ptr<SettingsPrivateProtocol> object;
    // An extension that sends false here is ready without a settings object: the completion then
    // gets a null object and no error, unlike a failure, which comes with one.
    if (wire::boolean(m, "settingsObject").value_or(true)) {
      std::set<SettingsPrivateProtocol::Message> responds;
      // Names not in the table are ignored: {"undoLast", "other"} yields just undoLast. Without
      // the list the object responds to nothing.
      for (const std::string& name : wire::texts(m, "responds").value_or(std::vector<std::string>{})) {
        for (const auto& [wireName, message] : kObjectMessages) {
          if (name == wireName) responds.insert(message);
        }
      }
      object = std::make_shared<RemoteSettingsObject>(weak_from_this(), std::move(responds));
    }
    complete(std::move(object));
    return;
  }
  if (type == "didEndHosting") {
    std::optional<platform::Error> error;
    // An absent or null error is a normal end; one that is present but unreadable makes the
    // message malformed and leaves the session open. The contains check must come first, as
    // operator[] on a const json requires the key to exist.
    if (m.contains("error") && !m["error"].is_null()) {
      error = wire::errorFrom(m["error"]);
      if (!error) return malformed();
    }
    extensionEnded(error, /*closeConnection=*/true);
    return;
  }

  if (type == "leftMouseDown") {
    // A click inside the hosted view; what it hit is the extension's business.
    postToMain([] {
      platform::notify::NotificationCenter::defaultCenter().post(
          kRemoteViewControllerServiceViewReceivedLeftMouseDownNotification);
    });
    return;
  }

  // Fetched once and used for the whole message. It is null after the session has ended, so late
  // messages are dropped here without a log line.
  std::shared_ptr<SettingsPrivateHostProtocol> d = delegate();
  if (!d) return;

  if (type == "updateTitlebar") {
    auto config = m.contains("config") ? wire::titlebarFrom(m["config"]) : std::nullopt;
    if (!config) return malformed();
    d->updateTitlebar(*config);
  } else if (type == "switchTo") {
    auto target = wire::text(m, "target");
    if (!target) return malformed();
    // Only the target is required; missing arguments are passed on as nullopt.
    d->switchTo(*target, wire::text(m, "arguments"));
  } else if (type == "displayScene") {
    // The extension chooses the id, and the answer carries it back so that it can be matched to
    // the request.
    auto id = wire::integer(m, "id");
    auto scene = wire::text(m, "scene");
    auto from = wire::text(m, "extension");
    if (!id || !scene || !from) return malformed();
    std::weak_ptr<HostingSession> weak = weak_from_this();
    // The delegate may call its completion from any thread, so Once lets a single result through.
    // A request with id 7 answered true sends {"type": "displaySceneResult", "id": 7, "result":
    // true}. The weak pointer keeps a completion the delegate holds on to from prolonging the
    // session.
    auto once = std::make_shared<Once<bool>>([weak, id = *id](bool result) {
      if (auto self = weak.lock())
        self->send({{"type", "displaySceneResult"}, {"id", id}, {"result", result}});
    });
    d->displayScene(*scene, *from, wire::text(m, "title"), [once](bool result) { (*once)(result); });
  } else if (type == "signalMilestone") {
    auto milestone = wire::text(m, "milestone");
    if (!milestone) return malformed();
    d->signal(*milestone);
  } else if (type == "updateAccessoryView") {
    auto from = wire::text(m, "extension");
    auto scene = wire::text(m, "scene");
    if (!from || !scene) return malformed();
    std::optional<std::vector<uint8_t>> data;
    // Missing data is passed on as nullopt, while data that is not valid base64 drops the whole
    // message.
    if (auto encoded = wire::text(m, "data")) {
      data = wire::base64Decode(*encoded);
      if (!data) return malformed();
    }
    d->updateAccessoryView(*from, *scene, data);
  } else if (type == "registerUndoAction") {
    // Missing fields become empty strings here and do not make the message malformed.
    d->registerUndoAction(wire::text(m, "label").value_or(""), wire::text(m, "uuid").value_or(""),
                          wire::text(m, "urlString").value_or(""));
  } else if (type == "removeAllUndoActions") {
    d->removeAllUndoActions();
  } else if (type == "navigationStackDidChange") {
    auto token = m.contains("token") ? wire::tokenFrom(m["token"]) : std::nullopt;
    if (!token) return malformed();
    d->navigationStackDidChange(*token);
  } else if (type == "navigationTitleDidChange") {
    d->navigationTitleDidChange(wire::text(m, "title"));
  } else if (type == "navigationSubtitleDidChange") {
    std::optional<platform::ui::StyledText> subtitle;
    // Absent or null means no subtitle and reaches the delegate as nullopt; a subtitle that cannot
    // be read is dropped.
    if (m.contains("subtitle") && !m["subtitle"].is_null()) {
      subtitle = wire::styledTextFrom(m["subtitle"]);
      if (!subtitle) return malformed();
    }
    // Runs on the main thread, unlike most delegate calls here. The lambda owns its own reference
    // to the delegate, and the call may run after the hosting has ended.
    postToMain([d, subtitle] { d->navigationSubtitleDidChange(subtitle); });
  } else if (type == "signalExtension") {
    auto from = wire::text(m, "extension");
    auto milestone = wire::text(m, "milestone");
    if (!from || !milestone) return malformed();
    // The overload with two arguments: the extension named in the message is passed on, which need
    // not be the hosted one.
    d->signal(*from, *milestone);
  } else if (type == "didBeginHosting") {
    postToMain([d] { d->didBeginHosting(); });
  } else if (type == "requestNavigationPaths") {
    auto id = wire::integer(m, "id");
    if (!id) return malformed();
    std::weak_ptr<HostingSession> weak = weak_from_this();
    // The same pattern as for displayScene: one answer with the request's id, and no strong
    // reference to the session.
    auto once = std::make_shared<Once<std::vector<SettingsNavigationPath>>>(
        [weak, id = *id](std::vector<SettingsNavigationPath> paths) {
          if (auto self = weak.lock())
            self->send({{"type", "navigationPaths"}, {"id", id}, {"paths", wire::toJson(paths)}});
        });
    auto reply = [once](std::vector<SettingsNavigationPath> paths) { (*once)(std::move(paths)); };
    // The navigation protocol is not a base of the delegate's type, so the cast asks at run time
    // whether the delegate's class implements it as well.
    if (auto navigation = std::dynamic_pointer_cast<SettingsHostNavigationProtocol>(d)) {
      navigation->requestNavigationPathsFromHistory(reply);
    } else {
      // Answers with an empty list, so the extension is not left waiting for a reply.
      reply({});
    }
  } else if (type == "removeNavigation") {
    auto paths = m.contains("paths") ? wire::pathsFrom(m["paths"]) : std::nullopt;
    if (!paths) return malformed();
    if (auto navigation = std::dynamic_pointer_cast<SettingsHostNavigationProtocol>(d)) {
      navigation->removeNavigation(*paths);
    }
  } else {
    // An unknown type does not end the hosting.
    logDropped(extensionIdentifier, "unknown", m);
  }
}

// --- The controller ---------------------------------------------------------------------

std::shared_ptr<SettingsExtensionHostViewController> SettingsExtensionHostViewController::shared() {
  return platform::Platform::current().shared<SettingsExtensionHostViewController>(
      [] { return new SettingsExtensionHostViewController(); });
}

SettingsExtensionHostViewController::SettingsExtensionHostViewController() = default;

SettingsExtensionHostViewController::~SettingsExtensionHostViewController() {
  // Messages in progress may hold the session a little longer than the controller, and it has no
  // destructor of its own that closes the connection, so it is ended explicitly.
  if (session_) session_->endSilently();
}

void SettingsExtensionHostViewController::beginHosting(
    const SettingsExtension& extension, std::shared_ptr<SettingsPrivateHostProtocol> delegate,
    std::optional<InitializationParameters> initializationParameters, Completion completion) {
  auto session = std::make_shared<HostingSession>(extension.id(), std::move(delegate), std::move(completion));
  std::shared_ptr<HostingSession> previous;
  {
    platform::runtime::MutexLock lock(mutex_);
    // The new session takes its place before the old one ends, so hostedExtensionIdentifier does
    // not report a gap between the two.
    previous = std::exchange(session_, session);
  }
  // Outside the lock and before the new session starts: the old connection is closed before the
  // new one is opened.
  if (previous) previous->endByHost();
  // Another call may have replaced this session already; start then finds it ended and sends
  // nothing.
  session->start(extension, initializationParameters);
}

void SettingsExtensionHostViewController::endHosting() {
  std::shared_ptr<HostingSession> previous;
  {
    platform::runtime::MutexLock lock(mutex_);
    // Leaves session_ null, so a second endHosting does nothing.
    previous = std::move(session_);
  }
  if (previous) previous->endByHost();
}

std::optional<std::string> SettingsExtensionHostViewController::hostedExtensionIdentifier() const {
  platform::runtime::MutexLock lock(mutex_);
  // A session that its extension ended stays in session_ until the next begin or end, hence the
  // second check. The session's lock is taken inside the controller's; session code does not call
  // the controller, so the reverse order does not occur.
  if (!session_ || session_->isEnded()) return std::nullopt;
  return session_->extensionIdentifier;
}

// --- Accessory views --------------------------------------------------------------------

namespace {

class RemoteAccessoryObject final : public SettingsExtensionAccessoryObject {
 public:
  RemoteAccessoryObject(std::string extensionIdentifier, std::string sceneName,
                        std::shared_ptr<ExtensionConnection> connection)
      : extensionIdentifier_(std::move(extensionIdentifier)),
        sceneName_(std::move(sceneName)),
        connection_(std::move(connection)) {}
  // The connection lives as long as this object, so releasing the last reference ends the
  // accessory scene's connection.
  ~RemoteAccessoryObject() override { connection_->close(); }

  void start(std::function<void(bool)> completion) {
    // The first of the timeout, the extension's answer and the closing of the connection decides
    // the result. The handlers hold this shared object and a copy of the identifier, not `this`,
    // so they may run after the accessory object is gone.
    auto once = std::make_shared<Once<bool>>(std::move(completion));
    std::string id = extensionIdentifier_;
    readyTimer_ = platform::runtime::Timer::oneShot(
        limits::kAccessoryReadyTimeout, platform::runtime::concurrentExecutor(), [once, id] {
          // The timer is not stopped when the answer arrives, so without this check a scene that
          // got ready in time would still be logged as timed out.
          if (!once->isPending()) return;
          platform::log::defaultLog().log(
              Level::Error, "%{public}s",
              {wire::timedOut(id, "report its accessory scene ready", limits::kAccessoryReadyTimeout)
                   .localizedDescription});
          (*once)(false);
        });
    connection_->start({
        .message =
            [once, id](const json& m) {
              // Compared as optionals, so a message without a type is unequal as well and is
              // logged as unknown.
              if (wire::text(m, "type") != std::optional<std::string>("accessoryReady")) {
                logDropped(id, "unknown", m);
              } else if (auto version = otherVersion(m)) {
                platform::log::defaultLog().log(Level::Error, "%{public}s",
                                                {incompatible(id, *version).localizedDescription});
                (*once)(false);
              } else {
                (*once)(wire::boolean(m, "ready").value_or(false));
              }
            },
        .closed = [once](const platform::Error&) { (*once)(false); },
    });
    json open = wire::openMessage("accessory", extensionIdentifier_);
    open["scene"] = sceneName_;
    connection_->send(open);
  }

  bool respondsToUpdateWith() const override { return true; }
  // Bytes travel as base64 because JSON has no binary type. Missing data is sent as an explicit
  // null, which keeps it distinct from empty data.
  void updateWith(const std::optional<std::vector<uint8_t>>& data) override {
    connection_->send(
        {{"type", "accessoryUpdate"}, {"data", data ? json(wire::base64Encode(*data)) : json(nullptr)}});
  }
  std::string description() const override {
    return "<SettingsExtensionAccessoryObject: " + extensionIdentifier_ + " " + sceneName_ + ">";
  }

 private:
  std::string extensionIdentifier_;
  std::string sceneName_;
  std::shared_ptr<ExtensionConnection> connection_;
  // A member, so that the timer lives beyond start.
  platform::runtime::Timer readyTimer_;
};

}  // namespace

SettingsExtensionAccessoryView::SettingsExtensionAccessoryView(
    std::string extensionIdentifier, std::string sceneName,
    std::shared_ptr<SettingsExtensionAccessoryObject> accessoryObject)
    : extensionIdentifier_(std::move(extensionIdentifier)),
      sceneName_(std::move(sceneName)),
      accessoryObject_(std::move(accessoryObject)) {}

SettingsExtensionAccessoryView::~SettingsExtensionAccessoryView() = default;

// Returns the view as soon as the opening message is sent; whether the scene is ready comes later
// through the completion. An unknown extension or a failed connection yields null, after the
// completion got false. The parameters are taken by value because the coroutine suspends, and
// references could dangle by the time it resumes.
platform::runtime::Task<std::shared_ptr<SettingsExtensionAccessoryView>> SettingsExtensionAccessoryView::make(
    std::string extensionIdentifier, std::string sceneName, std::function<void(bool)> completion) {
  // The registry reads the disk: not on the caller's executor.
  co_await platform::runtime::concurrentExecutor();
  std::optional<SettingsExtension> extension;
  for (auto& identity : platform::extensions::ExtensionRegistry::shared().extensions(
           SettingsExtension::UIExtensionPointIdentifier)) {
    if (identity.bundleIdentifier() == extensionIdentifier) {
      extension.emplace(identity);
      break;
    }
  }
  if (!extension) {
    platform::log::defaultLog().log(Level::Error, "No settings extension %{public}s for an accessory view",
                                    {excerptText(extensionIdentifier)});
    if (completion) completion(false);
    co_return nullptr;
  }
  auto connected = hostingBackend().connect(*extension);
  if (!connected) {
    platform::log::defaultLog().log(Level::Error, "Cannot start the accessory view of %{public}s: %{public}s",
                                    {excerptText(extensionIdentifier), connected.error().localizedDescription});
    if (completion) completion(false);
    co_return nullptr;
  }
  // Copies both strings, since they are moved into the view below.
  auto object = std::make_shared<RemoteAccessoryObject>(extensionIdentifier, sceneName, *connected);
  // A missing completion becomes a function that does nothing. With an empty one, isPending would
  // be false from the start and a timeout would go unlogged.
  object->start(completion ? std::move(completion) : [](bool) {});
  co_return std::make_shared<SettingsExtensionAccessoryView>(std::move(extensionIdentifier),
                                                             std::move(sceneName), std::move(object));
}

}  // namespace Settings
