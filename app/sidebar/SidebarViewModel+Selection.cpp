// Turning a chosen row into the selected row and the pane on screen.
//
// Identifiers: a pane ("id", "host*uuid"), a pane with a key string ("id&key", search
// results "id&anchor&title"), or a URL of the own scheme. A pane with no row in the
// shown list, and a row that holds no pane (a cached placeholder, a vanished pane), are
// opened by the own-scheme URL of the identifier (OwnSchemeURL.h), so the centre waits
// for the sidebar or tells the pane is hidden instead of clearing the pane on screen.
//
// A navigation is reported to analytics only once it was made: with the identifier the
// centre selected, or the pane an own-scheme URL names when the search field opened it
// (the centre reports the other sources itself).

#include "app/Shared/AppLog.h"
#include "app/Shared/OwnSchemeURL.h"
#include "app/Shared/PaneIdentifier.h"
#include "app/Shared/PaneIdentifiers.h"
#include "app/analytics/Analytics.h"
#include "app/panes/OpenBundleArguments.h"
#include "app/sidebar/SidebarCenter.h"
#include "app/sidebar/SidebarViewModel.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "platform/system/URL.h"

namespace mendrel {

namespace {

using platform::runtime::detach;
using platform::runtime::mainExecutor;
using Source = SidebarCenter::Source;

bool typing(const std::optional<NavigationMethods>& method) {
  return method == NavigationMethods::typingInSearchField;
}

// The row whose id is exactly `id` in the shown list, with its position counted over
// all sections from 0.
std::pair<std::shared_ptr<RzSiderbarItem>, size_t> flatRow(const std::vector<SectionPtr>& sections,
                                                           const std::string& id) {
  size_t before = 0;
  for (const auto& section : sections) {
    auto [row, index] = section->item(id);
    if (row) return {row, before + index};
    before += index;
  }
  return {nullptr, before};
}

Source sourceFor(const std::optional<NavigationMethods>& method) {
  if (method == NavigationMethods::viewMenu) return Source::viewMenu;
  if (typing(method)) return Source::search;
  return Source::url;
}

}  // namespace

struct SidebarViewModel::SelectionState {
  // What the last setSelectedBundleID opened, for the binding's navigation report.
  std::optional<std::string> opened;
};

void SidebarViewModel::setSelectedBundleID(std::optional<std::string> id, WithReveal withReveal,
                                           std::optional<NavigationMethods> navigationMethod) {
  if (!selectionState) selectionState = std::make_shared<SelectionState>();
  selectionState->opened.reset();
  if (!id || id == selectedBundleID) return;
  SidebarCenter& center = center_;

  // An own-scheme URL goes to the centre as it is.
  if (id->starts_with(kOwnScheme)) {
    auto components = platform::system::parseURLComponents(*id);
    if (!components) return;
    center.openURL(*id, Source::search);
    if (typing(navigationMethod)) {
      // A text that only begins like the scheme is another scheme's URL: its decoded path.
      auto own = OwnSchemeURL::fromComponents(*components);
      selectionState->opened = own ? own->identifier().value_or(own->encodedPath())
                                   : platform::system::percentDecoded(components->path).value_or(components->path);
      if (auto [row, index] = flatRow(filteredSidebarList, *id); row)
        detach(Analytics::shared().searchResultSelected(*id, row->label(), int64_t(index)), mainExecutor());
    }
    return;
  }

  const std::string bundlePart = prefixBeforeAmpersand(*id);
  const std::string key = PaneIdentifier(*id).key().value_or("");
  std::shared_ptr<RzSiderbarItem> paneRow =
      findSidebarItem(bundlePart, IdentifierMatch::exact, filteredSidebarList);

  // No row, or a row without its pane: opened by URL, the selection stays.
  auto openByURL = [&](const std::string& identifier) {
    center.openURL(OwnSchemeURL::forPane(identifier), sourceFor(navigationMethod));
    if (typing(navigationMethod)) selectionState->opened = identifier;
  };
  if (!paneRow) {
    openByURL(bundlePart);
    return;
  }

  if (typing(navigationMethod)) {
    if (auto [row, index] = flatRow(filteredSidebarList, *id); row && row->bundle) {
      auto personality = std::dynamic_pointer_cast<PersonalityBundle>(row->bundle);
      std::string reported = personality ? personality->hostBundle->identifier : row->bundle->identifier;
      detach(Analytics::shared().searchResultSelected(std::move(reported), row->label(), int64_t(index), key),
             mainExecutor());
    }
  }

  if (paneRow->followUpAction) {
    appLog("followUpAction: " + paneRow->description());
    if (!paneRow->followUpDirectLoadID) {
      if (auto uuid = paneRow->personalityUUID()) {
        followUpActionUUID.send(*uuid);
      } else {
        objectWillChange.send();
      }
      return;
    }
    const std::string directLoad = *paneRow->followUpDirectLoadID;
    appLog("directLoadID: " + directLoad);
    objectWillChange.send();
    selectedBundleID = id;
    if (withReveal == WithReveal::yes) scrollToPublisher.send(*id);
    if (center.select(directLoad, nullptr)) selectionState->opened = id;
    return;
  }

  if (!paneRow->bundle) {
    openByURL(paneRow->id);
    return;
  }

  std::optional<std::string> previous = selectedBundleID;
  selectedBundleID = id;
  std::weak_ptr<SidebarViewModel> weak = weak_from_this();
  mainExecutor().post([weak] {
    if (auto self = weak.lock()) self->objectWillChange.send();
  });
  if (withReveal == WithReveal::yes) scrollToPublisher.send(*id);
  if (center.select(paneRow->bundle->identifier, OpenBundleArguments::withKey(key))) {
    selectionState->opened = id;
    return;
  }
  // Undone later on main, unless a newer selection came first.
  mainExecutor().post([weak, previous = std::move(previous), rolledBack = *id] {
    auto self = weak.lock();
    if (!self || self->selectedBundleID != rolledBack) return;
    self->selectedBundleID = previous;
    self->objectWillChange.send();
  });
}

void SidebarViewModel::setSelectionFromBinding(std::optional<std::string> id,
                                               std::optional<NavigationMethods> navigationMethod) {
  setSelectedBundleID(id, WithReveal::no, navigationMethod);
  if (auto opened = selectionState ? selectionState->opened : std::nullopt; opened && navigationMethod) {
    detach(Analytics::shared().navigated(*opened, *navigationMethod), mainExecutor());
  }
  // A clicked search result stays selected in the list.
  if (typing(navigationMethod)) selectedBundleID = id;
}

void SidebarViewModel::selectFromHistory(const std::string& id) {
  for (const auto& section : sidebarList()) {
    if (section->item(id).first) {
      setSelectionFromBinding(id, NavigationMethods::sidebar);
      return;
    }
  }
}

void SidebarViewModel::detachBundle(const std::string& withID) {
  for (const auto& section : sidebarList()) {
    if (auto found = section->item(withID).first) found->bundle = nullptr;
  }
}

}  // namespace mendrel
