// Hosting an extension: the controller and service over the scripted backend (every
// message of the protocol and every way a hosting ends), and the process backend with
// the sample extension and small script extensions.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/extensions/HostingWire.h"
#include "platform/extensions/ScriptedHostingBackend.h"
#include "platform/extensions/Settings.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/plist/Value.h"
#include "platform/testing/TestPlatform.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::plist::Dictionary;
using platform::plist::Value;
using platform::testing::TestPlatform;
using Settings::ScriptedHostingBackend;
using Message = Settings::SettingsPrivateProtocol::Message;

// A delegate that notes every call, whether it came on the main thread, and answers
// displayScene and path requests as told.
class RecordingDelegate : public Settings::SettingsPrivateHostProtocol,
                          public Settings::SettingsHostNavigationProtocol {
 public:
  // `text` is the call's name followed by its arguments, as each override below spells them, and
  // tests compare it literally. `onMain` is sampled inside note(), so it tells which thread
  // delivered the call, not which one reads the list later.
  struct Call {
    std::string text;
    bool onMain;
  };

  // Returns a copy taken under the lock, so a test may walk the result while another thread is
  // still appending. texts() and has() go through here, and two uses of them may therefore see
  // different snapshots.
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.text);
    return out;
  }
  // Matches the whole text, arguments included: "signal late" does not match "signal late 2". Use
  // callAfter() when only the start of a call is known.
  bool has(const std::string& text) const {
    for (const auto& c : calls())
      if (c.text == text) return true;
    return false;
  }
  // One entry for each didEndHosting, in order; an entry without a value is an end without an
  // error. The errors are kept apart from calls_ because the recorded text "didEndHosting" does
  // not carry them, so the size of this list is what proves that a hosting ended once.
  std::vector<platform::OptionalError> ends() const {
    std::lock_guard lock(mutex_);
    return ends_;
  }

  // displayScene: how often the completion is called, and with what.
  std::vector<bool> sceneAnswers = {true};

  // Absent texts are written as "nil" and the symbols as their number, so an absent list and an
  // empty one both give 0. The title "Pets", the subtitle "3 pets" and two symbols give
  // "updateTitlebar Pets 3 pets 2".
  void updateTitlebar(const Settings::TitlebarConfiguration& c) override {
    note("updateTitlebar " + c.title.value_or("nil") + " " + c.subtitle.value_or("nil") + " " +
         std::to_string(c.imageSymbols ? c.imageSymbols->size() : 0));
  }
  void switchTo(const std::string& target, const std::optional<std::string>& arguments) override {
    note("switchTo " + target + " " + arguments.value_or("nil"));
  }
  // Calls the completion at once, on the calling thread, one time for each element of
  // sceneAnswers. With {true, false} it answers twice, which lets a test check that the host
  // passes on just the first answer; with an empty list it would leave the request open.
  void displayScene(const std::string& scene, const std::string& from,
                    const std::optional<std::string>& title, std::function<void(bool)> completion) override {
    note("displayScene " + scene + " " + from + " " + title.value_or("nil"));
    for (bool answer : sceneAnswers) completion(answer);
  }
  void signal(const std::string& milestone) override { note("signal " + milestone); }
  // The bytes are written out as characters, so a test sees the decoded data: the wire's "aGk="
  // must arrive here as "hi". Absent data gives "nil".
  void updateAccessoryView(const std::string& ext, const std::string& scene,
                           const std::optional<std::vector<uint8_t>>& data) override {
    note("updateAccessoryView " + ext + " " + scene + " " +
         (data ? std::string(data->begin(), data->end()) : "nil"));
  }
  // The third argument is left unnamed and out of the text, so tests on this call say nothing
  // about the URL string.
  void registerUndoAction(const std::string& label, const std::string& uuid, const std::string&) override {
    note("registerUndoAction " + label + " " + uuid);
  }
  void removeAllUndoActions() override { note("removeAllUndoActions"); }
  void navigationStackDidChange(const Settings::NavigationToken& token) override {
    note("navigationStackDidChange " + token.description());
  }
  void navigationTitleDidChange(const std::optional<std::string>& title) override {
    note("navigationTitleDidChange " + title.value_or("nil"));
  }
  void navigationSubtitleDidChange(const std::optional<platform::ui::StyledText>& subtitle) override {
    note("navigationSubtitleDidChange " + (subtitle ? subtitle->plainText() : "nil"));
  }
  // The overload that names another extension. It is recorded under "signalExtension", so neither
  // has("signal ...") nor a search for the prefix "signal " can take it for the one-argument
  // signal above.
  void signal(const std::string& extensionID, const std::string& milestone) override {
    note("signalExtension " + extensionID + " " + milestone);
  }
  void didBeginHosting() override { note("didBeginHosting"); }
  // note() takes mutex_ itself and std::mutex is not recursive, so it has to return before the
  // lock is taken here. Between the two steps a reader can see the text "didEndHosting" while
  // ends() is still empty, which is why tests on other threads' work wait for ends() and not for
  // the text.
  void didEndHosting(const platform::OptionalError& error) override {
    note("didEndHosting");
    std::lock_guard lock(mutex_);
    ends_.push_back(error);
  }
  // Replies twice on purpose, first with the one path /home/Ana and then with an empty list. The
  // host must send the first reply and drop the second, so a test that finds two "navigationPaths"
  // messages, or an empty one, has found a fault in the host.
  void requestNavigationPathsFromHistory(
      std::function<void(std::vector<Settings::SettingsNavigationPath>)> reply) override {
    note("requestNavigationPaths");
    reply({Settings::SettingsNavigationPath({"home", "Ana"})});
    reply({});
  }
  void removeNavigation(const std::vector<Settings::SettingsNavigationPath>& paths) override {
    note("removeNavigation " + std::to_string(paths.size()));
  }

 private:
  // The single place that appends to calls_. isMainThread() has to be asked here, on the thread
  // that made the call, because nothing recorded afterwards could tell it.
  void note(std::string text) {
    std::lock_guard lock(mutex_);
    calls_.push_back({std::move(text), platform::runtime::isMainThread()});
  }
  // Guards calls_ and ends_; mutable so that the const readers can lock it. sceneAnswers is not
  // covered, so a test sets it before the hosting starts.
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::vector<platform::OptionalError> ends_;
};

// Notes what a service tells its provider, in order. It takes no lock, unlike RecordingDelegate:
// the test that reads `calls` also emits the messages from its own thread. Tests that run a real
// process give the service an empty weak pointer instead.
class RecordingProvider : public Settings::SettingsHostServiceProvider {
 public:
  std::vector<std::string> calls;
  void updateSidebar(const std::vector<Settings::SidebarItem>& items) override {
    calls.push_back("updateSidebar " + std::to_string(items.size()));
  }
  // Writes "true" for `available` and "false" for any other value, so the text follows the boolean
  // in the wire message and not the enumerator's name.
  void updateAvailability(Availability availability) override {
    calls.push_back(std::string("updateAvailability ") + (availability == Availability::available ? "true" : "false"));
  }
  void openTransaction(const std::string& reason, const std::optional<std::string>& description) override {
    calls.push_back("openTransaction " + reason + " " + description.value_or("nil"));
  }
  void closeTransaction() override { calls.push_back("closeTransaction"); }
};

// An extension bundle under the root; `executable` goes into Info as JbBundleExecutable.
Settings::SettingsExtension makeExtension(TestPlatform& tp, const std::string& systemPath,
                                          const std::string& id,
                                          std::optional<std::string> executable = std::nullopt) {
  Dictionary info{
      {"JbBundleIdentifier", id},
      {"ExtensionAttributes",
       Dictionary{{"ExtensionPointIdentifier", Settings::SettingsExtension::UIExtensionPointIdentifier}}}};
  // Without a value the key is left out altogether, which is not the same as an empty name;
  // OnlyAPlainExecutableInsideTheBundleIsStarted tries both.
  if (executable) info["JbBundleExecutable"] = *executable;
  fs::path dir = tp.paths().resolve(systemPath);
  // Makes the bundle's directory and its "Code" subdirectory in one step. Callers rely on "Code"
  // being there: copying or linking a file into it does not create the directory.
  fs::create_directories(dir / "Code");
  EXPECT_EQ(platform::plist::writeFile(dir / "Info.plist", Value(info)), std::nullopt);
  // Made after Info.plist has been written, as the record describes the bundle found on disk. The
  // checks are EXPECT and not ASSERT because the ASSERT macros return without a value, which a
  // function with a result cannot do.
  auto record = platform::extensions::YpExtensionRecord::forBundle(dir);
  EXPECT_TRUE(record);
  return Settings::SettingsExtension(platform::extensions::YpExtensionIdentity(*record));
}

// Puts a scripted backend into the platform and keeps hold of it, so that a test can both write
// the extension's answers and read what the host sent. Build it right after the TestPlatform,
// before any controller or service is used, since those take the backend from the platform.
// `extension` is an optional because it is filled in the constructor's body.
struct Scripted {
  explicit Scripted(TestPlatform& tp) : backend(std::make_shared<ScriptedHostingBackend>()) {
    tp.platform().provide<Settings::HostingBackend>(backend);
    extension.emplace(makeExtension(tp, "/System/Library/Addonry/Extensions/Pets.appex", "com.example.pets"));
  }
  std::shared_ptr<ScriptedHostingBackend> backend;
  std::optional<Settings::SettingsExtension> extension;
};

// The scripted extension answers every hosting's "open" with a ready object.
void answerReady(ScriptedHostingBackend& backend, std::vector<std::string> responds) {
  // The handler outlives this function, so it holds its own copy of the list. A backend has one
  // onMessage, and a later assignment replaces this one. Other sessions, such as "service", and
  // messages other than "open" get no answer from it.
  backend.onMessage = [responds](ScriptedHostingBackend::Connection& c, const json& m) {
    if (m["type"] == "open" && m["session"] == "hosting") c.emit(ScriptedHostingBackend::ready(responds));
  };
}

