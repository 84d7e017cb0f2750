#pragma once
// The loader's side of the pane C interface. Internal to platform/prefpanes.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/Error.h"
#include "platform/prefpanes/KwPreferencePane.h"
#include "platform/prefpanes/PaneInterface.h"

namespace platform::prefpanes::internal {

// dlopen (RTLD_NOW | RTLD_LOCAL) of the executable and its qx_pane_interface table,
// checked for our version. An object is loaded once per path and never unloaded.
Expected<const QxPaneInterface*> loadPaneInterface(const std::filesystem::path& executable);

// A pane object over the table (a KwVBProxyPreferencePane when `proxy`), made by the
// table's create; an error when create gives no pane.
Expected<std::shared_ptr<KwPreferencePane>> makeModulePane(const QxPaneInterface* table, bool proxy,
                                                           const std::string& bundlePath,
                                                           const std::optional<std::string>& identifier);

}  // namespace platform::prefpanes::internal
