#pragma once
// What a settings extension ships in its bundle for search, read into search items.
//
// For every localization of the extension's bundle (in the bundle's order) the pane
// title and the entries of the localized "searchTerms" file named by the extension's
// `searchTermsFileName` attribute are merged into one title item and one item per entry:
// entries are matched across localizations by anchor and by position within the anchor,
// and later localizations localize the items of earlier ones in place.
//
// Localization keys: a localization named L has the canonical identifier C (when the
// platform gives one) and the key K (C, else L; "base" becomes ""). Titles and entries
// are localized under K. Only a localization with a C other than "base" contributes a
// title: its own display name, else its own name (InfoPlist.strings), else the
// unlocalized name.
//
// Entries are matched by position, so every localization should list as many entries
// under each anchor as the first one read; where one does not, that is logged (at error
// level, once per call).
//
// An entry whose text is the pane title stands in for the title item: it is flagged
// (`isEmbeddedTitleItem`) and the separate title item is dropped. At most one entry per
// call is flagged.
//
// The returned list holds the anchors' groups one after another, in byte order of the
// anchor names, each group in position order; so the same bundle always gives the same
// list.
//
// Synchronous; keeps no state between calls and shares nothing but the items it makes.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Shared/SettingsRepresentation.h"
#include "platform/bundle/Bundle.h"
#include "platform/extensions/SettingsExtension.h"
#include "platform/extensions/SettingsSearchItem.h"

namespace mendrel {

// One search entry of an extension.
struct CorvaneSearchItem {
  std::shared_ptr<Settings::SettingsSearchItem> searchItem;
  bool isEmbeddedTitleItem = false;
};

// The entries of an extension and its separate title item (null when none; its anchor
// is the bundle identifier).
struct ExtensionSearchItems {
  std::vector<CorvaneSearchItem> items;
  std::shared_ptr<Settings::SettingsSearchItem> titleItem;
};

// None when the extension has no bundle or its bundle cannot be opened (logged), and
// when one of its search-terms files is larger than the platform's
// "limits.searchTermsBytes" or its entries are more than "limits.searchItemsPerExtension"
// (platform/core/Limits.h; logged): such an extension is skipped whole. A search-terms
// file that cannot be read (not a regular file, not a property list) is skipped with a
// log line. The
// titles come from the bundle's localized Info names, unless the extension has
// personalities: then from the representation's "sidebar-name", localized by the bundle
// (no representation, or one without that name, gives no title).
std::optional<ExtensionSearchItems> searchItems(
    const Settings::SettingsExtension& extension,
    const std::shared_ptr<SettingsRepresentation>& representation);

// Makes the title item (anchor: the bundle's identifier, one empty keyword) when `to` is
// null, then localizes it under `localization`: title `title`, keyword "". Without a
// bundle identifier no item is made (logged).
void addTitle(const std::string& title, const std::string& localization,
              std::shared_ptr<Settings::SettingsSearchItem>& to, const platform::bundle::Bundle& bundle);

}  // namespace mendrel
