#pragma once
// The feature-flag service: whether a (domain, feature) pair is switched on for this
// machine.
//
// The answers come from <root>/etc/featureflags.plist, a dictionary from domain to a
// dictionary from feature to Boolean. A missing file, domain or feature, or a value that
// is not a Boolean, means off; a file that does not parse is logged and means off. The
// file is read anew at every call, so an answer can change while the program runs.
// Thread-safe.

#include <concepts>
#include <string_view>

namespace platform::system {

bool isFeatureEnabled(std::string_view domain, std::string_view feature);

// A key of the service: anything that names its domain and feature.
template <class K>
concept FeatureFlagsKey = requires(const K& key) {
  { key.domain() } -> std::convertible_to<std::string_view>;
  { key.feature() } -> std::convertible_to<std::string_view>;
};

template <FeatureFlagsKey K>
bool isFeatureEnabled(const K& key) {
  return isFeatureEnabled(std::string_view(key.domain()), std::string_view(key.feature()));
}

}  // namespace platform::system
