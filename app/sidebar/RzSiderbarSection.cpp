/*
 * Builds sidebar sections, places panes in them and looks rows up. A layout dictionary goes
 * through sidebarItems, which makes the rows and attaches cached entries, and sortByLabel orders
 * the movable part; the other factories also end in the four-argument make. A pane offered to
 * insert is matched against the rows and may fill a row, add one or start a request to an
 * extension. The answer comes back through extensionSidebarSectionsReceived, which posts the
 * change of content to the main executor. The fixedOrder flag of a row decides how later
 * insertions treat it.
 */
#include "app/sidebar/RzSiderbarSection.h"

#include <algorithm>

#include "app/Shared/PaneIdentifier.h"
#include "app/sidebar/LocalizedOrder.h"
#include "app/sidebar/SidebarCache.h"
#include "platform/runtime/Executor.h"

namespace mendrel {

using Row = RzSiderbarSection::Row;

RzSiderbarSection::RzSiderbarSection(Passkey, std::vector<Row> content, std::optional<std::string> name,
                                     std::optional<std::string> highlightedText, CatchAll catchAll)
    : content(std::move(content)),
      name(std::move(name)),
      highlightedText(std::move(highlightedText)),
      catchAll(catchAll == CatchAll::yes) {}

std::shared_ptr<RzSiderbarSection> RzSiderbarSection::make(std::vector<Row> content,
                                                           std::optional<std::string> name,
                                                           std::optional<std::string> highlightedText,
                                                           CatchAll catchAll) {
  // make_shared needs a public constructor, so the constructor takes the class's private Passkey
  // type instead of being private itself. Shared ownership is a precondition: insert and
  // extensionSidebarSectionsReceived call shared_from_this, which throws for an object that no
  // shared_ptr owns.
  return std::make_shared<RzSiderbarSection>(Passkey{}, std::move(content), std::move(name),
                                             std::move(highlightedText), catchAll);
}

std::shared_ptr<RzSiderbarSection> RzSiderbarSection::ofRows(std::vector<Row> content) {
  return make(std::move(content), noName, noHighlightedText, CatchAll::no);
}

std::shared_ptr<RzSiderbarSection> RzSiderbarSection::searchResults(
    std::vector<Row> content, std::optional<std::string> highlightedText) {
  return make(std::move(content), noName, std::move(highlightedText), CatchAll::no);
}

std::shared_ptr<RzSiderbarSection> RzSiderbarSection::make(const platform::plist::Dictionary& dictionary) {
  // Yields null for a missing key, otherwise a pointer into the dictionary, so nothing is copied
  // and the dictionary must outlive its use.
  auto value = [&dictionary](const char* key) -> const platform::plist::Value* {
    auto it = dictionary.find(key);
    return it == dictionary.end() ? nullptr : &it->second;
  };
  CatchAll catchAll = CatchAll::no;
  if (const auto* flag = value("catch_all"); flag && flag->boolean() && *flag->boolean())
    catchAll = CatchAll::yes;
  std::vector<Row> content;
  if (const auto* ordered = value("ordered_content"); ordered && ordered->array()) {
    content = sidebarItems(*ordered->array(), FixedOrder::yes);
  }
  if (const auto* sortable = value("sortable_content"); sortable && sortable->array()) {
    auto rows = sidebarItems(*sortable->array(), FixedOrder::no);
    // Sorting happens before the rows are appended, so the fixed rows in front are not reordered.
    sortByLabel(rows);
    content.insert(content.end(), rows.begin(), rows.end());
  }
  return make(std::move(content), noName, noHighlightedText, catchAll);
}

std::shared_ptr<RzSiderbarSection> RzSiderbarSection::make(const Settings::SidebarSection& settingsSection,
                                                           const BundlePtr& bundle) {
  std::vector<Row> content;
  content.reserve(settingsSection.content.size());
  for (const auto& item : settingsSection.content) {
    auto row = RzSiderbarItem::make(item.uuid(), bundle);
    row->update(item);
    content.push_back(std::move(row));
  }
  return make(std::move(content), settingsSection.label, noHighlightedText, CatchAll::no);
}

bool RzSiderbarSection::insert(const BundlePtr& bundle) {
  if (!bundle) return false;
  const std::string& id = bundle->identifier;
  // Each path in this branch returns, so a catch-all section never asks an extension for its
  // sections, even when it has a single row.
  if (catchAll) {
    if (Row row = item(id).first) {
      // A row that holds a pane keeps it; one that lost its pane, or never had one, takes it.
      if (!row->bundle) row->replaceBundle(bundle);
      return true;
    }
    content.push_back(RzSiderbarItem::make(id, bundle));
    sortByLabel(content);
    return true;
  }
  // The size test also guards front() against an empty section. An extension's row that shares its
  // section with other rows does not come this way; it is offered the pane in the loop below.
  if (content.size() == 1 && content.front()->id == id) {
    auto extension = std::dynamic_pointer_cast<RzExtensionBundle>(bundle);
    if (bundle->providesSidebarItems && extension) {
      // The callback holds both the section and the extension, so they stay alive until the answer
      // arrives, even if the sidebar has dropped the section by then.
      auto self = shared_from_this();
      if (auto service = extension->service()) {
        service->getSidebarSections([self, extension](std::vector<Settings::SidebarSection> sections) {
          self->extensionSidebarSectionsReceived(std::move(sections), extension);
        });
      }
      return true;
    }
    // The row shows the new pane as a fresh row would.
    content.front()->replaceBundle(bundle);
    return true;
  }
  for (const auto& row : content) {
    if (row->insert(bundle)) return true;
  }
  auto host = std::find_if(content.begin(), content.end(),
                           [&bundle](const Row& row) { return row->id == bundle->hostIdentifier; });
  if (host == content.end()) return false;
  auto row = RzSiderbarItem::make(id, bundle);
  // The new row copies the host's flag, so later insertions treat it like its host. A second
  // sub-pane of a fixed host lands between the first one and the host, because the host is looked
  // up again on each call.
  row->fixedOrder = (*host)->fixedOrder;
  if (row->fixedOrder) {
    // The host iterator is still valid because content has not changed since the search; after
    // this insertion it must not be used.
    content.insert(host, std::move(row));
  } else {
    insertSorted(row);
  }
  return true;
}

void RzSiderbarSection::insertSorted(const Row& row) {
  const std::string label = row->label();
  auto at = std::find_if(content.begin(), content.end(), [&label](const Row& existing) {
    // A fixed row never stops the search, even if its label sorts later, so a linear scan is used:
    // the labels of the whole list need not be in order. The strict comparison puts a new row
    // behind existing ones with an equal label.
    return !existing->fixedOrder && localizedStandardCompare(existing->label(), label) > 0;
  });
  content.insert(at, row);
}

std::pair<Row, size_t> RzSiderbarSection::item(const std::string& withID) const {
  for (size_t i = 0; i < content.size(); ++i) {
    if (content[i]->id == withID) return {content[i], i};
  }
  return {nullptr, content.size()};
}

void RzSiderbarSection::extensionSidebarSectionsReceived(std::vector<Settings::SidebarSection> sections,
                                                         std::shared_ptr<RzExtensionBundle> bundle) {
  // Only the answer leaves the service's thread: the rows are made where they live.
  auto self = shared_from_this();
  platform::runtime::mainExecutor().post([self, bundle, sections = std::move(sections)] {
    bundle->isEmbeddedIntoSidebar = true;
    if (sections.empty()) return;
    // Only the first section's rows are used, and they replace whatever content the section holds
    // when the task runs. The temporary section is destroyed after the statement, but its rows
    // live on through the copied pointers. The name is const and stays as it was.
    self->content = make(sections.front(), bundle)->content;
  });
}

bool RzSiderbarSection::operator==(const RzSiderbarSection& other) const {
  // This form of std::equal also returns false when the lengths differ. Two null rows are equal,
  // and a null row never equals a real one.
  return std::equal(content.begin(), content.end(), other.content.begin(), other.content.end(),
                    [](const Row& a, const Row& b) { return a == b || (a && b && *a == *b); });
}

bool sameSections(const std::vector<SectionPtr>& a, const std::vector<SectionPtr>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const SectionPtr& x, const SectionPtr& y) { return x == y || (x && y && *x == *y); });
}

