#pragma once
// The module's feature-flag keys and the per-extension feature gates.
//
// `FeatureFlags` names the features the module tests; `FFManager` ties two settings
// extensions to a feature each: while the feature is on, the extension shows its
// alternate name and icon, and a gate with `hideInSidebar` also keeps it out of the
// sidebar. Every answer asks the platform's feature-flag service again; nothing is
// cached, so answers can change while the program runs.
//
// `FFManager::shared()` is made once per Platform and never changes afterwards; its
// operations may be called from any thread.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace mendrel {

class FeatureFlags {
 public:
  enum Case { ovaline, newTopLevelOrder, extensible_enablement };

  constexpr FeatureFlags(Case c) : case_(c) {}  // NOLINT: a case is a key
  constexpr Case value() const { return case_; }

  std::string_view domain() const;
  std::string_view feature() const;
  bool isEnabled() const;

  bool operator==(const FeatureFlags&) const = default;

 private:
  Case case_;
};

}  // namespace mendrel

template <>
struct std::hash<mendrel::FeatureFlags> {
  size_t operator()(const mendrel::FeatureFlags& f) const noexcept { return std::hash<int>()(f.value()); }
};

namespace mendrel {

// The key of one gate.
class FFKey {
 public:
  // Whether the gate, when its feature is enabled, hides the extension's pane in the sidebar.
  enum class HideInSidebar { no, yes };

  FFKey(std::string domain, std::string feature, HideInSidebar hideInSidebar)
      : domain_(std::move(domain)),
        feature_(std::move(feature)),
        hideInSidebar_(hideInSidebar == HideInSidebar::yes) {}

  const std::string& domain() const { return domain_; }
  const std::string& feature() const { return feature_; }
  bool hideInSidebar() const { return hideInSidebar_; }

  bool operator==(const FFKey&) const = default;

 private:
  std::string domain_;
  std::string feature_;
  bool hideInSidebar_;
};

class FFManager {
 public:
  static FFManager& shared();

  // The gates, keyed by extension identifier (filled by the constructor).
  const std::map<std::string, FFKey> map;

  FFManager();
  virtual ~FFManager() = default;

  // Whether the identifier's gate exists and its feature is on.
  virtual bool isEnabled(std::string_view extensionIdentifier) const;
  // Whether the identifier's gate is on and hides the extension from the sidebar.
  virtual bool isHiddenInSidebar(std::string_view extensionIdentifier) const;
};

}  // namespace mendrel
