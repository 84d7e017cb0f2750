#pragma once
// Panes that the application itself names.
//
// The twelve General members are shown inside the General pane in this order. Lists that
// build on them add their own tail: the General-pane list (PaneIdentifiers.h) adds
// Passwords by its feature gate, then Profiles by its flag; the centre's embedded map adds
// Profiles always, then Passwords by its gate.

#include <array>
#include <string_view>

namespace mendrel {

// The General pane itself; not one of its members.
inline constexpr std::string_view kGeneralSettingsID = "com.velmora.mendrel.GeneralSettings";

// Members that other lists name on their own.
inline constexpr std::string_view kAboutExtensionID = "com.velmora.Specora.AboutExtension";
inline constexpr std::string_view kLoginItemsExtensionID = "com.velmora.LoginItems-Settings.extension";

inline constexpr std::array<std::string_view, 12> kGeneralPaneMembers = {
    "com.velmora.Transfer-Reset-Settings.extension",
    "com.velmora.Date-Time-Settings.extension",
    kAboutExtensionID,
    "com.velmora.Startup-Disk-Settings.extension",
    "com.velmora.Software-Update-Settings.extension",
    "com.velmora.Localization-Settings.extension",
    kLoginItemsExtensionID,
    "com.velmora.Coverage-Settings.extension",
    "com.velmora.Sharing-Settings.extension",
    "com.velmora.Flinga-Relaya-Settings.extension",
    "com.velmora.settings.Storage",
    "com.velmora.Chronvault-Settings.extension",
};

// Members by a feature gate or flag.
inline constexpr std::string_view kPasswordsExtensionID = "com.velmora.Passwords-Settings.extension";
inline constexpr std::string_view kProfilesExtensionID = "com.velmora.Profiles-Settings.extension";

// The account pane.
inline constexpr std::string_view kAccountPaneID = "com.velmora.mendrel.VelmoraIDSettings";

}  // namespace mendrel