// Follows one hosting from the call to the forwarded messages: the parameters must reach the
// extension in its "open" message, the completion must come once and later, and the object it
// hands over must turn method calls into messages on the same connection.
TEST(HostViewControllerTest, BeginsWithItsParametersAndCompletesOnceOnMainWithAForwardingObject) {
  TestPlatform tp;
  Scripted s(tp);
  answerReady(*s.backend, {"revealElement", "setNavigationPath"});
  auto delegate = std::make_shared<RecordingDelegate>();
  Settings::NavigationToken token{Settings::SettingsNavigationPath({"home", "Ana"}), "Ana", true};

  // Keeps every object the completion is given, null ones included, so that the size counts the
  // calls and the elements show what each one brought.
  std::vector<std::shared_ptr<Settings::SettingsPrivateProtocol>> completions;
  bool completedOnMain = false;
  auto controller = Settings::SettingsExtensionHostViewController::shared();
  controller->beginHosting(*s.extension, delegate,
                           Settings::InitializationParameters("U-1", "anchor", token, std::nullopt, "Scene"),
                           [&](std::shared_ptr<Settings::SettingsPrivateProtocol> object) {
                             completedOnMain = platform::runtime::isMainThread();
                             completions.push_back(object);
                           });
  EXPECT_TRUE(completions.empty());  // returns at once
  tp.runtime().runUntilIdle();

  auto hosting = s.backend->latest("hosting");
  ASSERT_NE(hosting, nullptr);
  // at(0) throws when no such message was sent, so a missing "open" fails the test here instead of
  // reading past the end of the list.
  json open = hosting->received("open").at(0);
  EXPECT_EQ(open["extensionIdentifier"], "com.example.pets");
  // The whole object is compared, so an unexpected member fails as well. The content width was not
  // given and must appear as null, not be missing.
  EXPECT_EQ(
      open["parameters"],
      json({{"itemIdentifier", "U-1"},
            {"anchor", "anchor"},
            {"navigationPath", {{"path", {"home", "Ana"}}, {"title", "Ana"}, {"hasPushedContent", true}}},
            {"contentWidth", nullptr},
            {"role", "Scene"}}));
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_TRUE(completedOnMain);
  EXPECT_EQ(controller->hostedExtensionIdentifier(), "com.example.pets");

  auto object = completions[0];
  ASSERT_NE(object, nullptr);
  // What the object claims to respond to comes from the list in the extension's "ready".
  // "revealElement" was in it, so the first check holds; nothing for undoing was, so the second
  // does not.
  EXPECT_TRUE(object->respondsTo(Message::revealElementForKey));
  EXPECT_FALSE(object->respondsTo(Message::undoLast));
  // The object has no logic of its own to test: the call becomes a "revealElement" message with
  // the argument as "key", and the next one becomes "setNavigationPath" with the path as a plain
  // array. Both are looked up on the connection below.
  object->revealElementForKey("Ben");
  object->setNavigationWithPath(Settings::SettingsNavigationPath({"home"}));
  EXPECT_EQ(hosting->received("revealElement").at(0)["key"], "Ben");
  EXPECT_EQ(hosting->received("setNavigationPath").at(0)["path"], json({"home"}));

  // A second "ready" completes nothing more.
  hosting->emit(ScriptedHostingBackend::ready());
  // The completion is delivered through the main loop, as the first check after beginHosting
  // showed. Without running the loop here a wrong second completion would still be queued and the
  // count would prove nothing.
  tp.runtime().runUntilIdle();
  EXPECT_EQ(completions.size(), 1u);

  // Without a settings object the completion gets none.
  s.backend->onMessage = [](ScriptedHostingBackend::Connection& c, const json& m) {
    if (m["type"] == "open") c.emit({{"type", "ready"}, {"settingsObject", false}});
  };
  // The same controller starts a second hosting, this time without parameters. The script above
  // must be in place first, because "open" is sent while this hosting begins.
  controller->beginHosting(*s.extension, std::make_shared<RecordingDelegate>(), std::nullopt,
                           [&](auto object) { completions.push_back(object); });
  tp.runtime().runUntilIdle();
  ASSERT_EQ(completions.size(), 2u);
  EXPECT_EQ(completions[1], nullptr);
  EXPECT_EQ(s.backend->latest("hosting")->received("open").at(0)["parameters"]["role"], nullptr);
}

// The click has to become a notification on the main thread although the message arrives on
// another one. The test keeps no reference of its own to the delegate it passes in, and looks at
// the notification centre alone.
TEST(HostViewControllerTest, AClickInTheHostedViewIsPostedOnMainEvenWithoutADelegate) {
  TestPlatform tp;
  Scripted s(tp);
  answerReady(*s.backend, {});
  auto controller = std::make_shared<Settings::SettingsExtensionHostViewController>();
  controller->beginHosting(*s.extension, std::make_shared<RecordingDelegate>(), std::nullopt, [](auto) {});
  tp.runtime().runUntilIdle();
  std::vector<bool> onMain;
  auto observation = platform::notify::NotificationCenter::defaultCenter().observe(
      Settings::kRemoteViewControllerServiceViewReceivedLeftMouseDownNotification, nullptr,
      [&](const auto& note) {
        EXPECT_EQ(note.sender, nullptr);
        onMain.push_back(platform::runtime::mainExecutor().isCurrent());
      });
  auto hosting = s.backend->latest("hosting");
  // Emits from a pool thread so that the hop to the main thread is really exercised; from the
  // test's own thread the check would hold even without one. The lambda uses locals by reference,
  // so the loop has to run before they go out of scope.
  platform::runtime::concurrentExecutor().post([&] {
    hosting->emit({{"type", "leftMouseDown"}});
    // The second click carries a member the host has no use for. It must still count, giving two
    // notifications in total.
    hosting->emit({{"type", "leftMouseDown"}, {"x", 3}});
  });
  tp.runtime().runUntilIdle();
  EXPECT_EQ(onMain, (std::vector<bool>{true, true}));
}

// Sends one message of each kind and compares the delegate's calls with a full list, which checks
// three things together: how each message is translated, which calls move to the main thread, and
// that replies go back once.
TEST(HostViewControllerTest, ExtensionMessagesReachTheDelegateAndUiUpdatesComeOnMain) {
  TestPlatform tp;
  Scripted s(tp);
  answerReady(*s.backend, {});
  auto delegate = std::make_shared<RecordingDelegate>();
  delegate->sceneAnswers = {true, false};  // a second answer must not reach the extension
  auto controller = std::make_shared<Settings::SettingsExtensionHostViewController>();
  controller->beginHosting(*s.extension, delegate, std::nullopt, [](auto) {});
  tp.runtime().runUntilIdle();
  auto hosting = s.backend->latest("hosting");

  // In a braced list json turns pairs that each start with a string into an object. The two paths
  // of "removeNavigation" stay an array because the second one, {"home"}, is not a pair; with two
  // pairs there, the message would carry an object instead.
  const std::vector<json> messages = {
      {{"type", "updateTitlebar"},
       {"config",
        {{"title", "Pets"},
         {"subtitle", "3 pets"},
         {"imageSymbols", {"a", "b"}},
         {"imageLabels", {"x", "y"}}}}},
      {{"type", "switchTo"}, {"target", "com.example.other"}, {"arguments", "Key"}},
      {{"type", "displayScene"}, {"id", 7}, {"scene", "Food"}, {"extension", "com.example.food"}},
      {{"type", "signalMilestone"}, {"milestone", "loaded"}},
      {{"type", "updateAccessoryView"},
       {"extension", "com.example.pets"},
       {"scene", "Badge"},
       {"data", "aGk="}},
      {{"type", "registerUndoAction"}, {"label", "Rename"}, {"uuid", "u1"}, {"urlString", ""}},
      {{"type", "removeAllUndoActions"}},
      {{"type", "navigationStackDidChange"},
       {"token", {{"path", {"home", "Rex"}}, {"title", "Rex"}, {"hasPushedContent", true}}}},
      {{"type", "navigationTitleDidChange"}, {"title", nullptr}},
      {{"type", "navigationSubtitleDidChange"},
       {"subtitle", {{{"text", "Fed "}}, {{"symbol", "clock"}}, {{"text", "8:00"}, {"weight", "bold"}}}}},
      {{"type", "signalExtension"}, {"extension", "com.example.food"}, {"milestone", "ready"}},
      {{"type", "didBeginHosting"}},
      {{"type", "requestNavigationPaths"}, {"id", 8}},
      {{"type", "removeNavigation"}, {"paths", {{"home", "Rex"}, {"home"}}}},
  };
  // From off the main thread, as the backend's thread would send them.
  platform::runtime::concurrentExecutor().post([&] {
    for (const json& m : messages) hosting->emit(m);
  });
  tp.runtime().runUntilIdle();

  // The order is not that of `messages`. Calls that stay on the emitting thread are noted at once,
  // while the subtitle change and didBeginHosting wait for the main loop and so come last, in
  // their own order. The subtitle reads "Fed 8:00" because plain text leaves out the symbol
  // between its two pieces.
  std::vector<std::string> expected = {
      "updateTitlebar Pets 3 pets 2",
      "switchTo com.example.other Key",
      "displayScene Food com.example.food nil",
      "signal loaded",
      "updateAccessoryView com.example.pets Badge hi",
      "registerUndoAction Rename u1",
      "removeAllUndoActions",
      "navigationStackDidChange NavigationToken(path: /home/Rex, title: Rex, hasPushedContent: true)",
      "navigationTitleDidChange nil",
      "signalExtension com.example.food ready",
      "requestNavigationPaths",
      "removeNavigation 2",
      "navigationSubtitleDidChange Fed 8:00",
      "didBeginHosting",
  };
  EXPECT_EQ(delegate->texts(), expected);
  for (const auto& call : delegate->calls()) {
    // rfind with position 0 looks at the start of the text and nowhere else, which makes it a
    // prefix test. These two kinds of call must be on the main thread, and the comparison below
    // also fails if another kind is.
    bool uiUpdate = call.text == "didBeginHosting" || call.text.rfind("navigationSubtitleDidChange", 0) == 0;
    EXPECT_EQ(call.onMain, uiUpdate) << call.text;
  }
  // Replies go back once, under the extension's ids.
  auto sceneResults = hosting->received("displaySceneResult");
  // The delegate answered true and then false, so two results here would mean that the second
  // answer got through. The one that counts is true, sent back under the request's id 7.
  ASSERT_EQ(sceneResults.size(), 1u);
  EXPECT_EQ(sceneResults[0], json({{"type", "displaySceneResult"}, {"id", 7}, {"result", true}}));
  auto paths = hosting->received("navigationPaths");
  ASSERT_EQ(paths.size(), 1u);
  // json::array is spelled out because the braces {{"home", "Ana"}} would be read as the object
  // {"home": "Ana"} and not as a list holding one path.
  EXPECT_EQ(
      paths[0],
      json({{"type", "navigationPaths"}, {"id", 8}, {"paths", json::array({json::array({"home", "Ana"})})}}));
}

