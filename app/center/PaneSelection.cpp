#include "app/center/PaneSelection.h"

#include "app/Shared/PaneIdentifier.h"
#include "app/center/RzCenter.h"

namespace mendrel {

namespace {

// The pane itself, or a pane that the hosting extension bundle shows: a scene
// ("<id>:<scene>") or a sidebar item ("<id>*<uuid>"). A longer identifier that merely
// begins with the same text is another extension.
bool shownBy(const PaneSelection::BundlePtr& pane, const std::string& hosting) {
  return pane && PaneIdentifier(hosting).owns(PaneIdentifier(pane->identifier));
}

}  // namespace

PaneSelection::Selection PaneSelection::next(Phase phase, BundlePtr pane, Arguments arguments) {
  Selection selection;
  selection.generation = ++generations_;
  selection.phase = phase;
  selection.pane = std::move(pane);
  selection.arguments = std::move(arguments);
  return selection;
}

void PaneSelection::clear() {
  current_ = next();
  center_.selectedBundleID.reset();
  center_.currentBundle.reset();
  putOnScreen(nullptr);
}

PaneSelection::Generation PaneSelection::begin(BundlePtr pane, Arguments arguments, AskPrevious asking) {
  center_.selectedBundleID = pane->identifier;
  current_ = next(asking == AskPrevious::yes ? Phase::unselectAsked : Phase::loading, std::move(pane),
                  std::move(arguments));
  current_.loadPending = true;
  updateDeepLink();
  return current_.generation;
}

void PaneSelection::startDirect(BundlePtr pane) {
  center_.selectedBundleID = pane->identifier;
  center_.currentBundle = pane;
  current_ = next(Phase::loaded, std::move(pane));
  updateDeepLink();
}

bool PaneSelection::proceed(Generation generation) {
  if (!isCurrent(generation) || current_.phase != Phase::unselectAsked) return false;
  current_.phase = Phase::loading;
  return true;
}

bool PaneSelection::refused(Generation generation) {
  if (!isCurrent(generation) || current_.phase != Phase::unselectAsked) return false;
  // The pane that was asked is the one loaded last; it stays, and so does what is on
  // screen.
  BundlePtr stays = center_.currentBundle;
  center_.selectedBundleID =
      stays ? std::optional<std::string>(stays->identifier) : std::optional<std::string>();
  current_ = next(Phase::idle, std::move(stays));
  updateDeepLink();
  return true;
}

bool PaneSelection::loadEnded(Generation generation) {
  if (!isCurrent(generation) || !current_.loadPending) return false;
  current_.loadPending = false;
  current_.joined.clear();
  if (current_.phase != Phase::onScreen) current_.phase = Phase::idle;
  updateDeepLink();
  return true;
}

bool PaneSelection::shownAsIs(Generation generation) {
  if (!isCurrent(generation) || !current_.loadPending) return false;
  current_.loadPending = false;
  center_.currentBundle = current_.pane;
  putOnScreen(current_.pane);
  return true;
}

bool PaneSelection::loaded(Generation generation, std::vector<Arguments>* joined) {
  if (!isCurrent(generation) || !current_.loadPending) return false;
  current_.loadPending = false;
  center_.currentBundle = current_.pane;
  if (joined) *joined = std::move(current_.joined);
  current_.joined.clear();
  // Its hosting may have begun already.
  if (current_.phase != Phase::onScreen) current_.phase = Phase::loaded;
  updateDeepLink();
  return true;
}

void PaneSelection::hostingBegan(const BundlePtr& hosting) {
  // While a selection waits for the pane loaded before to let go, nothing hosting now is
  // wanted on screen; while its load runs, only its own pane is. Otherwise the pane
  // loaded last goes on screen when it (again) begins hosting.
  if (current_.phase == Phase::unselectAsked) return;
  const bool underWay = current_.phase == Phase::loading || current_.phase == Phase::loaded;
  BundlePtr candidate = underWay ? current_.pane : center_.currentBundle;
  if (shownBy(candidate, hosting->identifier)) putOnScreen(std::move(candidate));
}

void PaneSelection::putOnScreen(BundlePtr pane) {
  BundlePtr previous = center_.currentBundleFinal_.get();
  if (pane && pane == current_.pane && current_.phase != Phase::idle) current_.phase = Phase::onScreen;
  center_.currentBundleFinal_.set(std::move(pane));
  if (previous) previous->didUnselect();
  if (auto undo = center_.undoManger.lock()) undo->removeAllActions();
  updateDeepLink();
}

void PaneSelection::routingBegan() {
  ++routings_;
  updateDeepLink();
}

void PaneSelection::routingEnded(std::optional<Generation> selected) {
  --routings_;
  if (selected && isCurrent(*selected)) current_.routed = true;
  updateDeepLink();
}

void PaneSelection::updateDeepLink() {
  const bool underWay = current_.phase == Phase::unselectAsked || current_.phase == Phase::loading ||
                        current_.phase == Phase::loaded;
  center_.openingDeepLink = routings_ > 0 || (current_.routed && underWay);
}

}  // namespace mendrel
