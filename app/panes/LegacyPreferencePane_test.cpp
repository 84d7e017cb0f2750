/*
 * Exercises two adapters against fakes that record what reaches them. ScriptedPane stands behind
 * LegacyPreferencePane, where the unselect handshake is the delicate part: a reply may be given at
 * once, or held until the pane posts its do-unselect notification. PartialObject stands behind
 * SettingsPane and says which messages it accepts, so forwarding can be checked message by
 * message. The tests change a fake's fields between calls on one adapter, then compare the
 * recorded vectors, in order, with what is expected.
 */
#include "app/panes/LegacyPreferencePane.h"

#include <gtest/gtest.h>

#include <set>

#include "app/panes/SettingsPane.h"
#include "app/testing/TestWindowSide.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/prefpanes/KwPreferencePane.h"
#include "platform/testing/TestPlatform.h"

namespace mendrel {

namespace {

namespace prefpanes = platform::prefpanes;
using platform::OptionalError;
using platform::testing::TestPlatform;
using Message = Settings::SettingsPrivateProtocol::Message;

// A legacy pane object with a fixed answer that records what it is sent.
class ScriptedPane : public prefpanes::KwPreferencePane {
 public:
  // Read afresh on each shouldUnselect, so a test can change it between calls on the same pane.
  int64_t answer = prefpanes::kUnselectNow;
  // Picks which callback willSelect runs. failWithoutError calls the error callback with an empty
  // optional, a failure that carries no reason.
  enum class Select { reply, fail, failWithoutError } select = Select::reply;
  std::vector<std::string> sent;

