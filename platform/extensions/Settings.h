#pragma once
// The settings-extension framework, discovery half: the extension record and its
// attributes (SettingsExtension), search items, sidebar items and availability answers.
// Extensions are found through the registry (ExtensionRegistry.h) at
// `SettingsExtension::UIExtensionPointIdentifier`.
//
// The hosting half joins here in headers of its own beside these: the per-extension
// service made from a SettingsExtension and a host service provider (availability
// queries, sidebar items and sections, URL forwarding), the host view controller and
// its initialization parameters, accessory views, navigation tokens and paths, titlebar
// configurations and the hosting error domain. A SettingsExtension keeps its registry
// identity (`identity()`), which is what a service is made from.

#include "platform/extensions/AvailabilityType.h"
#include "platform/extensions/ExtensionRegistry.h"
#include "platform/extensions/SettingsExtension.h"
#include "platform/extensions/SettingsSearchItem.h"
#include "platform/extensions/SidebarItem.h"