// A message the host cannot use must leave three traces and no more: no call on the delegate, one
// line in the log, and a hosting that still works.
TEST(HostViewControllerTest, MalformedAndUnknownMessagesAreLoggedAndDropped) {
  TestPlatform tp;
  Scripted s(tp);
  answerReady(*s.backend, {});
  auto delegate = std::make_shared<RecordingDelegate>();
  auto controller = std::make_shared<Settings::SettingsExtensionHostViewController>();
  controller->beginHosting(*s.extension, delegate, std::nullopt, [](auto) {});
  tp.runtime().runUntilIdle();
  auto hosting = s.backend->latest("hosting");

  // One fault each, in order: no token; a path that is text and not an array; a target that is a
  // number; a scene request without the id a reply needs; data that is not base64; a styled piece
  // with neither text nor symbol; an error without its domain; an unknown type; no type at all.
  const json bad[] = {
      {{"type", "navigationStackDidChange"}},
      {{"type", "navigationStackDidChange"}, {"token", {{"path", "home"}}}},
      {{"type", "switchTo"}, {"target", 3}},
      {{"type", "displayScene"}, {"scene", "S"}, {"extension", "e"}},
      {{"type", "updateAccessoryView"}, {"extension", "e"}, {"scene", "s"}, {"data", "not base64!"}},
      {{"type", "navigationSubtitleDidChange"}, {"subtitle", {{{"weight", "bold"}}}}},
      {{"type", "didEndHosting"}, {"error", {{"code", 2}}}},
      {{"type", "launchMissiles"}},
      {{"kind", "ready"}},
  };
  for (const json& m : bad) hosting->emit(m);
  tp.runtime().runUntilIdle();
  // Empty also means no didEndHosting: the malformed end message in the list must not end the
  // hosting.
  EXPECT_TRUE(delegate->calls().empty());
  // Counts the log lines that start with "Dropping " and name the extension. The number must equal
  // the number of messages, so neither a silent drop nor a message logged twice passes.
  size_t dropped = 0;
  for (const std::string& line : tp.log().messages(""))
    if (line.rfind("Dropping ", 0) == 0 && line.find("com.example.pets") != std::string::npos) ++dropped;
  EXPECT_EQ(dropped, std::size(bad));
  // The hosting goes on.
  hosting->emit({{"type", "signalMilestone"}, {"milestone", "still here"}});
  // No loop is run between the emit and this check, since signal() is delivered on the emitting
  // thread.
  EXPECT_TRUE(delegate->has("signal still here"));
}

// Runs each way a hosting can end on a fresh platform and checks the same promises after it: the
// delegate hears one end, the completion has been called once, the connection is closed and later
// messages go nowhere.
TEST(HostViewControllerTest, EveryHostingEndsOnceAndNeverLeavesItsCompletionWaiting) {
  enum class End {
    extensionExits,
    extensionEndsWithError,
    extensionEndsCleanly,
    replaced,
    hostEnds,
    cannotStart
  };
  // `readyFirst` decides whether the completion was called with an object before the end came, or
  // has to be called by the end itself with none. `domain` is read only when there is a code, so
  // the cases without an error leave it empty.
  struct Case {
    End end;
    bool readyFirst;
    std::optional<int64_t> code;  // of the error the delegate gets; none for no error
    const char* domain;
  } cases[] = {
      {End::extensionExits, false, Settings::kYpAddonryExtensionExited, Settings::YpAddonryErrorDomain},
      {End::extensionExits, true, Settings::kYpAddonryExtensionExited, Settings::YpAddonryErrorDomain},
      {End::extensionEndsWithError, false, 15, "com.example.errors"},
      {End::extensionEndsCleanly, true, std::nullopt, ""},
      {End::replaced, false, std::nullopt, ""},
      {End::hostEnds, true, std::nullopt, ""},
      {End::cannotStart, false, Settings::kYpAddonryLaunchFailed, Settings::YpAddonryErrorDomain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.end));
    TestPlatform tp;
    Scripted s(tp);
    // Without a script the extension never answers "open", so the completion is still waiting when
    // the end comes.
    if (c.readyFirst) answerReady(*s.backend, {});
    if (c.end == End::cannotStart)
      s.backend->connectError =
          platform::Error(Settings::YpAddonryErrorDomain, Settings::kYpAddonryLaunchFailed, "no");
    auto delegate = std::make_shared<RecordingDelegate>();
    int completions = 0;
    bool gotObject = false;
    auto controller = std::make_shared<Settings::SettingsExtensionHostViewController>();
    controller->beginHosting(*s.extension, delegate, std::nullopt, [&](auto object) {
      ++completions;
      gotObject = object != nullptr;
    });
    tp.runtime().runUntilIdle();
    // None in the cannotStart case, where the connection was refused and there is nothing to look
    // at. That is why the later uses ask for it first.
    auto hosting = s.backend->latest("hosting");

    switch (c.end) {
      case End::extensionExits: hosting->exit("gone"); break;
      case End::extensionEndsWithError:
        hosting->emit(
            {{"type", "didEndHosting"},
             {"error", {{"domain", "com.example.errors"}, {"code", 15}, {"description", "No access"}}}});
        break;
      case End::extensionEndsCleanly: hosting->emit({{"type", "didEndHosting"}, {"error", nullptr}}); break;
      case End::replaced:
        // The second hosting gets a delegate of its own, so whatever the first delegate hears
        // belongs to the hosting that was replaced. Being replaced is no failure: the first
        // delegate gets an end without an error.
        controller->beginHosting(*s.extension, std::make_shared<RecordingDelegate>(), std::nullopt,
                                 [](auto) {});
        break;
      case End::hostEnds: controller->endHosting(); break;
      case End::cannotStart: break;
    }
    tp.runtime().runUntilIdle();
    ASSERT_EQ(delegate->ends().size(), 1u);
    const platform::OptionalError error = delegate->ends()[0];
    // Stops here on a mismatch, since the code below reads *c.code whenever there is an error.
    ASSERT_EQ(error.has_value(), c.code.has_value());
    if (error) {
      EXPECT_EQ(error->code, *c.code);
      EXPECT_EQ(error->domain, c.domain);
    }
    // With readyFirst the one call came before the end; otherwise the end made it, with a null
    // object. A count of 0 would mean a caller left waiting, and 2 a caller told twice.
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(gotObject, c.readyFirst);
    if (hosting) {
      EXPECT_TRUE(hosting->isEnded());
    }

    // Whatever comes later is not heard.
    if (hosting) hosting->emit({{"type", "signalMilestone"}, {"milestone", "late"}});
    // In the extensionExits case this is the second exit of the same connection, and it must not
    // be reported as a second end.
    if (hosting) hosting->exit();
    tp.runtime().runUntilIdle();
    EXPECT_FALSE(delegate->has("signal late"));
    EXPECT_EQ(delegate->ends().size(), 1u);
  }
}

// Looks at the same ends from the side of a completion that also takes an error. The extension
// never becomes ready in the first loop, so the completion must come with a null object and a
// reason; the part after the loop covers how protocol versions are compared.
TEST(HostViewControllerTest, AHostingThatNeverBecomesReadyCompletesWithWhy) {
  using namespace std::chrono_literals;
  enum class End { silent, otherVersion, replaced, hostEnds, exits, endsCleanly, cannotStart };
  // The two codes may differ. A replaced, ended or cleanly finished hosting is no error for the
  // delegate, but a caller that waited for an object must still learn why it has none, so its
  // completion gets kYpAddonryHostingEnded.
  struct Case {
    End end;
    int64_t completionCode;               // of the error the completion gets
    std::optional<int64_t> delegateCode;  // of the error the delegate gets; none for no error
  } cases[] = {
      {End::silent, Settings::kYpAddonryTimedOut, Settings::kYpAddonryTimedOut},
      {End::otherVersion, Settings::kYpAddonryIncompatible, Settings::kYpAddonryIncompatible},
      {End::replaced, Settings::kYpAddonryHostingEnded, std::nullopt},
      {End::hostEnds, Settings::kYpAddonryHostingEnded, std::nullopt},
      {End::exits, Settings::kYpAddonryExtensionExited, Settings::kYpAddonryExtensionExited},
      {End::endsCleanly, Settings::kYpAddonryHostingEnded, std::nullopt},
      {End::cannotStart, Settings::kYpAddonryLaunchFailed, Settings::kYpAddonryLaunchFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.end));
    TestPlatform tp;
    Scripted s(tp);
    if (c.end == End::cannotStart)
      s.backend->connectError =
          platform::Error(Settings::YpAddonryErrorDomain, Settings::kYpAddonryLaunchFailed, "no");
    auto delegate = std::make_shared<RecordingDelegate>();
    std::vector<platform::OptionalError> completions;
    auto controller = std::make_shared<Settings::SettingsExtensionHostViewController>();
    // This completion takes a second argument, the error, while most tests here pass one that
    // takes the object alone; beginHosting accepts both forms.
    controller->beginHosting(
        *s.extension, delegate, std::nullopt,
        [&](std::shared_ptr<Settings::SettingsPrivateProtocol> object, const platform::OptionalError& error) {
          EXPECT_EQ(object, nullptr);
          completions.push_back(error);
        });
    tp.runtime().runUntilIdle();
    auto hosting = s.backend->latest("hosting");
    if (hosting) {
      EXPECT_EQ(hosting->received("open").at(0)["protocolVersion"], 1);
    }
    switch (c.end) {
      case End::silent:
        // advance() moves the runtime's own clock, so nothing really waits. One millisecond short
        // of the limit nothing may have happened, and the next millisecond must bring the timeout,
        // which pins the deadline to its exact value.
        tp.runtime().advance(Settings::limits::kReadyTimeout - 1ms);
        EXPECT_TRUE(completions.empty());
        tp.runtime().advance(1ms);
        break;
      case End::otherVersion:
        // The message offers a settings object, but under version 2 it must be refused all the
        // same: the version decides before anything else in "ready" is used.
        hosting->emit({{"type", "ready"}, {"protocolVersion", 2}, {"settingsObject", true}});
        break;
      case End::replaced:
        controller->beginHosting(*s.extension, std::make_shared<RecordingDelegate>(), std::nullopt,
                                 [](auto) {});
        break;
      case End::hostEnds: controller->endHosting(); break;
      case End::exits: hosting->exit("gone"); break;
      case End::endsCleanly: hosting->emit({{"type", "didEndHosting"}, {"error", nullptr}}); break;
      case End::cannotStart: break;
    }
    tp.runtime().runUntilIdle();
    ASSERT_EQ(completions.size(), 1u);
    ASSERT_TRUE(completions[0]);
    EXPECT_EQ(completions[0]->domain, Settings::YpAddonryErrorDomain);
    EXPECT_EQ(completions[0]->code, c.completionCode);
    ASSERT_EQ(delegate->ends().size(), 1u);
    EXPECT_EQ(delegate->ends()[0].has_value(), c.delegateCode.has_value());
    if (c.delegateCode) {
      EXPECT_EQ(delegate->ends()[0]->code, *c.delegateCode);
    }
    if (hosting) {
      EXPECT_TRUE(hosting->isEnded());
    }
    // Nothing more comes later, not even the deadline.
    tp.runtime().advance(Settings::limits::kReadyTimeout * 2);
    EXPECT_EQ(completions.size(), 1u);
    EXPECT_EQ(delegate->ends().size(), 1u);
  }
  TestPlatform tp;
  Scripted s(tp);
  auto controller = std::make_shared<Settings::SettingsExtensionHostViewController>();
  // The version is told in words; one named as ours, or none, is ours.
  s.backend->onMessage = [](ScriptedHostingBackend::Connection& c, const json& m) {
    if (m["type"] == "open") c.emit({{"type", "ready"}, {"protocolVersion", "2.0"}});
  };
  controller->beginHosting(*s.extension, std::make_shared<RecordingDelegate>(), std::nullopt, [](auto) {});
  tp.runtime().runUntilIdle();
  EXPECT_TRUE(
      tp.log().contains("The extension com.example.pets speaks version \"2.0\" of the hosting protocol; "
                        "this host speaks version 1."));
  // Number 1 is the host's own version and null counts as not given; both must lead to an object.
  // The handler copies `version`, as it stays in the backend after the loop variable is gone, and
  // each beginHosting replaces the hosting of the round before.
  for (json version : {json(1), json(nullptr)}) {
    s.backend->onMessage = [version](ScriptedHostingBackend::Connection& c, const json& m) {
      if (m["type"] == "open") c.emit({{"type", "ready"}, {"protocolVersion", version}});
    };
    std::shared_ptr<Settings::SettingsPrivateProtocol> object;
    controller->beginHosting(*s.extension, std::make_shared<RecordingDelegate>(), std::nullopt,
                             [&](auto o) { object = o; });
    tp.runtime().runUntilIdle();
    EXPECT_NE(object, nullptr) << version;
  }
}