  int64_t shouldUnselect() override { return answer; }
  void willSelect(std::function<void(int64_t)> reply,
                  std::function<void(const OptionalError&)> error) override {
    // The three cases exclude each other, so exactly one callback runs per call, before willSelect
    // returns.
    if (select == Select::reply) reply(1);
    if (select == Select::fail) error(platform::Error("test", 1, "not now"));
    if (select == Select::failWithoutError) error(std::nullopt);
  }
  void openDocument(const std::string& path) override { sent.push_back("open " + path); }
  void handleOpenParameter(uint32_t type, std::span<const uint8_t> data) override {
    sent.push_back("event " + std::to_string(type) + "/" + std::to_string(data.size()));
  }
};

// Collects the answers of one reply callback in order, so a missing answer and a repeated one both
// show. The callback captures `this`, so the object must stay in place and outlive the last call
// of the callback.
struct Replies {
  std::vector<bool> got;
  std::function<void(bool)> reply() {
    return [this](bool v) { got.push_back(v); };
  }
};

TEST(LegacyPreferencePaneTest, AnswersNowAndCancelAtOnceAndAnUnknownAnswerAsCancel) {
  TestWindowSide tp;
  auto pane = std::make_shared<ScriptedPane>();
  LegacyPreferencePane adapter(pane);
  Replies r;
  // 7 is in no known answer's place: it has to come out as false, like a cancel, and leave a line
  // in the log. No answer here leaves a reply waiting.
  for (int64_t answer : {int64_t(prefpanes::kUnselectNow), int64_t(prefpanes::kUnselectCancel), int64_t(7)}) {
    pane->answer = answer;
    adapter.shouldUnselect(r.reply());
  }
  EXPECT_EQ(r.got, (std::vector<bool>{true, false, false}));
  EXPECT_TRUE(tp.log().contains("unknown should unselect reply"));
  EXPECT_FALSE(adapter.isWaitingForUnselect());
}

TEST(LegacyPreferencePaneTest, ALaterAnswerWaitsForItsOwnPanesNotification) {
  TestWindowSide tp;
  auto pane = std::make_shared<ScriptedPane>();
  auto other = std::make_shared<ScriptedPane>();
  LegacyPreferencePane adapter(pane);
  LegacyPreferencePane otherAdapter(other);
  auto& center = platform::notify::NotificationCenter::defaultCenter();

  // With this answer the reply is kept by the adapter and runs only when the pane's notification
  // arrives.
  pane->answer = prefpanes::kUnselectLater;
  Replies first, second;
  adapter.shouldUnselect(first.reply());
  adapter.shouldUnselect(second.reply());  // replaces the first, which is cancelled
  EXPECT_EQ(first.got, (std::vector<bool>{false}));
  EXPECT_TRUE(adapter.isWaitingForUnselect());

  // The notification's sender decides whose reply is released. Neither the other pane nor a null
  // sender matches `pane`, so the second reply has to stay unanswered.
  center.post(prefpanes::kKwPreferencePaneDoUnselectNotification, other.get());  // another pane's
  center.post(prefpanes::kKwPreferencePaneDoUnselectNotification, nullptr);
  EXPECT_TRUE(second.got.empty());

  // The first call releases the waiting reply with true and ends the wait. The second finds
  // nothing waiting, so `second.got` stays {true} instead of growing to {true, false}.
  pane->replyToShouldUnselect(true);   // the pane's own do-unselect
  pane->replyToShouldUnselect(false);  // answered already: nothing more
  EXPECT_EQ(first.got, (std::vector<bool>{false}));
  EXPECT_EQ(second.got, (std::vector<bool>{true}));
  EXPECT_FALSE(adapter.isWaitingForUnselect());

  // The pane still answers "later", so this starts a new wait on the same adapter. It shows that a
  // finished wait leaves the adapter usable, and that the notification can carry false as well as
  // true.
  Replies cancelled;
  adapter.shouldUnselect(cancelled.reply());
  pane->replyToShouldUnselect(false);
  EXPECT_EQ(cancelled.got, (std::vector<bool>{false}));
}

TEST(LegacyPreferencePaneTest, ANotificationWithNoReplyWaitingDoesNothing) {
  TestWindowSide tp;
  auto pane = std::make_shared<ScriptedPane>();
  LegacyPreferencePane adapter(pane);
  // No shouldUnselect came before, so there is no stored reply to run; the notification must not
  // call an empty one or start a wait.
  pane->replyToShouldUnselect(true);
  EXPECT_FALSE(adapter.isWaitingForUnselect());
}

TEST(LegacyPreferencePaneTest, AWillSelectErrorIsLoggedAndReported) {
  TestWindowSide tp;
  auto pane = std::make_shared<ScriptedPane>();
  LegacyPreferencePane adapter(pane);
  std::vector<OptionalError> results;
  // Copies each result, one entry per willSelect. The results are read without running the event
  // loop, so the completion has to come during the call.
  auto completion = [&](const OptionalError& e) { results.push_back(e); };
  adapter.willSelect(completion);
  pane->select = ScriptedPane::Select::fail;
  adapter.willSelect(completion);
  pane->select = ScriptedPane::Select::failWithoutError;
  adapter.willSelect(completion);
  // Stops the test here on a wrong count, since the lines below index all three entries.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], std::nullopt);
  EXPECT_EQ(results[1]->localizedDescription, "not now");
  // The pane gave no error, but an empty result would mean the pane is ready. The adapter
  // therefore has to supply an error of its own.
  EXPECT_TRUE(results[2].has_value());
  EXPECT_TRUE(tp.log().contains("not now"));
  EXPECT_TRUE(tp.log().contains("unknown"));
}

TEST(LegacyPreferencePaneTest, DocumentsAndEventsReachThePane) {
  TestWindowSide tp;
  auto pane = std::make_shared<ScriptedPane>();
  LegacyPreferencePane adapter(pane);
  // The pane expects a plain path, so the URL is decoded on the way: "My%20Station.wx" arrives as
  // "My Station.wx". In the next call the host "localhost" is dropped and "/tmp/a.wx" remains.
  adapter.openDocument("file:///Users/me/My%20Station.wx");
  adapter.openDocument("file://localhost/tmp/a.wx");
  adapter.openDocument("https://example.net/a.wx");  // no file path: nothing sent
  adapter.openDocument("not a url");
  // The pane gets the type and the bytes separately. 0x61657674 is 1634039412 in decimal and there
  // are three bytes, hence "event 1634039412/3".
  adapter.handleOpenParameter(Settings::VEDescCodable{0x61657674, {1, 2, 3}});
  EXPECT_EQ(pane->sent, (std::vector<std::string>{"open /Users/me/My Station.wx", "open /tmp/a.wx",
                                                  "event 1634039412/3"}));
}

// A settings object that implements the messages it is told to.
class PartialObject : public Settings::SettingsPrivateProtocol {
 public:
  // Consulted on every respondsTo call, so it can be filled after the SettingsPane has been made.
  std::set<Message> implemented;
  std::vector<std::string> received;
  bool respondsTo(Message m) const override { return implemented.count(m) > 0; }
  void popNavigationStack() override { received.push_back("pop"); }
  void revealElementForKey(const std::string& key) override { received.push_back("reveal " + key); }
  void handleOpenParameterWithVeDesc(const Settings::VEDescCodable&) override { received.push_back("event"); }
  void openDocumentWithUrl(const std::string& url) override { received.push_back("open " + url); }
  void setNavigationWithPath(const Settings::SettingsNavigationPath& p) override {
    received.push_back("path " + p.description());
  }
  void undoLast() override { received.push_back("undo"); }
};

// Sends six messages in a fixed order, and the expected vector of the second pass follows that
// order.
void sendEverything(SettingsPane& pane) {
  pane.popNavigationStack();
  pane.revealElement("k");
  pane.handleOpenParameter({});
  pane.openDocument("file:///d");
  pane.setNavigation(Settings::SettingsNavigationPath({"a", "b"}));
  pane.undoLast();
}

TEST(SettingsPaneTest, ForwardsOnlyWhatTheObjectImplements) {
  TestWindowSide tp;
  auto object = std::make_shared<PartialObject>();
  SettingsPane pane(object);
  sendEverything(pane);
  // The set is empty on this first pass, so respondsTo is false for every message and none may be
  // delivered, though some calls still write to the log.
  EXPECT_TRUE(object->received.empty());
  // Only the location logs of pop and undo, and the path.
  EXPECT_EQ(tp.log().messages("com.velmora.mendrel").size(), 3u);
  EXPECT_TRUE(tp.log().contains("/a/b"));

  object->implemented = {
      Message::popNavigationStack,  Message::revealElementForKey,   Message::handleOpenParameterWithVeDesc,
      Message::openDocumentWithUrl, Message::setNavigationWithPath, Message::undoLast};
  // The same SettingsPane is used again, so it must ask the object at each call and not remember
  // the refusals of the first pass.
  sendEverything(pane);
  EXPECT_EQ(object->received,
            (std::vector<std::string>{"pop", "reveal k", "event", "open file:///d", "path /a/b", "undo"}));
}

TEST(SettingsPaneTest, MayAlwaysBeLeftAndNeverCompletesOthers) {
  TestWindowSide tp;
  // The plain protocol object overrides nothing, so what is seen here is the adapter's own
  // behaviour.
  SettingsPane pane(std::make_shared<Settings::SettingsPrivateProtocol>());
  std::vector<bool> replies;
  pane.shouldUnselect([&](bool v) { replies.push_back(v); });
  EXPECT_EQ(replies, (std::vector<bool>{true}));
  int completions = 0;
  pane.reloadMainView([&](const OptionalError&) { ++completions; });
  pane.willSelect([&](const OptionalError&) { ++completions; });
  // Lets queued work finish first, so that a completion arriving late would be counted too.
  tp.runtime().runUntilIdle();
  EXPECT_EQ(completions, 0);
}

}  // namespace

}  // namespace mendrel
