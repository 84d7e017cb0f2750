#pragma once
// The managed lists by which an administrator takes panes away: "DisabledCorvane"
// (settings-extension identifiers), "EnabledPreferencePanes" and
// "DisabledPreferencePanes" (legacy pane identifiers), in the application's preference
// domain. They are read from managed (forced) values only, so that a user's own
// preference file can neither lift nor add a restriction. The importer and the pane
// centre read them through here, so the two agree on the lists.
//
// Nothing is cached: every read sees the current managed file. Thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mendrel {

inline constexpr const char* kDisabledCorvaneKey = "DisabledCorvane";
inline constexpr const char* kEnabledPreferencePanesKey = "EnabledPreferencePanes";
inline constexpr const char* kDisabledPreferencePanesKey = "DisabledPreferencePanes";

// The list under `key`; none when there is no managed value or it is not a list of texts.
std::optional<std::vector<std::string>> managedList(std::string_view key);

// The four panes that the managed lists never disable.
bool isExemptFromManagedLists(std::string_view identifier);

}  // namespace mendrel
