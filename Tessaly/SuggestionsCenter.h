#pragma once
// What the search suggestions need of the pane centre: the pane selected now, which is
// never suggested. The suggestions reach the centre only through this interface, so this
// library does not depend on the centre.
//
// The window side's composition root (app/root/WindowSide.h) installs the one
// implementation per Platform; a test may install a fake with `install`.
// `suggestionsCenter()` without an installed implementation is a programming error and
// aborts with a message naming it.
//
// Main actor.

#include <memory>
#include <optional>
#include <string>

namespace mendrel {

class SuggestionsCenter {
 public:
  virtual ~SuggestionsCenter() = default;

  // Installs `center` as this Platform's implementation, before its first use.
  static void install(std::shared_ptr<SuggestionsCenter> center);

  // The identifier of the selected sidebar row, if any.
  virtual std::optional<std::string> selectedBundleID() = 0;
};

// This Platform's installed implementation.
SuggestionsCenter& suggestionsCenter();

}  // namespace mendrel
