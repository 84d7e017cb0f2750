#pragma once
// The navigation history: the panes, pages inside extension panes and subpanes the
// window showed, in order, so the user can step back through them. One per Platform
// (`shared()`, made with `make()` by the window side's composition root), used on the
// main actor only. It lives in memory, without a size limit.
//
// It follows the pane centre: each pane that becomes current is recorded (unless it
// shows a subpane), and panes that leave the published list (and are not embedded) are
// forgotten; a subpane entry stays while its parent pane is listed. The extension panes
// report pages and subpanes.
//
// Entries are shared by reference. Two entries are equal when they have the same
// `bundleID` and either both tokens are present and name the same page, or only one
// token is present and it is a root token, or neither has a token.
//
// A step back (`goBack()`) re-opens the previous entry and sets `targetItem`; while it
// is set, reports of the target's key add nothing, and the report that reaches the
// target clears it. A target that is never reached (the pane refused to be left, a
// sign-in gate, a disabled pane, a load error, a subpane already open) does not stop
// the recording: the next selection that does not come from the history, or an entry
// for another key, clears it, and that entry is recorded.
//
// The published flags follow the pending ones when the re-opened pane becomes current
// (or at once when it already is); every assignment publishes, also an equal value.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/panes/PaneServices.h"
#include "app/panes/RzBundle.h"
#include "platform/extensions/NavigationTypes.h"
#include "platform/observe/Cancellable.h"
#include "platform/observe/ObservableObject.h"
#include "platform/observe/Published.h"

namespace mendrel {

// An entry's navigationTitlePrimary, left out.
inline constexpr std::nullopt_t noTitlePrimary = std::nullopt;

class HistoryItem {
 public:
  // Whether the entry re-opens through its follow-up sidebar row.
  enum class IsFollowUp { no, yes };

  HistoryItem(std::optional<Settings::NavigationToken> token, std::string bundleID, IsFollowUp isFollowUp,
              std::string navigationTitle, std::string bundleNavigationTitle,
              std::optional<std::string> navigationTitlePrimary)
      : token(std::move(token)),
        bundleID(std::move(bundleID)),
        isFollowUp(isFollowUp == IsFollowUp::yes),
        navigationTitle(std::move(navigationTitle)),
        bundleNavigationTitle(std::move(bundleNavigationTitle)),
        navigationTitlePrimary(std::move(navigationTitlePrimary)) {}
  virtual ~HistoryItem() = default;

  const std::optional<Settings::NavigationToken> token;
  const std::string bundleID;
  const bool isFollowUp;
  const std::string navigationTitle;
  const std::string bundleNavigationTitle;
  const std::optional<std::string> navigationTitlePrimary;

  // "<bundleID>: <token>" ("nil" without a token).
  virtual std::string description() const;
  // No token, or a token that has pushed nothing.
  virtual bool isRootEntry() const { return !token || !token->hasPushedContent; }

  bool operator==(const HistoryItem& other) const;
};

class HistorySubpaneItem final : public HistoryItem {
 public:
  HistorySubpaneItem(std::optional<Settings::NavigationToken> token, std::string bundleID,
                     IsFollowUp isFollowUp, std::string navigationTitle, std::string bundleNavigationTitle,
                     std::optional<std::string> navigationTitlePrimary, std::string parentIdentifier,
                     std::string sceneID)
      : HistoryItem(std::move(token), std::move(bundleID), isFollowUp, std::move(navigationTitle),
                    std::move(bundleNavigationTitle), std::move(navigationTitlePrimary)),
        parentIdentifier(std::move(parentIdentifier)),
        sceneID(std::move(sceneID)) {}

  const std::string parentIdentifier;
  const std::string sceneID;

  // "<bundleID> scene: <sceneID> parent: <parentIdentifier>"
  std::string description() const override;
};

class HistoryManager : public platform::observe::ObservableObject,
                       public std::enable_shared_from_this<HistoryManager> {
 public:
  using ItemPtr = std::shared_ptr<HistoryItem>;

  static HistoryManager& shared();
  // A history that follows the installed pane centre (which must be installed first).
  static std::shared_ptr<HistoryManager> make();

  bool canGoBackPending = false;
  platform::observe::Published<bool> canGoBack{*this, false};
  bool canGoForwardPending = false;
  platform::observe::Published<bool> canGoForward{*this, false};
  ItemPtr targetItem;
  std::vector<ItemPtr> history;
  platform::observe::CancellableBag cancellables;
  int64_t currentIndex = 0;

  // Drops the entries after the shown one, then pushes the entry.
  void append(ItemPtr item);
  // Records that the pane is shown, for the personality when given, at the token's page.
  void appendToHistory(const std::shared_ptr<SettingsBundle>& bundle, std::optional<std::string> personality,
                       std::optional<Settings::NavigationToken> token);
  // Re-opens the entry at currentIndex and reports the navigation to analytics.
  void loadItemAtCurrentIndex();
  // Steps back one entry, when there is one before the shown one, and re-opens it; the
  // published flags are left to follow.
  void goBack();
  // A subpane came up: its entry is appended, unless a step back of the same key is
  // under way, which it ends when it is the target.
  void subpaneShown(const std::string& bundleID, const std::string& title,
                    const std::string& parentIdentifier, const std::string& sceneID);
  // Removes the key's entries (all, or those whose page is one of `paths`), collapses the
  // repeats that leaves, and fixes currentIndex and the flags.
  void removeNavigationPathsFromHistory(const std::string& forBundleID,
                                        std::optional<std::string> personality,
                                        std::optional<std::vector<Settings::SettingsNavigationPath>> paths);
  // The recorded pages of the key, in history order.
  std::vector<Settings::SettingsNavigationPath> navigationPaths(const std::string& forBundleID,
                                                                std::optional<std::string> personality) const;

 private:
  // Whether a step back and a step forward can be taken.
  struct Steps {
    bool back = false;
    bool forward = false;
  };
  void publishFlags(Steps steps);
  void publishPendingFlags();
  void subscribe();
  // Forgets the entries whose panes left `panes`.
  void panesDidChange(const std::vector<std::shared_ptr<SettingsBundle>>& panes);
  // Whether a pending step back ends with `entry` arriving; a target of another key is
  // dropped (never reached) and the entry goes on to be recorded.
  enum class Arrival { NoTarget, Reached, Pending };
  // Whether the arriving entry shows the target's very page.
  enum class TargetPage { shown, notShown };
  Arrival arrive(const HistoryItem& entry, TargetPage page);

  // True while a step back selects through the sidebar, whose selection is the history's.
  bool reopening_ = false;
};

}  // namespace mendrel
