#pragma once
// Small value types of the settings-extension framework that travel between a hosted
// extension, its pane entry and the navigation history.
//
// - SettingsNavigationPath: where inside an extension's pane a page lies. Opaque to the
//   host: a list of path components that only the extension interprets. Two paths are
//   the same page when their `pathToken`s are equal.
// - NavigationToken: what an extension reports after its navigation stack changed: the
//   page's path (none for a page that has none), its title and whether the page lies
//   deeper than the pane's root.
// - TitlebarConfiguration: what an extension asks the window's title bar to show.
//
// Value types; use them from any thread.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Settings {

class SettingsNavigationPath {
 public:
  using PathToken = std::vector<std::string>;

  SettingsNavigationPath() = default;
  explicit SettingsNavigationPath(PathToken components) : components_(std::move(components)) {}

  const PathToken& pathToken() const { return components_; }

  // "/a/b" ("/" for the root path).
  std::string description() const {
    if (components_.empty()) return "/";
    std::string out;
    for (const auto& c : components_) out += "/" + c;
    return out;
  }

  bool operator==(const SettingsNavigationPath&) const = default;

 private:
  PathToken components_;
};

struct NavigationToken {
  std::optional<SettingsNavigationPath> navigationPath;
  std::optional<std::string> title;
  bool hasPushedContent = false;

  // The token of the pane's root page: nothing pushed on top of it.
  bool isRoot() const { return !hasPushedContent; }

  // Whether the two tokens name the same page: both without a path, or both with paths
  // of equal path tokens.
  bool isEqualToTokenPath(const NavigationToken& other) const {
    if (!navigationPath || !other.navigationPath) return !navigationPath && !other.navigationPath;
    return navigationPath->pathToken() == other.navigationPath->pathToken();
  }

  // "NavigationToken(path: /a/b, title: T, hasPushedContent: true)"; "nil" for absent values.
  std::string description() const {
    return "NavigationToken(path: " + (navigationPath ? navigationPath->description() : std::string("nil")) +
           ", title: " + title.value_or("nil") +
           ", hasPushedContent: " + (hasPushedContent ? "true" : "false") + ")";
  }

  bool operator==(const NavigationToken&) const = default;
};

struct TitlebarConfiguration {
  std::optional<std::string> title;
  std::optional<std::string> subtitle;
  std::optional<std::vector<std::string>> imageSymbols;
  std::optional<std::vector<std::string>> imageLabels;

  bool operator==(const TitlebarConfiguration&) const = default;
};

}  // namespace Settings
