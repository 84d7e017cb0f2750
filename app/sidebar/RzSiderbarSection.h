#pragma once
// One sidebar section: its rows in display order, an optional heading, an optional
// highlighted search text and whether it takes every pane that no other section takes.
// Sections are shared objects (std::shared_ptr) between the sidebar list, the filtered
// list and the search results; main thread only.
//
// Placing a pane (`insert(bundle:)`), first rule that applies:
//   1. catch-all section: a row with the pane's identifier keeps the bundle it holds,
//      and one that holds none (a vanished pane's row, a cached layout row) takes the
//      pane in place (RzSiderbarItem::replaceBundle); without such a row a new row is
//      appended and the whole section is sorted by label;
//   2. a section of one row with the pane's identifier: an extension pane that provides
//      its own sidebar items has its service asked for its sections (their rows replace
//      the section's row later, on the main queue); any other pane replaces the row's
//      bundle (RzSiderbarItem::replaceBundle);
//   3. a row of the pane's identifier adopts the pane;
//   4. a row of the pane's host identifier: a new row for the pane goes directly before
//      a fixed host row, or at its label position among the movable rows;
//   5. otherwise the section refuses the pane (false).
//
// Labels are ordered with localizedStandardLess (LocalizedOrder.h), stable. Equality:
// equal rows position by position; name, highlightedText and catchAll take no part.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/Shared/PaneIdentifier.h"
#include "app/panes/RzBundle.h"
#include "app/sidebar/RzSiderbarItem.h"
#include "platform/extensions/SidebarItem.h"
#include "platform/plist/Value.h"

namespace mendrel {

class RzSiderbarSection : public std::enable_shared_from_this<RzSiderbarSection> {
  struct Passkey {};

 public:
  using Row = std::shared_ptr<RzSiderbarItem>;
  using BundlePtr = std::shared_ptr<SettingsBundle>;

  // Whether the section takes any pane that is offered to it.
  enum class CatchAll { no, yes };
  // A section's name and highlighted text, left out.
  static constexpr std::nullopt_t noName = std::nullopt;
  static constexpr std::nullopt_t noHighlightedText = std::nullopt;

  // init(dictionary:): "catch_all", "ordered_content" (fixed rows, in order) and
  // "sortable_content" (movable rows, sorted by label, after the fixed ones); rows are
  // dressed from the sidebar cache (sidebarItems(from:fixedOrder:)).
  static std::shared_ptr<RzSiderbarSection> make(const platform::plist::Dictionary& dictionary);
  // init(settingsSection:bundle:): one row per item of an extension's section, named by
  // the section's label.
  static std::shared_ptr<RzSiderbarSection> make(const Settings::SidebarSection& settingsSection,
                                                 const BundlePtr& bundle);
  // A section made from its four fields (search results).
  static std::shared_ptr<RzSiderbarSection> make(std::vector<Row> content, std::optional<std::string> name,
                                                 std::optional<std::string> highlightedText,
                                                 CatchAll catchAll);
  // A section of these rows alone: no name, no highlighted text, not catch-all.
  static std::shared_ptr<RzSiderbarSection> ofRows(std::vector<Row> content);
  // A section of search results: rows under the text they matched, no name, not catch-all.
  static std::shared_ptr<RzSiderbarSection> searchResults(std::vector<Row> content,
                                                          std::optional<std::string> highlightedText);

  RzSiderbarSection(Passkey, std::vector<Row> content, std::optional<std::string> name,
                    std::optional<std::string> highlightedText, CatchAll catchAll);
  virtual ~RzSiderbarSection() = default;
  RzSiderbarSection(const RzSiderbarSection&) = delete;
  RzSiderbarSection& operator=(const RzSiderbarSection&) = delete;

  std::vector<Row> content;
  const std::optional<std::string> name;
  const std::optional<std::string> highlightedText;
  const bool catchAll;

  // True when the section took the pane, holds it already or has asked the extension for
  // its own rows; false when it has no place for it.
  virtual bool insert(const BundlePtr& bundle);
  // Inserts before the first movable row whose label sorts strictly after the row's
  // label; appends when there is none.
  virtual void insertSorted(const Row& row);
  // The first row with exactly this id and its index; none and the row count otherwise.
  virtual std::pair<Row, size_t> item(const std::string& withID) const;

  // The extension's answer to the sections request for `bundle`, on any thread: the rows
  // are made and applied on the main queue.
  void extensionSidebarSectionsReceived(std::vector<Settings::SidebarSection> sections,
                                        std::shared_ptr<RzExtensionBundle> bundle);

  bool operator==(const RzSiderbarSection& other) const;
};

using SectionPtr = std::shared_ptr<RzSiderbarSection>;

// Two lists of sections: the same count and equal sections position by position.
bool sameSections(const std::vector<SectionPtr>& a, const std::vector<SectionPtr>& b);

// The row lookup over sections. None for no identifier. With orPrefix, the first row
// whose id equals the identifier, else the first whose id begins with it and holds no
// ":"; then (and without prefixMatch) the first row with exactly that id.
std::shared_ptr<RzSiderbarItem> findSidebarItem(const std::optional<std::string>& id,
                                                IdentifierMatch prefixMatch,
                                                const std::vector<SectionPtr>& sections);

// The rows of one layout array: one per identifier (other values are skipped), dressed
// with its cached entry; an identifier without one is preceded by the cached rows of its
// sub-panes ("<id>*<uuid>") in their cached `index` order. Every row gets `fixedOrder`:
// it keeps its place in the layout order (yes) or is sorted by label (no).
enum class FixedOrder { no, yes };
std::vector<std::shared_ptr<RzSiderbarItem>> sidebarItems(const platform::plist::Array& from,
                                                          FixedOrder fixedOrder);

// Sorts rows ascending by label in the localized standard order, stable.
void sortByLabel(std::vector<std::shared_ptr<RzSiderbarItem>>& rows);

}  // namespace mendrel
