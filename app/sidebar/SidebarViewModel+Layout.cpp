/*
 * Builds the sidebar's sections from a property list in the main bundle and appends them in the
 * order of the file's array. Reading is all or nothing: one element that is no dictionary discards
 * the whole layout, and the sidebar list then stays as it was, with an error in the log.
 */
#include "app/Shared/AppLog.h"
#include "app/Shared/FeatureFlags.h"
#include "app/sidebar/SidebarViewModel.h"
#include "platform/bundle/Bundle.h"
#include "platform/plist/Value.h"

namespace mendrel {

namespace {

// The layout's section dictionaries; none when the resource is missing, unreadable, not
// an array, or holds anything but dictionaries.
std::optional<std::vector<platform::plist::Dictionary>> readLayout(std::string_view name) {
  auto bundle = platform::bundle::Bundle::main();
  if (!bundle) return std::nullopt;
  auto path = bundle->url(name, "plist");
  if (!path) return std::nullopt;
  auto root = platform::plist::readFile(*path);
  if (!root) return std::nullopt;
  const auto* array = root->array();
  if (!array) return std::nullopt;
  std::vector<platform::plist::Dictionary> sections;
  sections.reserve(array->size());
  for (const auto& element : *array) {
    const auto* dictionary = element.dictionary();
    if (!dictionary) return std::nullopt;
    sections.push_back(*dictionary);
  }
  return sections;
}

}  // namespace

void SidebarViewModel::prepareSidebarList() {
  const char* name = FeatureFlags(FeatureFlags::newTopLevelOrder).isEnabled() ? "Sidebar124" : "Sidebar";
  auto layout = readLayout(name);
  if (!layout) {
    appLog("Cant read Sidebar", LogLevel::Error);
    return;
  }
  for (const auto& dictionary : *layout) {
    // Works on a copy because setSidebarList compares the new list with sidebarList_ to decide
    // whether observers must hear of a change.
    auto list = sidebarList_;
    list.push_back(RzSiderbarSection::make(dictionary));
    setSidebarList(std::move(list));
  }
}

}  // namespace mendrel
