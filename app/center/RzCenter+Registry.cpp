/*
 * Keeps two records of the panes: rzBundleMap, the entry registered under each identifier, and
 * availablePanes, the published list of panes on offer. Writers change a copy of the list and
 * publish it with one set; taking a pane off the list leaves its map entry, so it can be listed
 * again later. The look-ups read these records together with embeddedBundles, and return null when
 * nothing fits.
 */
#include "app/center/RzCenter.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "app/Shared/AppLog.h"
#include "app/Shared/PaneIdentifier.h"
#include "app/center/CenterServices.h"

namespace mendrel {

// An identifier already registered keeps its entry, and the new extension object is then not used.
// The result is null when that entry is not an extension pane, such as a legacy pane of the same
// identifier.
std::shared_ptr<RzExtensionBundle> RzCenter::bundle(const Settings::SettingsExtension& forExtension) {
  auto [entry, inserted] = rzBundleMap.try_emplace(forExtension.id());
  if (inserted) entry->second = std::make_shared<RzExtensionBundle>(forExtension);
  return std::dynamic_pointer_cast<RzExtensionBundle>(entry->second);
}

// The first entry of an identifier stays: try_emplace does nothing for a second one, so pointers
// such as currentBundle still equal the map's entry.
void RzCenter::addBundle(const BundlePtr& bundle) { rzBundleMap.try_emplace(bundle->identifier, bundle); }

// Works on the caller's list without publishing it. Panes are compared by identifier, so a second
// object of a listed identifier is not added; hiding also detaches the pane from the center
// services.
void RzCenter::setPane(const BundlePtr& bundle, Shown shown, std::vector<BundlePtr>& in) {
  addBundle(bundle);
  const std::string& id = bundle->identifier;
  if (shown == Shown::yes) {
    if (std::none_of(in.begin(), in.end(), [&](const BundlePtr& b) { return b->identifier == id; }))
      in.push_back(bundle);
    return;
  }
  std::erase_if(in, [&](const BundlePtr& b) { return b->identifier == id; });
  centerServices().detachBundle(id);
}

void RzCenter::setPane(const BundlePtr& bundle, Shown shown,
                       platform::observe::Published<std::vector<BundlePtr>>& in) {
  auto list = in.get();
  setPane(bundle, shown, list);
  in.set(std::move(list));
}

void RzCenter::addBundles(const std::vector<BundlePtr>& bundles) {
  addBundles(bundles, availablePanes.get());
}

void RzCenter::addBundles(const std::vector<BundlePtr>& bundles, std::vector<BundlePtr> list) {
  // setPane(b, Shown::yes, list) for each, with one look-up per bundle: a launch lists hundreds.
  std::unordered_set<std::string_view> listed;
  // The views point into strings owned by the pane objects, not by the vector, so they stay valid
  // when push_back moves the list's storage.
  listed.reserve(list.size() + bundles.size());
  for (const BundlePtr& b : list) listed.insert(b->identifier);
  for (const BundlePtr& b : bundles) {
    addBundle(b);
    // With a and b listed, adding b, c, c gives a, b, c: insert reports false for b and for the
    // second c.
    if (listed.insert(b->identifier).second) list.push_back(b);
  }
  availablePanes.set(std::move(list));
}

void RzCenter::setPaneEnabled(const std::string& identifier, Enabled enabled) {
  auto found = rzBundleMap.find(identifier);
  if (found == rzBundleMap.end()) return;
  BundlePtr registered = found->second;
  // The selection moves to the initial pane while this one is still listed; only then is it taken
  // off.
  if (enabled == Enabled::no && currentBundle && currentBundle == registered)
    select(initialBundleID(), nullptr);
  setPaneShown(registered, enabled == Enabled::yes ? Shown::yes : Shown::no);
}

void RzCenter::setPaneShown(const BundlePtr& bundle, Shown shown) {
  auto list = availablePanes.get();
  if (shown == Shown::yes) {
    // A pane already listed ends the call without publishing the list again.
    if (std::find(list.begin(), list.end(), bundle) != list.end()) return;
    list.push_back(bundle);
  } else {
    std::erase_if(list, [&](const BundlePtr& b) { return b->identifier == bundle->identifier; });
  }
  availablePanes.set(std::move(list));
}

namespace {

bool declares(const std::optional<std::vector<std::string>>& schemes, const std::string& scheme) {
  return schemes && std::find(schemes->begin(), schemes->end(), scheme) != schemes->end();
}

}  // namespace

RzCenter::BundlePtr RzCenter::bundle(const std::string& forURLScheme) const {
  // Listed panes come before embedded ones, and the first that declares the scheme wins. A
  // registered pane that is neither listed nor embedded is not found.
  for (const BundlePtr& pane : availablePanes.get()) {
    if (declares(pane->urlSchemes(), forURLScheme)) return pane;
  }
  for (const auto& [id, embedded] : embeddedBundles) {
    if (declares(embedded->urlSchemes(), forURLScheme)) return embedded;
  }
  return nullptr;
}

RzCenter::BundlePtr RzCenter::bundle(const std::optional<std::string>& forID, IdentifierMatch match) const {
  // An empty identifier (as an own-scheme URL with "//" gives) names no pane.
  if (!forID || forID->empty()) return nullptr;
  auto exact = rzBundleMap.find(*forID);
  if (exact != rzBundleMap.end()) return exact->second;
  // Reached only without an exact entry, so a prefix match can't hide a pane registered under the
  // full identifier.
  if (match == IdentifierMatch::orPrefix) {
    for (const auto& [key, entry] : rzBundleMap) {
      if (PaneIdentifier(key).foundByPrefix(*forID)) return entry;
    }
  }
  return nullptr;
}

std::shared_ptr<RzExtensionBundle> RzCenter::hostBundle(const std::string& forHostedID) const {
  for (const auto& [key, entry] : rzBundleMap) {
    auto extension = std::dynamic_pointer_cast<RzExtensionBundle>(entry);
    if (!extension) continue;
    auto hosted = extension->ext.attribute<std::vector<std::string>>("hosted_bundles");
    if (hosted && std::find(hosted->begin(), hosted->end(), forHostedID) != hosted->end()) return extension;
  }
  return nullptr;
}

// Tries the pane itself, then the listed pane that owns its identifier, then an embedded pane of
// that identifier. Null means the pane is known but can't be reached at present.
RzCenter::BundlePtr RzCenter::availablePane(const BundlePtr& forBundle) const {
  if (!forBundle) return nullptr;
  const std::string& id = forBundle->identifier;
  const auto listed = availablePanes.get();
  if (std::any_of(listed.begin(), listed.end(), [&](const BundlePtr& b) { return b->identifier == id; }))
    return forBundle;
  const PaneIdentifier pane(id);
  for (const BundlePtr& b : listed) {
    if (pane.ownsItem(PaneIdentifier(b->identifier))) return b;
  }
  auto embedded = embeddedBundles.find(id);
  return embedded == embeddedBundles.end() ? nullptr : embedded->second;
}

RzCenter::BundlePtr RzCenter::registeredOrEmbedded(const std::string& id) const {
  if (auto it = rzBundleMap.find(id); it != rzBundleMap.end()) return it->second;
  if (auto e = embeddedBundles.find(id); e != embeddedBundles.end()) return e->second;
  return nullptr;
}

}  // namespace mendrel