// Takes one service through its whole life: answered questions, a death with questions open, a
// restart, a failed start and its own destruction. The callback of every question must be called,
// with the extension's answer or with a default.
TEST(SettingsServiceTest, AnswersComeFromTheExtensionOrAreTheDefaultsWhenItCannotAnswer) {
  TestPlatform tp;
  Scripted s(tp);
  auto provider = std::make_shared<RecordingProvider>();
  auto service = std::make_shared<Settings::SettingsService>(*s.extension, provider);
  std::vector<Settings::AvailabilityType> availability;
  std::vector<size_t> itemCounts, sectionCounts;

  // The script reads this through a reference, so changing it later turns the extension silent or
  // talkative without installing another handler.
  bool answer = true;
  s.backend->onMessage = [&](ScriptedHostingBackend::Connection& c, const json& m) {
    if (!answer) return;
    // Each answer repeats the question's id, which is how the service finds the callback that is
    // waiting. The value 3 is what comes out as `hidden` below.
    if (m["type"] == "isAvailable") c.emit({{"type", "availability"}, {"id", m["id"]}, {"value", 3}});
    if (m["type"] == "getSidebarItems")
      c.emit({{"type", "sidebarItems"}, {"id", m["id"]}, {"items", {{{"uuid", "u1"}, {"name", "Rex"}}}}});
    if (m["type"] == "getSidebarSections")
      c.emit({{"type", "sidebarSections"},
              {"id", m["id"]},
              {"sections", {{{"label", "Pets"}, {"content", {{{"uuid", "u1"}, {"badgeCount", 2}}}}}}}});
  };
  service->isAvailable([&](auto a) { availability.push_back(a); });
  service->getSidebarItems([&](auto items) { itemCounts.push_back(items ? items->size() : 0); });
  service->getSidebarSections([&](auto sections) {
    sectionCounts.push_back(sections.size());
    EXPECT_EQ(sections.at(0).content.at(0).badgeCount(), 2);
  });
  tp.runtime().runUntilIdle();
  EXPECT_EQ(availability, (std::vector{Settings::AvailabilityType::hidden}));
  EXPECT_EQ(itemCounts, (std::vector<size_t>{1}));
  EXPECT_EQ(sectionCounts, (std::vector<size_t>{1}));
  ASSERT_EQ(s.backend->connections().size(), 1u);  // one connection serves every question
  EXPECT_EQ(s.backend->latest()->session(), "service");

  // The extension dies with questions open: they get the defaults.
  answer = false;
  // Asked while the script is silent, so this question and the next are still open when the
  // connection exits a few lines down.
  service->isAvailable([&](auto a) { availability.push_back(a); });
  std::optional<platform::Error> itemsError;
  // This answer holds either a list or an error, unlike isAvailable, whose default is simply
  // `unknown`. Just the error is kept, so a list arriving here would leave itemsError empty and
  // fail the check.
  service->getSidebarItems([&](auto items) {
    if (!items) itemsError = items.error();
  });
  s.backend->latest()->exit();
  // Read right after exit(), with no loop run in between: open questions are answered while the
  // exit is being reported.
  EXPECT_EQ(availability.back(), Settings::AvailabilityType::unknown);
  // No items came: the answer says why, so nobody takes it for an empty list.
  ASSERT_TRUE(itemsError);
  EXPECT_EQ(itemsError->code, Settings::kYpAddonryExtensionExited);

  // The next question starts it again.
  answer = true;
  // Nothing restarts the extension when it dies; asking does. The second connection counted below
  // comes from this call.
  service->isAvailable([&](auto a) { availability.push_back(a); });
  tp.runtime().runUntilIdle();
  EXPECT_EQ(s.backend->connections().size(), 2u);
  EXPECT_EQ(availability.back(), Settings::AvailabilityType::hidden);

  // It cannot be started: the default comes later, once.
  s.backend->latest()->exit();
  // Every connect from here on fails, until the error is cleared again. The previous connection
  // had to exit first, or the service would go on using it and never try to start another.
  s.backend->connectError =
      platform::Error(Settings::YpAddonryErrorDomain, Settings::kYpAddonryNoExecutable, "x");
  int calls = 0;
  service->isAvailable([&](auto a) {
    ++calls;
    EXPECT_EQ(a, Settings::AvailabilityType::unknown);
  });
  // A start that fails at once must still not call back from inside isAvailable(): the caller may
  // not expect its callback before the call has returned. The default arrives when the loop runs.
  EXPECT_EQ(calls, 0);
  tp.runtime().runUntilIdle();
  EXPECT_EQ(calls, 1);

  // Going away with a question open answers it too.
  s.backend->connectError.reset();
  answer = false;
  service->getSidebarSections([&](auto sections) { sectionCounts.push_back(sections.size()); });
  // This is the last reference, so the service is destroyed here, and the open question must get
  // its empty list before reset() returns. The check that follows runs no loop.
  service.reset();
  EXPECT_EQ(sectionCounts.back(), 0u);
}

// Covers the other direction, messages the extension sends without being asked. Valid ones reach
// the provider in order; an answer to no question and a list with an invalid item must not.
TEST(SettingsServiceTest, TheProviderHearsTheExtensionAndUnaskedAnswersAreDropped) {
  TestPlatform tp;
  Scripted s(tp);
  auto provider = std::make_shared<RecordingProvider>();
  auto service = std::make_shared<Settings::SettingsService>(*s.extension, provider);
  // No question was asked yet, so this call alone has to open the "service" connection.
  service->openURL("x-pets://feed");
  auto connection = s.backend->latest("service");
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->received("openURL").at(0)["url"], "x-pets://feed");

  connection->emit({{"type", "updateSidebar"}, {"items", {{{"uuid", "a"}}, {{"uuid", "b"}}}}});
  connection->emit({{"type", "updateAvailability"}, {"available", false}});
  connection->emit({{"type", "openTransaction"}, {"reason", "Saving"}, {"description", nullptr}});
  connection->emit({{"type", "closeTransaction"}});
  // Question 99 was never asked, so no callback can match it, and the message is logged and
  // dropped.
  connection->emit({{"type", "availability"}, {"id", 99}, {"value", 1}});
  // An item without its "uuid" makes the whole list invalid. The provider must not get a shortened
  // or empty update, which it would take for the extension's real sidebar, so "updateSidebar 2"
  // stays the one update it heard.
  connection->emit({{"type", "updateSidebar"}, {"items", {{{"name", "no uuid"}}}}});
  EXPECT_EQ(provider->calls, (std::vector<std::string>{"updateSidebar 2", "updateAvailability false",
                                                       "openTransaction Saving nil", "closeTransaction"}));
  // The message is quoted with its members in alphabetical order, because json keeps an object's
  // keys sorted: "id" comes before "type", although it was written after it.
  EXPECT_TRUE(
      tp.log().contains("Dropping unasked service message from com.example.pets: "
                        "{\"id\":99,\"type\":\"availability\",\"value\":1}"));
}

