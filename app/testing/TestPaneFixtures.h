#pragma once
// Test support: legacy pane bundles under a TestPlatform's root, built from the sample
// panes (examples/system + build/examples/panes) or from the loader's scriptable test
// pane (build/testdata/prefpanes/libqxtestpane.so), and the test pane's knobs.
//
// The knobs are reached by dlopen of the very file the loader loads, so both talk to the
// same copy of the pane's code. Each bundle gets its own copy of the object.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/plist/Value.h"
#include "platform/prefpanes/testpane/TestPaneKnobs.h"
#include "platform/testing/TestPlatform.h"

namespace mendrel {

namespace fixtures {

namespace fs = std::filesystem;

inline const fs::path kSampleRoot = fs::path(QX_SOURCE_DIR) / "examples/system";
inline const fs::path kSampleObjects = fs::path(QX_BINARY_DIR) / "examples/panes";
inline const fs::path kTestData = fs::path(QX_BINARY_DIR) / "testdata/prefpanes";

// Copies the sample pane bundle at `systemPath` (e.g. "/Library/PreferencePanes/
// WeatherStation.prefpane") into the root and drops `object` (relative to
// build/examples/panes) into its Code/ folder. Returns the bundle's folder.
inline fs::path stageSamplePane(platform::testing::TestPlatform& tp, const std::string& systemPath,
                                const std::string& object) {
  fs::path to = tp.paths().resolve(systemPath);
  fs::create_directories(to.parent_path());
  fs::copy(kSampleRoot / systemPath.substr(1), to, fs::copy_options::recursive);
  fs::create_directories(to / "Code");
  fs::copy_file(kSampleObjects / object, to / "Code" / fs::path(object).filename());
  return to;
}

// A pane bundle with `info` and, when `object` is given, that file of
// build/testdata/prefpanes in Code/ (named by JbExecutable).
inline fs::path makePane(platform::testing::TestPlatform& tp, const std::string& systemPath,
                         platform::plist::Dictionary info,
                         std::optional<std::string> object = std::string("libqxtestpane.so")) {
  fs::path dir = tp.paths().resolve(systemPath);
  fs::create_directories(dir / "Code");
  if (object) {
    info["JbExecutable"] = *object;
    fs::copy_file(kTestData / *object, dir / "Code" / *object, fs::copy_options::overwrite_existing);
  }
  EXPECT_EQ(platform::plist::writeFile(dir / "Info.plist", platform::plist::Value(info)), std::nullopt);
  return dir;
}

using ::TestPaneKnobs;

}  // namespace fixtures

}  // namespace mendrel
