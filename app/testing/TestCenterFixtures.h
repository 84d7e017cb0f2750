#pragma once
// Test support for the pane centre: a fake of the neighbours the centre calls
// (CenterServices), pane entries and pane objects whose answers a test chooses, and a
// fixture with the window side installed around that fake.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/center/CenterServices.h"
#include "app/center/RzCenter.h"
#include "app/testing/TestExtensionFixtures.h"
#include "app/testing/TestWindowSide.h"

namespace mendrel::fixtures {

// Records what the centre asks of its neighbours.
class FakeCenterServices : public CenterServices {
 public:
  std::vector<std::string> detached;
  int viewMenuUpdates = 0, badgeUpdates = 0, cacheUpdates = 0;
  double windowWidth = 723;  // a width factor of 1
  std::vector<std::string> inserted;
  std::vector<std::pair<std::string, NavigationMethods>> navigations;

  void detachBundle(const std::string& withID) override { detached.push_back(withID); }
  void updateViewMenu() override { ++viewMenuUpdates; }
  double defaultWindowWidth() override { return windowWidth; }
  platform::runtime::Task<void> updateBadges() override {
    ++badgeUpdates;
    co_return;
  }
  void updateCacheIfNeeded() override { ++cacheUpdates; }
  // The sidebar cache's rows: identifiers with a row, and personality rows by pane.
  std::vector<std::string> cachedRows;
  std::map<std::string, std::vector<Settings::SidebarItem>> cachedSubRows;
  std::vector<std::string> cachingDisabled;
  bool hasCachedItem(const std::string& forIdentifier) override {
    return std::find(cachedRows.begin(), cachedRows.end(), forIdentifier) != cachedRows.end();
  }
  std::optional<std::vector<Settings::SidebarItem>> cachedSubItems(
      const std::string& forIdentifier) override {
    auto it = cachedSubRows.find(forIdentifier);
    if (it == cachedSubRows.end()) return std::nullopt;
    return it->second;
  }
  void disableCaching(const std::string& identifier) override { cachingDisabled.push_back(identifier); }
  platform::runtime::Task<bool> insert(std::string bundleURL) override {
    inserted.push_back(std::move(bundleURL));
    co_return false;
  }
  void navigated(const std::string& bundleID, NavigationMethods method) override {
    navigations.emplace_back(bundleID, method);
  }
};

// A pane entry whose checks a test sets; it loads at once, or, with `holdLoad`, when
// the test calls finishLoad().
class CenterPane : public SettingsBundle {
 public:
  using SettingsBundle::SettingsBundle;
  bool loadable = true, remoteView = true, holdLoad = false;

  bool canLoad() const override { return loadable; }
  bool hasRemoteView() const override { return remoteView; }
  void instantiate(std::shared_ptr<OpenBundleArguments> arguments, Completion completion) override {
    ++instantiations;
    lastArguments = arguments;
    if (holdLoad) {
      held = std::move(completion);
    } else {
      completion(std::nullopt);
    }
  }
  void finishLoad(const platform::OptionalError& error = std::nullopt) {
    if (auto c = std::exchange(held, nullptr)) c(error);
  }
  void didUnselect() override {
    ++unselects;
    SettingsBundle::didUnselect();
  }
  void popNavigationStack() override { ++pops; }
  void apply(std::shared_ptr<OpenBundleArguments> arguments, Reveal reveal) override {
    applied.emplace_back(std::move(arguments), reveal == Reveal::skip);
  }

  int instantiations = 0, unselects = 0, pops = 0;
  std::shared_ptr<OpenBundleArguments> lastArguments;
  std::vector<std::pair<std::shared_ptr<OpenBundleArguments>, bool>> applied;
  Completion held;
};

// A pane object that answers shouldUnselect now (true), with cancel (false), or later,
// when the test answers one of the held replies.
class UnselectingPane : public RecordingPane {
 public:
  enum class Answer { now, cancel, later };
  Answer answer = Answer::now;
  std::vector<std::function<void(bool)>> held;

  void shouldUnselect(std::function<void(bool)> reply) override {
    switch (answer) {
      case Answer::now: reply(true); break;
      case Answer::cancel: reply(false); break;
      case Answer::later: held.push_back(std::move(reply)); break;
    }
  }
  void answerHeld(size_t which, bool proceed) { std::exchange(held.at(which), nullptr)(proceed); }
};

// A sender as the shell's check would have let it through.
struct TrustedSenders {
  static VerifiedSender any() { return VerifiedSender("com.example.sender"); }
};
inline VerifiedSender trustedSender() { return TrustedSenders::any(); }

inline WindowSide::Parts withCenterServices(std::shared_ptr<CenterServices> services) {
  WindowSide::Parts parts;
  parts.centerServices = std::move(services);
  return parts;
}

// The window side with a fake of the centre's neighbours, and the centre. A test that
// needs a fresh one per case makes one per case.
struct CenterWorld {
  std::shared_ptr<CenterPane> add(const std::string& id) {
    auto pane = std::make_shared<CenterPane>(id);
    center.rzBundleMap[id] = pane;
    return pane;
  }
  // Selects the pane and lets its load finish; it is then on screen.
  void show(const std::shared_ptr<SettingsBundle>& pane) {
    ASSERT_TRUE(center.select(pane->identifier, nullptr));
    tp.runtime().runUntilIdle();
    if (center.currentBundleFinal() != pane) center.setCurrentBundleFinal(pane);
  }

  std::shared_ptr<FakeCenterServices> services = std::make_shared<FakeCenterServices>();
  TestWindowSide tp{withCenterServices(services)};
  RzCenter& center = RzCenter::shared();
};

class CenterTest : public ::testing::Test, public CenterWorld {};

}  // namespace mendrel::fixtures