std::shared_ptr<RzSiderbarItem> findSidebarItem(const std::optional<std::string>& id,
                                                IdentifierMatch prefixMatch,
                                                const std::vector<SectionPtr>& sections) {
  if (!id) return nullptr;
  if (prefixMatch == IdentifierMatch::orPrefix) {
    // A row of exactly the identifier comes before one that merely begins with it.
    std::shared_ptr<RzSiderbarItem> byPrefix;
    for (const auto& section : sections) {
      for (const auto& row : section->content) {
        if (row->id == *id) return row;
        // Only the first prefix match is remembered, and the scan goes on because an exact match
        // may sit in a later section. For "a.b", a row "a.b.c" in the first section gives way to
        // "a.b" in the second.
        if (!byPrefix && PaneIdentifier(row->id).foundByPrefix(*id)) byPrefix = row;
      }
    }
    if (byPrefix) return byPrefix;
  }
  for (const auto& section : sections) {
    if (auto row = section->item(*id).first) return row;
  }
  return nullptr;
}

std::vector<std::shared_ptr<RzSiderbarItem>> sidebarItems(const platform::plist::Array& from,
                                                          FixedOrder fixedOrder) {
  const bool fixed = fixedOrder == FixedOrder::yes;
  auto& cache = SidebarCache::shared();
  std::vector<std::shared_ptr<RzSiderbarItem>> rows;
  for (const auto& element : from) {
    const std::string* id = element.string();
    if (!id) continue;
    auto row = RzSiderbarItem::make(*id);
    row->_cachedItem = cache.cachedItem(*id);
    if (!row->_cachedItem && cache.shouldCache(*id) && cache.currentCache) {
      const PaneIdentifier pane(*id);
      // The pairs point into the current cache instead of copying it, so its items must not change
      // before the rows below are made.
      std::vector<std::pair<const std::string*, const CachedSidebarItem*>> entries;
      for (const auto& [key, entry] : cache.currentCache->items) {
        if (pane.ownsItem(PaneIdentifier(key))) entries.emplace_back(&key, &entry);
      }
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& a, const auto& b) { return a.second->index < b.second->index; });
      for (const auto& [key, entry] : entries) {
        auto sub = RzSiderbarItem::make(*key);
        sub->_cachedItem = *entry;
        sub->fixedOrder = fixed;
        rows.push_back(std::move(sub));
      }
    }
    // The identifier's own row is added after its sub-panes. That placement lasts for fixed rows;
    // make sorts the movable ones by label afterwards.
    row->fixedOrder = fixed;
    rows.push_back(std::move(row));
  }
  return rows;
}

void sortByLabel(std::vector<std::shared_ptr<RzSiderbarItem>>& rows) {
  // Labels are worked out once per row, not once per comparison.
  std::vector<std::pair<std::string, std::shared_ptr<RzSiderbarItem>>> labelled;
  labelled.reserve(rows.size());
  // std::move is only a cast here: the pointer leaves the row when the pair is built, after
  // label() has returned. From then until the last loop, rows holds null pointers.
  for (auto& row : rows) labelled.emplace_back(row->label(), std::move(row));
  std::stable_sort(labelled.begin(), labelled.end(),
                   [](const auto& a, const auto& b) { return localizedStandardLess(a.first, b.first); });
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = std::move(labelled[i].second);
}

}  // namespace mendrel
