#pragma once
// Small shared operations on bundles, version texts, the machine and the feature gates.
// All are synchronous, keep nothing between calls and may be called from any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/Shared/CachedSidebarItem.h"
#include "app/Shared/FeatureFlags.h"
#include "platform/bundle/Bundle.h"
#include "platform/ui/Image.h"
#include "platform/ui/StyledText.h"

namespace mendrel {

// The Info key "JbBundleVersion" of the bundle, when it is text.
std::optional<std::string> bundleVersion(const platform::bundle::Bundle& bundle);

// A dotted version packed into one integer, 8 bits per part, most significant first, so
// that "26.4" < "26.4.1" < "27.0". A part that is not a plain decimal number counts as 0;
// a part of 256 or more carries into the part before it, a negative one is subtracted.
// A version of one or two parts is padded with zero parts to three ("26.4" equals
// "26.4.0", "27" equals "27.0.0"); longer versions keep one byte per part. Bits beyond
// 64 are lost (the packing wraps; it is never undefined).
int64_t versionNumber(std::string_view version);

bool versionIsLower(std::string_view a, std::string_view than);
bool versionIsHigher(std::string_view a, std::string_view than);

// Whether the machine has a battery; asks the power-source information at every call.
bool hasBattery();

// The row's icon, none when it has no icon bytes or they hold no image.
std::optional<platform::ui::Image> image(const CachedSidebarItem& fromIconData);

// One ("<identifier>:<domain>/<feature>", enabled) pair per gate, in the map's order.
std::vector<std::pair<std::string, bool>> featureFlagStates(const std::map<std::string, FFKey>& map);

// The element at position 1, none when the list is shorter.
template <class T>
std::optional<T> secondElement(const std::vector<T>& list) {
  if (list.size() < 2) return std::nullopt;
  return list[1];
}

template <class T>
void appendIfPresent(std::vector<T>& list, std::optional<T> element) {
  if (element) list.push_back(std::move(*element));
}

// The first then the second; either alone when the other is absent.
std::optional<platform::ui::StyledText> joinedText(std::optional<platform::ui::StyledText> first,
                                                   std::optional<platform::ui::StyledText> second);

}  // namespace mendrel
