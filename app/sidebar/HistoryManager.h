#pragma once
// The navigation history: the panes, pages inside extension panes and subpanes the
// window showed, in order, so the user can step back through them. One per Platform
// (`shared()`), used on the main actor only. It lives in memory, without a size limit.
//
// Entries are shared by reference. Two entries are equal when they have the same
// `bundleID` and either both tokens are present and name the same page, or only one
// token is present and it is a root token, or neither has a token.
//
// While `targetItem` is set (a step back is under way) nothing is appended; the report
// that reaches the target clears it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/panes/RzBundle.h"
#include "platform/extensions/NavigationTypes.h"
#include "platform/observe/ObservableObject.h"
#include "platform/observe/Published.h"

namespace mendrel {

class HistoryItem {
 public:
  HistoryItem(std::optional<Settings::NavigationToken> token, std::string bundleID, bool isFollowUp,
              std::string navigationTitle, std::string bundleNavigationTitle,
              std::optional<std::string> navigationTitlePrimary)
      : token(std::move(token)),
        bundleID(std::move(bundleID)),
        isFollowUp(isFollowUp),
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
  HistorySubpaneItem(std::optional<Settings::NavigationToken> token, std::string bundleID, bool isFollowUp,
                     std::string navigationTitle, std::string bundleNavigationTitle,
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

class HistoryManager : public platform::observe::ObservableObject {
 public:
  using ItemPtr = std::shared_ptr<HistoryItem>;

  static HistoryManager& shared();

  bool canGoBackPending = false;
  platform::observe::Published<bool> canGoBack{*this, false};
  bool canGoForwardPending = false;
  platform::observe::Published<bool> canGoForward{*this, false};
  ItemPtr targetItem;
  std::vector<ItemPtr> history;
  int64_t currentIndex = 0;

  // Drops the entries after the shown one, then pushes the entry.
  void append(ItemPtr item);
  // Records that the pane is shown, for the personality when given, at the token's page.
  void appendToHistory(const std::shared_ptr<SettingsBundle>& bundle, std::optional<std::string> personality,
                       std::optional<Settings::NavigationToken> token);
  // Re-opens the entry at currentIndex and reports the navigation to analytics.
  void loadItemAtCurrentIndex();
  // A pane's request to go back: false when the history cannot go back; else steps back
  // one entry, if there is one before the shown one, and re-opens it.
  bool goBack();
  // A subpane came up: its entry is appended, unless a step back is under way, which it
  // ends when it is the target.
  void subpaneShown(const std::string& bundleID, const std::string& title, const std::string& parentIdentifier,
                    const std::string& sceneID);
  // Removes the key's entries (all, or those whose page is one of `paths`), collapses the
  // repeats that leaves, and fixes currentIndex and the flags.
  void removeNavigationPathsFromHistory(const std::string& forBundleID, std::optional<std::string> personality,
                                        std::optional<std::vector<Settings::SettingsNavigationPath>> paths);
  // The recorded pages of the key, in history order.
  std::vector<Settings::SettingsNavigationPath> navigationPaths(const std::string& forBundleID,
                                                                std::optional<std::string> personality) const;

 private:
  void publishFlags(bool back, bool forward);
};

}  // namespace mendrel
