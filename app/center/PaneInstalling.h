#pragma once
// What the pane centre asks of the installation assistant, which app/install
// implements: to take charge of a file that no pane opens.

#include <string>

#include "platform/runtime/Task.h"

namespace mendrel {

class PaneInstalling {
 public:
  virtual ~PaneInstalling() = default;
  // `bundleURL` is the file URL as the request gave it. True when the assistant took
  // charge of the file (it showed a dialog or an alert, or opened the installed copy
  // through the centre's openInstalledPane); false when it did not. Main actor.
  virtual platform::runtime::Task<bool> insert(std::string bundleURL) = 0;
};

}  // namespace mendrel
