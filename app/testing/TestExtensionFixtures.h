#pragma once
// Test support for extension panes: extension bundles under a TestPlatform's root, the
// Household sample with the built sample executable in it, the scripted hosting backend
// and a pane object that records what it is sent.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "app/panes/PreferencePane.h"
#include "app/panes/RzBundle.h"
#include "app/testing/TestBundleFixtures.h"
#include "platform/extensions/ScriptedHostingBackend.h"
#include "platform/extensions/Settings.h"
#include "platform/plist/Value.h"
#include "platform/testing/TestPlatform.h"

namespace mendrel {

namespace fixtures {

namespace fs = std::filesystem;
using platform::plist::Dictionary;
using platform::plist::Value;

inline const char* kHousehold = "com.velmora.Household-Settings.extension";
inline const char* kHouseholdPath = "/System/Library/Addonry/Extensions/Household.appex";

// An extension bundle at `systemPath` with these settings attributes and, when given,
// extra Info keys and an English strings table.
inline Settings::SettingsExtension makeExtension(platform::testing::TestPlatform& tp,
                                                 const std::string& systemPath, const std::string& id,
                                                 Dictionary attributes = {}, Dictionary info = {},
                                                 std::optional<Dictionary> strings = std::nullopt) {
  info["JbBundleIdentifier"] = id;
  // The folder's name without ".appex" names it, unless `info` does.
  info.emplace("JbBundleName", fs::path(systemPath).stem().string());
  info["ExtensionAttributes"] =
      Dictionary{{"ExtensionPointIdentifier", Settings::SettingsExtension::UIExtensionPointIdentifier},
                 {"SettingsExtensionAttributes", attributes}};
  fs::path dir = tp.paths().resolve(systemPath);
  fs::create_directories(dir / "Code");
  EXPECT_EQ(platform::plist::writeFile(dir / "Info.plist", Value(info)), std::nullopt);
  if (strings) {
    fs::create_directories(dir / "Localizations/en");
    EXPECT_EQ(platform::plist::writeFile(dir / "Localizations/en/Localizable.strings", Value(*strings)),
              std::nullopt);
  }
  return extensionAt(dir);
}

// The Household sample bundle with the built sample executable as Code/household.
inline Settings::SettingsExtension stageHousehold(platform::testing::TestPlatform& tp) {
  fs::path to = tp.paths().resolve(kHouseholdPath);
  fs::create_directories(to.parent_path());
  fs::copy(fs::path(QX_SOURCE_DIR) / "examples/system" / std::string(kHouseholdPath).substr(1), to,
           fs::copy_options::recursive);
  fs::create_directories(to / "Code");
  fs::copy_file(fs::path(QX_BINARY_DIR) / "bin/qxsampleextension", to / "Code/household");
  return extensionAt(to);
}

// Installs the scripted backend; its extensions answer every hosting with a settings
// object that takes every message.
inline std::shared_ptr<Settings::ScriptedHostingBackend> installScripted(platform::testing::TestPlatform& tp,
                                                                         bool answerReady = true) {
  auto backend = std::make_shared<Settings::ScriptedHostingBackend>();
  tp.platform().provide<Settings::HostingBackend>(backend);
  if (answerReady) {
    backend->onMessage = [](Settings::ScriptedHostingBackend::Connection& c, const nlohmann::json& m) {
      if (m["type"] == "open" && m["session"] == "hosting") c.emit(Settings::ScriptedHostingBackend::ready());
    };
  }
  return backend;
}

// A pane that is loaded at once and remembers its arguments; `Base` is the kind of
// entry it is.
template <class Base>
class Ready : public Base {
 public:
  using Base::Base;
  using Completion = typename Base::Completion;
  bool canLoad() const override { return true; }
  void instantiate(std::shared_ptr<OpenBundleArguments> arguments, Completion completion) override {
    ++instantiations;
    lastArguments = arguments;
    completion(std::nullopt);
  }
  int instantiations = 0;
  std::shared_ptr<OpenBundleArguments> lastArguments;
};
using ReadyBundle = Ready<SettingsBundle>;

// A pane object that records the messages it gets, in order.
class RecordingPane : public PreferencePane {
 public:
  std::vector<std::string> calls;
  void willResignActive() override { calls.push_back("willResignActive"); }
  void willUnselect() override { calls.push_back("willUnselect"); }
  void didUnselect() override { calls.push_back("didUnselect"); }
  void reloadMainView(Completion) override {}
  void popNavigationStack() override { calls.push_back("popNavigationStack"); }
  void willSelect(Completion) override {}
  void shouldUnselect(std::function<void(bool)> reply) override { reply(true); }
  void revealElement(const std::string& key) override { calls.push_back("reveal " + key); }
  void handleOpenParameter(const Settings::VEDescCodable& d) override {
    calls.push_back("event " + std::to_string(d.descriptorType));
  }
  void openDocument(const std::string& url) override { calls.push_back("document " + url); }
  void setNavigation(const Settings::SettingsNavigationPath& path) override {
    calls.push_back("path " + path.description());
  }
  void undoLast() override { calls.push_back("undoLast"); }
};

}  // namespace fixtures

}  // namespace mendrel
