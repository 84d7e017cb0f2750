#pragma once
// A window side for the install assistant's tests: the application bundle with its
// legacy-identifier map (pane bundles "prefpane" under the usual install folders, module
// "PreferencePanes") and a few translations, a system version of 26.4, pane bundles
// written under the root, and the centre's hand-off recorded instead of opening panes.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/install/InstallAssistant.h"
#include "app/testing/TestBundleFixtures.h"
#include "app/testing/TestWindowSide.h"
#include "platform/runtime/Task.h"
#include "platform/system/URL.h"

namespace mendrel::fixtures {

inline constexpr const char* kInstallExtensionDict = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>prefpane</key>
  <dict>
    <key>bundleid</key><string>com.velmora.preference</string>
    <key>localInstallPath</key><string>~/Library/PreferencePanes</string>
    <key>sharedInstallPath</key><string>/Library/PreferencePanes</string>
    <key>systemInstallPath</key><string>/System/Library/PreferencePanes</string>
    <key>moduleName</key><string>PreferencePanes</string>
  </dict>
  <key>station</key>
  <dict><key>bundleid</key><string>com.example.station</string></dict>
</dict>
</plist>
)";

struct InstallWorld {
  using HandOffs = std::vector<std::pair<std::string, std::string>>;
  std::shared_ptr<HandOffs> handOffs = std::make_shared<HandOffs>();
  TestWindowSide tp{parts(handOffs)};
  InstallAssistant& assistant = InstallAssistant::shared();

  InstallWorld() {
    const std::string app = "/System/Applications/Corvane.app/Contents";
    tp.writeFile(app + "/Info.plist", xml(Dictionary{{"JbBundleIdentifier", "com.velmora.mendrel"}}));
    tp.writeFile(app + "/Resources/ExtensionDict.xml", kInstallExtensionDict);
    tp.writeFile(
        app + "/Localizations/en/Localizable.strings",
        xml(Dictionary{{"PreferencePanes_INSTALL_ASSISTANT_CAPTION", "Install \"%@\"?"},
                       {"PreferencePanes_INSTALL_ASSISTANT_CAPTION_A", "Install the maker's \"%@\"?"},
                       {"PreferencePanes_INSTALL_ASSISTANT_EXISTS_TITLE_1", "An older copy is installed."},
                       {"PreferencePanes_INSTALL_ASSISTANT_EXISTS_TITLE_2", "A newer copy is installed."},
                       {"PreferencePanes_INSTALL_ASSISTANT_EXISTS_TITLE", "This copy is installed."}}));
    tp.setSetting("system.version", "26.4");
  }

  static WindowSide::Parts parts(std::shared_ptr<HandOffs> handOffs) {
    WindowSide::Parts p;
    p.installAssistant = std::make_shared<InstallAssistant>(
        [handOffs](const std::string& path, const std::string& id) { handOffs->emplace_back(path, id); });
    return p;
  }

  // Writes a pane bundle at the system path; returns its file-system path.
  std::filesystem::path pane(const std::string& systemPath, const std::string& id, Dictionary info = {}) {
    info["JbBundleIdentifier"] = id;
    if (!info.count("JbBundleName")) info["JbBundleName"] = "Quiet Pane";
    return tp.writeFile(systemPath + "/Info.plist", xml(info)).parent_path();
  }

  std::string url(const std::filesystem::path& path) const {
    return platform::system::fileURL(path, platform::system::PathKind::Directory);
  }

  bool insert(const std::filesystem::path& path) { return insertURL(url(path)); }
  bool insertURL(const std::string& u) { return platform::runtime::syncWait(assistant.insert(u)); }
};

}  // namespace mendrel::fixtures
