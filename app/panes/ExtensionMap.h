#pragma once
// The map from legacy pane identifiers (and lowercased file extensions) to the settings
// extensions that replace them, read from the application resource "ExtensionDict"
// (an XML property list in the application bundle's Resources/), plus two maps that the
// pane centre fills while it discovers extensions.
//
// An actor: one shared instance per Platform, made on first use. Its operations are
// tasks that run on the actor; `legacyBundleIDMap` and `legacyBundleNameMap` are
// isolated to it too (touch them after `co_await map.executor()`).
//
// Install locations in the resource are system paths: they are compared with a pane
// bundle's file-system path after resolving them under the platform root (with the root
// "/" they are compared as written). "~" at the start of "localInstallPath" stands for
// the user's home; elsewhere it is compared literally.
//
// A missing or unreadable resource leaves `extensionDictMap` empty, and every lookup
// answers none. No lookup logs.

#include <map>
#include <optional>
#include <string>

#include "platform/plist/Value.h"
#include "platform/runtime/Actor.h"
#include "platform/runtime/Task.h"

namespace mendrel {

// The resource entry of one legacy pane. A value of the wrong type counts as absent.
struct ExtensionConfiguration {
  std::optional<std::string> bundleID;
  std::optional<std::string> localInstallPath;  // as written, "~" not expanded
  std::optional<std::string> sharedInstallPath;
  std::optional<std::string> systemInstallPath;
  std::optional<std::string> moduleName;
  bool openOnly = false;

  bool operator==(const ExtensionConfiguration&) const = default;
};

class ExtensionMap : public platform::runtime::Actor {
 public:
  static ExtensionMap& shared();
  ExtensionMap();

  const std::optional<platform::plist::Dictionary> extensionDictMap;
  std::map<std::string, std::string> legacyBundleIDMap;
  std::map<std::string, std::string> legacyBundleNameMap;

  // The replacing extension for a legacy pane (or file extension) opened from `path`.
  platform::runtime::Task<std::optional<std::string>> extensionBundleID(std::string forLegacyBundleID,
                                                                        std::string path);
  platform::runtime::Task<std::optional<ExtensionConfiguration>> configuration(std::string forLegacyBundleID);

  // With the feature flag ovaline on, three legacy identifiers map to their extensions;
  // otherwise, and for every other identifier, the identifier itself.
  std::string remappedIdentifier(const std::string& identifier) const;

 private:
  std::optional<std::string> lookUp(const std::string& legacyID, const std::string& path) const;
  std::optional<ExtensionConfiguration> configurationNow(const std::string& legacyID) const;
};

}  // namespace mendrel
