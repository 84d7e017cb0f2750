#pragma once
// The sidebar model: the layout's sections with the published panes placed into their
// rows (`sidebarList`), what the sidebar shows (`filteredSidebarList`: the same sections
// while the search text is empty, else search results), the View menu's entries, the
// selected row, the search field's text and the scroll-bar setting. One per Platform,
// made by the window side's composition root with `make()` (`shared()` returns it);
// main thread.
//
// The model announces its changes through objectWillChange (the change notice): before
// `searchString` changes; before a plain field below takes a different value; for the
// changes inside sections, once after each placement of panes, in a later main-queue
// turn.
//
// Source files: SidebarViewModel.cpp (the fields, initialisation, the scroll-bar setting
// and the settling search string), +Layout.cpp (the layout resource), +Placement.cpp
// (published panes and the pane on screen), +ViewMenu.cpp (the View menu),
// +Filtering.cpp (filtering by the search text), +Selection.cpp (selecting rows).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Shared/NavigationMethods.h"
#include "app/center/InsertionOrderedMap.h"
#include "app/panes/RzBundle.h"
#include "app/sidebar/RzSiderbarItem.h"
#include "app/sidebar/RzSiderbarSection.h"
#include "app/sidebar/SidebarModel.h"
#include "app/sidebar/SidebarSearchSnapshot.h"
#include "app/sidebar/ViewMenuItem.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/observe/Cancellable.h"
#include "platform/observe/ObservableObject.h"
#include "platform/observe/PassthroughSubject.h"
#include "platform/observe/Published.h"

namespace mendrel {

class SidebarCache;
class SidebarCenter;

class SidebarViewModel : public SidebarModel,
                         public platform::observe::ObservableObject,
                         public std::enable_shared_from_this<SidebarViewModel> {
  struct Passkey {};

 public:
  using BundlePtr = std::shared_ptr<SettingsBundle>;

  // The global preference and the notification that tells of its change.
  static constexpr const char* kShowScrollBarsKey = "VelmoraShowScrollBars";
  static constexpr const char* kShowScrollBarsChanged = "VelmoraShowScrollBarsSettingChanged";
  // The value of scrollToPublisher that asks for the top of the list.
  static constexpr const char* kScrollViewTop = "ScrollViewTop";
  // How long the search text must rest before it is filtered by.
  static constexpr int kSearchDebounceMilliseconds = 300;

  static SidebarViewModel& shared();
  // Makes the model and runs its initialisation: reads the scroll-bar setting, observes
  // it and the search text, reads the layout, then follows the centre's available panes
  // (placing the current list at once), the pane on screen and history steps. The
  // sidebar cache and the centre must be installed.
  static std::shared_ptr<SidebarViewModel> make();

  explicit SidebarViewModel(Passkey);
  ~SidebarViewModel() override;

  // ---- Fields, in declaration order ----

  SidebarCache& sidebarCache;
  // What the sidebar reads of the centre and asks of it.
  SidebarCenter& center_;
  // The search field's text (bound by the search field).
  platform::observe::Published<std::string> searchString{*this, ""};
  // Whether the last settled search text was empty.
  bool searchStringIsEmpty = false;
  // What the sidebar shows.
  std::vector<SectionPtr> filteredSidebarList;
  // (sidebarList: see sidebarList() and setSidebarList below.)
  std::vector<ViewMenuItem> viewMenuItems;
  bool alwaysShowScrollBars = false;
  platform::observe::CancellableBag cancellables;
  // Panes placement has handled (the value is a mark within one placement run).
  InsertionOrderedMap<bool> knownPanesID;
  // The selected row's identifier; may carry "&" and a key string.
  std::optional<std::string> selectedBundleID;
  // Rows for the sidebar view to scroll to (kScrollViewTop: the top).
  platform::observe::PassthroughSubject<std::string> scrollToPublisher;
  // Personality UUIDs of follow-up rows whose action the sidebar view runs.
  platform::observe::PassthroughSubject<std::string> followUpActionUUID;

  // The layout's sections in layout order.
  const std::vector<SectionPtr>& sidebarList() const { return sidebarList_; }
  // Stores a new list; when it differs from the stored one (sameSections) the change
  // notice goes out and the list is refiltered with the current search text first.
  void setSidebarList(std::vector<SectionPtr> list);

  // ---- Operations ----

  // The row of selectedBundleID in sidebarList (exact id); none when nothing is selected.
  Row selectedSidebarItem() const override;
  // The first row with exactly this id, section by section, in sidebarList; none.
  Row row(const std::string& forID) const;
  // Appends the sections of the layout "Sidebar" ("Sidebar124" with the new top-level
  // order) of the application bundle; logs "Cant read Sidebar" when it cannot be read.
  void prepareSidebarList();
  // Rebuilds viewMenuItems from sidebarList and hands a non-empty list to the menu cache.
  void updateViewMenu() override;
  // Empty text: filteredSidebarList becomes sidebarList (change notice when it was
  // different); otherwise the search results.
  void filterSidebarList(const std::string& searchString, ScrollToTop scrollToTop);
  // The first row with this id in each section of sidebarList loses its bundle.
  void detachBundle(const std::string& withID) override;
  // Selects a row for a history step (navigation method `sidebar`).
  void selectFromHistory(const std::string& id) override;
  // Selects a row and opens its pane; with `WithReveal::yes` the sidebar also scrolls to it.
  enum class WithReveal { no, yes };
  void setSelectedBundleID(std::optional<std::string> id, WithReveal withReveal,
                           std::optional<NavigationMethods> navigationMethod);
  // The setter of a selection binding made for one navigation method.
  void setSelectionFromBinding(std::optional<std::string> id,
                               std::optional<NavigationMethods> navigationMethod);

  // ---- Subscription handlers ----

  void scrollBarSettingDidChange();
  void searchStringDidSettle(const std::string& settled);
  void availablePanesDidChange(const std::vector<BundlePtr>& panes);
  void currentBundleDidChange(const BundlePtr& bundle);
  void historyNavigationDidOccur(const std::string& identifier);

  // The scroll-bar setting: whether the global "VelmoraShowScrollBars" is the text
  // "Always".
  static bool scrollBarSetting();

  // SidebarModel: the rows of sidebarList, section by section.
  std::vector<std::vector<Row>> sidebarRows() const override;

  // Stores a new selectedBundleID, with the change notice when it differs.
  void changeSelectedBundleID(std::optional<std::string> id);

  // State that the search filtering and the selection keep for themselves; each is
  // defined in its own source file.
  struct FilteringState;
  std::shared_ptr<FilteringState> filteringState;
  struct SelectionState;
  std::shared_ptr<SelectionState> selectionState;

 private:
  void initialise();
  // The search-result branch of filterSidebarList.
  void filterBySearchText(const std::string& searchString, ScrollToTop scrollToTop);
  // Places one pane that placement has not seen yet.
  void place(const BundlePtr& pane);

  std::vector<SectionPtr> sidebarList_;
  platform::notify::DistributedNotificationCenter::Observation scrollBarObservation_;
};

}  // namespace mendrel
