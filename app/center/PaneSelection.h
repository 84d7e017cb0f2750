#pragma once
// What is on screen, as one state: the pane centre's selection on its way to the screen.
//
// Each accepted selection is one generation and goes through phases:
//
//   unselectAsked  the pane loaded before is asked to let go
//   loading        the load's checks, then the instantiation
//   loaded         the pane object is made; the pane waits to begin hosting
//   onScreen       it is the pane on screen
//
// and may end on the way: the pane asked to let go refuses (the selection goes back to
// that pane), or the load is refused by its checks or fails (the pane on screen stays).
// `idle` is a state with no load under way. Every completion of a selection (the unselect
// reply, the instantiation, a disabled pane shown as it is, a hosting that began, a load
// that failed or was refused) carries the generation it was made for and is applied only
// while that generation is current: a later selection, or clearing the selection, makes
// every outstanding completion of an earlier one change nothing. A hosting that is not
// current leaves the screen alone.
//
// The properties that RzCenter publishes for this state (selectedBundleID, currentBundle,
// currentBundleFinal, openingDeepLink) are written here only.
//
// Main actor only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/panes/OpenBundleArguments.h"
#include "app/panes/RzBundle.h"

namespace mendrel {

class RzCenter;

class PaneSelection {
 public:
  enum class Phase { idle, unselectAsked, loading, loaded, onScreen };
  using Generation = uint64_t;
  using BundlePtr = std::shared_ptr<SettingsBundle>;
  using Arguments = std::shared_ptr<OpenBundleArguments>;

  explicit PaneSelection(RzCenter& center) : center_(center) {}
  PaneSelection(const PaneSelection&) = delete;
  PaneSelection& operator=(const PaneSelection&) = delete;

  Phase phase() const { return current_.phase; }
  Generation generation() const { return current_.generation; }
  bool isCurrent(Generation generation) const { return generation == current_.generation; }
  // The pane of the current selection (none when there is none or it was cleared).
  const BundlePtr& pane() const { return current_.pane; }
  const Arguments& arguments() const { return current_.arguments; }
  // Whether the current selection's load has not finished yet (it may be on screen
  // already: a hosting can begin before the load's last step).
  bool isLoading() const { return current_.loadPending; }

  // No selection: the pane being loaded and the pane on screen go too.
  void clear();
  // An accepted selection of `pane` with `arguments`; AskPrevious::yes: the pane loaded
  // before is asked to let go first. Returns its generation.
  enum class AskPrevious { no, yes };
  Generation begin(BundlePtr pane, Arguments arguments, AskPrevious asking);
  // A pane started without a selection (the initial pane built from its path): it is
  // selected and current at once, and goes on screen when it begins hosting.
  void startDirect(BundlePtr pane);
  // A later request for the pane being loaded: its arguments wait for the load.
  void join(Arguments arguments) { current_.joined.push_back(std::move(arguments)); }

  // Each of these answers whether the completion was current (and so applied).
  // The pane loaded before lets go: the load begins.
  bool proceed(Generation generation);
  // It refuses: it stays, and the selection is back with it.
  bool refused(Generation generation);
  // The load's checks refused the pane, or its instantiation failed.
  bool loadEnded(Generation generation);
  // A disabled pane is shown as it is: it becomes current and goes on screen.
  bool shownAsIs(Generation generation);
  // The pane object is made: the pane becomes current. Gives the arguments that joined.
  bool loaded(Generation generation, std::vector<Arguments>* joined);
  // A pane began hosting: the pane of the selection under way goes on screen when it is
  // `hosting` itself or a pane that `hosting` shows (a scene "<id>:<scene>", a sidebar
  // item "<id>*<uuid>"); with no selection under way, so does currentBundle.
  void hostingBegan(const BundlePtr& hosting);
  // Writes the pane on screen: publishes it, then the pane that was on screen (also when
  // it is the same pane) is unselected, then every undo action is removed.
  void putOnScreen(BundlePtr pane);

  // A URL routing began; it ends with the generation of the selection it asked for, if
  // it asked for one. openingDeepLink holds while a routing runs and while a selection
  // that one asked for is on its way to the screen.
  void routingBegan();
  void routingEnded(std::optional<Generation> selected);

 private:
  struct Selection {
    Generation generation = 0;
    Phase phase = Phase::idle;
    BundlePtr pane;
    Arguments arguments;
    std::vector<Arguments> joined;
    bool loadPending = false;
    bool routed = false;
  };

  // A selection of the next generation.
  Selection next(Phase phase = Phase::idle, BundlePtr pane = nullptr, Arguments arguments = nullptr);
  void updateDeepLink();

  RzCenter& center_;
  Selection current_;
  Generation generations_ = 0;
  int routings_ = 0;
};

}  // namespace mendrel