// The script stays silent, so just the deadline can answer. The test then checks that a timeout
// closes the question and not the connection.
TEST(SettingsServiceTest, AQuestionLeftUnansweredGetsItsDefaultOnceAtTheDeadline) {
  using namespace std::chrono_literals;
  TestPlatform tp;
  Scripted s(tp);
  // An empty provider: questions and answers have to work without anyone listening for the
  // extension's own messages.
  auto service =
      std::make_shared<Settings::SettingsService>(*s.extension, std::weak_ptr<RecordingProvider>());
  std::vector<Settings::AvailabilityType> availability;
  std::vector<int64_t> itemErrors;
  service->isAvailable([&](auto a) { availability.push_back(a); });
  // Writes 0 for a list and the error's code otherwise, so a wrongly successful answer shows up as
  // a 0 in the comparison.
  service->getSidebarItems([&](auto items) { itemErrors.push_back(items ? 0 : items.error().code); });
  auto connection = s.backend->latest("service");
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->received("open").at(0)["protocolVersion"], 1);

  // Both questions were asked at the same moment of the runtime's clock, so they run out together:
  // none one millisecond early, both one millisecond later.
  tp.runtime().advance(Settings::limits::kAnswerTimeout - 1ms);
  EXPECT_TRUE(availability.empty());
  tp.runtime().advance(1ms);
  EXPECT_EQ(availability, (std::vector{Settings::AvailabilityType::unknown}));
  EXPECT_EQ(itemErrors, (std::vector<int64_t>{Settings::kYpAddonryTimedOut}));
  EXPECT_TRUE(
      tp.log().contains("The extension com.example.pets did not answer isAvailable within 10 seconds."));

  // A late answer is not taken; the connection still serves the next question.
  const json late = connection->received("isAvailable").at(0);
  connection->emit({{"type", "availability"}, {"id", late["id"]}, {"value", 1}});
  EXPECT_EQ(availability.size(), 1u);
  service->isAvailable([&](auto a) { availability.push_back(a); });
  // at(1) is the second isAvailable on the same connection, which shows that the timeout did not
  // make the service open a new one.
  const json next = connection->received("isAvailable").at(1);
  connection->emit({{"type", "availability"}, {"id", next["id"]}, {"value", 1}});
  EXPECT_EQ(availability.back(), Settings::AvailabilityType::available);
  // Passes the second question's deadline as well. It was answered in time, so its timer must not
  // add a third entry.
  tp.runtime().advance(Settings::limits::kAnswerTimeout * 2);
  EXPECT_EQ(availability.size(), 2u);
}

