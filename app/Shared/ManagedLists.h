#pragma once
// The managed lists by which an administrator takes panes away: "DisabledCorvane"
// (settings-extension identifiers), "EnabledPreferencePanes" and
// "DisabledPreferencePanes" (legacy pane identifiers), in the application's preference
// domain. They are read from managed (forced) values only, so that a user's own
// preference file can neither lift nor add a restriction. The importer and the pane
// centre read them through here, so the two agree on the lists.
//
// `managedList` caches nothing: every read sees the current managed file. Thread-safe.
// `ManagedListsReading` keeps what it read (below).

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

// The three lists as one reader sees them: each is read on its first use and kept, so that
// a run over many panes reads each once. Not thread-safe; one reader at a time.
class ManagedListsReading {
 public:
  using List = std::optional<std::vector<std::string>>;
  const List& disabledExtensionIDs() { return once(disabledExtensionIDs_, kDisabledCorvaneKey); }
  const List& enabledPrefPaneIDs() { return once(enabledPrefPaneIDs_, kEnabledPreferencePanesKey); }
  const List& disabledPrefPaneIDs() { return once(disabledPrefPaneIDs_, kDisabledPreferencePanesKey); }
  // Reads the lists not read yet.
  void readAll() {
    disabledExtensionIDs();
    enabledPrefPaneIDs();
    disabledPrefPaneIDs();
  }

 private:
  static const List& once(std::optional<List>& slot, std::string_view key) {
    if (!slot) slot = managedList(key);
    return *slot;
  }

  // Outer: read yet; inner: present.
  std::optional<List> disabledExtensionIDs_, enabledPrefPaneIDs_, disabledPrefPaneIDs_;
};

}  // namespace mendrel