// Creates an accessory view for each case and checks that its readiness callback comes once: early
// with the scene's answer, or at the deadline with false.
TEST(AccessoryViewTest, AScenesReadinessIsAwaitedUntilTheDeadline) {
  using namespace std::chrono_literals;
  TestPlatform tp;
  Scripted s(tp);
  struct Case {
    const char* name;
    std::optional<json> answer;  // what the scene says; none for nothing
    bool ready;
  } cases[] = {
      {"ready", json{{"type", "accessoryReady"}, {"protocolVersion", 1}, {"ready", true}}, true},
      {"other version", json{{"type", "accessoryReady"}, {"protocolVersion", 9}, {"ready", true}}, false},
      {"silent", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bool> answers;
    // make() is awaited, and syncWait blocks until the view exists; readiness is reported
    // separately, through the callback. `answers` is declared before the view, so it outlives it
    // when the round ends.
    auto view = platform::runtime::syncWait(Settings::SettingsExtensionAccessoryView::make(
        "com.example.pets", "Badge", [&](bool ready) { answers.push_back(ready); }));
    ASSERT_NE(view, nullptr);
    auto scene = s.backend->latest("accessory");
    EXPECT_EQ(scene->received("open").at(0)["protocolVersion"], 1);
    if (c.answer) scene->emit(*c.answer);
    tp.runtime().advance(Settings::limits::kAccessoryReadyTimeout - 1ms);
    // With an answer the callback has already come, also for the wrong version, which is refused
    // at once and does not wait for the deadline. With silence there is nothing yet.
    EXPECT_EQ(answers.size(), c.answer ? 1u : 0u);
    tp.runtime().advance(1ms);
    // Compares the whole list after the deadline: silence has now given one false, and the cases
    // answered earlier must not have got a second entry.
    EXPECT_EQ(answers, (std::vector<bool>{c.ready}));
  }
  EXPECT_TRUE(tp.log().contains(
      "The extension com.example.pets did not report its accessory scene ready within 10 seconds."));
}

// Sends the same stream through the decoder in pieces of different sizes and expects the same
// results each time, so no result may depend on where a piece happens to end.
TEST(HostingWireTest, LinesAreDecodedWithinTheirLimits) {
  using Failure = Settings::wire::LineDecoder::Failure;
  struct Line {
    std::string text;
    Failure failure;
  };
  // 9 characters, 100 times "x" and 2 more make 111 bytes, well over the limit of 64 used below.
  const std::string tooLong = "{\"type\":\"" + std::string(100, 'x') + "\"}";
  // The depth limit below is 8 and the outer object counts as one level: with 8 arrays inside it
  // there are 9 levels, one too many, while 7 arrays make exactly 8 and pass. Brackets inside a
  // string do not count, even after an escaped quotation mark. The last line shows that decoding
  // recovers after a line that was too long.
  const std::vector<Line> lines = {
      {R"({"type":"a"})", Failure::none},
      {"not json", Failure::notJSON},
      {"[1,2]", Failure::notObject},
      {R"({"a":)" + std::string(8, '[') + std::string(8, ']') + "}", Failure::tooDeep},
      {R"({"a":)" + std::string(7, '[') + std::string(7, ']') + "}", Failure::none},
      {R"({"brackets in a string":"[[[[[[[[[[\"[[[["})", Failure::none},
      {tooLong, Failure::tooLong},
      {R"({"type":"b"})", Failure::none},
  };
  std::string stream;
  for (const Line& l : lines) stream += l.text + "\n\n";  // empty lines are skipped
  // Whatever the pieces the bytes come in, the same lines come out.
  for (size_t piece : {size_t(1), size_t(3), size_t(64), stream.size()}) {
    // Names the piece size when a check fails. Size 1 puts a break at each possible place, and the
    // full size delivers everything in one call.
    SCOPED_TRACE(piece);
    Settings::wire::LineDecoder decoder(/*maxLineBytes=*/64, /*maxDepth=*/8);
    std::vector<std::pair<Failure, std::string>> got;
    // substr() shortens the last piece by itself when fewer than `piece` bytes are left.
    for (size_t at = 0; at < stream.size(); at += piece) {
      decoder.feed(std::string_view(stream).substr(at, piece),
                   [&](std::optional<json> m, Failure f, std::string_view line) {
                     EXPECT_EQ(m.has_value(), f == Failure::none);
                     got.emplace_back(f, std::string(line));
                   });
    }
    // Has to stop on a wrong count, because the loop indexes both lists with the same i.
    ASSERT_EQ(got.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(got[i].first, lines[i].failure) << lines[i].text;
      if (lines[i].failure == Failure::tooLong) {
        EXPECT_EQ(got[i].second, lines[i].text.substr(0, 65));  // no more than the limit was kept
      } else {
        EXPECT_EQ(got[i].second, lines[i].text);
      }
    }
  }
}

TEST(HostingWireTest, ValuesFromOutsideAreParsedAndQuotedWithinBounds) {
  // Nesting: at the limit it parses, one more does not, and nothing is built.
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  Settings::JsonFailure failure;
  EXPECT_TRUE(Settings::parseBounded(nested(Settings::limits::kMaxDepth)));
  EXPECT_FALSE(Settings::parseBounded(nested(Settings::limits::kMaxDepth + 1), Settings::limits::kMaxDepth,
                                      Settings::limits::kMaxLineBytes, &failure));
  EXPECT_EQ(failure, Settings::JsonFailure::tooDeep);
  EXPECT_FALSE(Settings::parseBounded(nested(100000), Settings::limits::kMaxDepth,
                                      Settings::limits::kMaxLineBytes, &failure));
  // The text is 8 bytes with its quotation marks, over the limit of 5. It is valid JSON, so the
  // failure can come from its length alone; the next text is short enough but breaks off in the
  // middle.
  EXPECT_FALSE(Settings::parseBounded("\"abcdef\"", 64, 5, &failure));
  EXPECT_EQ(failure, Settings::JsonFailure::tooLong);
  EXPECT_FALSE(Settings::parseBounded("{\"a\":", 64, 100, &failure));
  EXPECT_EQ(failure, Settings::JsonFailure::notJSON);

  // A small value is quoted as dump() writes it; a large or deep one is cut, without
  // recursion, at a character boundary.
  json small = {
      {"id", 99}, {"type", "availability"}, {"list", {1, "two", nullptr, json::object(), json::array()}}};
  EXPECT_EQ(Settings::excerpt(small), small.dump());
  json deep = json::array();
  // Builds the value from the inside out and moves the inner array at each step, so no level is
  // copied; copying a value nested this deeply would itself recurse through every level.
  for (int i = 0; i < 100000; ++i) {
    json outer = json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  // Limits are in bytes of the output, and the ellipsis is added on top of them. Ten brackets fit
  // into 10 bytes. In the next line the quotation mark and one "é" take 3 of the 4 bytes, and a
  // second "é" needs 2, so the cut comes before it and not through it.
  EXPECT_EQ(Settings::excerpt(deep, 10), "[[[[[[[[[[…");
  EXPECT_EQ(Settings::excerpt(json("ééé"), 4), "\"é…");
  EXPECT_EQ(Settings::excerptText("ééé", 3), "é…");
  // A text of exactly the limit is left whole and gets no ellipsis.
  EXPECT_EQ(Settings::excerptText("short", 5), "short");
}

TEST(HostingWireTest, Base64AndValuesFromOutsideInput) {
  // The lengths cover each remainder of a division by three, which decides the padding: "h" needs
  // two "=", "hi" one, "hi!" none. The empty text must come back as empty bytes, which is
  // different from a failure.
  const std::string samples[] = {"", "h", "hi", "hi!", "hello world"};
  for (const std::string& text : samples) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    EXPECT_EQ(Settings::wire::base64Decode(Settings::wire::base64Encode(bytes)), bytes) << text;
  }
  // Each breaks a rule of its own: a length that is no multiple of four, padding in the middle or
  // at the front, a character outside the alphabet, a single character whose 6 bits cannot fill a
  // byte, and more text after the padding.
  for (const char* bad : {"a", "abc", "ab=c", "=abc", "ab!c", "a===", "aGk=aGk="})
    EXPECT_EQ(Settings::wire::base64Decode(bad), std::nullopt) << bad;

  auto item = Settings::wire::itemFrom(json{{"uuid", "u"}, {"name", 4}, {"badgeCount", "many"}});
  ASSERT_TRUE(item);
  EXPECT_EQ(item->name(), std::nullopt);  // a member of the wrong type counts as absent
  EXPECT_EQ(item->badgeCount(), 0);
  // Where a member is required, a bad element counts against the whole: the number in the path
  // leaves no path, and so no token.
  EXPECT_EQ(Settings::wire::tokenFrom(json{{"path", {"a", 1}}}), std::nullopt);
  // The same kind of fault in an optional member costs that member alone. The list with the number
  // 2 in it counts as absent, it is not cut down to {"a"}, and the configuration is still
  // returned.
  auto config = Settings::wire::titlebarFrom(json{{"title", "T"}, {"imageSymbols", {"a", 2}}});
  ASSERT_TRUE(config);
  EXPECT_EQ(config->imageSymbols, std::nullopt);
}

// --- The process backend --------------------------------------------------------------

fs::path sampleExecutable() { return fs::path(QX_BINARY_DIR) / "bin/qxsampleextension"; }

// The Household sample bundle with the built sample executable in it.
Settings::SettingsExtension stageSample(TestPlatform& tp) {
  const std::string systemPath = "/System/Library/Addonry/Extensions/Household.appex";
  fs::path to = tp.paths().resolve(systemPath);
  fs::create_directories(to.parent_path());
  // substr(1) drops the leading slash. Joining a path with an absolute one gives just the absolute
  // one, so without this the source would be looked for under the machine's own /System.
  fs::copy(fs::path(QX_SOURCE_DIR) / "examples/system" / systemPath.substr(1), to,
           fs::copy_options::recursive);
  fs::create_directories(to / "Code");
  // copy_file takes the permissions along, so the copy can be executed without a chmod, unlike the
  // script that scriptExtension() writes.
  fs::copy_file(sampleExecutable(), to / "Code/household");
  auto record = platform::extensions::YpExtensionRecord::forBundle(to);
  EXPECT_TRUE(record);
  return Settings::SettingsExtension(platform::extensions::YpExtensionIdentity(*record));
}

// A script extension: `body` runs under /bin/sh with the connection on descriptor 3.
Settings::SettingsExtension scriptExtension(TestPlatform& tp, const std::string& name,
                                            const std::string& body) {
  // The bundle comes first, naming "run" as its executable, and the script is then written to that
  // place. `name` is both the bundle's file name and the last part of its identifier.
  auto ext =
      makeExtension(tp, "/Library/Addonry/Extensions/" + name + ".appex", "com.example." + name, "run");
  fs::path script = tp.paths().resolve("/Library/Addonry/Extensions/" + name + ".appex/Code/run");
  // The first line makes the system start the script with /bin/sh. A newly written file is not
  // executable, so the chmod that follows is needed before the extension can be started.
  tp.writeFile("/Library/Addonry/Extensions/" + name + ".appex/Code/run", "#!/bin/sh\n" + body + "\n");
  ::chmod(script.c_str(), 0755);
  return ext;
}

// Runs the built sample in a process of its own, so messages arrive in real time and from another
// thread. The test waits for conditions with runUntil() where the scripted tests can simply run
// the loop until it is idle.
TEST(ProcessHostingTest, HostsTheSampleExtensionUntilItDies) {
  TestPlatform tp;
  auto extension = stageSample(tp);
  auto delegate = std::make_shared<RecordingDelegate>();
  std::shared_ptr<Settings::SettingsPrivateProtocol> object;
  bool completed = false;
  auto controller = std::make_shared<Settings::SettingsExtensionHostViewController>();
  controller->beginHosting(extension, delegate, Settings::InitializationParameters("member-ben", "Chores"),
                           [&](auto o) {
                             object = o;
                             completed = true;
                           });
  // Its root page is the last thing it reports when it starts.
  const std::string root =
      "navigationStackDidChange NavigationToken(path: /home, title: Household, hasPushedContent: false)";
  // The three conditions have no fixed order, because the completion and didBeginHosting come
  // through the main loop and the navigation change does not. After the root page has been
  // reported, the other startup calls can be checked without waiting.
  ASSERT_TRUE(tp.runtime().runUntil(
      [&] { return completed && delegate->has("didBeginHosting") && delegate->has(root); }));
  ASSERT_NE(object, nullptr);
  EXPECT_TRUE(object->respondsTo(Message::undoLast));
  // The sample reports the parameters it received, so this text shows that they survived the way
  // into the other process: both given values are there, and the absent role and path read "nil".
  EXPECT_TRUE(delegate->has("signal init item=member-ben anchor=Chores role=nil path=nil"));
  EXPECT_TRUE(delegate->has("navigationTitleDidChange Household"));
  EXPECT_TRUE(delegate->has("updateTitlebar Household 2 members 2"));

  object->revealElementForKey("Ben");
  ASSERT_TRUE(tp.runtime().runUntil([&] { return delegate->has("registerUndoAction Show Ben undo-Ben"); }));
  EXPECT_TRUE(delegate->has(
      "navigationStackDidChange NavigationToken(path: /home/Ben, title: Ben, hasPushedContent: true)"));
  for (const auto& call : delegate->calls())
    EXPECT_EQ(call.onMain, call.text == "didBeginHosting") << call.text;

  // The sample takes this key as an order to exit with status 3. The end that follows must name
  // that status, which the host can learn only by collecting the exited process.
  object->revealElementForKey("cmd:crash");
  ASSERT_TRUE(tp.runtime().runUntil([&] { return !delegate->ends().empty(); }));
  const platform::OptionalError error = delegate->ends()[0];
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, Settings::YpAddonryErrorDomain);
  EXPECT_EQ(error->code, Settings::kYpAddonryExtensionExited);
  EXPECT_EQ(error->localizedDescription,
            "The extension com.velmora.Household-Settings.extension exited with status 3.");
}

// Service answers come on the backend's thread; a caller takes them on the main one.
template <class F>
auto onMain(F f) {
  // Both are copied into the posted task, as `value` belongs to a call on another thread that will
  // be over by then. Since f runs on the main thread, the test's locals are written and read on
  // one thread and need no lock.
  return [f](auto value) { platform::runtime::mainExecutor().post([f, value] { f(value); }); };
}

TEST(ProcessHostingTest, ServiceQuestionsAreAnsweredAlsoWhenTheProcessDies) {
  TestPlatform tp;
  auto household =
      std::make_shared<Settings::SettingsService>(stageSample(tp), std::weak_ptr<RecordingProvider>());
  std::optional<Settings::AvailabilityType> available;
  std::vector<Settings::SidebarItem> items;
  // The answers are wrapped in onMain() here and not in the scripted tests, where the test's own
  // thread emits them.
  household->isAvailable(onMain([&](Settings::AvailabilityType a) { available = a; }));
  household->getSidebarItems(onMain([&](Settings::SettingsService::SidebarItemsAnswer list) {
    if (list) items = *list;
  }));
  // An error instead of a list would leave `items` empty, so this wait also fails when the second
  // question was not really answered.
  ASSERT_TRUE(tp.runtime().runUntil([&] { return available && !items.empty(); }));
  EXPECT_EQ(*available, Settings::AvailabilityType::available);
  EXPECT_EQ(items.at(1).name(), "Ben");
  EXPECT_EQ(items.at(1).badgeCount(), 1);

  // Reads the open line and the question, then quits without an answer.
  auto mute = std::make_shared<Settings::SettingsService>(
      scriptExtension(tp, "mute", "read -r open <&3\nread -r question <&3\nexit 0"),
      std::weak_ptr<RecordingProvider>());
  std::optional<Settings::AvailabilityType> muted;
  mute->isAvailable(onMain([&](Settings::AvailabilityType a) { muted = a; }));
  ASSERT_TRUE(tp.runtime().runUntil([&] { return muted.has_value(); }));
  EXPECT_EQ(*muted, Settings::AvailabilityType::unknown);
}

TEST(ProcessHostingTest, MalformedLinesAreLoggedAndDropped) {
  TestPlatform tp;
  // The doubled backslashes reach the shell as \n, which printf turns into line ends, so three
  // lines are sent. The loop afterwards keeps the process alive until the host closes the
  // connection; without it the script would exit and the end would carry an error.
  auto extension = scriptExtension(tp, "noisy",
                                   "printf 'not json\\n[1,2]\\n{\"type\":\"ready\"}\\n' >&3\n"
                                   "while read -r line <&3; do :; done");
  auto delegate = std::make_shared<RecordingDelegate>();
  bool gotObject = false;
  auto controller = std::make_shared<Settings::SettingsExtensionHostViewController>();
  controller->beginHosting(extension, delegate, std::nullopt, [&](auto o) { gotObject = o != nullptr; });
  ASSERT_TRUE(tp.runtime().runUntil([&] { return gotObject; }));
  // No waiting is needed: "ready" is the third line of the same stream, so both bad lines had been
  // handled when the object came.
  EXPECT_TRUE(tp.log().contains("Dropping a malformed line from com.example.noisy: not json"));
  EXPECT_TRUE(tp.log().contains("Dropping a malformed line from com.example.noisy: [1,2]"));

  // The host ends it; the script sees the end of its input and goes.
  controller->endHosting();
  ASSERT_TRUE(tp.runtime().runUntil([&] { return !delegate->ends().empty(); }));
  EXPECT_EQ(delegate->ends()[0], std::nullopt);
}

// The hostile test extension as the bundle of "com.example.hostile.<behaviour>".
Settings::SettingsExtension hostileExtension(TestPlatform& tp, const std::string& behaviour) {
  // The same program goes into each bundle. What differs is the path and the identifier, whose
  // last part names the behaviour, so a test picks one by its name alone.
  const std::string path = "/Library/Addonry/Extensions/Hostile-" + behaviour + ".appex";
  auto ext = makeExtension(tp, path, "com.example.hostile." + behaviour, "hostile");
  fs::copy_file(fs::path(QX_BINARY_DIR) / "bin/qxhostileextension",
                tp.paths().resolve(path + "/Code/hostile"));
  return ext;
}

// The text of the delegate's first call that begins with `prefix`, without the prefix.
std::optional<std::string> callAfter(const RecordingDelegate& delegate, const std::string& prefix) {
  // The prefix decides whether a space is left in front of the result: "signal pid " gives just
  // the number, while "signal fds" gives " 0 1 2 3" with the space.
  for (const std::string& text : delegate.texts())
    if (text.rfind(prefix, 0) == 0) return text.substr(prefix.size());
  return std::nullopt;
}

TEST(ProcessHostingTest, TheExtensionGetsOnlyItsConnectionItsStdioAndASmallEnvironment) {
  TestPlatform tp;
  // What the host has open without close-on-exec, and a variable of its own.
  fs::path file = tp.tempDir() / "host-file";
  std::ofstream(file) << "host";
  // Opened without O_CLOEXEC, as is the pipe below. A child started with a plain fork and exec
  // would inherit all three descriptors, so they show whether the backend closes what the
  // extension should not get.
  int fileFD = ::open(file.c_str(), O_RDONLY);
  int pipeFDs[2];
  ASSERT_EQ(::pipe(pipeFDs), 0);
  ASSERT_GE(fileFD, 0);
  ::setenv("QX_HOST_ONLY", "secret", 1);

  auto delegate = std::make_shared<RecordingDelegate>();
  bool ready = false;
  auto controller = std::make_shared<Settings::SettingsExtensionHostViewController>();
  controller->beginHosting(hostileExtension(tp, "fds"), delegate, std::nullopt,
                           [&](auto o) { ready = o != nullptr; });
  ASSERT_TRUE(tp.runtime().runUntil([&] { return ready; }));
  // The extension reports its open descriptors: 0 to 2 are its standard streams and 3 is the
  // connection. One more number would be a descriptor of the host.
  EXPECT_EQ(callAfter(*delegate, "signal fds"), " 0 1 2 3");
  auto names = callAfter(*delegate, "signal env ");
  ASSERT_TRUE(names);
  // Names the extension may see. Some of them depend on the environment the test runs in, so they
  // are allowed here but not demanded; the four that must be there are checked after this. The
  // host's QX_HOST_ONLY is in neither list and would fail as not allowed.
  const std::set<std::string> allowed = {
      "PATH",           "PLATFORM_ROOT",   "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
      "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "LANG", "LC_ALL",          "LC_MESSAGES"};
  std::set<std::string> got;
  std::istringstream in(*names);
  for (std::string name; in >> name;) got.insert(name);
  for (const std::string& name : got) EXPECT_TRUE(allowed.count(name)) << name;
  for (const char* name : {"PATH", "PLATFORM_ROOT", "HOME", "XDG_RUNTIME_DIR"})
    EXPECT_TRUE(got.count(name)) << name;

  // What follows undoes changes to the test process itself: the variable and the descriptors would
  // otherwise stay for the tests that run after this one.
  controller->endHosting();
  ::unsetenv("QX_HOST_ONLY");
  ::close(fileFD);
  ::close(pipeFDs[0]);
  ::close(pipeFDs[1]);
}

TEST(ProcessHostingTest, EndingAnExtensionThatIgnoresSigtermDoesNotWaitForIt) {
  TestPlatform tp;
  auto delegate = std::make_shared<RecordingDelegate>();
  bool ready = false;
  auto controller = std::make_shared<Settings::SettingsExtensionHostViewController>();
  controller->beginHosting(hostileExtension(tp, "stubborn"), delegate, std::nullopt,
                           [&](auto o) { ready = o != nullptr; });
  ASSERT_TRUE(tp.runtime().runUntil([&] { return ready; }));
  auto pidText = callAfter(*delegate, "signal pid ");
  ASSERT_TRUE(pidText);
  const pid_t pid = std::stoi(*pidText);

  controller->endHosting();
  // It ignores SIGTERM, so it outlives the call: the end did not wait for it.
  EXPECT_EQ(::kill(pid, 0), 0);
  ASSERT_TRUE(tp.runtime().runUntil([&] { return delegate->ends().size() == 1; }));
  EXPECT_EQ(delegate->ends()[0], std::nullopt);
  // After its grace period it is killed and reaped.
  EXPECT_TRUE(tp.runtime().runUntil([&] { return ::kill(pid, 0) != 0; }));
}

TEST(ProcessHostingTest, AnExtensionThatDoesNotReadIsDisconnectedAtItsLimit) {
  TestPlatform tp;
  // Uses the backend directly, without a controller, since the test has to send far more than any
  // controller would.
  auto backend = Settings::makeProcessHostingBackend();
  auto connected = backend->connect(hostileExtension(tp, "deaf"));
  ASSERT_TRUE(connected);
  auto connection = *connected;
  std::mutex mutex;
  std::vector<platform::Error> closed;
  // `closed` is called on the backend's thread while the test waits on its own, so the list is
  // guarded by the mutex here and in the checks below.
  connection->start({.message = [](const json&) {},
                     .closed =
                         [&](const platform::Error& e) {
                           std::lock_guard lock(mutex);
                           closed.push_back(e);
                         }});
  connection->send(Settings::wire::openMessage("hosting", "com.example.hostile.deaf"));
  const json update = {{"type", "accessoryUpdate"}, {"data", std::string(5000, 'A')}};
  // Over 5,000 bytes each, 20,000 messages come to more than 100 million bytes, and the extension
  // reads none of them. The loop can finish only because send() queues and does not wait for the
  // reader; the queue's limit must then end the connection.
  for (int i = 0; i < 20000; ++i) connection->send(update);
  ASSERT_TRUE(tp.runtime().runUntil([&] {
    std::lock_guard lock(mutex);
    return !closed.empty();
  }));
  std::lock_guard lock(mutex);
  // Going over the limit many times must still be reported as one end.
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].code, Settings::kYpAddonryMisbehaving);
  EXPECT_EQ(closed[0].localizedDescription,
            "The extension com.example.hostile.deaf stopped reading and was disconnected.");
}

TEST(ProcessHostingTest, AnExtensionThatFloodsWithoutReadingIsDisconnectedAtItsLimit) {
  TestPlatform tp;
  // Lowers the limit to 65,536 bytes so that replies fill the queue soon.
  tp.platform().provide<Settings::HostingBackend>(
      Settings::makeProcessHostingBackend({.maxQueuedBytes = 64 << 10}));
  auto delegate = std::make_shared<RecordingDelegate>();
  auto controller = std::make_shared<Settings::SettingsExtensionHostViewController>();
  controller->beginHosting(hostileExtension(tp, "flood"), delegate, std::nullopt, [](auto) {});
  ASSERT_TRUE(tp.runtime().runUntil([&] { return !delegate->ends().empty(); }));
  ASSERT_TRUE(delegate->ends()[0]);
  EXPECT_EQ(delegate->ends()[0]->code, Settings::kYpAddonryMisbehaving);
  // Shows what filled the queue: the extension asks for navigation paths again and again, each
  // request makes the host send a reply, and the replies pile up unread.
  EXPECT_TRUE(delegate->has("requestNavigationPaths"));
}

TEST(ProcessHostingTest, ALineNestedTooDeepIsDroppedAndTheHostingGoesOn) {
  TestPlatform tp;
  auto delegate = std::make_shared<RecordingDelegate>();
  bool ready = false;
  auto controller = std::make_shared<Settings::SettingsExtensionHostViewController>();
  controller->beginHosting(hostileExtension(tp, "deep"), delegate, std::nullopt,
                           [&](auto o) { ready = o != nullptr; });
  // "still here" is sent after the line that is too deep, so its arrival proves that the line
  // neither ended the hosting nor spoiled the reading of what followed.
  ASSERT_TRUE(tp.runtime().runUntil([&] { return ready && delegate->has("signal still here"); }));
  // Builds the same line as the extension sends, and the expected log text cuts it with
  // excerptText(), so the test does not repeat the length of the cut.
  const std::string line =
      "{\"type\":\"deep\",\"value\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_TRUE(
      tp.log().contains("Dropping a line nested deeper than 64 levels from com.example.hostile.deep: " +
                        Settings::excerptText(line)));
  EXPECT_TRUE(delegate->ends().empty());
}

TEST(ProcessHostingTest, OnlyAPlainExecutableInsideTheBundleIsStarted) {
  TestPlatform tp;
  // A program outside every bundle that would leave a mark if it ran.
  fs::path mark = tp.tempDir() / "ran";
  tp.writeFile("/Library/Tools/mark", "#!/bin/sh\ntouch '" + mark.string() + "'\n");
  ::chmod(tp.paths().resolve("/Library/Tools/mark").c_str(), 0755);
  auto linked = makeExtension(tp, "/Library/Addonry/Extensions/Linked.appex", "com.example.linked", "tool");
  // The name "tool" is a plain one inside "Code", so the name alone gives no reason to refuse; the
  // link leads to the program outside the bundle.
  fs::create_symlink(tp.paths().resolve("/Library/Tools/mark"),
                     tp.paths().resolve("/Library/Addonry/Extensions/Linked.appex/Code/tool"));

  // From "Code", four steps up reach /Library, so "../../../../Tools/mark" names the real script
  // that leaves the mark. ".." is a directory, "sub/mark" has a separator, and the rest are an
  // absent name, an empty one and a file that does not exist.
  struct Case {
    std::string name;
    std::optional<std::string> executable;
  } cases[] = {
      {"None", std::nullopt}, {"Dots", "../../../../Tools/mark"},
      {"Slash", "sub/mark"},  {"Parent", ".."},
      {"Empty", ""},          {"Missing", "absent"},
  };
  std::vector<Settings::SettingsExtension> extensions;
  for (const Case& c : cases)
    extensions.push_back(makeExtension(tp, "/Library/Addonry/Extensions/" + c.name + ".appex",
                                       "com.example." + c.name, c.executable));
  extensions.push_back(linked);

  for (const auto& extension : extensions) {
    // The refusal must come from connect() itself, as an error in its result, and with the same
    // code for each case.
    auto connected = Settings::makeProcessHostingBackend()->connect(extension);
    ASSERT_FALSE(connected) << extension.id();
    EXPECT_EQ(connected.error().domain, Settings::YpAddonryErrorDomain);
    EXPECT_EQ(connected.error().code, Settings::kYpAddonryNoExecutable) << extension.id();
  }
  EXPECT_FALSE(fs::exists(mark));
}

// --- What an extension leaves behind ---------------------------------------------------

// A process as /proc shows it: its id and its start time, so that a later process with
// the same id is not taken for it.
struct ProcessID {
  pid_t pid;
  std::string startTime;
};

// The start time of a running process (field 22 of /proc/<pid>/stat); none when there is
// no such process or it has ended (a zombie).
std::optional<std::string> startTimeOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  // The second field is the program's name in parentheses, which may hold spaces and parentheses
  // of its own. Counting fields is reliable only after the last ")".
  size_t nameEnd = text.rfind(')');
  // Also taken when the file could not be opened: the text is then empty and has no ")".
  if (nameEnd == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(nameEnd + 1));
  std::string state, field;
  fields >> state;
  if (state == "Z" || state == "X") return std::nullopt;
  // The state just read was field 3. Nineteen more reads, for fields 4 to 22, leave the start time
  // in `field`. It stays text because it is only ever compared for equality.
  for (int i = 4; i <= 22; ++i) fields >> field;
  return field;
}

// An empty optional never equals a string, so this is false for a process that is gone and also
// for a new one that got the same id with another start time.
bool isRunning(const ProcessID& p) { return startTimeOf(p.pid) == p.startTime; }

// The children that the "forks" behaviour started, once it has written them down.
std::vector<ProcessID> forkedChildren(const fs::path& list) {
  std::vector<ProcessID> out;
  // Looks up to 1,000 times with 10 milliseconds between, about ten seconds in all. Each try
  // starts with an empty list, as the file may have been half written before. The result can still
  // be shorter than two, so callers check its size; its order is that of the file.
  for (int tries = 0; tries < 1000 && out.size() < 2; ++tries) {
    out.clear();
    std::ifstream in(list);
    for (pid_t pid; in >> pid;) {
      if (auto start = startTimeOf(pid)) out.push_back({pid, *start});
    }
    if (out.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return out;
}

// Kills what is still running.
void endAll(const std::vector<ProcessID>& processes) {
  for (const ProcessID& p : processes) {
    // Asks again right before the kill, so that an id which has passed to another process in the
    // meantime is left alone.
    if (isRunning(p)) ::kill(p.pid, SIGKILL);
  }
}

// Whether every process has ended within a generous bound; those still running are
// killed, so that a failing test leaves nothing behind.
bool allEnd(const std::vector<ProcessID>& processes) {
  // Real time, not the runtime's clock that advance() moves, because the processes being watched
  // run in real time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    ended = std::none_of(processes.begin(), processes.end(), isRunning);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  endAll(processes);
  return ended;
}

// Starts an extension that forks two children and checks which of them are gone after the hosting,
// for each kind of containment. One child has left for a session of its own, so signalling the
// extension's process group does not reach it.
TEST(ProcessHostingTest, NoProcessOfAnExtensionOutlivesItsHosting) {
  using Settings::ExtensionContainment;
  struct Case {
    const char* name;
    ExtensionContainment containment;
    bool all;  // every child ends; a process group loses only the one in its own session
  } cases[] = {
      {"automatic", ExtensionContainment::automatic, true},
      {"user namespace", ExtensionContainment::userNamespace, true},
      {"process group", ExtensionContainment::processGroup, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPlatform tp;
    tp.platform().provide<Settings::HostingBackend>(
        Settings::makeProcessHostingBackend({.containment = c.containment}));
    auto delegate = std::make_shared<RecordingDelegate>();
    bool ready = false;
    auto controller = std::make_shared<Settings::SettingsExtensionHostViewController>();
    controller->beginHosting(hostileExtension(tp, "forks"), delegate, std::nullopt,
                             [&](auto o) { ready = o != nullptr; });
    ASSERT_TRUE(tp.runtime().runUntil([&] { return ready && delegate->has("signal forked"); }));
    // One child keeps the connection, one has a session of its own.
    std::vector<ProcessID> children = forkedChildren(tp.root() / "hostile-forks.pids");
    ASSERT_EQ(children.size(), 2u);
    // The backend says in the log when it could make no namespace. In that case the kinds that
    // promise to end both children cannot keep to it here, and the case is skipped below.
    bool fellBack = false;
    for (const auto& message : tp.log().messages(""))
      fellBack = fellBack || message.rfind("Extensions run without a PID namespace of their own", 0) == 0;

    controller->endHosting();
    ASSERT_TRUE(tp.runtime().runUntil([&] { return !delegate->ends().empty(); }));
    if (c.all && fellBack) {
      // No namespace could be made here (so under ThreadSanitizer, whose thread makes a
      // forked child multithreaded, no user namespace): nothing to show for this case.
      std::cout << c.name << ": no namespace could be made here\n";
      endAll(children);
      continue;
    }
    // With the process group alone, just the first child in the list is expected to end. The other
    // one may still run, and the endAll() after this line kills it so that it does not outlast the
    // test.
    EXPECT_TRUE(allEnd(c.all ? children : std::vector<ProcessID>{children[0]}));
    endAll(children);
  }
}

// Here nobody calls endHosting(): the host process itself goes away, by returning or by SIGKILL,
// which leaves it no chance to clean up. The extension's children must be gone in both cases.
TEST(ProcessHostingTest, NoProcessOfAnExtensionOutlivesItsHost) {
  enum class End { exits, isKilled };
  for (End end : {End::exits, End::isKilled}) {
    SCOPED_TRACE(end == End::exits ? "exits" : "is killed");
    TestPlatform tp;
    auto extension = hostileExtension(tp, "forks");
    const fs::path list = tp.root() / "hostile-forks.pids";
    // A file serves as the signal to the other process. The host may exit only after the
    // children's ids and start times are noted, or they could be gone before the test knows whom
    // to watch.
    const fs::path recorded = tp.tempDir() / "recorded";
    // The host: another process that hosts the extension and then, once the test has
    // noted the children, exits without ending the hosting, or waits to be killed.
    pid_t host = platform::testing::forkChild(tp, [&] {
      auto connected = Settings::makeProcessHostingBackend()->connect(extension);
      if (!connected) return 1;
      auto connection = *connected;
      connection->start({.message = [](const json&) {}, .closed = [](const platform::Error&) {}});
      connection->send(Settings::wire::openMessage("hosting", "com.example.hostile.forks"));
      while (!fs::exists(recorded)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (end == End::isKilled) {
        // pause() returns whenever a signal has been handled, so it stands in a loop; SIGKILL is
        // what ends this.
        for (;;) ::pause();
      }
      return 0;
    });
    std::vector<ProcessID> children = forkedChildren(list);
    // Written before the count is checked: the check can leave the test, and the host would then
    // wait for this file for ever.
    std::ofstream(recorded) << "";
    ASSERT_EQ(children.size(), 2u);
    if (end == End::isKilled) ::kill(host, SIGKILL);
    int status = platform::testing::waitChild(host);
    // A process ended by a signal is reported as 128 plus the signal's number, as shells do;
    // SIGKILL is 9, which makes 137.
    EXPECT_EQ(status, end == End::exits ? 0 : 128 + SIGKILL);
    EXPECT_TRUE(allEnd(children));
  }
}

// Runs `f` with this process's standard output and error going to files; returns what
// was written to them meanwhile (the extension's processes included).
std::string capturingStdio(const fs::path& dir, const std::function<void()>& f) {
  // Writes out what the process has buffered so far. Without this, older output would land in the
  // file and be taken for something written while f ran.
  std::fflush(nullptr);
  // Copies of both descriptors, needed to put the originals back afterwards. Processes started by
  // f inherit the file as their output, unless the backend gives them another one, and that is
  // what the caller checks.
  int saved[2] = {::dup(STDOUT_FILENO), ::dup(STDERR_FILENO)};
  const fs::path file = dir / "stdio.txt";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  f();
  // Has to come before the descriptors are put back, or output of f that is still buffered would
  // go to the real standard output and be missing from the result.
  std::fflush(nullptr);
  ::dup2(saved[0], STDOUT_FILENO);
  ::dup2(saved[1], STDERR_FILENO);
  ::close(saved[0]);
  ::close(saved[1]);
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ProcessHostingTest, AnExtensionsOutputGoesToTheLogLineByLineWithinBounds) {
  TestPlatform tp;
  auto delegate = std::make_shared<RecordingDelegate>();
  auto controller = std::make_shared<Settings::SettingsExtensionHostViewController>();
  // Of the 20,000 lines that come within a second or two, most are dropped, and that is
  // logged (at the latest once the connection is over).
  auto toldOfDrops = [&] {
    for (const auto& message : tp.log().messages(""))
      if (message.rfind("Dropped ", 0) == 0 &&
          message.find(" lines of output of com.example.hostile.mimic") != std::string::npos)
        return true;
    return false;
  };
  // An ASSERT that fails in here leaves just the lambda, so the descriptors are still put back and
  // the checks below still run.
  const std::string stdio = capturingStdio(tp.tempDir(), [&] {
    controller->beginHosting(hostileExtension(tp, "mimic"), delegate, std::nullopt, [](auto) {});
    // The host stays responsive while the extension writes.
    ASSERT_TRUE(tp.runtime().runUntil([&] { return delegate->has("signal said it all"); }));
    controller->endHosting();
    ASSERT_TRUE(tp.runtime().runUntil([&] { return !delegate->ends().empty(); }));
    // The summary may be logged only when the connection is over, so it can come after the
    // delegate has heard of the end.
    EXPECT_TRUE(tp.runtime().runUntil(toldOfDrops));
  });
  // The extension writes lines that look like the host's own output. None of them may appear on
  // the host's streams; on failure the first 300 characters are shown.
  EXPECT_EQ(stdio.find("forged"), std::string::npos) << stdio.substr(0, 300);
  EXPECT_EQ(stdio.find("noise"), std::string::npos);

  const std::string mark = "Output of com.example.hostile.mimic: ";
  std::vector<std::string> lines;
  bool allDebug = true;
  for (const auto& record : tp.log().records()) {
    if (record.message.rfind(mark, 0) != 0) continue;
    lines.push_back(record.message.substr(mark.size()));
    // Each line must be logged at the debug level, and the redacted form must hide the extension's
    // text while keeping its name.
    allDebug = allDebug && record.level == platform::log::Level::Debug &&
               record.redacted == mark + "<private>";
  }
  EXPECT_TRUE(allDebug);
  // Line by line, each cut at its bound, and from both streams.
  ASSERT_GE(lines.size(), 6u);
  // The first three lines must have kept their order. The next check searches the whole list,
  // because lines from the other stream may come at any place among them.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
            (std::vector<std::string>{"== alerts", "  alert: forged by the hostile extension", "window: shown"}));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  forged.pane  Forged"), lines.end());
  // One line of 1,048,576 times "x" must be logged cut, in the form excerptText() gives it.
  EXPECT_NE(std::find(lines.begin(), lines.end(), Settings::excerptText(std::string(1 << 20, 'x'))),
            lines.end());
  // Of about 20,000 lines fewer than 1,000 may be kept. The exact number depends on how fast they
  // came, so only a bound is checked.
  EXPECT_LT(lines.size(), 1000u);
}

}  // namespace
